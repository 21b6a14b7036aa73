// atm-oamctl ping: a counted end-to-end loopback test followed live, like
// iputils ping, from the daemon's status report of the channel.
#pragma once

#include "tools/ctl/args.h"
#include "tools/ctl/oam_socket.h"

namespace atmoam::ctl {

// Runs the ping the request describes; the exit status.
int run_ping(const Request& r, OamSocket& sock);

}  // namespace atmoam::ctl
