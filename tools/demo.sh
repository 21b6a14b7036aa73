#!/usr/bin/env bash
# The demo of the README: builds atm-oam, then shows the daemon at work on a
# simulated ATM line, in a private /var/run, in well under a minute.
#
#   atm-oamsim   plays the OAM kernel module, the line and the far end, and
#                starts atm-oamd with the preload library;
#   atm-oamctl   drives the daemon the way a program on the modem would.
#
# What stays afterwards is in the build directory (demo/): the capture of
# every cell on the line, the daemon's output and the simulator's log.
# Nothing keeps running and nothing is left in the host's /var/run.
#
#   ATMOAM_BUILD_DIR  build directory to use (default: build, the default
#                     preset's)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${1:-}" != "--inside" ]; then
  . tools/require.sh
  require_packages_and_root .ci/packages-demo "the demo needs root (a private mount namespace gives the daemon its own /var/run)"
  build=${ATMOAM_BUILD_DIR:-build}
  echo "=== building atm-oam in $build/"
  if [ "$build" = build ]; then
    cmake --preset default >/dev/null
    cmake --build --preset default
  else
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"$(nproc)"
  fi
  host_before=$(ls -A /var/run/ | sort)
  status=0
  unshare --mount --propagation private "$0" --inside "$(cd "$build" && pwd)" || status=$?
  echo
  if [ "$(ls -A /var/run/ | sort)" = "$host_before" ]; then
    echo "=== done: the host's /var/run is as it was, and nothing of the demo is running"
  else
    echo "=== the host's /var/run changed during the demo (another program?)" >&2
  fi
  exit "$status"
fi

