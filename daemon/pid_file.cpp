#include "daemon/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/core_states.h"
#include "event/event.h"

namespace atmoam {

namespace {

constexpr char kPidFileName[] = "oam.pid";
constexpr char kLockFileName[] = "oam.lock";
constexpr mode_t kLockFileMode = 0600;

void refuse(Core& core, const char* path, const char* why) { std::fprintf(core.err, "atm-oamd: %s: %s\n", path, why); }

// A symbolic link (O_NOFOLLOW), a directory, or a FIFO, socket or device
// node that O_NONBLOCK opens or refuses: none of them is a pid file.
bool names_no_regular_file(int e) { return e == ELOOP || e == EISDIR || e == ENXIO || e == EOPNOTSUPP; }

// Another daemon holds the lock: it is the one that runs.
void refuse_second_daemon(Core& core, int fd, const char* path) {
  const int holder = core.sys.lock_holder(fd);
  if (holder > 0) {
    std::fprintf(core.err, "atm-oamd: already running as pid %d (it holds the lock on %s)\n", holder, path);
  } else {
    std::fprintf(core.err, "atm-oamd: already running (another process holds the lock on %s)\n", path);
  }
}

// The lock, or -1 after a line on core.err.
int take_lock(Core& core, int fd, const char* path) {
  if (core.sys.lock_file(fd) == 0) return 0;
  const int e = errno;
  if (e == EAGAIN || e == EACCES) {
    refuse_second_daemon(core, fd, path);
  } else {
    refuse(core, path, std::strerror(e));
  }
  return -1;
}

// Only the digits of the pid, nothing left of an older content; a file
// that could not be written completely (a full /run) is removed.
int write_digits(Core& core, int fd, const char* path) {
  char digits[12];
  int_to_dec(static_cast<int32_t>(core.pid), digits);
  const std::size_t len = std::strlen(digits);
  int e = 0;
  if (core.sys.ftruncate(fd, 0) != 0) {
    e = errno;
  } else {
    const ssize_t n = core.sys.write(fd, digits, len);
    if (n == static_cast<ssize_t>(len)) return 0;
    e = n < 0 ? errno : ENOSPC;  // a short write: no room for the rest
  }
  core.sys.unlink(path);
  refuse(core, path, std::strerror(e));
  return -1;
}

// A regular file opened for writing, or -1 after a line on core.err.
int open_regular(Core& core, const char* path, int flags, mode_t mode) {
  const int fd = core.sys.open(path, flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    const int e = errno;
    refuse(core, path, names_no_regular_file(e) ? "not a regular file" : std::strerror(e));
    return -1;
  }
  struct stat st {};
  if (core.sys.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refuse(core, path, "not a regular file");
    core.sys.close(fd);
    return -1;
  }
  // Only its owner may open the lock file: a read lock of anyone who can
  // open it would keep every daemon from starting.
  if (mode == kLockFileMode && (st.st_mode & 077) != 0) {
    refuse(core, path, "others may open it (only a lock file of mode 0600 is used)");
    core.sys.close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int write_pid_file(Core& core) {
  char lock_path[256];
  char path[256];
  std::snprintf(lock_path, sizeof lock_path, "%s/%s", core.run_dir, kLockFileName);
  std::snprintf(path, sizeof path, "%s/%s", core.run_dir, kPidFileName);
  const int lock = open_regular(core, lock_path, O_RDWR, kLockFileMode);
  if (lock < 0) return -1;
  if (take_lock(core, lock, lock_path) != 0) {
    core.sys.close(lock);
    return -1;
  }
  // No O_TRUNC: the file is emptied only once the lock is ours. Readable
  // by all, as it always was: the clients read it.
  const int fd = open_regular(core, path, O_WRONLY, 0666);
  if (fd < 0 || write_digits(core, fd, path) != 0) {
    if (fd >= 0) core.sys.close(fd);
    core.sys.close(lock);
    return -1;
  }
  core.sys.close(fd);
  return lock;
}

}  // namespace atmoam
