#include "daemon/script_wait.h"

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "alarm/watch.h"
#include "base/core.h"
#include "daemon/deferred.h"
#include "daemon/dispatch.h"
#include "daemon/loop.h"
#include "kernel/netlink.h"
#include "report/fifo.h"
#include "timer/timer.h"

namespace atmoam {

namespace {

// A far-end loopback request is answered at once when its reading cannot
// depend on anything still to be handled: its loopback indication says
// "request" whatever the test state, or nothing deferred, nor what is
// running, concerns its connection. Reports and resets of its counters
// that wait are then handled without it.
bool answer_now(Core& core, const OamRecord& rec, const CellHeader& h) {
  if (!is_far_end_request(core, rec)) return false;
  return (rec.bytes[kLoopbackInd] & 1) != 0 || !deferred_concerns(core, h.vpi, h.vci, Concern::kAnything);
}

// An AIS or RDI cell that only holds a state its connection is in changes
// nothing but the state's last cell: it is handled at once, as a far-end
// request is, unless a cell of its connection still waits (a response may
// end the state first) or its connection is the one being handled. So the
// state stays up, and its RDI cells go, through a script of any length.
bool hold_now(Core& core, const OamRecord& rec) {
  if (!core.alarms || !is_alarm_cell(rec)) return false;
  const CellHeader h = decode_header(rec);
  const int scope = alarm_cell_scope(h);
  return scope >= 0 && alarm_cell_only_holds(core, rec, h.vpi, h.vci, static_cast<unsigned>(scope)) &&
         !deferred_concerns(core, h.vpi, h.vci, Concern::kCells);
}

// A record taken while the script runs: a far-end request answered, if it
// may be, anything else deferred. An expiry noted meanwhile takes its place
// before the next record, as between the records of a batch.
void take_during_script(Core& core, OamRecord& rec) {
  const CellHeader h = decode_header(rec);
  if (answer_now(core, rec, h)) {
    handle_record(core, &rec);
    note_far_end_answer(core, h.vpi, h.vci);
  } else if (hold_now(core, rec)) {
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

// The records of one receive, each taken while the script runs, or behind
// what it deferred. While they are taken they are the loop's current
// receive ([next, count) still to be taken), as a batch's records are, so
// what was received and not yet taken is told apart from what was; the
// outer receive's bounds are put back afterwards. *took, when given,
// counts the records taken.
void take_received(Core& core, unsigned count, unsigned* took) {
  LoopState& loop = core.loop;
  const unsigned outer_next = loop.next;
  const unsigned outer_count = loop.count;
  loop.next = 0;
  loop.count = count;
  while (loop.next < loop.count) {
    const unsigned i = loop.next++;
    if (!slot_holds_record(*loop.slots, i)) continue;
    take_during_script(core, loop.slots->rec[i]);
    if (took != nullptr) ++*took;
  }
  loop.next = outer_next;
  loop.count = outer_count;
}

// Takes what is queued on the socket, up to a batch's worth (received at
// once, or one by one without batches: the script's end is looked at after
// as many records either way). False when the socket is unusable; *more
// when the batch's worth was taken (more may be queued); *taken, when
// given, counts the records taken.
bool take_queued_during_script(Core& core, bool* more, unsigned* took = nullptr) {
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
    take_received(core, static_cast<unsigned>(n), took);
    taken += static_cast<unsigned>(n);
  }
  *more = true;
  return true;
}

constexpr uint32_t kScriptKillAfterMs = 1000;
// What is queued when expiries are taken late, taken at most this many
// batches at a time (the kernel's default queue holds a few hundred).
constexpr unsigned kQueuedBeforeExpiriesBatches = 16;
constexpr uint32_t kNotYet = 0xFFFFFFFF;

// The event script's process group is ended with SIGTERM, then SIGKILL a
// second later if anything of the group is left. Times are milliseconds
// since the script started, in 32 bits (a day is 86,400,000).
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

// After SIGTERM the rest of the script's group may outlive its shell (the
// shell runs the script as a child, and the script's trap still runs): it
// gets the rest of its second, so a daemon that goes does not take it
// down before it has ended as it would.
bool group_lingers(Core& core, const ScriptEnd& s) {
  return s.terminated != kNotYet && !s.killed && core.sys.signal_process_group(s.pid, 0) == 0;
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

bool take_queued_before_expiries(Core& core) {
  bool more = core.oam_socket >= 0;
  unsigned batches = 0;
  unsigned took = core.loop.count - core.loop.next;
  core.loop.taking_late = true;
  take_rest_of_receive(core);
  while (more && batches++ < kQueuedBeforeExpiriesBatches) {
    if (!take_queued_during_script(core, &more, &took)) break;
  }
  core.loop.taking_late = false;
  if (took == 0) return false;
  defer_waiting_expiries(core);
  return true;
}

void answer_behind_deferred(Core& core) {
  if (core.oam_socket < 0) return;
  bool more = false;
  take_queued_during_script(core, &more);
}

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
  const uint32_t outer_concerns = loop.script_concerns;
  loop.script_concerns =
      loop.current >= 0 ? record_connection(loop.slots->rec[loop.current]) : core.timers.running_connection;
  defer_noted_expiries(core);
  take_rest_of_receive(core);

  ScriptEnd bound{pid, static_cast<uint32_t>(core.sys.monotonic_ms()), core.script_timeout_s * 1000};
  bool socket_usable = core.oam_socket >= 0;
  for (;;) {
    const bool shell_ended = core.sys.child_ended(pid) != 0;
    if (shell_ended && !group_lingers(core, bound)) break;
    bound_script(core, bound);
    // Expiries noted so far take their place before the records taken now.
    defer_noted_expiries(core);
    bool more = false;
    if (socket_usable) socket_usable = take_queued_during_script(core, &more);
    if (more) continue;
    try_pending_reports(core);
    // No SIGCHLD tells the end of the rest of the group: it is looked at
    // every tick.
    const int wait_ms = shell_ended ? static_cast<int>(kTickMs)
                                    : script_wait_ms(bound, script_elapsed(core, bound), pending_reports_wait_ms(core));
    core.sys.wait_readable_or_child(socket_usable ? core.oam_socket : -1, wait_ms, report_watch(core));
  }
  defer_noted_expiries(core);
  flush_deferred_drops(core);
  if (loop.current >= 0) loop.slots->rec[loop.current] = handled;
  loop.script_running = false;
  loop.script_concerns = outer_concerns;
  if (was_holding) start_holding_sends(core);
}

}  // namespace atmoam