# From here on: inside the private mount namespace.
build=$2
bin=$build/bin
demo=$build/demo
mount -t tmpfs -o mode=0755 atm-oam-demo /run
mkdir -p "$demo" /run/atm-oam-demo
rm -f "$demo"/*
events=/run/atm-oam-demo/events.log
env_file=/run/atm-oam-demo/client.env
sim_pid=

stop_sim() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -INT "$sim_pid"
    wait "$sim_pid" || true
  fi
  sim_pid=
}
trap stop_sim EXIT

say() { printf '\n--- %s\n' "$*"; }
show() {
  printf '$ %s\n' "$*"
  "$@" || true
}
client_env=()
# atm-oamctl with the environment atm-oamsim gave (the preload library and
# the simulator's port).
atm-oamctl() { env "${client_env[@]}" "$bin/atm-oamctl" "$@"; }
# Waits up to $1 tenths of a second for a command to succeed.
wait_for() {
  local n=$1
  shift
  until "$@"; do
    n=$((n - 1))
    [ "$n" -gt 0 ] || return 1
    sleep 0.1
  done
}
# Waits up to 15 s for a line of the daemon's, then shows it and the status of
# its connection.
line_then_status() {
  if wait_for 150 grep -q "$1" "$demo/atm-oamd.log"; then
    echo "atm-oamd: $(grep -o "$1" "$demo/atm-oamd.log")"
    show atm-oamctl status "$2"
  else
    echo "the daemon did not print '$1' within 15 s" >&2
  fi
}

echo
echo "=== atm-oam demo"
cat <<EOF
atm-oamsim plays the OAM kernel module, the ATM line and the far end, and
starts atm-oamd with the example event script. The far end:
  1/32  sends a loopback request every 500 ms, which the daemon answers
  8/35  answers loopback requests after 30 to 50 ms and loses 20% of them
  8/36  is silent
  8/37  sends AIS cells once a second from second 6 to 10, as a switch does
        downstream of a path it lost; the daemon watches them (-a) and
        answers with RDI (--send-rdi)
EOF

script_cmd="$(printf '%q' "$root/share/oam_event.sh") $events"
"$bin/atm-oamsim" -c 1/32,requests=500 -c 8/35,delay=30,jitter=20,loss=20 -c 8/36,silent -c 8/37,ais=6+4 \
  -w "$demo/line.pcap" -e "$env_file" -o "$demo/atm-oamd.log" -i 1 -s 42 -v \
  -- "$bin/atm-oamd" -s "$script_cmd" -a --send-rdi >"$demo/atm-oamsim.log" 2>&1 &
sim_pid=$!
if ! wait_for 100 test -s "$env_file"; then
  echo "atm-oamsim did not get ready:" >&2
  cat "$demo/atm-oamsim.log" >&2
  exit 1
fi
mapfile -t client_env <"$env_file"
echo
sed -n '1,3p' "$demo/atm-oamsim.log"
echo "atm-oamctl runs with: ${client_env[*]}"

say "A counted loopback test over the delayed, lossy line (20 cells, one every 250 ms)"
show atm-oamctl ping 8/35 -c 20 -i 250

say "A path lost upstream: AIS cells on 8/37 put it into the AIS state at once, and RDI goes back"
line_then_status 'F5 AIS end to end VPI/VCI: 8/37' 8/37
say "Three seconds after the last AIS cell the state is left"
line_then_status 'F5 AIS end to end cleared VPI/VCI: 8/37' 8/37
echo "event script: $(grep -c 'OAM_F5_AIS' "$events") alarm events, the last: $(grep 'OAM_F5_AIS' "$events" | tail -n 1 | cut -d' ' -f3-)"

say "Meanwhile the daemon answered the far end's requests on 1/32"
show atm-oamctl counters 1/32

say "A continuous test towards the silent far end: every lost response is reported, the third runs the event script"
show atm-oamctl start 8/36 -i 300
if wait_for 50 grep -q LB_FAIL "$events"; then
  echo "event script: $(grep LB_FAIL "$events" | head -n 1)"
else
  echo "the event script did not run within 5 s" >&2
fi
say "What the daemon is doing: the running test on the silent channel, with its failures in a row"
show atm-oamctl status
show atm-oamctl stop 8/36

say "Tests past the daemon's timer slots: start warns when its test got no response timer, and status flags it"
started=()
for vci in $(seq 40 99); do
  warning=$(atm-oamctl start "8/$vci" -i 600000 2>&1 >/dev/null) || break
  started+=("8/$vci")
  if [ -n "$warning" ]; then
    echo "\$ atm-oamctl start 8/$vci -i 600000 (after ${#started[@]} such starts)"
    echo "$warning"
    break
  fi
done
if ((${#started[@]})); then
  show atm-oamctl status "${started[-1]}"
  for conn in "${started[@]}"; do atm-oamctl stop "$conn" >/dev/null; done
fi

say "The cell counters"
show atm-oamctl counters 8/35
show atm-oamctl counters 8/36 --json

stop_sim
say "What atm-oamd printed (each received loopback cell prints an 'l')"
sed -n '5,$p' "$demo/atm-oamd.log" | tail -n 12
echo

say "atm-oamsim's summary"
sed -n '/^atm-oamsim: done/,$p' "$demo/atm-oamsim.log"

say "The capture, decoded by tshark"
cells=$(tshark -r "$demo/line.pcap" 2>/dev/null | wc -l)
decoded=$(tshark -r "$demo/line.pcap" -V 2>/dev/null)
oam=$(grep -c 'Function Type: OAM Cell Loopback' <<<"$decoded" || true)
ais=$(grep -c 'Function Type: Alarm Indication Signal' <<<"$decoded" || true)
rdi=$(grep -c 'Function Type: Far End Receive Failure' <<<"$decoded" || true)
good=$(grep -c 'CRC-10: 0x[0-9a-f]* ( (correct))' <<<"$decoded" || true)
tshark -r "$demo/line.pcap" 2>/dev/null | head -n 4
echo "..."
echo "$cells cells; decoded as ATM OAM: $oam loopback, $ais AIS, $rdi RDI (Far End Receive Failure); $good with a correct CRC-10"
echo
echo "Kept in $demo/: line.pcap (open it in Wireshark), atm-oamd.log, atm-oamsim.log"
