// The daemon core: every piece of state the daemon keeps, in one object,
// so tests can build a fresh core without a process of their own. All
// system calls go through `sys`; all diagnostics go to `out` (standard
// output in the daemon) and `err` (standard error).
#pragma once

#include <cstdint>
#include <cstdio>

#include "daemon/sys.h"
#include "event/event.h"
#include "kernel/netlink.h"
#include "kernel/oam_record.h"
#include "loopback/report_queue.h"
#include "registry/registry.h"
#include "timer/timer.h"

namespace atmoam {

inline constexpr std::size_t kScriptCmdSize = 256;
inline constexpr char kDefaultScriptCmd[] = "oam_event.sh 2> /dev/null";
inline constexpr char kDefaultRunDir[] = "/var/run";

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
  // Inside a batch the answers wait here and the output is flushed once.
  bool holding = false;
  bool flush_due = false;
  unsigned held = 0;
  OamRecord tx[kBatchRecords];
};

inline constexpr uint32_t kDefaultScriptTimeoutS = 60;

struct Core {
  Core(Sys& system, FILE* output, FILE* errors);

  Sys& sys;
  FILE* out;
  FILE* err;
  uint32_t pid = 0;
  int oam_socket = -1;
  // Shell command line run at every third consecutive loopback failure.
  char script_cmd[kScriptCmdSize];
  // Directory of the pid file and the report FIFOs.
  const char* run_dir = kDefaultRunDir;
  // The event script also runs when responses come back after an event.
  bool recovery_event = false;
  // Seconds the event script may run before its process group is ended.
  uint32_t script_timeout_s = kDefaultScriptTimeoutS;
  // An "l" for every received F5 loopback cell.
  bool cell_marks = true;

  Registry registry;
  TimerService timers;
  EventEnv env;
  ReportQueue reports;
  DeferredRecords deferred;
  NetlinkBatch batch;
  LoopState loop;
};

// Inside a batch the loop holds the records sent: true when it took this
// one (the caller has filled in its CRC-10).
bool hold_send(Core& core, const OamRecord& rec);
// The flush after a record is handed on: at once, or at the batch's end.
void flush_after_record(Core& core);

// puts() onto the core's output: the text and a newline.
void out_line(Core& core, const char* text);
// perror() onto the core's error stream.
void err_perror(Core& core, const char* what);

}  // namespace atmoam
