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

// One turn of the receive loop: runs the timer callbacks noted so far,
// else takes and handles one record, else waits for the next one.
void daemon_step(Core& core, Receiver& rx);

// Checks, stamps and dispatches one received 56-byte record; standard
// output is flushed when the record was handed on.
void handle_record(Core& core, OamRecord* rec);

}  // namespace atmoam
