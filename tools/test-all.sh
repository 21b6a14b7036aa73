#!/usr/bin/env bash
# Builds atm-oam and runs its whole test suite: unit and whole-process tests
# on this machine, and the stages under .ci/ that exist (big-endian target
# under qemu-user, the whole system on an emulated MIPS board, the systemd
# units under a booted systemd, sanitizers, fuzzing, valgrind, short
# benchmarks).
# Needs root: the whole-process tests give the daemon its own /var/run in a
# private mount namespace.
set -euo pipefail
cd "$(dirname "$0")/.."

. tools/require.sh
require_packages_and_root .ci/packages "the whole-process tests need root (private mount namespace for /var/run)"

stage() { echo; echo "=== $1"; }

stage "native build and tests"
cmake --preset default
cmake --build --preset default
ctest --preset default

for s in lint mips target systemd sanitize fuzz valgrind bench; do
  if [ -x ".ci/$s.sh" ]; then
    stage "$s"
    ".ci/$s.sh"
  fi
done
echo
echo "all tests passed"
