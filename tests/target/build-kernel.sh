#!/usr/bin/env bash
# Builds the test kernel into DIR from Debian's linux-source-6.1 tarball:
# malta_defconfig, then kernel.config on top, then vmlinux and what an
# out-of-tree module build needs (modules_prepare). Leaves DIR/src (the
# configured tree) and DIR/vmlinux. Usage: build-kernel.sh DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
jobs=${ATMOAM_TARGET_JOBS:-6}
tarball=/usr/src/linux-source-6.1.tar.xz

rm -rf "$dir/src"
mkdir -p "$dir/src"
tar -xf "$tarball" -C "$dir/src" --strip-components=1
cd "$dir/src"
make_mips() { make -s ARCH=mips CROSS_COMPILE=mips-linux-gnu- "$@"; }
make_mips malta_defconfig
scripts/kconfig/merge_config.sh -m -O . .config "$here/kernel.config" >/dev/null
make_mips olddefconfig
# A symbol the fragment sets but Kconfig dropped (a missing dependency)
# would leave a kernel that boots and then lacks what the test needs.
while read -r line; do
  case $line in
  CONFIG_*=*) want=$line ;;
  "# CONFIG_"*" is not set") want=$line ;;
  *) continue ;;
  esac
  grep -qxF "$want" .config || { echo "build-kernel: $want did not survive olddefconfig" >&2; exit 1; }
done <"$here/kernel.config"
make_mips -j"$jobs" vmlinux modules_prepare
# The symbols an out-of-tree module may use: without a full modules build
# only vmlinux's, which is all the stand-in module needs.
cp vmlinux.symvers Module.symvers
cp vmlinux "$dir/vmlinux"
