// Whether atm-oamd runs: its pid file, and a process with that pid. The
// daemon answers no command, so without this a command sent to no daemon
// would look like one that was carried out.
#pragma once

#include "tools/ctl/message.h"

namespace atmoam::ctl {

inline constexpr char kDaemonPidFile[] = "/var/run/oam.pid";

// True when the pid file names a living process; false and why otherwise.
// `pid`, when given, gets the daemon's pid.
bool daemon_running(Message* why, long* pid = nullptr);

// Whether the process still lives (one of another user's counts).
bool process_alive(long pid);

// One run of the daemon: its pid and the time it started (clock ticks
// after boot, field 22 of /proc/<pid>/stat), so that a pid the kernel has
// given to another process since is not taken for the daemon.
struct DaemonId {
  long pid = 0;
  unsigned long long started = 0;
};

// The identity of the process `pid`; false when there is none.
bool process_identity(long pid, DaemonId* out);

// Whether that very process still runs.
bool identity_alive(const DaemonId& id);

// The event script the daemon runs now (its one child: the shell the
// daemon spawned), or 0. While it runs the daemon answers far-end
// requests, and every command and report request waits for its end.
long daemon_script_pid();

// Why a report is late, for a message: "atm-oamd is busy running its event
// script, pid N" while it runs, else "is atm-oamd running?".
void late_report_reason(Message* out);

}  // namespace atmoam::ctl
