#!/bin/sh
# Example event script for atm-oamd.
#
# The daemon runs its event script at the third, sixth, ninth ... consecutive
# loopback failure of a connection and, when started with -r, at the first
# response matched after such an event; it waits until the script has
# finished: keep it short. The event comes in the environment:
#
#   OAM_VPI       VPI of the connection
#   OAM_VCI       VCI of the connection (0 for an F4 test of the path)
#   OAM_SCOPE     ETE (end-to-end test) or SEG (segment test)
#   OAM_NUM_FAIL  failure: 3, the number of consecutive failures that raises it;
#                 recovery: the consecutive failures the connection had reached
#   OAM_EVENT     OAM_F5_LB_FAIL for a channel, OAM_F4_LB_FAIL for a path;
#                 OAM_F5_LB_RECOVER, OAM_F4_LB_RECOVER when responses are back
#
# Start the daemon with it:   atm-oamd -s "/usr/share/atm-oam/oam_event.sh"
# or, with a log file:        atm-oamd -s "/usr/share/atm-oam/oam_event.sh /var/log/oam-events.log"
# and recovery events:        atm-oamd -r -s "/usr/share/atm-oam/oam_event.sh"
#
# This one appends a line to the file it is given, or reports the event to
# syslog without one. A real box might fail the WAN over to a backup link
# on the failure and back on the recovery.

case "${OAM_EVENT:-}" in
  *_LB_RECOVER) what="responses back after ${OAM_NUM_FAIL:-?} consecutive loopback failures" ;;
  *) what="${OAM_NUM_FAIL:-?} consecutive loopback failures" ;;
esac
msg="${OAM_EVENT:-unknown event} on ${OAM_VPI:-?}/${OAM_VCI:-?} (${OAM_SCOPE:-?}): $what"

if [ -n "${1:-}" ]; then
  echo "$(date '+%Y-%m-%d %H:%M:%S') $msg" >> "$1"
elif command -v logger >/dev/null 2>&1; then
  logger -t atm-oamd -- "$msg" 2>/dev/null
fi
exit 0
