#include "tools/ctl/daemon_pid.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace atmoam::ctl {

bool process_alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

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
