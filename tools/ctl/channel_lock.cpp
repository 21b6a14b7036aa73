#include "tools/ctl/channel_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace atmoam::ctl {

namespace {

constexpr long kWaitStepNs = 50L * 1000 * 1000;

}  // namespace

// The record the daemon holds the test in: VCI 3 and 4 live in the path's.
void channel_lock_path(const Connection& conn, unsigned scope, char (&out)[kLockPathMax]) {
  const unsigned vci = conn.is_f4() ? 0 : conn.vci;
  std::snprintf(out, sizeof out, "%s/%u_%u_%s.lock", kLockDir, static_cast<unsigned>(conn.vpi), vci,
                scope == kScopeSeg ? "seg" : "ete");
}

void status_turn_lock_path(char (&out)[kLockPathMax]) { std::snprintf(out, sizeof out, "%s/status.lock", kLockDir); }

namespace {

// The lock directory, made if it is not there; refused unless it is a
// directory of this user that no one else may enter.
bool lock_dir_usable(Message* why) {
  if (::mkdir(kLockDir, kLockDirMode) != 0 && errno != EEXIST) {
    return fail(why, "cannot make the lock directory %s: %s", kLockDir, std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(kLockDir, &st) != 0)
    return fail(why, "cannot use the lock directory %s: %s", kLockDir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(why, "cannot use the lock directory %s: it is not a directory", kLockDir);
  if (st.st_uid != ::geteuid()) return fail(why, "cannot use the lock directory %s: it is not this user's", kLockDir);
  if ((st.st_mode & 077) != 0) {
    return fail(why, "cannot use the lock directory %s: others may enter it (mode %04o)", kLockDir,
                static_cast<unsigned>(st.st_mode & 07777));
  }
  return true;
}

}  // namespace

int open_lock_file(const char* path, bool create, Message* why) {
  if (create && !lock_dir_usable(why)) return -1;
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
  const int fd = ::open(path, flags, kLockFileMode);
  if (fd < 0) {
    fail(why, "cannot open the lock file %s: %s", path,
         errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fail(why, "cannot use the lock file %s: it is not a regular file", path);
    return -1;
  }
  return fd;
}

const char* scope_name(unsigned scope) { return scope == kScopeSeg ? "segment" : "end-to-end"; }

ChannelLock::~ChannelLock() {
  if (fd_ >= 0) ::close(fd_);
}

void ChannelLock::read_mark() {
  char buf[64] = {};
  const ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
  mark_ = Mark::kIdle;
  holder_pid_ = 0;
  daemon_ = DaemonId{};
  if (n <= 0) return;
  buf[n] = 0;
  const char* pid_text = nullptr;
  if (std::strncmp(buf, "ping ", 5) == 0) {
    mark_ = Mark::kPing;
    pid_text = buf + 5;
  } else if (std::strncmp(buf, "start ", 6) == 0) {
    mark_ = Mark::kStart;
    pid_text = buf + 6;
  }
  if (pid_text == nullptr) return;
  char* end = nullptr;
  holder_pid_ = static_cast<pid_t>(std::strtol(pid_text, &end, 10));
  if (mark_ != Mark::kStart) return;
  // A mark written before marks named their daemon has no daemon: it is
  // kept as it is.
  const char* daemon_text = end;
  const long daemon_pid = std::strtol(daemon_text, &end, 10);
  if (end == daemon_text || daemon_pid <= 0) return;
  const char* started_text = end;
  const unsigned long long started = std::strtoull(started_text, &end, 10);
  if (end == started_text) return;
  daemon_ = DaemonId{daemon_pid, started};
}

namespace {

// One daemon runs at a time (it holds the lock on its pid file): a mark
// of any other run than the one the pid file names is of a daemon gone.
bool daemon_gone(const DaemonId& marked) {
  long pid = 0;
  DaemonId now;
  if (daemon_running(nullptr, &pid) && process_identity(pid, &now)) {
    return now.pid != marked.pid || now.started != marked.started;
  }
  return !identity_alive(marked);
}

}  // namespace

void ChannelLock::drop_stale_mark(bool locked) {
  if (mark_ != Mark::kStart || daemon_.pid == 0 || !daemon_gone(daemon_)) return;
  mark_ = Mark::kIdle;
  holder_pid_ = 0;
  if (locked) set_mark(Mark::kIdle, nullptr);
}

ChannelLock::Result ChannelLock::acquire(const Connection& conn, unsigned scope, bool wait, const sigset_t& wait_mask,
                                         const volatile sig_atomic_t* stop, Message* why) {
  channel_lock_path(conn, scope, path_);
  fd_ = open_lock_file(path_, true, why);
  if (fd_ < 0) return Result::kError;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      read_mark();
      drop_stale_mark(true);
      return Result::kLocked;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      fail(why, "cannot lock %s: %s", path_, std::strerror(errno));
      return Result::kError;
    }
    read_mark();
    if (!wait) return Result::kBusy;
    if (stop != nullptr && *stop) return Result::kInterrupted;
    const timespec step{0, kWaitStepNs};
    ::ppoll(nullptr, 0, &step, &wait_mask);
    if (stop != nullptr && *stop) return Result::kInterrupted;
  }
}

bool ChannelLock::set_mark(Mark m, Message* why, const DaemonId& daemon) {
  char buf[80] = {};
  int len = 0;
  if (m == Mark::kPing) len = std::snprintf(buf, sizeof buf, "ping %d\n", static_cast<int>(::getpid()));
  if (m == Mark::kStart) {
    len =
        std::snprintf(buf, sizeof buf, "start %d %ld %llu\n", static_cast<int>(::getpid()), daemon.pid, daemon.started);
  }
  if (::ftruncate(fd_, 0) != 0 || (len > 0 && ::pwrite(fd_, buf, static_cast<std::size_t>(len), 0) != len)) {
    return fail(why, "cannot write the lock file %s: %s", path_, std::strerror(errno));
  }
  mark_ = m;
  daemon_ = m == Mark::kStart ? daemon : DaemonId{};
  return true;
}

void ChannelLock::clear_start_mark(const Connection& conn, unsigned scope) {
  ChannelLock lock;
  channel_lock_path(conn, scope, lock.path_);
  lock.fd_ = open_lock_file(lock.path_, false, nullptr);
  if (lock.fd_ < 0 || ::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) return;
  lock.read_mark();
  if (lock.mark_ == Mark::kStart) lock.set_mark(Mark::kIdle, nullptr);
}

}  // namespace atmoam::ctl
