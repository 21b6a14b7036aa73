// The pid file and the instance lock: the pid file names the running
// daemon to its clients; the lock keeps a second daemon, started by
// mistake, from taking over.
#pragma once

namespace atmoam {

struct Core;

// Locks <run_dir>/oam.lock, then makes <run_dir>/oam.pid hold the daemon's
// pid, in decimal without a newline. The lock lives on a file of its own
// that only its owner may open (mode 0600; a lock file that others may
// open is refused): the pid file is for every reader, and a lock that any
// reader could take would keep the daemon from starting. Neither path is
// followed through a symbolic link and neither open waits (a FIFO at a
// path is refused at once). While another process holds the lock, both
// files are left as they are. Returns the lock's descriptor, to stay open
// for the daemon's life, or -1 after a line on core.err saying why. The
// lock is a POSIX record lock (old kernels have them, and a second daemon
// reads the holder's pid from it): closing any descriptor of the lock
// file in this process ends it, so the daemon never opens it a second
// time.
int write_pid_file(Core& core);

}  // namespace atmoam
