// The connection registry: one record per virtual path (VCI 0) and, below
// it, one per virtual channel. Records are created on demand and never
// freed, so pointers to them stay valid for the life of the process.
#pragma once

#include <cstdint>

#include "protocol/connection.h"
#include "timer/timer.h"

namespace atmoam {

struct Core;
struct AlarmState;

inline constexpr int kCounterCount = 12;

// What the scope's current test has seen, for the status report: cleared
// when a test starts on the scope, kept after it ends. Round-trip times
// are in milliseconds; the sums cover the answers within the response
// timeout only.
struct ScopeHistory {
  uint32_t sent;               // cells sent
  uint32_t answered;           // matched before the response timer expired
  uint32_t late;               // matched after it
  uint32_t timeouts;           // response timer expiries (a late cell's too)
  uint32_t failures_in_a_row;  // of this scope alone, 0 again at its next match
  uint32_t rtt_min;            // of the answers in time
  uint32_t rtt_max;
  uint32_t rtt_sum;
  uint64_t rtt_sum_squares;
  uint32_t last_rtt_ms;       // of the last match, in time or late
  uint32_t last_matched_tag;  // tag of the last match
  uint8_t timed_out;          // the response timer of the last cell sent expired
  uint8_t last_match_late;    // the last match came after its timeout
  uint8_t has_match;          // last_match_ms holds a time
  uint8_t has_failure;        // last_failure_ms holds a time
  int64_t last_match_ms;      // monotonic
  int64_t last_failure_ms;    // monotonic: the last response timeout
};
inline constexpr int kFsmTimerCount = 5;

struct VpciRecord {
  uint8_t vpi;
  uint16_t vci;            // 0 in a VP record
  uint8_t lb_state : 2;    // bit 0 end-to-end test running, bit 1 segment
  uint8_t lb_active[2];    // by Scope: 1 while the scope's test is wanted
  uint32_t corr_tag[2];    // by Scope: tag of the last cell sent
  uint8_t tag_matched[2];  // by Scope: 1 once a response to that cell matched
  TimerId resp_timer[2];   // by Scope: one-shot response timer
  TimerId tx_timer[2];     // by Scope: periodic transmit timer
  uint32_t period[2];      // by Scope: ticks between cells of the last test started
  VpciRecord* next;        // next record on the same level
  VpciRecord* child;       // VP record: first VC record; VC record: null
  uint32_t remaining;      // counted test: cells still to be accounted for
  uint32_t rx_count;       // counted test: responses matched
  uint32_t rtt_max;        // counted test, milliseconds
  uint32_t rtt_min;
  uint32_t rtt_sum;
  uint32_t resp_timeout;    // ticks
  uint8_t counted;          // 1 while a counted test runs
  uint32_t fail_count;      // consecutive failures, both scopes
  uint8_t event_raised[2];  // by Scope: a failure event ran and no response of the scope matched since
  uint32_t counters[kCounterCount];
  ScopeHistory history[2];            // by Scope
  int32_t fsm_timer[kFsmTimerCount];  // ticks
  // The AIS/RDI state of the connection (alarm/), allocated at its first
  // alarm cell when alarm surveillance is on, then kept like the record.
  AlarmState* alarms;
};

// An index beside the lists, so that finding a record costs the same at
// any number of connections: the VP record and the last VC record of each
// path by VPI, and the VC records in a hash table by VPI/VCI (open
// addressing, at most half full, grown by doubling). The lists stay the
// records' order and the truth: where the table could not grow, the
// records it misses are found by a walk of their path, as without it.
struct RegistryIndex {
  RegistryIndex() = default;
  RegistryIndex(const RegistryIndex&) = delete;  // slots may point into it
  RegistryIndex& operator=(const RegistryIndex&) = delete;

  static constexpr uint32_t kInitialSlots = 32;  // held inline: no allocation for a few channels
  VpciRecord* path[256] = {};
  VpciRecord* last_channel[256] = {};
  VpciRecord* last_path = nullptr;
  VpciRecord* inline_slots[kInitialSlots] = {};
  VpciRecord** slots = inline_slots;  // or the grown table
  uint32_t capacity = kInitialSlots;
  uint32_t channels = 0;  // VC records in the table
  bool complete = true;   // every VC record is in the table
};

struct Registry {
  VpciRecord* vpciHead = nullptr;
  RegistryIndex index;
};

// Finds the record of vpi/vci (vci 0: the VP record), creating what is
// missing. Null, after a message, when memory runs out.
VpciRecord* getVpciPtr(Core& core, uint8_t vpi, uint16_t vci);

// The record of vpi/vci if it exists; creates nothing.
const VpciRecord* findVpciPtr(const Registry& reg, uint8_t vpi, uint16_t vci);

// Calls f for every record: each path, then its channels, as linked.
template <typename F>
void for_each_record(const Registry& reg, F f) {
  for (const VpciRecord* vp = reg.vpciHead; vp != nullptr; vp = vp->next) {
    f(vp);
    for (const VpciRecord* vc = vp->child; vc != nullptr; vc = vc->next) f(vc);
  }
}

}  // namespace atmoam
