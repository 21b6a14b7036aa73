#!/bin/sh
# An event script that is still running when the daemon is stopped: it
# starts a child in its process group and one that leaves it (setsid),
# notes the three pids, and notes the SIGTERM that ends it.
dir=/run/atm-oam-test
trap 'echo TERM >>"$dir/script-term"; exit 0' TERM
sleep 300 &
child=$!
setsid sleep 300 &
echo "$$ $child $!" >"$dir/script-pids.new"
mv "$dir/script-pids.new" "$dir/script-pids"
wait
