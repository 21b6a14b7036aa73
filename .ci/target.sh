#!/usr/bin/env bash
# The whole system on the target, emulated: the shipped programs on a
# big-endian MIPS Linux kernel in qemu-system-mips, against a stand-in for
# the DSL driver's OAM module (tests/target/module), with busybox for the
# shell, the event script and the guest's tools. Two guests:
#   24kc  a 24Kc core, the mips-firmware build with Debian's glibc;
#   4kc   a 4Kc core (MIPS32 release 1, no FPU), the mips-musl build.
# Each guest's init (tests/target/guest/init) runs the scenarios and prints
# a transcript, which must equal tests/target/expected/<guest>.txt once
# times and pids are normalised (tests/target/normalise.sed).
#
# The kernel, the module and busybox are built once and kept outside the
# checkout in ${ATMOAM_CACHE:-/var/cache/atm-oam}/<name>-<key>, <key> a
# hash of what goes into them; musl comes from .ci/musl.sh, cached the same
# way. Installs what a fresh machine lacks, the deb-src entry for Debian's
# source packages included (.ci/deb-src.sources).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
t=$top/tests/target
cache=${ATMOAM_CACHE:-/var/cache/atm-oam}
export ATMOAM_TARGET_JOBS=${ATMOAM_TARGET_JOBS:-6}
apt_lock=(-o DPkg::Lock::Timeout=300)

fail() {
  echo "target: $*" >&2
  exit 1
}

need=()
for pkg in qemu-system-mips linux-source-6.1 g++-mips-linux-gnu flex bison bc cpio libssl-dev dpkg-dev cmake; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if ((${#need[@]})); then
  echo "target: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get "${apt_lock[@]}" update -q
  apt-get "${apt_lock[@]}" install -y -q --no-install-recommends "${need[@]}"
fi

# deb-src, for busybox's source package (musl.sh adds it for its own).
ensure_deb_src() {
  grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ && return 0
  echo "target: adding a deb-src entry (/etc/apt/sources.list.d/atm-oam-deb-src.sources)"
  install -m 644 .ci/deb-src.sources /etc/apt/sources.list.d/atm-oam-deb-src.sources
  apt-get "${apt_lock[@]}" update -q
}

key_of() { sha256sum | cut -c 1-16; }

# cached NAME KEY COMMAND...: the directory $cache/NAME-KEY, made by
# COMMAND (given a fresh directory as its last argument) unless it is there.
# A build that fails leaves nothing in the cache.
cached() {
  local name=$1 key=$2 dir
  shift 2
  dir=$cache/$name-$key
  if [ ! -f "$dir/.complete" ]; then
    mkdir -p "$cache"
    exec 8>"$dir.lock"
    flock -w 900 8 || fail "another build of $dir held its lock for 15 minutes"
    if [ ! -f "$dir/.complete" ]; then
      echo "target: building $name ($dir)" >&2
      local start=$SECONDS
      rm -rf "$dir.tmp" "$dir"
      mkdir -p "$dir.tmp"
      "$@" "$dir.tmp" >&2 || fail "building $name failed"
      touch "$dir.tmp/.complete"
      mv "$dir.tmp" "$dir"
      echo "target: $name built in $((SECONDS - start)) s" >&2
    fi
    exec 8>&-
  fi
  echo "$dir"
}

cc_version=$(mips-linux-gnu-gcc --version | head -n 1)
kernel_key=$({
  dpkg-query -W -f='${Package} ${Version}\n' linux-source-6.1
  echo "$cc_version"
  cat "$t/kernel.config" "$t/build-kernel.sh"
} | key_of)
kernel=$(cached kernel "$kernel_key" "$t/build-kernel.sh")
module_key=$({
  echo "$kernel_key"
  cat "$t/build-module.sh" "$t"/module/*
} | key_of)
module=$(cached module "$module_key" "$t/build-module.sh" "$kernel/src")

musl=$(.ci/musl.sh) || fail ".ci/musl.sh failed"
# One busybox for both guests: against musl it is release 1 code throughout
# (a static glibc one dies with SIGILL on the 4Kc).
busybox_key=$({
  echo "$musl $cc_version"
  cat "$t/build-busybox.sh"
} | key_of)
if [ ! -f "$cache/busybox-$busybox_key/.complete" ]; then ensure_deb_src; fi
busybox=$(BUSYBOX_CC=$musl/bin/musl-gcc cached busybox "$busybox_key" "$t/build-busybox.sh")

echo "target: the programs (mips-firmware, mips-musl)"
export ATMOAM_MUSL_PREFIX=$musl
for preset in mips-firmware mips-musl; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$ATMOAM_TARGET_JOBS" >/dev/null
done

work=${TARGET_WORK:-$(mktemp -d)}
[ -n "${TARGET_WORK:-}" ] || trap 'rm -rf "$work"' EXIT
export TARGET_WORK=$work
glibc=/usr/mips-linux-gnu/lib
status=0
"$t/run-guest.sh" 24kc 24Kc "$kernel/vmlinux" "$module/oam_line.ko" "$busybox/busybox" build-mips-firmware/bin \
  "$glibc/ld.so.1" "$glibc/libc.so.6" || status=1
"$t/run-guest.sh" 4kc 4Kc "$kernel/vmlinux" "$module/oam_line.ko" "$busybox/busybox" build-mips-musl/bin || status=1
[ "$status" -eq 0 ] || fail "a guest's transcript was not as expected"
echo "target: both guests as expected"
