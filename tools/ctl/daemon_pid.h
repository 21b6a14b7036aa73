// Whether atm-oamd runs: its pid file, and a process with that pid. The
// daemon answers no command, so without this a command sent to no daemon
// would look like one that was carried out.
#pragma once

#include "tools/ctl/message.h"

namespace atmoam::ctl {

inline constexpr char kDaemonPidFile[] = "/var/run/oam.pid";

// True when the pid file names a living process; false and why otherwise.
bool daemon_running(Message* why);

}  // namespace atmoam::ctl
