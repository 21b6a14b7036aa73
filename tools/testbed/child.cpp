#include "tools/testbed/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tools/testbed/fd.h"

extern char** environ;

namespace atmoam::testbed {

namespace {

using Clock = std::chrono::steady_clock;

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  p.reserve(strings.size() + 1);
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// The program a shell would run for `name`: itself when it has a '/', else
// the first executable file of that name in PATH. errno as exec would set
// it when there is none.
std::string resolve(const std::string& name, int* error) {
  *error = 0;
  if (name.find('/') != std::string::npos) return name;
  const char* p = std::getenv("PATH");
  std::istringstream dirs(p != nullptr ? p : "/bin:/usr/bin");
  int found_error = ENOENT;
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    found_error = EACCES;
  }
  *error = found_error;
  return "";
}

// Moves a descriptor of ours above 2 so that putting the standard ones in
// place cannot close it first.
int above_standard(int fd) { return (fd >= 0 && fd <= 2) ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; }

// In the child, between fork and exec: only async-signal-safe calls (the
// test and the benchmark have threads). A failing step writes its errno to
// `report` and ends the child.
[[noreturn]] void fail_in_child(int report) {
  const int e = errno;
  ssize_t ignored = ::write(report, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void exec_in_child(const ChildSetup& setup, const char* path, char* const* argv, char* const* envp,
                                pid_t parent, int report) {
  if (setup.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is gone already
  }
  if (setup.own_process_group && ::setpgid(0, 0) != 0) fail_in_child(report);
  if (setup.clear_signal_mask) {
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail_in_child(report);
  }
  for (const int s : setup.default_signals) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    if (::sigaction(s, &sa, nullptr) != 0) fail_in_child(report);
  }
  int from[3];
  for (int i = 0; i < 3; ++i) from[i] = above_standard(setup.std_fds[i]);
  for (int i = 0; i < 3; ++i) {
    if (from[i] >= 0 && ::dup2(from[i], i) < 0) fail_in_child(report);
  }
  if (!setup.output_file.empty()) {
    const int out = ::open(setup.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || (out != 1 && ::dup2(out, 1) < 0) || ::dup2(1, 2) < 0) fail_in_child(report);
    if (out != 1) ::close(out);
  }
  for (const int fd : setup.closed_fds) ::close(fd);
  ::execve(path, argv, envp);
  fail_in_child(report);
}

}  // namespace

std::vector<std::string> inherited_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (starts_with(entry, "LD_PRELOAD=") || starts_with(entry, "ATMOAM_")) continue;
    env.push_back(entry);
  }
  return env;
}

std::vector<std::string> environment_with(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& mine : env) replaced = replaced || name_of(mine) == name_of(entry);
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

Child::~Child() {
  kill();
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Child::start(const ChildSetup& setup, std::string* why) {
  if (started()) {
    *why = "already started (pid " + std::to_string(pid_) + ")";
    return false;
  }
  if (setup.argv.empty()) {
    *why = "no argv[0] for " + setup.path;
    return false;
  }
  int error = 0;
  const std::string path = setup.search_path ? resolve(setup.path, &error) : setup.path;
  if (error != 0) {
    *why = "cannot start " + setup.path + ": " + std::strerror(error);
    return false;
  }
  std::vector<std::string> args = setup.argv;
  std::vector<std::string> env = setup.env;
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  // The child's failing step reports its errno here; exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *why = std::string("pipe2: ") + std::strerror(errno);
    return false;
  }
  Fd report_read(report[0]);
  Fd report_write(report[1]);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) exec_in_child(setup, path.c_str(), argv.data(), envp.data(), parent, report_write.get());
  report_write.reset();
  pid_ = child;
  reaped_ = false;
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    reap(true);
    pid_ = -1;
    *why = "cannot start " + setup.path + ": " + std::strerror(child_errno);
    return false;
  }
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd_ < 0) {
    *why = std::string("pidfd_open: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool Child::reap(bool block) {
  if (reaped_ || pid_ <= 0) return reaped_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    wait_status_ = status;
  }
  return reaped_;
}

bool Child::wait_exit(std::chrono::milliseconds timeout) {
  if (!started()) return false;
  if (reaped_) return true;
  if (pidfd_ < 0) return reap(true);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{pidfd_, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r > 0) return reap(true);
    if (r == 0 || errno != EINTR || Clock::now() >= deadline) return reap(false);
  }
}

bool Child::signal(int signo) const {
  if (!running()) {
    errno = ESRCH;
    return false;
  }
  return ::kill(pid_, signo) == 0;
}

void Child::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (wait_exit(grace)) return;
  kill();
}

void Child::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

std::string Child::status_text() const {
  if (!started()) return "not started";
  if (!reaped_) return "still running";
  return wait_status_text(wait_status_);
}

}  // namespace atmoam::testbed
