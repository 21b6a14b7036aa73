// The deferred sequence: what waits for the receive loop while, and after,
// the event script runs, in the order it happened.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/record.h"
#include "timer/timer.h"

namespace atmoam {

struct Core;

// What waits for the receive loop, in the order it happened: records that
// arrived while the event script ran and were not answered at once, timer
// expiries noted meanwhile, and what was still to be handled when the
// script started. Records: as many as the kernel's default receive queue
// holds, more are dropped. Expiries: one per timer, as a pending signal.
inline constexpr std::size_t kDeferredRecords = 256;
inline constexpr std::size_t kDeferredEntries = kDeferredRecords + kTimerSlots;

// Set when it takes its place (no initialisers: kDeferredEntries of them).
struct DeferredEntry {
  int signo;            // 0: a record; otherwise the expiry of this timer signal
  uint32_t generation;  // of the expiry's timer when it took its place
  uint32_t conn;        // the key of the connection it concerns
  OamRecord rec;
};

struct DeferredRecords {
  DeferredEntry entry[kDeferredEntries];
  std::size_t head = 0;
  std::size_t count = 0;    // entries
  std::size_t records = 0;  // of which records
  uint32_t dropped = 0;     // since the last line about it
};

// A record takes its place at the end; past kDeferredRecords it is dropped
// and counted.
void defer_record(Core& core, const OamRecord& rec);
// Expiries noted since the last look take their place behind what is
// deferred.
void defer_noted_expiries(Core& core);
// Whether something deferred, or noted and not yet run, concerns the
// channel vpi/vci: a request on it then waits behind it, so each
// connection keeps its order.
bool deferred_concerns(Core& core, uint32_t vpi, uint32_t vci);
// The line about the records dropped since the last one, if any were.
void flush_deferred_drops(Core& core);
// Handles the oldest deferred record or expiry (core.deferred.count > 0).
void handle_deferred(Core& core);

}  // namespace atmoam
