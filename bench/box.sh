#!/usr/bin/env bash
# The box's cost per answered cell: user instructions of atm-oamd and of a
# minimal answerer built with the same flags, for the MIPS builds of the
# presets mips and mips-firmware, counted by qemu-user with an instruction-counting plugin (bench/box/count_plugin.c).
# The kernel module and the line are played inside the program by a
# preload (bench/box/kernel_stand_in.c): requests round-robin over 16
# connections, every answer checked, in batches of 32 (under load) and one
# a receive (light load, where a receive's and a flush's cost is the
# cell's). Standard output is a pipe, as under procd or a log reader. The
# kernel's work is not counted, nor the stand-in's own code; the rest is
# split into the program's own instructions and the C library's (with the
# dynamic loader's). Each program answers N and then 2N cells; the difference over
# N is its cost per cell, with start-up and the end taken out. It also
# counts the calls to the C library's memcpy per cell. A second table has
# the daemon over more connections (1,000, 10,000, 60,000: every one
# answered in both runs), and the heap each connection takes (the C
# library's bytes in use, beyond those at 16 connections).
# The figures are printed, never judged: this fails only when the measure
# cannot run (a build, qemu or the plugin fails, or an answer is wrong).
# The mips-musl build is linked statically, so no preload reaches it: it
# is not measured here.
# Needs root (each run gets a private /run, as the daemon makes its FIFOs
# there) and qemu-user with plugin support (Debian's qemu-user 7.2).
#   bench/box.sh [CELLS]     N, 6400 by default (a multiple of 32); the
#                            connections table takes N of at least 65,536
set -euo pipefail
cd "$(dirname "$0")/.."

cells=${1:-6400}
presets=()
for p in mips mips-firmware; do
  grep -q "\"name\": \"$p\"" CMakePresets.json && presets+=("$p")
done

work=$(mktemp -d /tmp/atmoam-box.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "box: $*" >&2
  exit 1
}

plugin=$work/libcount_plugin.so
cc -shared -fPIC -O2 -Wall -Wextra -Werror -fvisibility=hidden -o "$plugin" bench/box/count_plugin.c ||
  fail "cannot build the counting plugin"

# Instructions and memcpy calls of one run, split by the objects of the
# stand-in's map, and the heap in use at its end (empty where the C
# library does not tell): "program libc stand-in memcpy heap".
split_counts() {  # map counts
  awk '
    FNR == NR {
      if ($1 == "object") { n++; lo[n] = $2 + 0; hi[n] = $3 + 0; name[n] = $4 }
      if ($1 == "memcpy") memcpy = $2 + 0
      if ($1 == "heap") heap = $2
      next
    }
    {
      a = $1 + 0; k = "libc"
      for (i = 1; i <= n; i++) if (a >= lo[i] && a < hi[i]) { k = name[i]; break }
      if (k ~ /atmoam_box_kernel/) k = "stand-in"; else if (k != "program") k = "libc"
      s[k] += $2 * $3
      if (a == memcpy) calls += $3
    }
    END { printf "%.0f %.0f %.0f %.0f %s\n", s["program"], s["libc"], s["stand-in"], calls, heap }
  ' "$1" "$2"
}

# One run of a program for n cells over c connections, b requests a
# receive: prints "program libc stand-in memcpy heap".
run() {  # build-dir program n connections batch
  local dir=$1 prog=$2 n=$3 conns=$4 batch=$5
  local tag=$work/$dir.$prog.$n.$conns.$batch
  # The emulator with the target's libraries, as the build runs its tests.
  local emulator
  local emulator=()
  mapfile -t emulator <"$dir/bench/box/emulator"
  if ! ATMOAM_BOX_CELLS=$n ATMOAM_BOX_CONNECTIONS=$conns ATMOAM_BOX_BATCH=$batch ATMOAM_BOX_MAP=$tag.map \
    timeout 300 unshare --mount sh -c 'mount -t tmpfs atmoam-box /run && exec "$@"' sh "${emulator[@]}" \
    -plugin "$plugin,out=$tag.counts" -E "LD_PRELOAD=$PWD/$dir/lib/libatmoam_box_kernel.so" "$dir/bin/$prog" \
    2>"$tag.err" | cat >"$tag.out"; then
    cat "$tag.err" "$tag.map" >&2 2>/dev/null || true
    fail "$prog of $dir did not answer $n cells"
  fi
  local answers wrong
  read -r answers wrong < <(awk '$1 == "answers" { print $2, $4 }' "$tag.map")
  if [ "$answers" != "$n" ] || [ "$wrong" != 0 ]; then fail "$prog of $dir: $answers answers, $wrong wrong"; fi
  [ "$(tr -cd l <"$tag.out" | wc -c)" -ge "$n" ] || fail "$prog of $dir printed fewer than $n \"l\""
  split_counts "$tag.map" "$tag.counts"
}

