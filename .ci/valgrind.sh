#!/usr/bin/env bash
# Runs the whole-process test suite once with every daemon under valgrind
# memcheck, and fails on any memcheck error or definite leak in any of them.
#
# The process-test fixture puts the command in ATMOAM_DAEMON_WRAPPER in front
# of the daemon; here that command is this script again (--daemon mode),
# which execs valgrind in the daemon's process. At the end of a test the
# fixture sends the wrapped daemon a SIGTERM, so memcheck runs its leak check
# before the process ends. Each daemon writes its own log; any error in any
# log fails the stage.
#
#   VALGRIND_BUILD_DIR  build directory to use (default: build, the default
#                       preset's, which is configured and built if needed)
#   VALGRIND_JOBS       test shards run at once (default: the core count)
set -euo pipefail

if [ "${1:-}" = "--daemon" ]; then
  # --daemon LOGDIR DAEMON [ARGS...]: the wrapper the fixture runs.
  logdir=$2
  daemon=$3
  shift 3
  argv0=${ATMOAM_DAEMON_ARGV0:-$daemon}
  unset ATMOAM_DAEMON_ARGV0
  vg=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite
    --errors-for-leak-kinds=definite --error-markers=VALGRIND-ERROR-BEGIN,VALGRIND-ERROR-END
    --child-silent-after-fork=yes --log-file="$logdir/daemon.%p.log")
  # valgrind hands the daemon the program name it was given as argv[0]: give
  # it a link under the name the test wants.
  links="$logdir/links/$$"
  case "$argv0" in
    "$daemon" | /*)
      # An absolute name other than the daemon's own cannot be had.
      exec "${vg[@]}" "$daemon" "$@"
      ;;
    */*)
      mkdir -p "$links/$(dirname "$argv0")"
      ln -s "$daemon" "$links/$argv0"
      cd "$links"
      exec "${vg[@]}" "$argv0" "$@"
      ;;
    *)
      mkdir -p "$links"
      ln -s "$daemon" "$links/$argv0"
      PATH="$links:$PATH" exec "${vg[@]}" "$argv0" "$@"
      ;;
  esac
fi

cd "$(dirname "$0")/.."
root=$PWD
build=${VALGRIND_BUILD_DIR:-build}
jobs=${VALGRIND_JOBS:-$(nproc)}

if [ "$build" = build ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$jobs"
fi
tests="$build/bin/atmoam_process_tests"
[ -x "$tests" ] || { echo "valgrind: $tests not built" >&2; exit 1; }

logs="$root/$build/valgrind-logs"
rm -rf "$logs"
mkdir -p "$logs"
export ATMOAM_DAEMON_WRAPPER="$root/.ci/valgrind.sh --daemon $logs"

# The suite in `jobs` shards at once, each its own test process.
start=$SECONDS
pids=()
for ((i = 0; i < jobs; i++)); do
  GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i "$tests" --gtest_brief=1 >"$logs/shard.$i.out" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    status=1
    echo "=== shard $i failed:" >&2
    tail -n 100 "$logs/shard.$i.out" >&2
  fi
done

daemons=$(find "$logs" -maxdepth 1 -name 'daemon.*.log' | wc -l)
passed=$(cat "$logs"/shard.*.out | sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' | awk '{s += $1} END {print s + 0}')
# Failed tests by name, each once: the brief output names a failed test
# when it ends and prints no list of them at the end.
failed=$(cat "$logs"/shard.*.out | sed -n 's/^\[  FAILED  \] \([^ ,]*\).*$/\1/p' | awk '!/^[0-9]+$/' | sort -u | wc -l)
# A shard that crashed or was killed never printed its summary.
for i in "${!pids[@]}"; do
  if ! grep -q '^\[==========\] .* ran\.' "$logs/shard.$i.out"; then
    echo "valgrind: shard $i ended without its summary" >&2
    status=1
  fi
done
echo "valgrind: $daemons daemons under memcheck, $((SECONDS - start)) s"

bad=$(grep -lE 'VALGRIND-ERROR-BEGIN|ERROR SUMMARY: [1-9]' "$logs"/daemon.*.log 2>/dev/null || true)
# A daemon that had to be killed outright never got its leak check.
unchecked=$(grep -L 'ERROR SUMMARY' "$logs"/daemon.*.log 2>/dev/null || true)
if [ -n "$unchecked" ]; then
  echo "valgrind: $(echo "$unchecked" | wc -l) daemon(s) ended without memcheck's summary (killed):" >&2
  echo "$unchecked" >&2
fi
if [ -n "$bad" ]; then
  for f in $bad; do
    echo "=== $f" >&2
    sed -n '/VALGRIND-ERROR-BEGIN/,/VALGRIND-ERROR-END/p' "$f" | head -n 80 >&2
  done
  echo "valgrind: memcheck errors in $(echo "$bad" | wc -l) daemon(s)" >&2
  status=1
fi
if [ "$daemons" -eq 0 ]; then
  echo "valgrind: no daemon ran under memcheck" >&2
  status=1
fi
[ "$failed" -eq 0 ] || status=1
echo "valgrind: $passed passed, $failed failed"
exit "$status"
