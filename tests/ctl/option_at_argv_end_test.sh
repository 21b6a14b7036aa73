#!/usr/bin/env bash
# atm-oamctl refuses a command line whose last option lacks its value, as a
# usage error and never a crash, whatever the C library's getopt_long does
# with argv meanwhile (musl's moves argv's closing null pointer in among
# the arguments). Each case: exit status 2, exactly the usage message on
# standard error, nothing on standard output (the JSON error with --json).
# Usage: option_at_argv_end_test.sh ATM-OAMCTL [RUNNER ARGS...]
#   (RUNNER: an emulator such as qemu-mips, for a cross-built client)
set -uo pipefail
[ $# -ge 1 ] || {
  echo "usage: $0 ATM-OAMCTL [RUNNER ARGS...]" >&2
  exit 2
}
program=$1
shift
runner=("$@")
# A crash is reported below; no core file left behind.
ulimit -c 0

# The arguments; after "=>" the option the message names. Short and long
# forms, clustered flags, a value given to an earlier option, no operand,
# an operand after the options, every subcommand with a valued option.
cases=(
  "ping 8/35 -c => -c"
  "ping 8/35 -W => -W"
  "ping 8/35 -i => -i"
  "ping 8/35 -w => -w"
  "ping 8/35 --count => -c"
  "ping 8/35 --timeout => -W"
  "ping 8/35 -qc => -c"
  "ping 8/35 -c 3 -W => -W"
  "ping 8/35 --force -q -i => -i"
  "ping -c => -c"
  "ping -q 8/35 -c => -c"
  "start 8/35 -i => -i"
  "start 8/35 -s -W => -W"
  "stop 8/35 -W => -W"
  "counters 8/35 -W => -W"
  "status -W => -W"
  "status 8/35 -W => -W"
)
# With --json the usage error is also a JSON object on standard output.
json_cases=(
  "ping 8/35 --json -c => -c"
  "counters 8/35 -j -W => -W"
)

failures=0
run_case() {
  local line=$1 json=$2 args opt command out err status want_err want_out
  args=${line%% => *}
  opt=${line##* => }
  command=${args%% *}
  want_err="atm-oamctl: $command: option $opt needs a value"$'\n'"Try 'atm-oamctl $command --help'."
  want_out=
  if [ "$json" = json ]; then
    want_out="{\"status\":\"usage\",\"command\":\"$command\",\"error\":\"$command: option $opt needs a value\"}"
  fi
  local dir
  dir=$(mktemp -d)
  # shellcheck disable=SC2086 # the arguments are words
  "${runner[@]}" "$program" $args >"$dir/out" 2>"$dir/err"
  status=$?
  out=$(cat "$dir/out")
  err=$(cat "$dir/err")
  rm -rf "$dir"
  local problem=
  if [ "$status" -gt 128 ]; then
    problem="killed by signal $((status - 128))"
  elif [ "$status" -ne 2 ]; then
    problem="exit status $status, not 2"
  elif [ "$err" != "$want_err" ]; then
    problem="standard error differs"
  elif [ "$out" != "$want_out" ]; then
    problem="standard output differs"
  fi
  if [ -n "$problem" ]; then
    printf 'FAIL atm-oamctl %s: %s\n  standard error:  %q\n  expected:        %q\n  standard output: %q\n  expected:        %q\n' \
      "$args" "$problem" "$err" "$want_err" "$out" "$want_out" >&2
    failures=$((failures + 1))
  fi
}

for line in "${cases[@]}"; do run_case "$line" plain; done
for line in "${json_cases[@]}"; do run_case "$line" json; done
total=$((${#cases[@]} + ${#json_cases[@]}))
if [ "$failures" -ne 0 ]; then
  echo "option at argv's end: $failures of $total cases failed" >&2
  exit 1
fi
echo "option at argv's end: $total cases refused as usage errors"
