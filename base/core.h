// The daemon core, the ground floor every subsystem stands on: the settings
// and the OS seam, and the subsystems' states, each a plain structure of
// its own room reached by reference. Those states are owned and wired at
// the top (CoreStates, daemon/core_states.h; the test doubles), so this
// header knows them by name only and includes nothing above it; a room
// includes the header of each state it uses. All system calls go through
// `sys`; all diagnostics go to `out` (standard output in the daemon) and
// `err` (standard error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/sys.h"

namespace atmoam {

struct Registry;
struct TimerService;
struct EventEnv;
struct ReportQueue;
struct DeferredRecords;
struct NetlinkBatch;
struct LoopState;
struct AlarmWatch;
struct OamRecord;
struct CoreStates;

// A way to the output's descriptor past its stream, for text that goes
// out at once while the stream holds nothing (a received cell's mark):
// the C library's flush costs more than the rest of the cell's answer. Set
// by the daemon's output (daemon/output.h); empty for any other stream.
struct DirectOutput {
  ssize_t (*write)(void* cookie, const char* data, std::size_t len) = nullptr;
  void* cookie = nullptr;
};

inline constexpr std::size_t kScriptCmdSize = 256;
inline constexpr char kDefaultScriptCmd[] = "oam_event.sh 2> /dev/null";
inline constexpr char kDefaultRunDir[] = "/var/run";

inline constexpr uint32_t kDefaultScriptTimeoutS = 60;

struct Core {
  // Defined with CoreStates (daemon/core_states.cpp).
  Core(Sys& system, FILE* output, FILE* errors, CoreStates& states);

  Sys& sys;
  FILE* out;
  FILE* err;
  DirectOutput out_direct;
  uint32_t pid = 0;
  int oam_socket = -1;
  // Shell command line of the event script: run at every third loopback
  // failure in a row, and at recoveries and alarm changes when those are on.
  char script_cmd[kScriptCmdSize];
  // Directory of the pid file and the report FIFOs.
  const char* run_dir = kDefaultRunDir;
  // The event script also runs when responses come back after an event.
  bool recovery_event = false;
  // Seconds the event script may run before its process group is ended.
  uint32_t script_timeout_s = kDefaultScriptTimeoutS;
  // An "l" for every received F5 loopback cell.
  bool cell_marks = true;
  // AIS/RDI surveillance of the F5 and F4 flows (alarm/): off, the alarm
  // cells are dropped as before.
  bool alarms = false;
  // While a connection is in the AIS state, an RDI cell a second goes back.
  bool send_rdi = false;
  // The record the dispatch handles, from its CRC-10 check to the end of
  // its handling (null otherwise): its answer's CRC-10 comes from the check.
  const OamRecord* dispatched = nullptr;

  Registry& registry;
  TimerService& timers;
  EventEnv& env;
  ReportQueue& reports;
  DeferredRecords& deferred;
  NetlinkBatch& batch;
  LoopState& loop;
  AlarmWatch& alarm_watch;
};

// puts() onto the core's output: the text and a newline.
void out_line(Core& core, const char* text);
// perror() onto the core's error stream.
void err_perror(Core& core, const char* what);

}  // namespace atmoam