# Instructions per cell of a program: "per-cell own libc memcpy heap-N heap-2N"
per_cell() {  # build-dir program n connections [batch]
  local own1 libc1 calls1 heap1 own2 libc2 calls2 batch=${5:-32}
  read -r own1 libc1 _ calls1 heap1 < <(run "$1" "$2" "$3" "$4" "$batch")
  read -r own2 libc2 _ calls2 _ < <(run "$1" "$2" $((2 * $3)) "$4" "$batch")
  awk -v o1="$own1" -v l1="$libc1" -v c1="$calls1" -v o2="$own2" -v l2="$libc2" -v c2="$calls2" -v n="$3" \
    -v h="${heap1:--}" 'BEGIN {
      printf "%.0f %.0f %.0f %.1f %s\n", (o2 + l2 - o1 - l1) / n, (o2 - o1) / n, (l2 - l1) / n, (c2 - c1) / n, h
    }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

for preset in "${presets[@]}"; do
  cmake --preset "$preset" -DATMOAM_BENCH_BOX=ON >/dev/null || fail "cannot configure $preset"
  cmake --build --preset "$preset" -j6 --target atm-oamd oam-box-answerer atmoam_box_kernel >/dev/null ||
    fail "cannot build $preset"
  # The stand-in must not call the C library on the path of a record.
  if mips-linux-gnu-nm -D --undefined-only "build-$preset/lib/libatmoam_box_kernel.so" | grep -Eqw 'mem(cpy|set|cmp|move)'; then
    fail "the kernel stand-in of build-$preset calls the C library's memory functions"
  fi
done

echo "User instructions per answered cell on the box's CPU (qemu-user, $cells and $((2 * cells)) cells, the difference;"
echo "16 connections, standard output a pipe, the kernel not counted; $(date -u +%F), $(qemu-mips --version | head -1))"
printf '  %-14s %-18s %6s %9s %9s %9s %9s %8s\n' build program batch "per cell" own libc memcpy ratio
declare -A floor
for preset in "${presets[@]}"; do
  # batches of 32: under load; 1: light load, a request a receive
  for batch in 32 1; do
    for prog in oam-box-answerer atm-oamd; do
      read -r per own libc memcpy _ < <(per_cell "build-$preset" "$prog" "$cells" 16 "$batch")
      [ "$prog" = oam-box-answerer ] && floor[$preset.$batch]=$per
      printf '  %-14s %-18s %6d %9d %9d %9d %9s %7sx\n' "$preset" "$prog" "$batch" "$per" "$own" "$libc" "$memcpy" \
        "$(ratio "$per" "${floor[$preset.$batch]}")"
    done
  done
done
echo "  own: the program's code (with the C++ runtime linked into it); libc: the C library and the dynamic loader;"
echo "  memcpy: calls to the C library's memcpy per cell; ratio: against the minimal answerer of the same build and batch"

big=$((cells > 65536 ? cells : 65536))
echo
echo "atm-oamd over more connections (requests round-robin over all of them; $big and $((2 * big)) cells)"
printf '  %-14s %11s %9s %12s %12s %16s\n' build connections "per cell" "vs 16 conns" "vs answerer" "heap B per conn"
for preset in "${presets[@]}"; do
  base=
  for conns in 16 1000 10000 60000; do
    read -r per _ _ _ heap < <(per_cell "build-$preset" atm-oamd "$big" "$conns")
    if [ -z "$base" ]; then
      base=$per base_heap=$heap
      per_conn=-
    elif [ "$heap" = - ]; then
      per_conn=-
    else
      per_conn=$(awk -v a="$heap" -v b="$base_heap" -v n=$((conns - 16)) 'BEGIN { printf "%.0f", (a - b) / n }')
    fi
    printf '  %-14s %11d %9d %11sx %11sx %16s\n' "$preset" "$conns" "$per" "$(ratio "$per" "$base")" \
      "$(ratio "$per" "${floor[$preset.32]}")" "$per_conn"
  done
done
echo "  heap B per conn: the C library's heap in use beyond that at 16 connections, per connection added"
