#!/usr/bin/env bash
# Short benchmarks, so they cannot rot: builds the `bench` preset and runs
# every benchmark of oam-bench in its short form (a few seconds each). The
# figures are printed, never judged: this fails only when a request was not
# answered exactly once and correctly, a program printed other than one "l"
# per answered cell, the daemon's heap grew, or the benchmark could not run.
# Needs root (the programs get a private /var/run).
#   .ci/bench.sh              the short run (oam-bench --quick)
#   .ci/bench.sh --full       the full benchmarks (about six minutes)
#   .ci/bench.sh OPTIONS...   oam-bench with these options (--help lists them)
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset bench >/dev/null
cmake --build --preset bench --target oam-bench

if [ $# -eq 0 ]; then
  set -- --quick
elif [ "$1" = "--full" ]; then
  shift
fi
exec build-bench/bin/oam-bench "$@"
