#!/usr/bin/env bash
# Cross builds for the modem's 32-bit big-endian MIPS target: installs the
# cross toolchain and qemu if missing, then
#   - the `mips` preset: MIPS32 release 1, the daemon, the client and the
#     unit tests, the suite run under qemu-mips;
#   - the `mips-firmware` preset: the two programs with a firmware tree's
#     flags (-Os, stack protector, _FORTIFY_SOURCE=2, -z relro -z now,
#     sections collected, no .pdr);
#   - the `mips-musl` preset: the same two programs against musl, static
#     (its own block at the end);
#   - the firmware build linked once more with -Wl,--no-as-needed, as
#     OpenWrt links (its own block).
# It checks that both builds are ELF32 big-endian MIPS code without
# MIPS32r2-only instructions, that the programs need only the C library
# (with --no-as-needed too) and ask for no executable stack, prints their
# stripped and xz-compressed sizes, and fails above the flash budgets of
# the firmware build.
# (The whole-process tests need netlink sockets, which qemu-user refuses,
# so they stay native.)
set -euo pipefail
cd "$(dirname "$0")/.."

# Flash budgets of the firmware build, in bytes. "stripped" is the program
# after strip less the zero fill that -z relro puts between its two load
# segments to reach the 64 KiB segment alignment (about 20 kB that a
# squashfs compresses to nothing); "xz" is the stripped file as xz -9e
# compresses it, close to what a squashfs image stores. The daemon's
# stripped budget grew from 44 KiB to 49 KiB with AIS/RDI surveillance
# (about 5 kB of code, built in and switched on by -a), keeping the room of
# about 1.5 kB it had; its xz budget, what the flash holds, stayed. The
# client's grew from 56 KiB to 63 KiB and its xz budget from 24 KiB to
# 26 KiB with the console view of status, ping's cells in flight and the
# start marks that name their daemon (about 6.8 kB less fill, 2.7 kB after
# xz), keeping about 1.9 kB and 0.9 kB of room. The daemon's grew from
# 49 KiB to 52 KiB on 2027-01-03 with the registry index (lookups flat in
# the number of connections), the atm_qos fallback for mainline kernels
# and the wait for a report FIFO's room (about 2.9 kB less fill together,
# 0.9 kB after xz), then to 58 KiB with what keeps the far end answered
# and nothing lost while the event script runs (the deferred sequence that
# grows, merges alarm cells and judges alarm states in turn, the late
# expiries after a stop: about 7 kB less fill, 3 kB after xz), and the
# client's to 65 KiB with the lock directory, the busy script named and
# the start confirmed; the xz budgets stayed.
declare -A budget_stripped=([atm-oamd]=59392 [atm-oamctl]=66560)
declare -A budget_xz=([atm-oamd]=24576 [atm-oamctl]=26624)

