#include "daemon/output.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace atmoam {

namespace {

// How output reaches the descriptor without blocking. A socket takes a
// per-call flag. A pipe or FIFO is reopened through /proc as a second,
// non-blocking open file of the same pipe: the daemon's own, so the event
// script, which inherits descriptor 1, still writes to a blocking pipe.
struct Output {
  int fd = -1;
  bool socket = false;
  uint64_t dropped = 0;  // bytes lost since output last got through
};

Output g_output;

ssize_t put(const Output& o, const char* data, std::size_t len) {
  if (o.socket) return ::send(o.fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  return ::write(o.fd, data, len);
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

ssize_t cookie_write(void* cookie, const char* data, std::size_t len) {
  auto& o = *static_cast<Output*>(cookie);
  if (o.dropped != 0) {
    char note[80];
    const int n = std::snprintf(note, sizeof note, "\n(atm-oamd: %llu bytes of output dropped: no reader took them)\n",
                                static_cast<unsigned long long>(o.dropped));
    const uint64_t before = o.dropped;
    o.dropped = 0;
    put_or_drop(o, note, static_cast<std::size_t>(n));
    if (o.dropped != 0) {
      o.dropped = before + len;  // still no room: the note waits too
      return static_cast<ssize_t>(len);
    }
  }
  put_or_drop(o, data, len);
  // Always all of it: the stream must never retry or report an error.
  return static_cast<ssize_t>(len);
}

int reopen_non_blocking(int fd) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

FILE* open_daemon_output(int fd, FILE* fallback) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fallback;
  if (S_ISSOCK(st.st_mode)) {
    g_output.fd = fd;
    g_output.socket = true;
  } else if (S_ISFIFO(st.st_mode)) {
    g_output.fd = reopen_non_blocking(fd);
    if (g_output.fd < 0) return fallback;
  } else {
    return fallback;
  }
  cookie_io_functions_t io{};
  io.write = cookie_write;
  FILE* f = fopencookie(&g_output, "w", io);
  if (f == nullptr) return fallback;
  // Unbuffered stays unbuffered (a one-byte buffer is how the C library
  // marks it).
  if (__fbufsize(fallback) == 1) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

}  // namespace atmoam
