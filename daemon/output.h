// Standard output that never holds the daemon up. When standard output is
// a pipe, a FIFO or a socket (a log reader, the journal, procd), a reader
// that stops reading would block every flush, and with it the answering of
// far-end loopback requests. Output that finds no room is dropped instead,
// and a note of how much was lost is written once the reader takes output
// again. Terminals and regular files are left as they are: they do not
// block for long, and a terminal must not be made non-blocking under the
// shell that shares it.
#pragma once

#include <cstdio>

namespace atmoam {

// A stream onto descriptor fd for the daemon's diagnostics: `fallback`
// when fd is no pipe, FIFO or socket, or when the stream cannot be made.
FILE* open_daemon_output(int fd, FILE* fallback);

}  // namespace atmoam
