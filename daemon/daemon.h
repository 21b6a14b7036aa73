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
// signal, else runs the timer callbacks noted so far, else handles one
// record (those kept while the event script ran first), else waits for
// the next one.
void daemon_step(Core& core, Receiver& rx);

// The wait while the event script (child pid) runs: far-end loopback
// requests are answered as at any other time; every other record waits,
// in arrival order, for the loop. Timer callbacks wait as well.
void answer_while_script_runs(Core& core, int pid);

// Checks, stamps and dispatches one received 56-byte record; standard
// output is flushed when the record was handed on.
void handle_record(Core& core, OamRecord* rec);

}  // namespace atmoam
