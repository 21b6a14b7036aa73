// Standard output that never holds the daemon up. When standard output is
// a pipe, a FIFO, a socket (a log reader, the journal, procd) or a
// terminal (a serial console under flow control or Ctrl-S, a stalled ssh
// session), a reader that stops reading would block every flush, and with
// it the answering of far-end loopback requests and the end on SIGTERM.
// Output that finds no room is dropped instead, and a note of how much was
// lost is written once the reader takes output again. Regular files are
// left as they are: they do not block for long.
#pragma once

#include <cstdio>

#include "base/core.h"

namespace atmoam {

// Descriptors 0 to 2 that are closed are opened on /dev/null, so that no
// descriptor the daemon opens later (its wake pipe, its socket) becomes
// its standard output. Run before anything else is opened. -1 when one of
// them stays closed.
int open_closed_standard_descriptors(Sys& sys);

// A stream onto descriptor fd for the daemon's diagnostics: `fallback`
// when fd is no pipe, FIFO, socket or terminal, or when the stream cannot
// be made. Its writes go through `sys`, which must outlive it; fclose
// releases what it holds (not fd itself). With `direct`, a stream of its
// own also gives the way past it, valid until fclose (Core::out_direct).
FILE* open_daemon_output(Sys& sys, int fd, FILE* fallback, DirectOutput* direct = nullptr);

}  // namespace atmoam
