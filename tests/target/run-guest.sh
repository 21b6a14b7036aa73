#!/usr/bin/env bash
# Boots one test guest in qemu-system-mips and checks its transcript.
# Usage: run-guest.sh NAME CPU KERNEL MODULE BUSYBOX PROGRAMS_DIR [LIB...]
#   NAME         the guest's name: expected/NAME.txt holds its transcript
#   CPU          qemu's -cpu (24Kc, 4Kc)
#   PROGRAMS_DIR holds atm-oamd and atm-oamctl, copied as they are
#   LIB...       shared libraries for /lib (none for static programs)
# The guest's console goes to WORK/NAME.console (WORK: $TARGET_WORK, else a
# temporary directory); the part between the transcript markers, with
# times and process ids normalised (normalise.sed), must equal the
# expected one. qemu is killed after $TARGET_TIMEOUT seconds (default 240).
# TARGET_LOGLEVEL (default 1: emergencies only) lets kernel messages onto
# the console, between the transcript's lines.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
name=$1 cpu=$2 kernel=$3 module=$4 busybox=$5 programs=$6
shift 6
timeout_s=${TARGET_TIMEOUT:-240}
work=${TARGET_WORK:-$(mktemp -d)}
mkdir -p "$work"

root=$work/$name.root
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib/modules,etc/oam,proc,sys,dev,tmp,var/run}
cp "$busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp "$here/guest/init" "$root/init"
cp "$here/guest/event.sh" "$root/etc/oam/event.sh"
cp "$module" "$root/lib/modules/oam_line.ko"
cp "$programs/atm-oamd" "$root/usr/sbin/atm-oamd"
cp "$programs/atm-oamctl" "$root/usr/bin/atm-oamctl"
for lib in "$@"; do cp -L "$lib" "$root/lib/"; done
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$work/$name.initrd.gz"

console=$work/$name.console
echo "target: booting the $name guest (-cpu $cpu), at most $timeout_s s"
status=0
timeout -k 5 "$timeout_s" qemu-system-mips -M malta -cpu "$cpu" -m 256 -kernel "$kernel" \
  -initrd "$work/$name.initrd.gz" -append "console=ttyS0 rdinit=/init panic=-1 loglevel=${TARGET_LOGLEVEL:-1}" \
  -nographic -no-reboot -nic none -vga none -monitor none -serial stdio </dev/null >"$console" 2>&1 || status=$?
tr -d '\r' <"$console" >"$console.txt"
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "target: the $name guest did not end within $timeout_s s: qemu killed. Its console ($console.txt) ends:" >&2
  tail -n 40 "$console.txt" >&2
  exit 1
fi
got=$work/$name.transcript
sed -n '/^=== transcript begin$/,/^=== transcript end: /p' "$console.txt" | sed -E -f "$here/normalise.sed" >"$got"
if ! grep -q '^=== transcript end: ' "$got"; then
  echo "target: the $name guest's console has no complete transcript (qemu exit status $status). It ends:" >&2
  tail -n 40 "$console.txt" >&2
  exit 1
fi
expected=$here/expected/$name.txt
if ! diff -u "$expected" "$got" >"$work/$name.diff"; then
  echo "target: the $name guest's transcript differs from $expected (- expected, + got):" >&2
  cat "$work/$name.diff" >&2
  echo "target: the whole console is in $console.txt" >&2
  exit 1
fi
echo "target: the $name guest's transcript is as expected"
