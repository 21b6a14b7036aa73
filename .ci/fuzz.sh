#!/usr/bin/env bash
# Fuzzes the receive loop for a bounded time with both targets of
# tests/fuzz/, built with clang's libFuzzer, ASan and UBSan by the `fuzz`
# preset: fuzz_records (arbitrary record sequences) and fuzz_order (records
# during the event script, expiries between the records of a batch, the
# script's end at any point; batched, one record at a time and without the
# batch calls must agree). Fails on any finding: a sanitizer report, a
# broken invariant, a crash, a hang or runaway memory. The crashing input
# is left in build-fuzz/artifacts/<target>/.
#   FUZZ_SECONDS   how long to fuzz each target, side by side (default 60)
#   FUZZ_COVERAGE  1: instead, build with clang's source-based coverage, run
#                  each target FUZZ_SECONDS from its seeds and print the line
#                  and region coverage of daemon/, alarm/ (and the total) with
#                  llvm-cov; finds are not judged in this mode
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
targets=(records order)

seeds_of() { [ "$1" = records ] && echo tests/fuzz/corpus || echo tests/fuzz/corpus-order; }

coverage() {
  local dir=build-fuzz-cov
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DATMOAM_FUZZ=ON -DATMOAM_TESTS=OFF -DATMOAM_TOOLS=OFF \
    "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate" >/dev/null
  cmake --build "$dir" -j6 --target atmoam_fuzz_records atmoam_fuzz_order >/dev/null
  rm -rf "$dir/profiles" && mkdir -p "$dir/profiles"
  local objects=()
  for t in "${targets[@]}"; do
    rm -rf "$dir/work-$t" && mkdir -p "$dir/work-$t"
    LLVM_PROFILE_FILE="$dir/profiles/$t-%p.profraw" "$dir/bin/atmoam_fuzz_$t" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -max_len=4096 -seed=1 "$dir/work-$t" "$(seeds_of "$t")" \
      >"$dir/fuzz-$t.log" 2>&1 || true
    grep -E '^Done [0-9]+ runs' "$dir/fuzz-$t.log" | sed "s/^/$t: /" || true
    objects+=(-object "$dir/bin/atmoam_fuzz_$t")
  done
  llvm-profdata merge -sparse "$dir"/profiles/*.profraw -o "$dir/fuzz.profdata"
  # The first -object is positional for llvm-cov.
  llvm-cov report "${objects[@]:1}" -instr-profile="$dir/fuzz.profdata" daemon/*.cpp base/*.cpp alarm/*.cpp
  echo "fuzz: coverage of daemon/, base/ and alarm/ after ${seconds}s per target (line and region columns above)"
}

if [ "${FUZZ_COVERAGE:-0}" = 1 ]; then
  coverage
  exit 0
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target atmoam_fuzz_records atmoam_fuzz_order

status=0
pids=()
for t in "${targets[@]}"; do
  bin=build-fuzz/bin/atmoam_fuzz_$t
  seeds=$(seeds_of "$t")
  work=build-fuzz/fuzz-corpus-$t      # what this run adds; the seeds stay untouched
  artifacts=build-fuzz/artifacts/$t
  log=build-fuzz/fuzz-$t.log
  mkdir -p "$work" "$artifacts"
  rm -f "$artifacts"/*
  # Every seed must pass on its own first: a seed that fails is a finding
  # that needs no fuzzing.
  "$bin" -runs=0 "$seeds" >"$log" 2>&1 || {
    tail -n 60 "$log" >&2
    echo "fuzz: a seed input of $t fails (see $log)" >&2
    exit 1
  }
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$work" "$seeds" >"$log" 2>&1 &
  pids+=($!)
done

for i in "${!targets[@]}"; do
  t=${targets[$i]}
  rc=0
  wait "${pids[$i]}" || rc=$?
  log=build-fuzz/fuzz-$t.log
  artifacts=build-fuzz/artifacts/$t
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$log" |
    sed "s/^/$t: /" || true
  if [ "$rc" -ne 0 ] || compgen -G "$artifacts/*" >/dev/null; then
    grep -v '^INFO:' "$log" | grep -v '^#[0-9]' | tail -n 80 >&2
    echo "fuzz: finding in $t; input(s) in $artifacts:" >&2
    ls -l "$artifacts" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "fuzz: no finding in ${seconds}s per target"
exit "$status"
