#!/usr/bin/env bash
# Fuzzes the receive loop for a bounded time: arbitrary record sequences
# through a fresh daemon core on the test double (tests/fuzz/), built with
# clang's libFuzzer, ASan and UBSan by the `fuzz` preset. Fails on any
# finding: a sanitizer report, a broken invariant, a crash, a hang or
# runaway memory. The crashing input is left in build-fuzz/artifacts/.
#   FUZZ_SECONDS  how long to fuzz (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target atmoam_fuzz_records

bin=build-fuzz/bin/atmoam_fuzz_records
work=build-fuzz/fuzz-corpus      # what this run adds; the seeds stay untouched
artifacts=build-fuzz/artifacts
log=build-fuzz/fuzz.log
mkdir -p "$work" "$artifacts"
rm -f "$artifacts"/*

# Every seed must pass on its own first: a seed that fails is a finding that
# needs no fuzzing.
"$bin" -runs=0 tests/fuzz/corpus >"$log" 2>&1 || {
  tail -n 60 "$log" >&2
  echo "fuzz: a seed input fails (see $log)" >&2
  exit 1
}

status=0
"$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 "$work" tests/fuzz/corpus >"$log" 2>&1 || status=$?

grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" || true
if [ "$status" -ne 0 ] || compgen -G "$artifacts/*" >/dev/null; then
  grep -v '^INFO:' "$log" | grep -v '^#[0-9]' | tail -n 80 >&2
  echo "fuzz: finding; input(s) in $artifacts:" >&2
  ls -l "$artifacts" >&2
  exit 1
fi
echo "fuzz: no finding in ${seconds}s"
