// The daemon's side of AIS/RDI surveillance (option -a): hands the alarm
// cells and the matched loopback responses to the state machine of
// alarm.h, keeps the connections under surveillance in a list, wakes up
// once when the earliest of them has something due (a state to leave, an
// RDI cell to send) and not at all when none has, and tells every change:
// a line on the output and a run of the event script.
#pragma once

#include <cstdint>

#include "alarm/alarm.h"
#include "timer/timer.h"

namespace atmoam {

struct Core;
struct VpciRecord;

// A connection under surveillance. Allocated at its first alarm cell and,
// like its record, never freed; the record's `alarms` points at `state`.
struct AlarmNode {
  AlarmState state;
  VpciRecord* rec;
  AlarmNode* next;  // in the order the connections came under surveillance
};

struct AlarmWatch {
  AlarmNode* head = nullptr;
  // One one-shot timer shared by all the connections, armed to the earliest
  // thing due among them; created at first need.
  TimerId timer = 0;
  bool armed = false;
  int64_t armed_due_ms = 0;  // what it is armed for, while armed
  // The time a cell or an expiry handled late (after the event script) is
  // judged at: when it came. -1: now.
  int64_t judged_at_ms = -1;
  // The ends of states are judged later (alarm_watch_pace): the timer is
  // armed for what is still to come, not for ends already passed.
  bool judging_later = false;
};

// An AIS or RDI cell of the connection vpi/vci (VCI 3 or 4: the path's F4
// flows) on the scope, with the verdict of its CRC-10 check.
void alarm_watch_cell(Core& core, const OamRecord& cell, bool crc_ok, uint32_t vpi, uint32_t vci, unsigned scope);

// A loopback response of the record matched on the scope.
void alarm_watch_response(Core& core, VpciRecord* rec, unsigned scope);

// Whether `timer` is the alarm timer.
bool is_alarm_timer(const Core& core, TimerId timer);

// Whether the cell, received now, only holds a state its connection is in
// (a good AIS or RDI cell of a state entered, whose end has not come): it
// changes nothing but the state's last cell, so it may be handled at once
// while the event script runs, when nothing that waits concerns its
// connection. Reads the cell and the state only.
bool alarm_cell_only_holds(const Core& core, const OamRecord& cell, uint32_t vpi, uint32_t vci, unsigned scope);

// The alarm timer's expiry while what it judges waits (the event script
// runs): the RDI cells due go now, for states whose end has not come, and
// the timer is armed for the next one; the ends are judged later, by
// alarm_watch_expire at the expiry's time.
void alarm_watch_pace(Core& core);

// The alarm timer's expiry: the states whose end has come (at
// judged_at_ms, or now) are left, the RDI cells due go, and the timer is
// armed for what comes next.
void alarm_watch_expire(Core& core);

// Cells merged into one while they waited: the state counts them.
void alarm_watch_count_cells(Core& core, const OamRecord& cell, uint32_t vpi, uint32_t vci, unsigned scope,
                             uint32_t cells);

}  // namespace atmoam
