#!/usr/bin/env bash
# The daemon's man page names everything of the daemon's interface that its
# code has: every option of its getopt_long table and short option string,
# every report FIFO and the pid file under /var/run, every environment
# variable it reads or gives the event script, and every event name.
# Read from the sources, so a new option, FIFO or variable fails this test
# until the page has it.
# Usage: daemon_in_man_page.sh SOURCE_DIR PAGE
# The names read from the sources are words without blanks:
# shellcheck disable=SC2013
set -uo pipefail
src=$1
page=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
status=0
cd "$src" || exit 2
shopt -s nullglob
daemon_sources=(daemon/*.cpp daemon/*.h kernel/*.cpp kernel/*.h registry/*.cpp registry/*.h timer/*.cpp timer/*.h
  event/*.cpp event/*.h loopback/*.cpp loopback/*.h report/*.cpp report/*.h alarm/*.cpp alarm/*.h)

# The page as text: "\-" is a hyphen, font changes are dropped.
text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page")

missing() {
  echo "$(basename "$page"): $1 of the daemon's code is not in the page" >&2
  status=1
}
# in_page WORD: WORD stands in the page, not as part of a longer name.
in_page() { grep -qE -- "(^|[^a-zA-Z0-9_-])$1([^a-zA-Z0-9_-]|\$)" <<<"$text"; }
# check KIND NAME [PATTERN]: NAME (as PATTERN, a regular expression, when
# given) must stand in the page; each name is checked once.
count=0
checked=" "
check() {
  case $checked in *" $2 "*) return ;; esac
  checked="$checked$2 "
  count=$((count + 1))
  in_page "${3:-$2}" || missing "$1 $2"
}

# Options: the getopt_long table entries {"name", x_argument, flag, val}
# (val a character: also -c) and the short option string.
table=$(grep -ohE '\{ *"[a-z][a-z-]*" *, *(no|required|optional)_argument *, *[^,]+, *[^}]+\}' "${daemon_sources[@]}")
[ -n "$table" ] || { echo "no getopt_long option table found in the daemon's sources" >&2; exit 1; }
while read -r name short; do
  check option "--$name"
  [ -z "$short" ] || check option "-$short"
done < <(sed -E 's/\{ *"([a-z-]+)" *,[^,]*,[^,]*, *('"'"'(.)'"'"')?.*/\1 \3/' <<<"$table")
shorts=$(grep -ohE 'getopt_long\([^,]+, *[^,]+, *"[^"]*"' "${daemon_sources[@]}" | sed -E 's/.*"([^"]*)"$/\1/' | tr -d ':' | fold -w1 | sort -u)
[ -n "$shorts" ] || { echo "no getopt_long short option string found" >&2; exit 1; }
for c in $shorts; do check option "-$c"; done

# Files under the run directory: the pid file, and the FIFOs
# ("fifo_%s_%d_%d.oam" with the kinds handed to it, "fifo_status.oam").
for f in $(grep -ohE '"[a-z_]+\.pid"' "${daemon_sources[@]}" | tr -d '"' | sort -u); do check file "$f"; done
for f in $(grep -ohE '"[^"]*fifo_[a-z_]+\.oam"' "${daemon_sources[@]}" | sed -E 's/.*(fifo_[a-z_]+\.oam)"/\1/' | sort -u); do
  check FIFO "/var/run/$f"
done
if grep -qE '"[^"]*fifo_%s_%d_%d\.oam"' "${daemon_sources[@]}"; then
  kinds=$(grep -ohE 'fifo_path\([^)]*"[a-z]+"' "${daemon_sources[@]}" | sed -E 's/.*"([a-z]+)"$/\1/' | sort -u)
  [ -n "$kinds" ] || { echo "the kinds of fifo_%s_%d_%d.oam were not found" >&2; exit 1; }
  for k in $kinds; do check FIFO "/var/run/fifo_${k}_VPI_VCI.oam" "/var/run/fifo_${k}_VPI_VCI\\.oam"; done
fi

# Environment: what the daemon reads (getenv) and the event script's
# variables and event names (the OAM_* texts of the code).
for v in $(grep -ohE 'getenv\("[A-Z0-9_]+"\)' "${daemon_sources[@]}" | sed -E 's/getenv\("(.*)"\)/\1/' | sort -u); do
  check "environment variable" "$v"
done
for v in $(grep -ohE '"OAM_[A-Z0-9_]+' "${daemon_sources[@]}" | tr -d '"' | sort -u); do
  check "event script name" "$v"
done

[ "$count" -gt 10 ] || { echo "only $count names found in the daemon's sources: the search has gone stale" >&2; exit 1; }
echo "$(basename "$page"): $count names of the daemon's code checked"
exit $status
