#include "daemon/loop.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "base/core.h"
#include "daemon/deferred.h"
#include "daemon/dispatch.h"
#include "daemon/script_wait.h"
#include "report/fifo.h"
#include "timer/timer.h"

namespace atmoam {

namespace {

// How long a receive that failed for another reason than an empty queue
// waits before the next try, so a broken socket never spins.
constexpr int kReceiveRetryMs = static_cast<int>(kTickMs);

// An expiry taken this late says the process did not run (stopped): a
// wait that ends on time is late by well under a tick.
constexpr int64_t kLateExpiryMs = 100;

// The expiries taken run now; what they print goes out now, and the
// answers and output of a batch so far go out before them. Taken late
// (the process did not run: stopped in the wait, the receive or a batch),
// they go behind the rest of the receive and what was queued meanwhile,
// as with one record at a time: true then.
bool run_taken_expiries(Core& core) {
  if (noted_expiries_late_ms(core) >= kLateExpiryMs && take_queued_before_expiries(core)) return true;
  const bool was_holding = holding_sends(core);
  release_held_sends(core);
  run_noted_expiries(core);
  std::fflush(core.out);
  if (was_holding) start_holding_sends(core);
  return false;
}

// Timer expiries noted while a record was handled (or during the receive
// that took it) run before the next record, at the point they were noted,
// as they would with one record at a time.
// (Otherwise nothing is deferred here: a receive is taken only when nothing is,
// and a script that runs meanwhile takes the rest of the receive itself.)
void run_expiries_between_records(Core& core) {
  if (take_noted_expiries(core) > 0 && run_taken_expiries(core)) return;
  // As one record at a time, where every turn looks at the reports.
  try_pending_reports(core);
}

// The records of a receive, in arrival order, each exactly as alone; the
// answers and the output of a batch go out at its end, those of a single
// record at once.
void handle_received(Core& core, unsigned count) {
  LoopState& loop = core.loop;
  loop.next = 0;
  loop.count = count;
  if (count > 1) start_holding_sends(core);
  while (loop.next < loop.count) {
    const unsigned i = loop.next++;
    if (slot_holds_record(*loop.slots, i)) {
      loop.current = static_cast<int>(i);
      handle_record(core, &loop.slots->rec[i]);
      loop.current = -1;
    }
    if (loop.next < loop.count) run_expiries_between_records(core);
  }
  loop.next = loop.count = 0;
  release_held_sends(core);
}

unsigned receive_max(const Core& core) { return core.batch.enabled ? kBatchRecords : 1; }

// Whether a receive of n records found the queue empty: it took fewer than
// its call could (one with the one-record calls, which tell nothing).
bool receive_drained(const Core& core, int n) {
  const bool batch_calls = core.batch.enabled && core.batch.recvmmsg_ok;
  return batch_calls && n < static_cast<int>(kBatchRecords);
}

// The wait after a receive that took nothing, by what the receive met; 1
// when the socket is readable. A report FIFO whose pipe is full ends it
// too, once its reader makes room.
int wait_after_receive(Core& core, ReceiveFailure f) {
  const int reports_ms = pending_reports_wait_ms(core);
  int fd = -1;  // no socket: only timers and reports wake us
  int wait_ms = reports_ms;
  if (f == ReceiveFailure::kEmpty || f == ReceiveFailure::kInterrupted) {
    fd = core.oam_socket;
  } else if (core.oam_socket >= 0 && (reports_ms < 0 || reports_ms >= kReceiveRetryMs)) {
    wait_ms = kReceiveRetryMs;  // only an error that repeats at once (a dead socket) waits a tick
  }
  return core.sys.wait_readable(fd, wait_ms, report_watch(core));
}

// The turn's work before the receive: false when the turn is over (the
// daemon ends, timer callbacks ran, or a deferred record or expiry was
// handled).
bool before_receive(Core& core) {
  if (const int signo = core.sys.termination_signal(); signo != 0) {
    std::fflush(core.out);
    core.sys.end_by_signal(signo);
    return false;
  }
  if (core.deferred.count > 0) {
    // What is deferred goes first, and what is noted now goes behind it.
    defer_noted_expiries(core);
  } else if (take_noted_expiries(core) > 0) {
    // The receive is one of the waits: timer callbacks run here, and an
    // expiry ends the wait.
    run_taken_expiries(core);
    return false;
  }
  try_pending_reports(core);
  if (core.deferred.count > 0) {
    handle_deferred(core);
    answer_behind_deferred(core);
    return false;
  }
  return true;
}

// Where only a record or a signal can end the wait (no report waits for
// its reader or for room), the receive is the wait: one call where poll
// and a receive would be two.
bool waits_in_receive(Core& core) {
  const NetlinkBatch& b = core.batch;
  return b.enabled && b.recvmmsg_ok && b.receive_waits && core.oam_socket >= 0 && pending_reports_wait_ms(core) < 0;
}

}  // namespace

void daemon_step(Core& core) {
  // While the socket was last seen empty, a receive would most likely find
  // nothing: the wait comes first. Once the socket is readable the turn
  // starts again, as the next one would, so whatever the wait saw arrive
  // (an expiry, a signal) goes first.
  bool waited = false;
  for (;;) {
    if (!before_receive(core)) return;
    waited = waits_in_receive(core);
    if (!core.loop.drained || waited) break;
    if (wait_after_receive(core, ReceiveFailure::kEmpty) != 1) return;
    core.loop.drained = false;
  }
  const int n = receive_records(core, *core.loop.slots, receive_max(core), waited);
  if (n > 0) {
    core.loop.drained = receive_drained(core, n);
    handle_received(core, static_cast<unsigned>(n));
    return;
  }
  const ReceiveFailure f = n < 0 ? receive_failure(errno) : ReceiveFailure::kEmpty;
  if (f == ReceiveFailure::kOverrun) return;  // take the queued ones at once
  // A signal ended the receive's wait: the next turn takes what it noted.
  // (A receive that found it cannot wait did not: the wait follows.)
  if (waited && core.batch.receive_waits && f != ReceiveFailure::kBroken) return;
  // Seen empty until a wait sees the socket readable.
  core.loop.drained = f == ReceiveFailure::kEmpty;
  if (wait_after_receive(core, f) == 1) core.loop.drained = false;
}

int oam_daemon(Core& core) {
  OamRecord* reg = create_lb(core, 0, 0, 0, 0);
  send_oam(core, reg);
  free_record(core, reg);

  // The receive slots, allocated once and never freed.
  void* slots = core.sys.allocate(sizeof(RecordSlots));
  if (slots == nullptr) return -1;
  core.loop.slots = new (slots) RecordSlots;
  for (;;) daemon_step(core);
}

}  // namespace atmoam
