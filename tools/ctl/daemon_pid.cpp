#include "tools/ctl/daemon_pid.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace atmoam::ctl {

bool process_alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

bool process_identity(long pid, DaemonId* out) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // The command name in parentheses may hold spaces and parentheses: the
  // fields are counted from the last ')', which ends field 2.
  const char* at = std::strrchr(buf, ')');
  if (at == nullptr) return false;
  for (int field = 2; field < 22; ++field) {
    at = std::strchr(at + 1, ' ');
    if (at == nullptr) return false;
  }
  char* end = nullptr;
  const unsigned long long started = std::strtoull(at + 1, &end, 10);
  if (end == at + 1) return false;
  out->pid = pid;
  out->started = started;
  return true;
}

bool identity_alive(const DaemonId& id) {
  DaemonId now;
  return process_identity(id.pid, &now) && now.started == id.started;
}

bool daemon_running(Message* why, long* out_pid) {
  const int fd = ::open(kDaemonPidFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(why, "atm-oamd is not running: no %s (%s)", kDaemonPidFile, std::strerror(errno));
  char buf[32] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  char* end = nullptr;
  const long pid = n > 0 ? std::strtol(buf, &end, 10) : 0;
  if (pid <= 0 || end == buf) return fail(why, "atm-oamd is not running: %s holds no pid", kDaemonPidFile);
  // EPERM: the process lives but belongs to someone else.
  if (!process_alive(pid)) return fail(why, "atm-oamd is not running: pid %ld of %s is gone", pid, kDaemonPidFile);
  if (out_pid != nullptr) *out_pid = pid;
  return true;
}

}  // namespace atmoam::ctl
