#!/usr/bin/env bash
# Short benchmarks, so they cannot rot: builds the `bench` preset and runs
# every benchmark of oam-bench in its short form (about 20 s on this
# machine). The figures are printed, never judged: this fails only when an
# answer was not the request's exact answer, once, a flood was not
# answered in full, a program printed other than one "l" per answered
# cell, the daemon's heap grew, a status report was not whole, or the
# benchmark could not run. The
# answering rows report unanswered requests and a daemon that died; they do
# not fail on them.
# Needs root (the programs get a private /var/run).
#   .ci/bench.sh              the short run (oam-bench --quick)
#   .ci/bench.sh --full       the full benchmarks (about seven and a half
#                             minutes, five rounds, and some 48 paced runs
#                             of 2 s), with the daemon also run
#                             one record at a time (ATMOAM_BATCH=0) as a row
#                             of its own
#   .ci/bench.sh OPTIONS...   oam-bench with these options (--help lists them;
#                             --before-daemon=PATH measures another atm-oamd
#                             build beside this one)
# bench/instructions.sh [PATH] counts callgrind's instructions per answered
# cell of this build and of the one at PATH.
# The short and the full run also print the box's cost (bench/box.sh): user
# instructions per answered cell of the MIPS builds under qemu-user, and
# their ratio to a minimal answerer built with the same flags.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset bench >/dev/null
cmake --build --preset bench --target oam-bench

box=0
if [ $# -eq 0 ]; then
  set -- --quick
  box=1
elif [ "$1" = "--full" ]; then
  shift
  set -- --one-record-daemon "$@"
  box=1
fi
build-bench/bin/oam-bench "$@"
if [ "$box" -eq 1 ]; then
  echo
  bench/box.sh
fi
