// Start-up: the body of the daemon's main.
#pragma once

namespace atmoam {

struct Core;

// Command line, banner, OAM socket, pid file, then the receive loop. -1
// for -h, a bad option value or a pid file that cannot be made.
int daemon_main(Core& core, int argc, char** argv);

}  // namespace atmoam
