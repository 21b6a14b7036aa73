#!/usr/bin/env bash
# The daemon's sources pass clang-format and clang-tidy as configured, and
# their includes and calls run down the rooms.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(ls daemon/*.cpp daemon/*.h kernel/*.cpp kernel/*.h registry/*.cpp registry/*.h timer/*.cpp timer/*.h \
  event/*.cpp event/*.h loopback/*.cpp loopback/*.h report/*.cpp report/*.h alarm/*.cpp alarm/*.h protocol/*.cpp protocol/*.h base/*.cpp base/*.h)
clang-format --dry-run --Werror $src
[ -f build/compile_commands.json ] || cmake --preset default >/dev/null
if ! report=$(clang-tidy -p build --quiet $(echo "$src" | grep '\.cpp$') 2>&1); then
  echo "$report" | grep -v "warnings generated"
  exit 1
fi
# Every include and every call runs down the rooms (the check's own test
# first, then the tree against the objects of the daemon's library).
python3 .ci/rooms.py --self-test
cmake --build --preset default --target atmoam -j6 >/dev/null
python3 .ci/rooms.py build
echo "lint: clean"
