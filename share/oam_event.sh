#!/bin/sh
# Example event script for atm-oamd.
#
# The daemon runs its event script at the third, sixth, ninth ... consecutive
# loopback failure of a connection and, when started with -r, at the first
# response matched after such an event; it waits until the script has
# finished (at most the -t bound, 60 s by default): keep it short. The event
# comes in the environment:
#
#   OAM_VPI       VPI of the connection
#   OAM_VCI       VCI of the connection (0 for an F4 test of the path)
#   OAM_SCOPE     ETE (end-to-end test) or SEG (segment test)
#   OAM_NUM_FAIL  failure: 3, the number of consecutive failures that raises it;
#                 recovery: the consecutive failures the connection had reached
#   OAM_EVENT     OAM_F5_LB_FAIL for a channel, OAM_F4_LB_FAIL for a path;
#                 OAM_F5_LB_RECOVER, OAM_F4_LB_RECOVER when responses are back;
#                 with -a (AIS/RDI surveillance), OAM_F5_AIS and OAM_F5_RDI
#                 when the connection enters the AIS or RDI state, and
#                 OAM_F5_AIS_CLEAR, OAM_F5_RDI_CLEAR when it leaves it (F4
#                 likewise); OAM_NUM_FAIL is then 0
#
#   oam_event.sh              reports the event to syslog
#   oam_event.sh FILE         appends a line to FILE instead
#   oam_event.sh --systemd    hands the event to atm-oam-event@.service and
#                             returns at once: under systemd the daemon's
#                             sandbox allows no IP, devices or writable
#                             system paths, that unit runs outside it
#   oam_event.sh --from-unit EVENT.VPI.VCI.SCOPE.NUM_FAIL
#                             what atm-oam-event@.service runs: the event
#                             back in OAM_*, then ATMOAM_EVENT_ACTION (a
#                             shell command line) with it, or, without an
#                             action, the syslog report
#
# Start the daemon with it:   atm-oamd -s "/usr/share/atm-oam/oam_event.sh"
# or, with a log file:        atm-oamd -s "/usr/share/atm-oam/oam_event.sh /var/log/oam-events.log"
# and recovery events:        atm-oamd -r -s "/usr/share/atm-oam/oam_event.sh"
#
# A real box might fail the WAN over to a backup link on the failure and
# back on the recovery.

case "${1:-}" in
  --systemd)
    # The instance name carries the event; its characters (letters, digits,
    # '_' and '.') need no escaping in a unit name.
    exec systemctl start --no-block \
      "atm-oam-event@${OAM_EVENT:-}.${OAM_VPI:-}.${OAM_VCI:-}.${OAM_SCOPE:-}.${OAM_NUM_FAIL:-}.service"
    ;;
  --from-unit)
    instance=${2:-}
    OAM_EVENT=${instance%%.*} && instance=${instance#*.}
    OAM_VPI=${instance%%.*} && instance=${instance#*.}
    OAM_VCI=${instance%%.*} && instance=${instance#*.}
    OAM_SCOPE=${instance%%.*} && instance=${instance#*.}
    OAM_NUM_FAIL=$instance
    case "$OAM_EVENT" in
      OAM_F[45]_LB_FAIL | OAM_F[45]_LB_RECOVER | OAM_F[45]_AIS | OAM_F[45]_AIS_CLEAR | OAM_F[45]_RDI | OAM_F[45]_RDI_CLEAR) ;;
      *) bad=1 ;;
    esac
    case "$OAM_SCOPE" in ETE | SEG) ;; *) bad=1 ;; esac
    for n in "$OAM_VPI" "$OAM_VCI" "$OAM_NUM_FAIL"; do
      case "$n" in '' | *[!0-9]*) bad=1 ;; esac
    done
    if [ -n "${bad:-}" ]; then
      echo "oam_event.sh: '${2:-}' is not EVENT.VPI.VCI.SCOPE.NUM_FAIL (for example OAM_F5_LB_FAIL.8.35.ETE.3)" >&2
      exit 2
    fi
    export OAM_EVENT OAM_VPI OAM_VCI OAM_SCOPE OAM_NUM_FAIL
    if [ -n "${ATMOAM_EVENT_ACTION:-}" ]; then
      exec /bin/sh -c "$ATMOAM_EVENT_ACTION"
    fi
    set --
    ;;
esac

case "${OAM_EVENT:-}" in
  *_LB_RECOVER) what="responses back after ${OAM_NUM_FAIL:-?} consecutive loopback failures" ;;
  *_AIS) what="AIS cells received: the path is broken upstream" ;;
  *_RDI) what="RDI cells received: the far end reports it receives nothing" ;;
  *_AIS_CLEAR) what="AIS cleared" ;;
  *_RDI_CLEAR) what="RDI cleared" ;;
  *) what="${OAM_NUM_FAIL:-?} consecutive loopback failures" ;;
esac
msg="${OAM_EVENT:-unknown event} on ${OAM_VPI:-?}/${OAM_VCI:-?} (${OAM_SCOPE:-?}): $what"

if [ -n "${1:-}" ]; then
  echo "$(date '+%Y-%m-%d %H:%M:%S') $msg" >> "$1"
elif command -v logger >/dev/null 2>&1; then
  logger -t atm-oamd -- "$msg" 2>/dev/null
fi
exit 0
