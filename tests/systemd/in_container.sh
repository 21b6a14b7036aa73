#!/bin/bash
# The installed systemd units under a real systemd: run by .ci/systemd.sh
# inside the container it boots (systemd 252 as process 1), as
# atm-oam-test.service, with the default build installed as
# `cmake --install` installs it (prefix /usr/local) and atm-oamsim beside
# it in /usr/local/lib/atm-oam-test. Its lines go to RESULTS/log, its exit
# status to RESULTS/status.
#   in_container.sh RESULTS
#
#   1. atm-oamd.service as shipped, no kernel module: the unit's main
#      process is the daemon, started with --no-cell-marks; its banner is
#      in the journal as soon as it starts, tagged atm-oamd.
#   2. Against the simulator, the example script handing events to
#      atm-oam-event@.service: a ping answered, a test towards a silent far
#      end raises the failure event, the template runs the action with it,
#      tagged atm-oam-event, and what the action left running ends with the
#      unit.
#   3. A stop while the event script runs: the daemon ends the script's
#      process group (SIGTERM reaches it, systemd kills none of it), systemd
#      ends what left the group, the stop takes seconds, not the stop
#      timeout, and the pid file and the clients' lock files are gone.
#   4. Every line the daemon wrote to the journal tagged atm-oamd, none
#      with cell marks.
set -uo pipefail
results=$1
exec >"$results/log" 2>&1
# The whole journal stays beside the log for a look after a failure.
on_exit() {
  local rc=$?
  journalctl -q -b -o short-monotonic --no-pager >"$results/journal.txt"
  echo "$rc" >"$results/status"
}
trap on_exit EXIT

prefix=/usr/local
here=$prefix/lib/atm-oam-test
env_file=$prefix/etc/default/atm-oamd
sim_env=/run/atm-oamsim.env
dir=/run/atm-oam-test
banner="ATM OAM daemon: answers and runs ATM F5 OAM loopback tests"


diagnostics() {
  echo "--- systemctl status"
  systemctl status --no-pager --full atm-oamd.service atm-oam-sim.service 'atm-oam-event@*' 2>&1 | tail -n 40
  echo "--- journal (last 60 lines)"
  journalctl -q -b --no-pager -n 60
}
fail() {
  echo "FAIL: $*"
  diagnostics
  exit 1
}
ok() { echo "ok: $*"; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# poll SECONDS COMMAND...: COMMAND every 50 ms until it succeeds (0) or
# SECONDS have passed (1).
poll() {
  local until=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$until" ] || return 1
    sleep 0.05
  done
}
# wait_until SECONDS WHAT COMMAND...: poll, or fail saying WHAT did not come.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  poll "$seconds" "$@" || fail "$what: not within $seconds s"
}

ctl() {
  local sim
  mapfile -t sim <"$sim_env"
  env "${sim[@]}" "$prefix/bin/atm-oamctl" "$@"
}
prop() { systemctl show -p "$1" --value "$2"; }
# What the daemon wrote to standard output and error, as the journal has
# it: of one run of the unit (its invocation id), or of the whole boot.
daemon_lines() { journalctl -q -b _SYSTEMD_UNIT=atm-oamd.service _TRANSPORT=stdout ${1:+_SYSTEMD_INVOCATION_ID=$1} -o cat; }
daemon_tags() {
  journalctl -q -b _SYSTEMD_UNIT=atm-oamd.service _TRANSPORT=stdout ${1:+_SYSTEMD_INVOCATION_ID=$1} \
    -o cat --output-fields=SYSLOG_IDENTIFIER | sort -u
}
has_line() { daemon_lines "$1" | grep -qxF -- "$2"; }
main_is_daemon() { [ "$(cat "/proc/$(prop MainPID atm-oamd.service)/comm" 2>/dev/null)" = atm-oamd ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }
status_answers() { ctl status >/dev/null 2>&1; }

# The simulator afresh (it takes the first port that sends to it for the
# daemon's), then the daemon, until it answers a status request.
start_with_simulator() {
  systemctl stop atm-oam-sim.service
  rm -f "$sim_env"
  systemctl start atm-oam-sim.service || fail "atm-oam-sim.service did not start"
  wait_until 10 "the simulator's environment file $sim_env" test -s "$sim_env"
  timeout 30 systemctl start atm-oamd.service || fail "systemctl start atm-oamd failed"
  wait_until 10 "a status report of atm-oamd.service" status_answers
}

state=$(timeout 60 systemctl is-system-running --wait)
case $state in
  running | degraded) ;;
  *) fail "the container's systemd is '$state'" ;;
esac
echo "systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') in the container: $state"
[ "$(prop FragmentPath atm-oamd.service)" = "$prefix/lib/systemd/system/atm-oamd.service" ] ||
  fail "atm-oamd.service comes from '$(prop FragmentPath atm-oamd.service)', not from where cmake --install put it"
mkdir -p "$dir" /etc/systemd/system/atm-oamd.service.d
# The simulator's environment for the daemon (LD_PRELOAD, its port); absent
# in check 1, which runs without a kernel module.
printf '[Service]\nEnvironmentFile=-%s\n' "$sim_env" >/etc/systemd/system/atm-oamd.service.d/simulator.conf
systemctl daemon-reload

# ---- 1. as shipped, no kernel module
timeout 30 systemctl start atm-oamd.service || fail "systemctl start atm-oamd failed"
inv=$(prop InvocationID atm-oamd.service)
wait_until 10 "atm-oamd as the unit's main process (the shell's exec)" main_is_daemon
pid=$(prop MainPID atm-oamd.service)
args=$(tr '\0' ' ' <"/proc/$pid/cmdline")
case $args in
  *" --no-cell-marks "*) ;;
  *) fail "the daemon runs as '$args', without --no-cell-marks" ;;
