// The pid file: it names the running daemon to its clients, and the lock
// on it keeps a second daemon, started by mistake, from taking over.
#pragma once

namespace atmoam {

struct Core;

// Makes <run_dir>/oam.pid hold the daemon's pid, in decimal without a
// newline, and locks it. Only a regular file is used: the path is never
// followed through a symbolic link and its open never waits (a FIFO at the
// path is refused at once). While another process holds the lock the file
// is left as it is. Returns the descriptor, to stay open for the daemon's
// life, or -1 after a line on core.err saying why. The lock is a POSIX
// record lock (old kernels have them, and a second daemon reads the
// holder's pid from it): closing any descriptor of the file in this
// process ends it, so the daemon never opens the file a second time.
int write_pid_file(Core& core);

}  // namespace atmoam
