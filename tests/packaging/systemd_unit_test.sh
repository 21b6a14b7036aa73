#!/bin/sh
# The systemd units as `cmake --install` leaves them: in the system's unit
# directory, accepted by systemd-analyze verify, naming programs that were
# installed beside them; the daemon's hardened to an exposure of at most
# 2.0, with an ExecStart that execs the daemon with --no-cell-marks, passes
# -s only when ATMOAM_SCRIPT has a value and ATMOAM_OPTIONS split at
# blanks; the journal's name for its lines, a kill mode systemd recommends,
# and a stop that removes the pid file and atm-oamctl's lock files; the
# event template unit, run by the example script's --systemd, handing the
# event to ATMOAM_EVENT_ACTION. (.ci/systemd.sh runs both units under a
# real systemd.)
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

# --man=no: the man pages are installed in the stage, not where man looks.
systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify rejects $unit"

# verify checks that /bin/sh exists; the daemon inside the shell command
# must be there as well.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
daemon=$(echo "$exec_start" | sed -n "s/.* exec \([^ ]*\) .*/\1/p")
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
m='<--no-cell-marks>'
check "$m" ATMOAM_SCRIPT=
check "$m" # unset
check "$m<-r><-t><30><-a>" ATMOAM_OPTIONS=' -r  -t 30 -a'
check "$m<-r><*><-s></opt/on-event.sh>" 'ATMOAM_OPTIONS=-r *' ATMOAM_SCRIPT=/opt/on-event.sh
check "$m<-s></opt/on-event.sh>" ATMOAM_SCRIPT=/opt/on-event.sh
check "$m<-s></opt/oam event.sh '/var/log/a b.log' 2>&1>" "ATMOAM_SCRIPT=/opt/oam event.sh '/var/log/a b.log' 2>&1"
# The shipped environment file as systemd reads it (one quoted value).
shipped=$(sed -n 's/^ATMOAM_SCRIPT="\(.*\)"$/\1/p' "$stage$env_file")
[ -n "$shipped" ] || fail "no ATMOAM_SCRIPT in the shipped $env_file"
[ -x "$stage$shipped" ] || fail "the shipped ATMOAM_SCRIPT names $shipped, which was not installed"
check "$m<-s><$shipped>" "ATMOAM_SCRIPT=$shipped"
echo "ExecStart: --no-cell-marks always; without a script the daemon gets no -s, with one it gets -s and the whole command"

# One value of a setting in a unit file, the last one given.
setting() { sed -n "s/^$2=//p" "$1" | tail -n 1; }

# The journal tags a line with SyslogIdentifier, by default the name of
# the program started: "sh" for this ExecStart.
[ "$(setting "$unit" SyslogIdentifier)" = atm-oamd ] ||
  fail "the daemon's lines are not tagged atm-oamd: SyslogIdentifier=$(setting "$unit" SyslogIdentifier)"
# mixed: SIGTERM to the daemon alone, which ends its event script's process
# group itself; SIGKILL for whatever is left. systemd.kill(5) recommends
# against process and none.
[ "$(setting "$unit" KillMode)" = mixed ] || fail "the daemon's KillMode is '$(setting "$unit" KillMode)', not mixed"
[ "$(grep -c '^ExecStart=' "$unit")" -eq 1 ] || fail "more than one ExecStart in $unit"

# ExecStopPost as systemd runs it, on a copy of /run: the daemon's pid file
# and the clients' lock files go, everything else stays.
stop_post=$(setting "$unit" ExecStopPost)
stop_cmd=$(echo "$stop_post" | sed -n "s/^\/bin\/sh -c '\(.*\)'$/\1/p")
[ -n "$stop_cmd" ] || fail "ExecStopPost is not /bin/sh -c '...': $stop_post"
run=$stage/run
mkdir -p "$run/atm-oamctl"
for f in oam.pid oam.lock atm-oamctl/8_35_ete.lock atm-oamctl/255_0_seg.lock atm-oamctl/status.lock \
  atm-oamctl/other fifo_status.oam atm-oamctl.lock other.lock; do
  : >"$run/$f"
done
/bin/sh -c "$(echo "$stop_cmd" | sed "s|/run/|$run/|g")" || fail "ExecStopPost failed: $stop_cmd"
left=$(cd "$run" && echo *)
[ "$left" = "atm-oamctl atm-oamctl.lock fifo_status.oam oam.lock other.lock" ] || fail "ExecStopPost left '$left' in /run"
left=$(cd "$run/atm-oamctl" && echo *)
[ "$left" = other ] || fail "ExecStopPost left '$left' in /run/atm-oamctl"
/bin/sh -c "$(echo "$stop_cmd" | sed "s|/run/|$run/|g")" || fail "ExecStopPost fails with nothing to remove"
echo "unit: lines tagged atm-oamd, KillMode=mixed, a stop removes the pid file and the clients' lock files"

