#include "daemon/script_wait.h"

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "base/core.h"
#include "daemon/deferred.h"
#include "daemon/dispatch.h"
#include "daemon/loop.h"
#include "kernel/netlink.h"
#include "report/fifo.h"

namespace atmoam {

namespace {

// A record taken while the script runs: a far-end request on a channel
// with nothing deferred is answered, anything else deferred. An expiry
// noted meanwhile takes its place before the next record, as between the
// records of a batch.
void take_during_script(Core& core, OamRecord& rec) {
  const CellHeader h = decode_header(rec);
  if (is_far_end_request(core, rec) && !deferred_concerns(core, h.vpi, h.vci)) {
    handle_record(core, &rec);
  } else {
    defer_record(core, rec);
  }
  defer_noted_expiries(core);
}

// The rest of the current receive, still to be handled when the script
// started, is taken as if it came now, first: so it is with one record at
// a time, where it is still on the socket. (Expiries noted before the
// script and not run yet stay where they are: they run when the script's
// callback returns, before anything deferred.)
void take_rest_of_receive(Core& core) {
  LoopState& loop = core.loop;
  const unsigned count = loop.count;
  loop.count = loop.next;
  for (unsigned i = loop.next; i < count; ++i) {
    if (slot_holds_record(*loop.slots, i)) take_during_script(core, loop.slots->rec[i]);
  }
}

// Takes what is queued on the socket, up to a batch's worth (received at
// once, or one by one without batches: the script's end is looked at after
// as many records either way). False when the socket is unusable; *more
// when the batch's worth was taken (more may be queued).
bool take_queued_during_script(Core& core, bool* more) {
  LoopState& loop = core.loop;
  *more = false;
  for (unsigned taken = 0; taken < kBatchRecords;) {
    const int n = receive_records(core, *loop.slots, kBatchRecords - taken);
    if (n < 0) {
      const ReceiveFailure f = receive_failure(errno);
      *more = f == ReceiveFailure::kOverrun || f == ReceiveFailure::kInterrupted;
      return f != ReceiveFailure::kBroken;
    }
    if (n == 0) return true;
    for (unsigned i = 0; i < static_cast<unsigned>(n); ++i) {
      if (slot_holds_record(*loop.slots, i)) take_during_script(core, loop.slots->rec[i]);
    }
    taken += static_cast<unsigned>(n);
  }
  *more = true;
  return true;
}

constexpr uint32_t kScriptKillAfterMs = 1000;
constexpr uint32_t kNotYet = 0xFFFFFFFF;

// The event script's process group is ended with SIGTERM, then SIGKILL a
// second later if its shell still runs. Times are milliseconds since the
// script started, in 32 bits (a day is 86,400,000).
struct ScriptEnd {
  int pid;
  uint32_t started;               // low 32 bits of the monotonic clock
  uint32_t timeout;               // the bound
  uint32_t terminated = kNotYet;  // when SIGTERM went
  bool killed = false;
};

uint32_t script_elapsed(Core& core, const ScriptEnd& s) {
  return static_cast<uint32_t>(core.sys.monotonic_ms()) - s.started;
}

// Milliseconds to the next thing the script wait must do by itself, or to
// the next look at the reports, whichever is sooner; -1 for neither.
int script_wait_ms(const ScriptEnd& s, uint32_t now, int reports_ms) {
  if (s.killed) return reports_ms;
  const uint32_t due = s.terminated == kNotYet ? s.timeout : s.terminated + kScriptKillAfterMs;
  const int ms = due > now ? static_cast<int>(due - now) : 0;
  return reports_ms >= 0 && reports_ms < ms ? reports_ms : ms;
}

// Ends the script when its time is up or the daemon is told to go.
void bound_script(Core& core, ScriptEnd& s) {
  const uint32_t now = script_elapsed(core, s);
  if (s.terminated == kNotYet) {
    const bool ending = core.sys.termination_signal() != 0;
    if (!ending && now < s.timeout) return;
    core.sys.signal_process_group(s.pid, SIGTERM);
    s.terminated = now;
    if (ending) return;
    std::fprintf(core.out, "oam: event script still running after %u s: ended\n",
                 static_cast<unsigned>(core.script_timeout_s));
    std::fflush(core.out);
  } else if (!s.killed && now - s.terminated >= kScriptKillAfterMs) {
    core.sys.signal_process_group(s.pid, SIGKILL);
    s.killed = true;
  }
}

}  // namespace

void answer_while_script_runs(Core& core, int pid) {
  // A script already ended leaves the loop as it was: nothing is deferred,
  // and the rest of a batch goes on as one record at a time would, where
  // it is still on the socket.
  if (core.sys.child_ended(pid) != 0) return;
  LoopState& loop = core.loop;
  // A long wait: what a batch holds goes out first.
  const bool was_holding = holding_sends(core);
  release_held_sends(core);
  // The script's records go through the loop's slots; the record being
  // handled, if any, is put back afterwards.
  OamRecord handled{};
  if (loop.current >= 0) handled = loop.slots->rec[loop.current];
  loop.script_running = true;
  defer_noted_expiries(core);
  take_rest_of_receive(core);

  ScriptEnd bound{pid, static_cast<uint32_t>(core.sys.monotonic_ms()), core.script_timeout_s * 1000};
  bool socket_usable = core.oam_socket >= 0;
  while (core.sys.child_ended(pid) == 0) {
    bound_script(core, bound);
    // Expiries noted so far take their place before the records taken now.
    defer_noted_expiries(core);
    bool more = false;
    if (socket_usable) socket_usable = take_queued_during_script(core, &more);
    if (more) continue;
    try_pending_reports(core);
    const int wait_ms = script_wait_ms(bound, script_elapsed(core, bound), pending_reports_wait_ms(core));
    core.sys.wait_readable_or_child(socket_usable ? core.oam_socket : -1, wait_ms, report_watch(core));
  }
  // A shell ended by the bound may leave the rest of its group running.
  if (bound.terminated != kNotYet && !bound.killed) core.sys.signal_process_group(pid, SIGKILL);
  defer_noted_expiries(core);
  flush_deferred_drops(core);
  if (loop.current >= 0) loop.slots->rec[loop.current] = handled;
  loop.script_running = false;
  if (was_holding) start_holding_sends(core);
}

}  // namespace atmoam
