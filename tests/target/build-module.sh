#!/usr/bin/env bash
# Builds the line's stand-in module (module/) out of tree against the
# prepared kernel tree KDIR (from build-kernel.sh). Leaves DIR/oam_line.ko.
# Usage: build-module.sh KDIR DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kdir=$1 dir=$2
rm -rf "$dir/module"
mkdir -p "$dir/module"
cp "$here"/module/Kbuild "$here"/module/*.c "$dir/module/"
make -s -C "$kdir" M="$dir/module" ARCH=mips CROSS_COMPILE=mips-linux-gnu- modules
cp "$dir/module/oam_line.ko" "$dir/oam_line.ko"