# The event template unit: verified as an instance named the way the
# example script names it, with its ExecStart pointed into the stage.
template=$(dirname "$unit")/atm-oam-event@.service
[ -f "$template" ] || fail "no atm-oam-event@.service beside $unit"
script=$(sed -n 's/^ExecStart=\([^ ]*\) --from-unit %i$/\1/p' "$template")
[ -n "$script" ] || fail "the template's ExecStart is not 'SCRIPT --from-unit %i'"
[ -x "$stage$script" ] || fail "the template runs $script, which was not installed"
[ "$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$template")" = "$env_file" ] ||
  fail "the template does not read $env_file"
instance_dir=$stage/verify
mkdir -p "$instance_dir"
instance="atm-oam-event@OAM_F5_LB_FAIL.8.35.ETE.3.service"
sed "s|^ExecStart=$script |ExecStart=$stage$script |" "$template" >"$instance_dir/$instance"
systemd-analyze verify --man=no "$instance_dir/$instance" || fail "systemd-analyze verify rejects $instance"
echo "template: $(systemd-analyze security --offline=yes "$instance_dir/$instance" | tail -n 1) (unconfined on purpose)"
[ "$(setting "$template" SyslogIdentifier)" = atm-oam-event ] ||
  fail "the template's lines are not tagged atm-oam-event: SyslogIdentifier=$(setting "$template" SyslogIdentifier)"
case $(setting "$template" KillMode) in
  control-group | mixed | '') ;;
  *) fail "the template's KillMode is $(setting "$template" KillMode), which systemd.kill(5) recommends against" ;;
esac

# --systemd: the example script starts the instance of the event without
# waiting for it (a stand-in systemctl prints its arguments).
cat >"$bin/systemctl" <<'STUB'
#!/bin/sh
for a in "$@"; do printf '<%s>' "$a"; done
echo
STUB
chmod +x "$bin/systemctl"
got=$(env -i PATH="$bin:/usr/bin:/bin" OAM_EVENT=OAM_F5_LB_FAIL OAM_VPI=8 OAM_VCI=35 OAM_SCOPE=ETE OAM_NUM_FAIL=3 \
  "$stage$script" --systemd)
[ "$got" = "<start><--no-block><$instance>" ] || fail "oam_event.sh --systemd ran systemctl $got"
name=${instance#atm-oam-event@}
name=${name%.service}
[ "$(systemd-escape "$name")" = "$name" ] || fail "the instance name $name needs escaping"
got=$(env -i PATH="$bin:/usr/bin:/bin" OAM_EVENT=OAM_F4_LB_RECOVER OAM_VPI=255 OAM_VCI=0 OAM_SCOPE=SEG OAM_NUM_FAIL=17 \
  "$stage$script" --systemd)
[ "$got" = "<start><--no-block><atm-oam-event@OAM_F4_LB_RECOVER.255.0.SEG.17.service>" ] ||
  fail "oam_event.sh --systemd ran systemctl $got"

# --from-unit: the instance back in OAM_*, then the action with them.
# shellcheck disable=SC2016 # expanded by the action's shell
action='echo "$OAM_EVENT $OAM_VPI/$OAM_VCI $OAM_SCOPE $OAM_NUM_FAIL"'
got=$(env -i PATH=/usr/bin:/bin ATMOAM_EVENT_ACTION="$action" "$stage$script" --from-unit OAM_F5_LB_RECOVER.8.35.SEG.4)
[ "$got" = "OAM_F5_LB_RECOVER 8/35 SEG 4" ] || fail "the action got '$got'"
got=$(env -i PATH=/usr/bin:/bin ATMOAM_EVENT_ACTION="$action" "$stage$script" --from-unit OAM_F4_RDI_CLEAR.8.0.ETE.0)
[ "$got" = "OAM_F4_RDI_CLEAR 8/0 ETE 0" ] || fail "the action got '$got'"
for bad in '' OAM_F5_LB_FAIL.8.35.ETE 'OAM_F5_LB_FAIL.8.35.XYZ.3' OAM_F5_AIS_SET.8.35.ETE.0 'OAM_F5_LB_FAIL.8.x.ETE.3' 'rm -rf.1.2.ETE.3'; do
  if err=$(env -i PATH=/usr/bin:/bin ATMOAM_EVENT_ACTION="echo ran" "$stage$script" --from-unit "$bad" 2>&1); then
    fail "--from-unit '$bad' was taken: $err"
  fi
  case $err in *"is not EVENT.VPI.VCI.SCOPE.NUM_FAIL"*) ;; *) fail "--from-unit '$bad' said: $err" ;; esac
done
echo "template: the example script starts the event's instance and runs the action with the event"

