#!/bin/sh
# ATMOAM_EVENT_ACTION of the test: what atm-oam-event@.service runs. A line
# in the journal, the event in a file, and a process left behind, which
# the unit's end must take with it.
dir=/run/atm-oam-test
echo "failover for $OAM_EVENT on $OAM_VPI/$OAM_VCI"
sleep 300 &
echo "$!" >>"$dir/action-children"
echo "$OAM_EVENT $OAM_VPI/$OAM_VCI $OAM_SCOPE $OAM_NUM_FAIL" >>"$dir/actions"
