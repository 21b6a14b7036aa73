#!/usr/bin/env bash
# Builds a static busybox for the guests into DIR from Debian's busybox
# source package (fetched with apt-get source, which needs a deb-src
# entry): its defconfig, static, no tc (its headers lag the kernel's).
# The C compiler comes from the environment:
#   BUSYBOX_CC  the compiler command (default mips-linux-gnu-gcc)
#   BUSYBOX_CFLAGS  extra flags (default -march=mips32 -Os)
# Leaves DIR/busybox. Usage: build-busybox.sh DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
jobs=${ATMOAM_TARGET_JOBS:-6}
cc=${BUSYBOX_CC:-mips-linux-gnu-gcc}
cflags=${BUSYBOX_CFLAGS:--march=mips32 -Os}
# The source package, pinned: it is part of what the cache key covers.
version=1:1.35.0-4+deb12u1

rm -rf "$dir/fetch"
mkdir -p "$dir/fetch"
cd "$dir/fetch"
apt-get source -q "busybox=$version" >apt.log 2>&1 || { cat apt.log >&2; exit 1; }
src=$(find . -maxdepth 1 -type d -name 'busybox-*' | head -n 1)
[ -n "$src" ] || { echo "build-busybox: apt-get source busybox gave no source tree" >&2; exit 1; }
cd "$src"
make -s defconfig >/dev/null
sed -i -e 's/^# CONFIG_STATIC is not set$/CONFIG_STATIC=y/' -e 's/^CONFIG_TC=y$/# CONFIG_TC is not set/' .config
make -s oldconfig </dev/null >/dev/null
grep -qx 'CONFIG_STATIC=y' .config || { echo "build-busybox: CONFIG_STATIC did not stick" >&2; exit 1; }
# Ahead of libgcc.a: its release 2 helpers would trap on a release 1 core.
# shellcheck disable=SC2086 # the flags are words
$cc $cflags -fno-builtin -c "$here/r1-libgcc.c" -o "$dir/r1-libgcc.o"
mips-linux-gnu-ar rcs "$dir/libr1gcc.a" "$dir/r1-libgcc.o"
make -s -j"$jobs" CC="$cc" CROSS_COMPILE=mips-linux-gnu- EXTRA_CFLAGS="$cflags" EXTRA_LDFLAGS="-L$dir" \
  CONFIG_EXTRA_LDLIBS=r1gcc busybox >build.log 2>&1 ||
  { tail -n 40 build.log >&2; echo "build-busybox: the build failed (whole log: $PWD/build.log)" >&2; exit 1; }
r2_only='ext|ins|seb|seh|wsbh|rotr|rotrv|di|ei|mfhc1|mthc1|synci|jr\.hb|jalr\.hb|rdpgpr|wrpgpr'
r2=$(mips-linux-gnu-objdump -d busybox_unstripped | awk -v re="^($r2_only)\$" '/^[0-9a-f]+ <.*>:$/ { fn = $2 } $3 ~ re { print fn, $3 }' | sort -u | tr '\n' ' ')
[ -z "$r2" ] || { echo "build-busybox: release 2 instructions in busybox: $r2" >&2; exit 1; }
cp busybox "$dir/busybox"
