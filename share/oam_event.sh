#!/bin/sh
# Example event script for atm-oamd.
#
# The daemon runs its event script at the third, sixth, ninth ... consecutive
# loopback failure of a connection, and waits until it has finished: keep it
# short. The failure comes in the environment:
#
#   OAM_VPI       VPI of the connection
#   OAM_VCI       VCI of the connection (0 for an F4 test of the path)
#   OAM_SCOPE     ETE (end-to-end test) or SEG (segment test)
#   OAM_NUM_FAIL  3, the number of consecutive failures that raises the event
#   OAM_EVENT     OAM_F5_LB_FAIL for a channel, OAM_F4_LB_FAIL for a path
#
# Start the daemon with it:   atm-oamd -s "/usr/share/atm-oam/oam_event.sh"
# or, with a log file:        atm-oamd -s "/usr/share/atm-oam/oam_event.sh /var/log/oam-events.log"
#
# This one appends a line to the file it is given, or reports the event to
# syslog without one. A real box might restart the DSL line or raise an
# alarm here.

msg="${OAM_EVENT:-unknown event} on ${OAM_VPI:-?}/${OAM_VCI:-?} (${OAM_SCOPE:-?}): ${OAM_NUM_FAIL:-?} consecutive loopback failures"

if [ -n "${1:-}" ]; then
  echo "$(date '+%Y-%m-%d %H:%M:%S') $msg" >> "$1"
elif command -v logger >/dev/null 2>&1; then
  logger -t atm-oamd -- "$msg" 2>/dev/null
fi
exit 0
