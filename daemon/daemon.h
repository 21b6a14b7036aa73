// Start-up and the receive loop.
#pragma once

#include "kernel/netlink.h"

namespace atmoam {

struct Core;

// The body of main: command line, banner, OAM socket, pid file, receive
// loop. -1 for -h, a too long -s value or a pid file that cannot be made.
int daemon_main(Core& core, int argc, char** argv);

// Sends the registration record and receives for ever; -1 when the
// receive buffer cannot be allocated.
int oam_daemon(Core& core);

// One turn of the receive loop: ends the daemon after a termination
// signal; else, while anything is deferred, handles the oldest deferred
// record or expiry (what was noted meanwhile takes its place behind);
// else runs the timer callbacks noted so far; else receives what is
// queued, up to a batch, and handles it record by record, running the
// expiries noted meanwhile between the records; else waits.
void daemon_step(Core& core);

// The wait while the event script (child pid) runs, registered with
// event/ by daemon_main. Far-end loopback requests are answered as at any
// other time when nothing deferred concerns their connection; every other
// record, and every timer expiry, is deferred in the order it came, behind
// what was still to be handled when the script started. Past
// core.script_timeout_s, or once the daemon is told to end, the script's
// process group gets SIGTERM, then SIGKILL a second later.
void answer_while_script_runs(Core& core, int pid);

// Checks, stamps and dispatches one received 56-byte record; standard
// output is flushed when the record was handed on.
void handle_record(Core& core, OamRecord* rec);

}  // namespace atmoam
