#!/usr/bin/env bash
# Cross build for the modem's 32-bit big-endian MIPS target: installs the
# cross toolchain and qemu if missing, builds the daemon and the unit tests
# with the `mips` preset, checks the sizes and needed libraries of the
# daemon and the client, and runs the unit suite under qemu-mips.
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
# Both programs must fit a small firmware image: only the C library among
# their needed libraries, and the client within 64 KiB stripped.
for prog in atm-oamd atm-oamctl; do
  stripped=$(mktemp)
  mips-linux-gnu-strip -o "$stripped" "build-mips/bin/$prog"
  size=$(stat -c %s "$stripped")
  rm -f "$stripped"
  needed=$(mips-linux-gnu-readelf -d "build-mips/bin/$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "mips: $prog stripped $size bytes, needs: $needed"
  if [ "$needed" != "libc.so.6 " ]; then
    echo "mips: $prog needs more than the C library: $needed" >&2
    exit 1
  fi
  if [ "$prog" = atm-oamctl ] && [ "$size" -gt 65536 ]; then
    echo "mips: atm-oamctl is $size bytes stripped, over the 65536 the box's flash allows" >&2
    exit 1
  fi
done

ctest --preset mips
