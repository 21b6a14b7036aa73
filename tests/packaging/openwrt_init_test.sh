#!/bin/sh
# The OpenWrt init script off the box: sourced with small stand-ins for the
# functions rc.common, functions.sh (UCI) and procd.sh give it, it must hand
# procd exactly the expected instance for each config, and pass shellcheck.
#   openwrt_init_test.sh PACKAGE_DIR   (packaging/openwrt of the repository)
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
  printf 'open_instance\ncommand%s\nrespawn\nstdout <1>\nstderr <1>\nclose_instance\nreload_trigger <atm-oamd>' "$1"
}

cp "$shipped_config" "$work/config/atm-oamd"
check "the shipped config" "$(instance ' </usr/sbin/atm-oamd> <-s> </usr/share/atm-oam/oam_event.sh>')"

cat >"$work/config/atm-oamd" <<'CFG'
config daemon 'main'
	option script '/usr/share/atm-oam/oam_event.sh /tmp/oam events.log 2>&1'
CFG
check "a script with arguments" \
  "$(instance ' </usr/sbin/atm-oamd> <-s> </usr/share/atm-oam/oam_event.sh /tmp/oam events.log 2>&1>')"

cat >"$work/config/atm-oamd" <<'CFG'
config daemon main
	option enabled 1
	option script /opt/alarm.sh
CFG
check "unquoted values" "$(instance ' </usr/sbin/atm-oamd> <-s> </opt/alarm.sh>')"

cat >"$work/config/atm-oamd" <<'CFG'
config daemon 'main'
	option enabled '1'
CFG
check "no script option" "$(instance ' </usr/sbin/atm-oamd>')"

cat >"$work/config/atm-oamd" <<'CFG'
config daemon 'main'
	option script ''
CFG
check "an empty script" "$(instance ' </usr/sbin/atm-oamd>')"

rm "$work/config/atm-oamd"
check "no config file" "$(instance ' </usr/sbin/atm-oamd>')"

cat >"$work/config/atm-oamd" <<'CFG'
config daemon 'main'
	option enabled '0'
	option script '/opt/alarm.sh'
CFG
check "disabled" "reload_trigger <atm-oamd>"
