#!/bin/sh
# The systemd unit as `cmake --install` leaves it: in the system's unit
# directory, accepted by systemd-analyze verify, naming a daemon that was
# installed beside it, hardened to an exposure of at most 2.0, and with an
# ExecStart that passes -s only when ATMOAM_SCRIPT has a value.
#   systemd_unit_test.sh BUILD_DIR
set -eu
build=$1
stage=$build/packaging-test/systemd
rm -rf "$stage"
mkdir -p "$stage"
DESTDIR=$stage cmake --install "$build" >"$stage.install.log"

fail() { echo "FAIL: $*" >&2; exit 1; }

units=$(find "$stage" -name atm-oamd.service)
[ -n "$units" ] || fail "no atm-oamd.service installed"
[ "$(echo "$units" | wc -l)" -eq 1 ] || fail "more than one atm-oamd.service installed: $units"
unit=$units
case $unit in
  */lib/systemd/system/atm-oamd.service) ;;
  *) fail "unit installed outside a systemd unit directory: $unit" ;;
esac
echo "unit: ${unit#"$stage"}"

systemd-analyze verify "$unit" || fail "systemd-analyze verify rejects $unit"

# verify checks that /bin/sh exists; the daemon inside the shell command
# must be there as well.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
daemon=$(echo "$exec_start" | sed -n "s/.*'exec \([^ ]*\) .*/\1/p")
[ -n "$daemon" ] || fail "no daemon in ExecStart=$exec_start"
[ -x "$stage$daemon" ] || fail "ExecStart names $daemon, which was not installed"

env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
[ -f "$stage$env_file" ] || fail "EnvironmentFile $env_file was not installed"

status=0
report=$(systemd-analyze security --offline=yes --threshold=20 "$unit") || status=$?
echo "$report" | tail -n 1
[ "$status" -eq 0 ] || fail "exposure above 2.0 (systemd-analyze security exit $status)"

# ExecStart as systemd runs it: the single-quoted shell command with $$
# made $, run with a stand-in daemon that prints its arguments.
bin=$stage/stand-in
mkdir -p "$bin"
cat >"$bin/atm-oamd" <<'STUB'
#!/bin/sh
for a in "$@"; do printf '<%s>' "$a"; done
echo
STUB
chmod +x "$bin/atm-oamd"
shell_cmd=$(echo "$exec_start" | sed -n "s/^\/bin\/sh -c '\(.*\)'$/\1/p" | sed 's/\$\$/$/g')
[ -n "$shell_cmd" ] || fail "ExecStart is not /bin/sh -c '...': $exec_start"
shell_cmd=$(echo "$shell_cmd" | sed "s|exec $daemon |exec $bin/atm-oamd |")

run_exec_start() { env -i PATH=/usr/bin:/bin "$@" /bin/sh -c "$shell_cmd"; }
check() {
  want=$1
  shift
  got=$(run_exec_start "$@")
  [ "$got" = "$want" ] || fail "with $*: daemon got '$got', want '$want'"
}
check '' ATMOAM_SCRIPT=
check '' # unset
check '<-s></opt/on-event.sh>' ATMOAM_SCRIPT=/opt/on-event.sh
check "<-s></opt/oam event.sh '/var/log/a b.log' 2>&1>" "ATMOAM_SCRIPT=/opt/oam event.sh '/var/log/a b.log' 2>&1"
# The shipped environment file as systemd reads it (one quoted value).
shipped=$(sed -n 's/^ATMOAM_SCRIPT="\(.*\)"$/\1/p' "$stage$env_file")
[ -n "$shipped" ] || fail "no ATMOAM_SCRIPT in the shipped $env_file"
[ -x "$stage$shipped" ] || fail "the shipped ATMOAM_SCRIPT names $shipped, which was not installed"
check "<-s><$shipped>" "ATMOAM_SCRIPT=$shipped"
echo "ExecStart: without a script the daemon gets no -s, with one it gets -s and the whole command"
