#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (the `asan` preset, clang++) and runs the unit and whole-process tests
# under them. The whole-process tests run the instrumented atm-oamd itself.
#
# clang links the ASan runtime statically into each executable, so the
# daemon takes the test bed's LD_PRELOAD library (plain C, uninstrumented)
# without any link-order constraint, and the event scripts the daemon runs
# inherit that LD_PRELOAD harmlessly.
#
# The test preset sends every sanitizer report to
# build-asan/sanitizer-logs/: a daemon that a test kills right after a
# finding still leaves its report there, and any report fails this stage.
set -euo pipefail
cd "$(dirname "$0")/.."

logs=build-asan/sanitizer-logs

cmake --preset asan >/dev/null
cmake --build --preset asan
rm -rf "$logs"
mkdir -p "$logs"

status=0
ctest --preset asan || status=$?

if compgen -G "$logs/*" >/dev/null; then
  for f in "$logs"/*; do
    echo "=== $f" >&2
    head -n 80 "$f" >&2
  done
  echo "sanitize: sanitizer reports in $logs" >&2
  exit 1
fi
exit "$status"
