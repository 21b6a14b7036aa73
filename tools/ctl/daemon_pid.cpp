#include "tools/ctl/daemon_pid.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace atmoam::ctl {

bool process_alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

namespace {

// Field `field` (counted from 1, as proc(5) does) of /proc/<pid>/stat, a
// number; false when there is no such process.
bool stat_field(long pid, int field, unsigned long long* out) {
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
  for (int f = 2; f < field; ++f) {
    at = std::strchr(at + 1, ' ');
    if (at == nullptr) return false;
  }
  char* end = nullptr;
  *out = std::strtoull(at + 1, &end, 10);
  return end != at + 1;
}

}  // namespace

bool process_identity(long pid, DaemonId* out) {
  unsigned long long started = 0;
  if (!stat_field(pid, 22, &started)) return false;
  out->pid = pid;
  out->started = started;
  return true;
}

long daemon_script_pid() {
  long daemon = 0;
  if (!daemon_running(nullptr, &daemon)) return 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  long found = 0;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    unsigned long long parent = 0;
    if (pid <= 0 || *end != 0 || !stat_field(pid, 4, &parent)) continue;
    if (parent == static_cast<unsigned long long>(daemon)) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  return found;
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

void late_report_reason(Message* out) {
  const long script = daemon_script_pid();
  if (script > 0) {
    std::snprintf(out->text, sizeof out->text, "atm-oamd is busy running its event script, pid %ld", script);
  } else {
    std::snprintf(out->text, sizeof out->text, "is atm-oamd running?");
  }
}

}  // namespace atmoam::ctl
