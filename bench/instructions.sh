#!/usr/bin/env bash
# User-space instructions per answered cell of atm-oamd, counted by
# callgrind, for this build and optionally another one (for example the
# build before a change), side by side in the same runs. Each daemon
# answers a short and a long flood of oam-bench's throughput benchmark
# under callgrind (the baselines run natively beside it); the difference
# of its instruction totals over the difference of the cells is its cost
# per answered cell, with start-up and shut-down taken out. A second table
# counts the same at light load, a record a receive (the paced benchmark
# at 2,000 cells/s, runs of 1 s and 3 s), beside the batched answerer
# under callgrind too: there a receive's, a flush's and a send's cost is
# the cell's. Instruction counts do not move with the machine's load,
# unlike times.
# Needs root (as oam-bench) and valgrind; builds the `bench` preset.
#   bench/instructions.sh [OTHER_ATM_OAMD]
set -euo pipefail
cd "$(dirname "$0")/.."

other=${1:-}
short=10000
long=60000

cmake --preset bench >/dev/null
cmake --build --preset bench --target oam-bench >/dev/null

work=$(mktemp -d /tmp/atmoam-instructions.XXXXXX)
trap 'rm -rf "$work"' EXIT

# A daemon under callgrind, for oam-bench's --daemon: exec keeps the pid
# the far end expects in the registration record.
wrapper() {  # name daemon
  printf '#!/bin/sh\nexec /usr/bin/valgrind --tool=callgrind --callgrind-out-file=%s/%s.$$.out %s "$@"\n' \
    "$work" "$1" "$2" >"$work/$1"
  chmod +x "$work/$1"
}

wrapper this "$PWD/build-bench/bin/atm-oamd"
wrapper floor "$PWD/build-bench/bin/oam-batch-answerer"
args=(--only=throughput --rounds=1 --warmup=1000 --daemon="$work/this")
if [ -n "$other" ]; then
  wrapper other "$(realpath "$other")"
  args+=(--before-daemon="$work/other")
fi

for cells in $short $long; do
  mkdir -p "$work/$cells"
  if ! build-bench/bin/oam-bench "${args[@]}" --cells=$cells >"$work/bench.txt" 2>&1; then
    cat "$work/bench.txt"
    echo "instructions: oam-bench failed" >&2
    exit 1
  fi
  mv "$work"/*.out "$work/$cells/"
done

# The instructions of a run (its directory under $work); where a program
# ran more than once in it (the paced benchmark runs it more than once),
# its first run.
total() {  # dir name
  sed -n 's/^summary: //p' "$work/$1/$2".*.out | head -1
}

# Instructions per cell of the functions named by the pattern, from the
# long run (start-up has none of them).
per_cell() {  # name pattern
  callgrind_annotate "$work/$long/$1".*.out 2>/dev/null |
    awk -v pat="$2" -v cells="$((long + 1000))" '$0 ~ pat { gsub(",", "", $1); s += $1 } END { printf "%.0f", s / cells }'
}

echo "User-space instructions per answered cell (callgrind; $short and $long cells, the difference)"
printf '  %-40s %12s %12s %12s\n' "daemon" "per cell" "CRC-10 code" "other"
for name in this other; do
  [ "$name" = other ] && [ -z "$other" ] && continue
  a=$(total $short $name)
  b=$(total $long $name)
  per=$(((b - a) / (long - short)))
  crc=$(per_cell $name 'crc10_calc|crc10_from_checked|checkCRC10|fill_crc10')
  label=$([ "$name" = this ] && echo "$PWD/build-bench/bin/atm-oamd" || echo "$other")
  printf '  %-40s %12s %12s %12s\n' "$label" "$per" "$crc" "$((per - crc))"
done
echo "  CRC-10 code: crc10_calc, checkCRC10, fill_crc10, fill_crc10_of_answer and, where a build has it,"
echo "  crc10_from_checked (their own instructions)"

# Light load: every cell a receive of its own. The warm-up's flood is the
# same in both runs, so the difference is 4,000 paced cells.
paced=(--only=paced --paced-rates=2000 --rounds=1 --daemon="$work/this" --batched="$work/floor")
[ -n "$other" ] && paced+=(--before-daemon="$work/other")
for ms in 1000 3000; do
  mkdir -p "$work/paced$ms"
  if ! build-bench/bin/oam-bench "${paced[@]}" --paced-ms=$ms >"$work/bench.txt" 2>&1; then
    cat "$work/bench.txt"
    echo "instructions: oam-bench failed" >&2
    exit 1
  fi
  mv "$work"/*.out "$work/paced$ms/"
done
echo
echo "The same at light load, a record a receive (callgrind; the paced benchmark at 2,000 cells/s, 1 s and 3 s)"
printf '  %-40s %12s %12s\n' "program" "per cell" "ratio"
floor_per=$((($(total paced3000 floor) - $(total paced1000 floor)) / 4000))
for name in floor this other; do
  [ "$name" = other ] && [ -z "$other" ] && continue
  per=$((($(total paced3000 $name) - $(total paced1000 $name)) / 4000))
  case $name in
    floor) label="batched answerer" ;;
    this) label="$PWD/build-bench/bin/atm-oamd" ;;
    *) label="$other" ;;
  esac
  printf '  %-40s %12s %12s\n' "$label" "$per" "$(awk -v a=$per -v b=$floor_per 'BEGIN { printf "%.2f", a / b }')"
done
