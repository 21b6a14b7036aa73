#include "daemon/output.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/sys.h"

namespace atmoam {

namespace {

// How output reaches the descriptor without blocking. A socket takes a
// per-call flag. A pipe, FIFO or terminal is reopened through /proc as a
// second, non-blocking open file of the same pipe or terminal: the
// daemon's own, so the event script, which inherits descriptor 1, and the
// shell that shares a terminal still write to a blocking one.
struct Output {
  Sys* sys = nullptr;
  int fd = -1;
  bool socket = false;
  bool reopened = false;  // fd is the daemon's own open, closed with the stream
  uint64_t dropped = 0;   // bytes lost since output last got through
};

ssize_t put(const Output& o, const char* data, std::size_t len) {
  if (o.socket) return o.sys->send(o.fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  return o.sys->write(o.fd, data, len);
}

// Writes all it can; the rest is counted as dropped.
void put_or_drop(Output& o, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = put(o, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      o.dropped += len;
      return;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

// The note of what was dropped, before the next output that gets through:
// false when it finds no room either, and then waits too. Apart, so that
// cookie_write, which every cell's mark passes, sets up no room for it
// (nor the stack guard its array would bring).
[[gnu::noinline]] bool put_dropped_note(Output& o) {
  char note[80];
  const int n = std::snprintf(note, sizeof note, "\n(atm-oamd: %llu bytes of output dropped: no reader took them)\n",
                              static_cast<unsigned long long>(o.dropped));
  const uint64_t before = o.dropped;
  o.dropped = 0;
  put_or_drop(o, note, static_cast<std::size_t>(n));
  if (o.dropped == 0) return true;
  o.dropped = before;
  return false;
}

ssize_t cookie_write(void* cookie, const char* data, std::size_t len) {
  auto& o = *static_cast<Output*>(cookie);
  if (o.dropped != 0 && !put_dropped_note(o)) {
    o.dropped += len;  // still no room: the note waits too
  } else {
    put_or_drop(o, data, len);
  }
  // Always all of it: the stream must never retry or report an error.
  return static_cast<ssize_t>(len);
}

int cookie_close(void* cookie) {
  auto* o = static_cast<Output*>(cookie);
  Sys& sys = *o->sys;
  if (o->reopened) sys.close(o->fd);
  o->~Output();
  sys.release(o);
  return 0;
}

// The master side of a pseudo-terminal (/dev/ptmx, 5:2): a reopen would
// make a new terminal instead of reaching the same one.
bool is_pty_master(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(5, 2); }

int reopen_non_blocking(Sys& sys, int fd) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // A terminal reopened must not become the daemon's controlling terminal.
  return sys.open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
}

}  // namespace

int open_closed_standard_descriptors(Sys& sys) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (sys.descriptor_flags(fd) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is fd itself: those below it are open.
    const int null_fd = sys.open_inherited("/dev/null", O_RDWR);
    if (null_fd == fd) continue;
    if (null_fd >= 0) sys.close(null_fd);
    return -1;
  }
  return 0;
}

FILE* open_daemon_output(Sys& sys, int fd, FILE* fallback, DirectOutput* direct) {
  struct stat st {};
  if (sys.fstat(fd, &st) != 0) return fallback;
  const bool terminal = S_ISCHR(st.st_mode) && sys.is_terminal(fd) == 1 && !is_pty_master(st);
  Output setup;
  setup.sys = &sys;
  if (S_ISSOCK(st.st_mode)) {
    setup.fd = fd;
    setup.socket = true;
  } else if (S_ISFIFO(st.st_mode) || terminal) {
    setup.fd = reopen_non_blocking(sys, fd);
    if (setup.fd < 0) return fallback;
    setup.reopened = true;
  } else {
    return fallback;
  }
  void* mem = sys.allocate(sizeof(Output));
  if (mem == nullptr) {
    if (setup.reopened) sys.close(setup.fd);
    return fallback;
  }
  auto* o = new (mem) Output(setup);
  cookie_io_functions_t io{};
  io.write = cookie_write;
  io.close = cookie_close;
  FILE* f = fopencookie(o, "w", io);
  if (f == nullptr) {
    cookie_close(o);
    return fallback;
  }
  if (direct != nullptr) *direct = DirectOutput{cookie_write, o};
  // Unbuffered stays unbuffered (a one-byte buffer is how the C library
  // marks it), and a terminal gets its lines as they are printed, as the
  // C library does for a terminal.
  if (__fbufsize(fallback) == 1) {
    std::setvbuf(f, nullptr, _IONBF, 0);
  } else if (terminal) {
    std::setvbuf(f, nullptr, _IOLBF, BUFSIZ);
  }
  return f;
}

}  // namespace atmoam
