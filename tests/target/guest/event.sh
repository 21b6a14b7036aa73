#!/bin/sh
# The guest's event script: notes each event's variables in a file of its
# own; on VCI 38 it then hangs, for the daemon's bound (-t) to end it.
f=/tmp/event.$OAM_VPI.$OAM_VCI.$OAM_EVENT.$OAM_NUM_FAIL
env | grep '^OAM_' | sort >"$f.tmp" && mv "$f.tmp" "$f"
[ "$OAM_VCI" != 38 ] || exec sleep 600
