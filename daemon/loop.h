// The receive loop: one turn at a time, for ever.
#pragma once

#include "kernel/netlink.h"
#include "protocol/connection.h"

namespace atmoam {

struct Core;

// The receive loop's own state.
struct LoopState {
  // The receive slots, allocated once by the loop and never freed.
  RecordSlots* slots = nullptr;
  // The records of the current receive still to be handled: [next, count).
  unsigned next = 0;
  unsigned count = 0;
  int current = -1;             // the slot being handled, -1 when none
  bool script_running = false;  // in the wait while the event script runs
  bool taking_late = false;     // taking what was queued before late expiries
  // The connection of the record or timer callback that started the
  // script: it is still being handled while the script runs.
  uint32_t script_concerns = kNoConnection;
  // The socket was last seen empty (a receive found nothing, or took
  // fewer records than it asked for) and no wait has seen it readable
  // since: the next look at it is a wait, not a receive.
  bool drained = false;
};

// Sends the registration record and receives for ever; -1 when the
// receive buffer cannot be allocated.
int oam_daemon(Core& core);

// One turn of the receive loop: ends the daemon after a termination
// signal; else, while anything is deferred, handles the oldest deferred
// record or expiry (what was noted meanwhile takes its place behind);
// else runs the timer callbacks noted so far; else receives what is
// queued, up to a batch, and handles it record by record, running the
// expiries noted meanwhile between the records; else waits. After a
// receive that found the queue empty (fewer records than asked for) it
// waits first, and receives once the socket is readable.
void daemon_step(Core& core);

}  // namespace atmoam
