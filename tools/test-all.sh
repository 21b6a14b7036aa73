#!/usr/bin/env bash
# Builds atm-oam and runs its whole test suite: unit and whole-process tests
# on this machine, and the stages under .ci/ that exist (big-endian target
# under qemu, sanitizers, fuzzing, valgrind, short benchmarks).
# Needs root: the whole-process tests give the daemon its own /var/run in a
# private mount namespace.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
need() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" || missing+=("$1"); }
for pkg in $(cat .ci/packages); do need "$pkg"; done
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "the whole-process tests need root (private mount namespace for /var/run): run with sudo" >&2
  exit 2
fi

stage() { echo; echo "=== $1"; }

stage "native build and tests"
cmake --preset default
cmake --build --preset default
ctest --preset default

for s in lint mips sanitize fuzz valgrind bench; do
  if [ -x ".ci/$s.sh" ]; then
    stage "$s"
    ".ci/$s.sh"
  fi
done
echo
echo "all tests passed"