# Instructions of MIPS32 release 2 and later that a release 1 core traps on.
r2_only='ext|ins|seb|seh|wsbh|rotr|rotrv|di|ei|mfhc1|mthc1|synci|jr\.hb|jalr\.hb|rdpgpr|wrpgpr'

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v mips-linux-gnu-g++ >/dev/null || need+=(g++-mips-linux-gnu)
command -v qemu-mips >/dev/null || need+=(qemu-user)
command -v xz >/dev/null || need+=(xz-utils)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
if ((${#need[@]})); then
  echo "mips: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${need[@]}"
fi

cmake --preset mips
cmake --build --preset mips
cmake --preset mips-firmware
cmake --build --preset mips-firmware

fail() {
  echo "mips: $*" >&2
  exit 1
}

# The modem's kernel takes only its own 108-byte atm_qos, a mainline one
# only its 84 bytes: the shipped programs hand the target's first and the
# mainline one where it is refused, and the unit suite pins the bytes of
# both, so the builds must choose both.
for dir in build-mips build-mips-firmware; do
  grep -q '^ATMOAM_ATM_LAYOUT:STRING=both$' "$dir/CMakeCache.txt" ||
    fail "$dir is not configured with both atm_qos layouts (ATMOAM_ATM_LAYOUT=both)"
done

# Bytes of zero fill between the load segments of an ELF file: the file
# offset of each load segment after the first, less the end of the one
# before it in the file.
segment_fill() {
  local fill=0 end= off size
  while read -r off size; do
    off=$((off)) size=$((size))
    if [ -n "$end" ] && [ "$off" -gt "$end" ]; then fill=$((fill + off - end)); fi
    end=$((off + size))
  done < <(mips-linux-gnu-readelf -lW "$1" | awk '$1 == "LOAD" { print $2, $5 }')
  echo "$fill"
}

over=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-20s %-10s %10s %10s %10s  %s\n' build program stripped "less fill" xz needs
for dir in build-mips build-mips-firmware; do
  for prog in atm-oamd atm-oamctl; do
    bin=$dir/bin/$prog
    # A wrong toolchain would still build and pass natively: check the target.
    header=$(mips-linux-gnu-readelf -h "$bin")
    for want in 'Class: +ELF32' 'Data: +.*big endian' 'Machine: +MIPS'; do
      grep -Eq "$want" <<<"$header" || fail "$bin is not a 32-bit big-endian MIPS executable"
    done
    r2=$(mips-linux-gnu-objdump -d "$bin" | awk -v re="^($r2_only)\$" '$3 ~ re { print $3 }' | sort | uniq -c |
      awk '{ printf "%s%s %s", sep, $1, $2; sep = ", " }')
    [ -z "$r2" ] || fail "$bin holds MIPS32r2-only instructions ($r2): a MIPS32r1 core gets SIGILL"
    needed=$(mips-linux-gnu-readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    # The dynamic loader counts as the C library: with the stack protector
    # glibc's MIPS port takes __stack_chk_guard from ld.so.1.
    others=$(tr ' ' '\n' <<<"$needed" | grep -Ev '^(libc\.so\.6|ld\.so\.1|)$' || true)
    [ -z "$others" ] || fail "$bin needs more than the C library: $needed"

    stripped=$work/$prog
    mips-linux-gnu-strip -o "$stripped" "$bin"
    size=$(stat -c %s "$stripped")
    fill=$(segment_fill "$stripped")
    net=$((size - fill))
    xz_size=$(xz -9e -c "$stripped" | wc -c)
    printf '%-20s %-10s %10d %10d %10d  %s\n' "$dir" "$prog" "$size" "$net" "$xz_size" "$needed"
    if [ "$dir" = build-mips-firmware ]; then
      if [ "$net" -gt "${budget_stripped[$prog]}" ]; then
        echo "mips: $prog is $net bytes stripped (less the segment fill), over its budget of ${budget_stripped[$prog]}" >&2
        over=1
      fi
      if [ "$xz_size" -gt "${budget_xz[$prog]}" ]; then
        echo "mips: $prog is $xz_size bytes after xz, over its budget of ${budget_xz[$prog]}" >&2
        over=1
      fi
    fi
  done
done
echo "mips: budgets of build-mips-firmware: stripped less fill ${budget_stripped[atm-oamd]} (atm-oamd)," \
  "${budget_stripped[atm-oamctl]} (atm-oamctl); xz ${budget_xz[atm-oamd]} (atm-oamd), ${budget_xz[atm-oamctl]} (atm-oamctl)"
[ "$over" -eq 0 ] || exit 1

# --- Linked as a packager links, and the stack ---
# OpenWrt links without --as-needed (Debian's compiler adds it by default),
# so every library on the link line becomes a NEEDED entry: the firmware
# build once more with -Wl,--no-as-needed after its own linker flags. Its
# programs may need the C library (libc, libm) and the loader, nothing
# else: not libstdc++, libgcc_s or librt. And no program of any build asks
# for an executable stack (GNU_STACK RW, not RWE).
firmware_ldflags=$(sed -n 's/^CMAKE_EXE_LINKER_FLAGS:STRING=//p' build-mips-firmware/CMakeCache.txt)
cmake --preset mips-firmware -B build-mips-no-as-needed -DCMAKE_EXE_LINKER_FLAGS="$firmware_ldflags -Wl,--no-as-needed"
cmake --build build-mips-no-as-needed --target atm-oamd atm-oamctl -j6
c_library='^(libc\.so(\.[0-9]+)?|libm\.so(\.[0-9]+)?|ld\.so\.1|ld-[^ ]*\.so(\.[0-9]+)?)$'
for prog in atm-oamd atm-oamctl; do
  bin=build-mips-no-as-needed/bin/$prog
  needed=$(mips-linux-gnu-readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  others=$(grep -Ev "$c_library" <<<"$needed" || true)
  [ -z "$others" ] || fail "$bin, linked with --no-as-needed, needs more than the C library: $(tr '\n' ' ' <<<"$needed")"
  echo "mips: $bin, linked with --no-as-needed, needs $(tr '\n' ' ' <<<"$needed")"
done
for dir in build-mips build-mips-firmware build-mips-no-as-needed; do
  for prog in atm-oamd atm-oamctl; do
    bin=$dir/bin/$prog
    flags=$(mips-linux-gnu-readelf -lW "$bin" | awk '$1 == "GNU_STACK" { $1 = $2 = $3 = $4 = $5 = $6 = ""; sub(/ *0x[0-9a-f]+ *$/, ""); gsub(/ /, ""); print }')
    [ "$flags" = RW ] || fail "$bin has GNU_STACK ${flags:-missing}, not RW: an executable stack"
  done
done
echo "mips: GNU_STACK RW in all programs"
# --- end of the packager's link ---

ctest --preset mips

# --- musl -------------------------------------------------------------------
# The `mips-musl` preset: the two programs against musl, OpenWrt's C
# library, built by .ci/musl.sh for MIPS32 release 1 (cached outside the
# checkout), statically linked with the firmware flags. Checked as the
# others (ELF32 big-endian MIPS, no MIPS32r2-only instruction), and static:
# no loader, no NEEDED. Sizes printed; no budget (a static program carries
# its C library). The client then meets command lines that end in an
# option without its value under musl's getopt_long, which once made it
# read argv's closing null pointer.
musl_prefix=$(.ci/musl.sh) || fail "no musl for the mips-musl build (.ci/musl.sh failed)"
# A build directory configured against another musl would keep objects
# compiled against the old headers.
if [ -f build-mips-musl/CMakeCache.txt ] &&
  ! grep -qxF "ATMOAM_MUSL_PREFIX:PATH=$musl_prefix" build-mips-musl/CMakeCache.txt; then
  rm -rf build-mips-musl
fi
ATMOAM_MUSL_PREFIX=$musl_prefix cmake --preset mips-musl
cmake --build --preset mips-musl
printf '%-20s %-10s %10s %10s %10s  %s\n' build program stripped "less fill" xz musl
for prog in atm-oamd atm-oamctl; do
  bin=build-mips-musl/bin/$prog
  header=$(mips-linux-gnu-readelf -h "$bin")
  for want in 'Class: +ELF32' 'Data: +.*big endian' 'Machine: +MIPS' 'Type: +EXEC'; do
    grep -Eq "$want" <<<"$header" || fail "$bin is not a 32-bit big-endian MIPS executable"
  done
  r2=$(mips-linux-gnu-objdump -d "$bin" | awk -v re="^($r2_only)\$" '$3 ~ re { print $3 }' | sort | uniq -c |
    awk '{ printf "%s%s %s", sep, $1, $2; sep = ", " }')
  [ -z "$r2" ] || fail "$bin holds MIPS32r2-only instructions ($r2): a MIPS32r1 core gets SIGILL"
  if mips-linux-gnu-readelf -lW "$bin" | grep -q INTERP || mips-linux-gnu-readelf -d "$bin" | grep -q NEEDED; then
    fail "$bin is not statically linked"
  fi
  stripped=$work/musl-$prog
  mips-linux-gnu-strip -o "$stripped" "$bin"
  size=$(stat -c %s "$stripped")
  fill=$(segment_fill "$stripped")
  xz_size=$(xz -9e -c "$stripped" | wc -c)
  printf '%-20s %-10s %10d %10d %10d  %s\n' build-mips-musl "$prog" "$size" $((size - fill)) "$xz_size" "$musl_prefix"
done
tests/ctl/option_at_argv_end_test.sh build-mips-musl/bin/atm-oamctl qemu-mips ||
  fail "the musl client mishandles a command line that ends in an option without its value"
