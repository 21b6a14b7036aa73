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
};

// An AIS or RDI cell of the connection vpi/vci (VCI 3 or 4: the path's F4
// flows) on the scope, with the verdict of its CRC-10 check.
void alarm_watch_cell(Core& core, const OamRecord& cell, bool crc_ok, uint32_t vpi, uint32_t vci, unsigned scope);

// A loopback response of the record matched on the scope.
void alarm_watch_response(Core& core, VpciRecord* rec, unsigned scope);

}  // namespace atmoam
