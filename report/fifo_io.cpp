#include "report/fifo_io.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/core.h"

namespace atmoam {

namespace {

bool is_fifo(const struct stat& st) { return S_ISFIFO(st.st_mode); }

}  // namespace

// A report is written into nothing but a FIFO.
bool make_fifo(Core& core, const char* path, unsigned mode) {
  if (core.sys.mkfifo(path, static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return core.sys.stat(path, &st) == 0 && is_fifo(st);
}

// The descriptor stays only when it is a FIFO (the path may have been
// swapped between the check and the open).
int keep_if_fifo(Core& core, int fd) {
  struct stat st {};
  if (fd >= 0 && (core.sys.fstat(fd, &st) != 0 || !is_fifo(st))) {
    core.sys.close(fd);
    return -1;
  }
  return fd;
}

}  // namespace atmoam
