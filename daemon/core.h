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

// Records that arrived while the event script ran and were not far-end
// loopback requests: they are handled in arrival order once it has ended.
// As many as the kernel's default receive queue holds; more are dropped.
inline constexpr std::size_t kDeferredRecords = 256;

struct DeferredRecords {
  OamRecord rec[kDeferredRecords];
  std::size_t head = 0;
  std::size_t count = 0;
  uint32_t dropped = 0;  // since the last line about it
};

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

  Registry registry;
  TimerService timers;
  EventEnv env;
  ReportQueue reports;
  DeferredRecords deferred;
  NetlinkBatch batch;
};

// puts() onto the core's output: the text and a newline.
void out_line(Core& core, const char* text);
// perror() onto the core's error stream.
void err_perror(Core& core, const char* what);

}  // namespace atmoam
