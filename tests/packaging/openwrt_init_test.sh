#!/bin/sh
# The OpenWrt init script off the box: sourced with small stand-ins for the
# functions rc.common, functions.sh (UCI) and procd.sh give it, it must hand
# procd exactly the expected instance for each config, take the script
# timeouts the daemon takes, remove the daemon's pid file and the clients'
# lock files at a stop, be executable in git, and pass shellcheck.
#   openwrt_init_test.sh PACKAGE_DIR   (packaging/openwrt/atm-oam of the repository)
set -eu
pkg=$1
init=$pkg/files/atm-oamd.init
shipped_config=$pkg/files/atm-oamd.config
stand_ins=$(dirname "$0")/openwrt_stand_ins.sh
work=${TMPDIR:-/tmp}/atm-oamd-init-test.$$
mkdir -p "$work/config"
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

shellcheck "$init" || fail "shellcheck finds fault with $init"
shellcheck -x "$0" "$stand_ins" || fail "shellcheck finds fault with the test"

# Runs start_service and service_triggers of the init script with the UCI
# configs in $work/config and prints what reached procd.
run_init() {
  UCI_CONFIG_DIR=$work/config sh -c '
    set -eu
    . "$1"
    . "$2"
    [ "$USE_PROCD" = 1 ] || { echo "USE_PROCD is not 1"; exit 1; }
    start_service
    service_triggers
  ' sh "$stand_ins" "$init"
}

# check NAME EXPECTED: the config in $work/config (or none) gives EXPECTED.
check() {
  got=$(run_init) || fail "$1: start_service failed: $got"
  [ "$got" = "$2" ] || fail "$1: procd got
$got
want
$2"
  echo "ok: $1"
}

# check_said NAME EXPECTED MESSAGE: the same, and start_service says
# MESSAGE on standard error (nothing when empty).
check_said() {
  got=$(run_init 2>"$work/err") || fail "$1: start_service failed: $got"
  [ "$got" = "$2" ] || fail "$1: procd got
$got
want
$2"
  [ "$(cat "$work/err")" = "$3" ] || fail "$1: start_service said '$(cat "$work/err")', want '$3'"
  echo "ok: $1"
}

instance() {
  printf 'open_instance\nrespawn\nstdout <1>\nstderr <1>\ncommand%s\nclose_instance\nreload_trigger <atm-oamd>' "$1"
}
daemon=' </usr/sbin/atm-oamd>'
shipped_script=' <-s> </usr/share/atm-oam/oam_event.sh>'

# config: the UCI file is "config daemon 'main'" and the lines on standard input.
config() {
  { echo "config daemon 'main'"; cat; } >"$work/config/atm-oamd"
}

cp "$shipped_config" "$work/config/atm-oamd"
check "the shipped config" "$(instance "$daemon$shipped_script <-t> <60> <--no-cell-marks>")"

config <<'CFG'
	option script '/usr/share/atm-oam/oam_event.sh /tmp/oam events.log 2>&1'
CFG
check "a script with arguments" \
  "$(instance "$daemon <-s> </usr/share/atm-oam/oam_event.sh /tmp/oam events.log 2>&1> <--no-cell-marks>")"

cat >"$work/config/atm-oamd" <<'CFG'
config daemon main
	option enabled 1
	option script /opt/alarm.sh
	option recovery_event 1
	option script_timeout 5
	option cell_marks 1
	option alarms 1
	option send_rdi 1
CFG
check "unquoted values, every option" "$(instance "$daemon <-s> </opt/alarm.sh> <-r> <-t> <5> <-a> <--send-rdi>")"

config <<'CFG'
	option alarms '1'
CFG
check "alarms without RDI cells" "$(instance "$daemon <--no-cell-marks> <-a>")"

config <<'CFG'
	option alarms '0'
	option send_rdi '1'
CFG
check "send_rdi without alarms passes nothing" "$(instance "$daemon <--no-cell-marks>")" 2>/dev/null
err=$(run_init 2>&1 >/dev/null)
[ "$err" = "atm-oamd: send_rdi '1' needs alarms '1': no RDI cells are sent" ] ||
  fail "send_rdi without alarms said '$err'"

config <<'CFG'
	option enabled '1'
CFG
check "no script option" "$(instance "$daemon <--no-cell-marks>")"

config <<'CFG'
	option script ''
	option script_timeout ''
CFG
check "an empty script and timeout" "$(instance "$daemon <--no-cell-marks>")"

config <<'CFG'
	option recovery_event 'yes'
	option cell_marks 'on'
CFG
check "booleans as words" "$(instance "$daemon <-r>")"

config <<'CFG'
	option recovery_event '0'
	option cell_marks '0'
CFG
check "booleans off" "$(instance "$daemon <--no-cell-marks>")"

# The daemon takes decimal digits worth 1 to 86400, leading zeros and all.
for bad in 30s -5 '1 0' 0 000 86401 0086401 1000000 ' 30' 0x10; do
  config <<CFG
	option script_timeout '$bad'
CFG
  check_said "script_timeout '$bad' is left to the daemon's default" "$(instance "$daemon <--no-cell-marks>")" \
    "atm-oamd: script_timeout '$bad' is not 1 to 86400 seconds: the daemon's default applies"
done
for good in 1 030 007 86400 0086400 000000000000000000030; do
  config <<CFG
	option script_timeout '$good'
CFG
  check_said "script_timeout '$good' is passed on as written" "$(instance "$daemon <-t> <$good> <--no-cell-marks>")" ''
done

rm "$work/config/atm-oamd"
check "no config file" "$(instance "$daemon <--no-cell-marks>")"

config <<'CFG'
	option enabled '0'
	option script '/opt/alarm.sh'
CFG
check "disabled" "reload_trigger <atm-oamd>"

# stop: service_stopped removes the daemon's pid file and atm-oamctl's lock
# files, whose marks name tests that ended with the daemon; the rest of
# /var/run stays. Run on a copy of the script whose /var/run is $work/run.
run=$work/run
mkdir -p "$run/atm-oamctl"
for f in oam.pid oam.lock atm-oamctl/8_35_ete.lock atm-oamctl/255_0_seg.lock atm-oamctl/status.lock \
  atm-oamctl/other fifo_status.oam atm-oamctl.lock ppp.pid; do
  : >"$run/$f"
done
sed "s|/var/run/|$run/|g" "$init" >"$work/init"
run_stopped() {
  sh -c '
    set -eu
    . "$1"
    . "$2"
    service_stopped
  ' sh "$stand_ins" "$work/init"
}
run_stopped || fail "service_stopped failed"
left=$(cd "$run" && echo *)
[ "$left" = "atm-oamctl atm-oamctl.lock fifo_status.oam oam.lock ppp.pid" ] || fail "service_stopped left '$left' in /var/run"
left=$(cd "$run/atm-oamctl" && echo *)
[ "$left" = other ] || fail "service_stopped left '$left' in /var/run/atm-oamctl"
run_stopped || fail "service_stopped fails with nothing to remove"
echo "ok: stop removes the pid file and the clients' lock files"

# The package installs the script with its mode from git (INSTALL_BIN
# sets it on the box, a plain copy of the feed does not).
repo=$(git -C "$pkg" rev-parse --show-toplevel 2>/dev/null) || repo=
if [ -n "$repo" ]; then
  mode=$(git -C "$repo" ls-files -s -- "$init" | cut -d' ' -f1)
  [ "$mode" = 100755 ] || fail "$init is mode ${mode:-untracked} in git, not 100755"
  echo "ok: the init script is executable in git"
fi
[ -x "$init" ] || fail "$init is not executable"
