#!/usr/bin/env bash
# Every option a program's --help lists is in its man page.
# Usage: options_in_man_pages.sh MAN_DIR PROGRAM:PAGE...
#   (PROGRAM the built binary, PAGE its man page file in MAN_DIR)
set -uo pipefail
man_dir=$1
shift
status=0
for pair in "$@"; do
  program=${pair%%:*}
  page=$man_dir/${pair#*:}
  name=$(basename "$program")
  help=$("$program" --help 2>&1)
  if [ "$name" = atm-oamctl ]; then
    # The overview names the commands (CONN or [CONN] after each); each has a
    # help text of its own.
    for command in $(sed -n 's/^  \([a-z][a-z-]*\) \[\{0,1\}CONN.*/\1/p' <<<"$help"); do
      help+=$'\n'$("$program" "$command" --help 2>&1)
    done
  fi
  # The man page as text: "\-" is a hyphen, font changes are dropped.
  text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page")
  options=$(grep -oE '(^|[[ ,])--?[a-zA-Z][a-zA-Z-]*' <<<"$help" | grep -oE -- '--?[a-zA-Z][a-zA-Z-]*' | sort -u)
  if [ -z "$options" ]; then
    echo "$name: no options found in --help" >&2
    status=1
  fi
  for opt in $options; do
    if ! grep -qE -- "(^|[^a-zA-Z-])${opt}([^a-zA-Z-]|\$)" <<<"$text"; then
      echo "$name: option $opt of --help is not in $(basename "$page")" >&2
      status=1
    fi
  done
  echo "$name: $(wc -w <<<"$options") options checked against $(basename "$page")"
done
exit $status