esac
ok "the main process is the daemon: $args"
poll 5 has_line "$inv" "$banner" || fail "no banner '$banner' in the journal within 5 s of the start"
ok "the banner is in the journal as soon as the daemon starts"
[ "$(prop ActiveState atm-oamd.service)" = active ] || fail "atm-oamd.service is $(prop ActiveState atm-oamd.service) without a kernel module"
timeout 30 systemctl stop atm-oamd.service || fail "systemctl stop atm-oamd failed"
wait_until 5 "the banner in the journal after the stop" has_line "$inv" "$banner"
[ "$(daemon_tags "$inv")" = atm-oamd ] || fail "the daemon's lines are tagged '$(daemon_tags "$inv" | tr '\n' ' ')'"
ok "the banner is in the journal, tagged atm-oamd"

# ---- 2. the failure event through atm-oam-event@.service
cat >"$env_file" <<EOF
ATMOAM_SCRIPT="$prefix/share/atm-oam/oam_event.sh --systemd"
ATMOAM_EVENT_ACTION="$here/event_action.sh"
EOF
start_with_simulator
inv=$(prop InvocationID atm-oamd.service)
out=$(ctl ping 8/35 -c 3 -i 100) || fail "ping 8/35 failed: $out"
echo "$out" | grep -q '^answer from 8/35: cell=3 ' || fail "ping 8/35 got no answer to cell 3: $out"
ok "ping 8/35: 3 cells answered"
ctl start 8/36 -i 100 || fail "start 8/36 failed"
wait_until 20 "the action of the failure event of 8/36" grep -sqxF "OAM_F5_LB_FAIL 8/36 ETE 3" "$dir/actions"
ctl stop 8/36 || fail "stop 8/36 failed"
instance=atm-oam-event@OAM_F5_LB_FAIL.8.36.ETE.3.service
ended() { [ "$(prop ActiveState "$instance")" != activating ] && [ "$(prop ActiveState "$instance")" != active ]; }
wait_until 20 "the end of $instance" ended
[ "$(prop Result "$instance")" = success ] || fail "$instance ended with $(prop Result "$instance")"
while read -r child; do
  wait_until 10 "the end of the action's child $child with $instance" gone "$child"
done <"$dir/action-children"
lines=$(journalctl -q -b _SYSTEMD_UNIT="$instance" _TRANSPORT=stdout -o cat)
echo "$lines" | grep -qxF "failover for OAM_F5_LB_FAIL on 8/36" || fail "$instance logged '$lines'"
tags=$(journalctl -q -b _SYSTEMD_UNIT="$instance" _TRANSPORT=stdout -o cat --output-fields=SYSLOG_IDENTIFIER | sort -u)
[ "$tags" = atm-oam-event ] || fail "$instance's lines are tagged '$tags'"
ok "$instance ran the action, tagged atm-oam-event, and took its child with it"
wait_until 10 "the failure line of 8/36 in the journal" has_line "$inv" "Loopback end to end failure VPI/VCI: 8/36"

# ---- 3. a stop while the event script runs
timeout 30 systemctl stop atm-oamd.service || fail "systemctl stop atm-oamd failed"
cat >"$env_file" <<EOF
ATMOAM_SCRIPT="$here/slow_event_script.sh"
EOF
start_with_simulator
ctl start 8/36 -i 100 || fail "start 8/36 failed"
wait_until 20 "the event script of 8/36" test -s "$dir/script-pids"
read -r script child escaped <"$dir/script-pids"
grep -q '^start ' /run/atm-oamctl/8_36_ete.lock || fail "no start mark in /run/atm-oamctl/8_36_ete.lock"
began=$(now_ms)
timeout 30 systemctl stop atm-oamd.service || fail "systemctl stop atm-oamd failed while the event script ran"
took=$(($(now_ms) - began))
[ "$took" -lt 10000 ] || fail "the stop took $took ms"
grep -qx TERM "$dir/script-term" 2>/dev/null || fail "the event script got no SIGTERM"
for p in "$script" "$child" "$escaped"; do
  gone "$p" || fail "process $p of the event script outlived the stop: $(tr '\0' ' ' <"/proc/$p/cmdline")"
done
# systemd names every process it still had to kill.
killed=$(journalctl -q -b -u atm-oamd.service -o cat | grep -i 'killing process' || true)
for p in "$script" "$child"; do
  if echo "$killed" | grep -q "process $p "; then fail "systemd, not the daemon, ended process $p of the script's group: $killed"; fi
done
for f in /run/oam.pid /run/atm-oamctl/8_36_ete.lock; do
  [ ! -e "$f" ] || fail "$f is still there after the stop"
done
ok "stop in $took ms: the daemon ended its event script's group, systemd what left it; pid file and lock files gone"

# ---- 4. the journal of the whole boot
all=$(daemon_lines "")
[ -n "$all" ] || fail "no line of the daemon in the journal"
[ "$(daemon_tags "")" = atm-oamd ] || fail "the daemon's lines are tagged '$(daemon_tags "" | tr '\n' ' ')'"
marked=$(echo "$all" | grep '^l' || true)
[ -z "$marked" ] || fail "cell marks in the journal: $marked"
ok "$(echo "$all" | wc -l) lines of the daemon in the journal, all tagged atm-oamd, none with cell marks"
echo "systemd: all checks passed"
