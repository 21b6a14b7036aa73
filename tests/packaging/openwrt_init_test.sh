#!/bin/sh
# The OpenWrt init script off the box: sourced with small stand-ins for the
# functions rc.common, functions.sh (UCI) and procd.sh give it, it must hand
# procd exactly the expected instance for each config, and pass shellcheck.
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

for bad in 30s -5 '1 0' 0 007 86401 1000000; do
  config <<CFG
	option script_timeout '$bad'
CFG
  check "script_timeout '$bad' is left to the daemon's default" "$(instance "$daemon <--no-cell-marks>")"
done 2>/dev/null
config <<'CFG'
	option script_timeout '86400'
CFG
check "the longest script_timeout" "$(instance "$daemon <-t> <86400> <--no-cell-marks>")"

rm "$work/config/atm-oamd"
check "no config file" "$(instance "$daemon <--no-cell-marks>")"

config <<'CFG'
	option enabled '0'
	option script '/opt/alarm.sh'
CFG
check "disabled" "reload_trigger <atm-oamd>"
