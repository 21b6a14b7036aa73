#!/usr/bin/env bash
# musl for the modem's oldest cores: Debian's musl source package, built for
# 32-bit big-endian MIPS32 release 1 (static only), installed to a prefix
# outside the checkout and kept there. Prints that prefix on standard
# output, nothing else; progress and errors go to standard error, and any
# failure exits non-zero.
#
#   .ci/musl.sh            -> /var/cache/atm-oam/musl-<key>
#
# The prefix is ${ATMOAM_CACHE:-/var/cache/atm-oam}/musl-<key>, where <key>
# hashes everything that goes into it: the source package's version, the
# configure line and flags, the cross compiler's version, the kernel
# headers' package version and this script.
# Beside musl's own headers the prefix holds the kernel's (linux/, asm/ ...
# of Debian's mips cross headers), as a C toolchain's include directory
# does, so it serves as the whole C library side of a build.
# A warm cache costs no apt call and no build. The first build fetches the
# source with apt-get source (from the deb-src entry of .ci/deb-src.sources,
# installed when apt has none).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

src_package=musl
src_version=1.2.3-1
target=mips-linux-gnu
cc=$target-gcc
cflags="-march=mips32 -Os"
configure_args=(--target="$target" --disable-shared)
apt_lock=(-o DPkg::Lock::Timeout=300)
kernel_headers_package=linux-libc-dev-mips-cross
kernel_headers=/usr/$target/include

fail() {
  echo "musl: $*" >&2
  exit 1
}

export DEBIAN_FRONTEND=noninteractive
if ! command -v "$cc" >/dev/null; then
  echo "musl: installing gcc-$target" >&2
  { apt-get "${apt_lock[@]}" update -q &&
    apt-get "${apt_lock[@]}" install -y -q --no-install-recommends "gcc-$target" "$kernel_headers_package"; } >&2 ||
    fail "$cc not found and gcc-$target could not be installed"
fi
kernel_headers_version=$(dpkg-query -W -f='${Version}' "$kernel_headers_package" 2>/dev/null) ||
  fail "$kernel_headers_package is not installed (the kernel's headers for $target)"
command -v sha256sum >/dev/null || fail "sha256sum not found (package coreutils)"

key=$(
  {
    echo "$src_package $src_version"
    echo "$kernel_headers_package $kernel_headers_version"
    echo "${configure_args[*]} CC=$cc CFLAGS=$cflags"
    "$cc" --version | head -n 1
    cat "${BASH_SOURCE[0]}"
  } | sha256sum | cut -c 1-16
)
cache=${ATMOAM_CACHE:-/var/cache/atm-oam}
prefix=$cache/musl-$key
stamp=$prefix/.complete

if [ -f "$stamp" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache" || fail "cannot create the cache directory $cache"
# Two stages may want the same musl at once: one builds, the other waits.
exec 9>"$prefix.lock" || fail "cannot write $prefix.lock"
flock -w 600 9 || fail "another build of $prefix held its lock for 10 minutes"
if [ -f "$stamp" ]; then
  echo "$prefix"
  exit 0
fi

apt_sources=/etc/apt/sources.list.d/atm-oam-deb-src.sources
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "musl: adding a deb-src entry ($apt_sources)" >&2
  install -m 644 "$here/deb-src.sources" "$apt_sources" || fail "cannot install $apt_sources"
fi
apt-get "${apt_lock[@]}" update -q >&2 || fail "apt-get update failed"
if ! command -v dpkg-source >/dev/null; then
  apt-get "${apt_lock[@]}" install -y -q --no-install-recommends dpkg-dev >&2 ||
    fail "cannot install dpkg-dev (needed by apt-get source)"
fi

work=$(mktemp -d "$cache/musl-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt fetches as its own user: let it write there.
chmod 755 "$work"
cd "$work"
apt-get source -q --only-source "$src_package=$src_version" >&2 ||
  fail "cannot fetch the source package $src_package $src_version (apt-get source; is a deb-src entry for bookworm configured?)"
srcdir=$(find . -maxdepth 1 -type d -name "$src_package-*" | head -n 1)
if [ -z "$srcdir" ] || [ ! -x "$srcdir/configure" ]; then
  fail "no unpacked $src_package source in $work"
fi

stage=$work/prefix
echo "musl: building $src_package $src_version for $target ($cflags)" >&2
# The build's own lines go to a log, shown only when it fails. (Chained
# with &&: set -e does not reach inside a command tested by ||.)
log=$work/build.log
if ! (cd "$srcdir" &&
  ./configure "${configure_args[@]}" --prefix="$prefix" CC="$cc" CFLAGS="$cflags" &&
  make -j"${ATMOAM_JOBS:-6}" &&
  make install DESTDIR="$stage") >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  fail "the build of $src_package $src_version failed (the end of its log above)"
fi
# The kernel's headers: every top directory the package installs (linux,
# asm, asm-generic, mtd ...).
kernel_dirs=$(dpkg -L "$kernel_headers_package" | sed -n "s|^$kernel_headers/\([^/]*\)/.*|\1|p" | sort -u)
[ -n "$kernel_dirs" ] || fail "$kernel_headers_package lists no header directory under $kernel_headers"
for dir in $kernel_dirs; do
  cp -R "$kernel_headers/$dir" "$stage$prefix/include/" || fail "cannot copy the kernel's $dir headers"
done
for want in lib/libc.a lib/crt1.o lib/crti.o lib/crtn.o include/stdio.h include/linux/atm.h include/asm/unistd.h; do
  [ -f "$stage$prefix/$want" ] || fail "the install of $src_package $src_version lacks $want"
done

# The prefix appears whole or not at all: a build killed half way leaves
# only its work directory, removed on exit.
rm -rf "$prefix"
mv "$stage$prefix" "$prefix" || fail "cannot move the build to $prefix"
echo "$src_package $src_version $key" >"$stamp"
echo "$prefix"
