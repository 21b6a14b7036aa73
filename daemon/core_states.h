// The states of the subsystems that the one Core reaches by reference,
// owned together: the daemon holds one CoreStates beside its Core, and so
// do the test doubles. The receive loop's own state is here too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alarm/watch.h"
#include "base/core.h"
#include "event/event.h"
#include "kernel/netlink.h"
#include "protocol/record.h"
#include "registry/registry.h"
#include "report/queue.h"
#include "timer/timer.h"

namespace atmoam {

// What waits for the receive loop, in the order it happened: records that
// arrived while the event script ran and were not answered at once, timer
// expiries noted meanwhile, and what was still to be handled when the
// script started. Records: as many as the kernel's default receive queue
// holds, more are dropped. Expiries: one per timer, as a pending signal.
inline constexpr std::size_t kDeferredRecords = 256;
inline constexpr std::size_t kDeferredEntries = kDeferredRecords + kTimerSlots;

// Set when it takes its place (no initialisers: 305 of them).
struct DeferredEntry {
  int signo;            // 0: a record; otherwise the expiry of this timer signal
  uint32_t generation;  // of the expiry's timer when it took its place
  uint32_t conn;        // the connection it concerns (daemon.cpp)
  OamRecord rec;
};

struct DeferredRecords {
  DeferredEntry entry[kDeferredEntries];
  std::size_t head = 0;
  std::size_t count = 0;    // entries
  std::size_t records = 0;  // of which records
  uint32_t dropped = 0;     // since the last line about it
};

// The receive loop's own state.
struct LoopState {
  // The receive slots, allocated once by the loop and never freed.
  RecordSlots* slots = nullptr;
  // The records of the current receive still to be handled: [next, count).
  unsigned next = 0;
  unsigned count = 0;
  int current = -1;             // the slot being handled, -1 when none
  bool script_running = false;  // in the wait while the event script runs
};

struct CoreStates {
  Registry registry;
  TimerService timers;
  EventEnv env;
  ReportQueue reports;
  DeferredRecords deferred;
  NetlinkBatch batch;
  LoopState loop;
  AlarmWatch alarm_watch;
};

}  // namespace atmoam
