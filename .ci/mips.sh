#!/usr/bin/env bash
# Cross build for the modem's 32-bit big-endian MIPS target: installs the
# cross toolchain and qemu if missing, builds the daemon and the unit tests
# with the `mips` preset and runs the unit suite under qemu-mips.
# (The whole-process tests need netlink sockets, which qemu-user refuses,
# so they stay native.)
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v mips-linux-gnu-g++ >/dev/null || need+=(g++-mips-linux-gnu)
command -v qemu-mips >/dev/null || need+=(qemu-user)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
if ((${#need[@]})); then
  echo "mips: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${need[@]}"
fi

cmake --preset mips
cmake --build --preset mips

# A wrong toolchain would still build and pass natively: check the target.
header=$(mips-linux-gnu-readelf -h build-mips/bin/atm-oamd)
for want in 'Class: +ELF32' 'Data: +.*big endian' 'Machine: +MIPS'; do
  if ! grep -Eq "$want" <<<"$header"; then
    echo "mips: build-mips/bin/atm-oamd is not a 32-bit big-endian MIPS executable" >&2
    exit 1
  fi
done

# The modem's kernel takes only its own 108-byte atm_qos: the unit suite
# pins the bytes of the layout the build chose, so the build must choose it.
if ! grep -q '^ATMOAM_ATM_LAYOUT:STRING=target$' build-mips/CMakeCache.txt; then
  echo "mips: build-mips is not configured with the target's atm_qos layout (ATMOAM_ATM_LAYOUT=target)" >&2
  exit 1
fi

ctest --preset mips
