#!/usr/bin/env bash
# The daemon's sources pass clang-format and clang-tidy as configured.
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
echo "lint: clean"
