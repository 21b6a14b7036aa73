// The wait while the event script runs: the daemon goes on answering.
#pragma once

namespace atmoam {

struct Core;

// The wait while the event script (child pid) runs, registered with
// event/ by daemon_main. Far-end loopback requests are answered as at any
// other time when nothing deferred concerns their connection; every other
// record, and every timer expiry, is deferred in the order it came, behind
// what was still to be handled when the script started. Past
// core.script_timeout_s, or once the daemon is told to end, the script's
// process group gets SIGTERM, then SIGKILL a second later.
void answer_while_script_runs(Core& core, int pid);

// While what was deferred is handled after the script, one per turn: what
// is queued on the socket meanwhile is taken by the same rule, so a
// far-end request waits behind the replay no more than behind the script.
void answer_behind_deferred(Core& core);

// Expiries taken late (the process was stopped, SIGSTOP): the rest of the
// current receive and the records queued on the socket came before they
// were taken, and the daemon cannot tell when each came while it was
// stopped, so they go first: far-end requests are answered, the rest
// deferred, and the expiries taken go behind them into the deferred
// sequence, stale if what went before armed or stopped their timers (a
// response that came in time). The current receive ends there. False when
// nothing was left or queued: the expiries run as they are.
bool take_queued_before_expiries(Core& core);

}  // namespace atmoam
