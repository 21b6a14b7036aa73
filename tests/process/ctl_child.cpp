#include "tests/process/ctl_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/process/daemon_process.h"

extern char** environ;

namespace atmoam::ptest {

namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;
using Clock = std::chrono::steady_clock;

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool inherited(const std::string& entry) {
  return entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("ATMOAM_", 0) != 0;
}

std::vector<char*> pointers(std::vector<std::string>& s) {
  std::vector<char*> p;
  for (std::string& e : s) p.push_back(e.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

std::string ctl_path() { return std::string(ATMOAM_BIN_DIR) + "/atm-oamctl"; }
std::string sim_path() { return std::string(ATMOAM_BIN_DIR) + "/atm-oamsim"; }

ToolProcess::~ToolProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  for (int fd : {pidfd_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

AssertionResult ToolProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    if (inherited(*e)) envs.emplace_back(*e);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> arg_p = pointers(args);
  std::vector<char*> env_p = pointers(envs);
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return AssertionFailure() << errno_text("pipe2");
  const pid_t child = ::fork();
  if (child < 0) return AssertionFailure() << errno_text("fork");
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(args[0].c_str(), arg_p.data(), env_p.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  pid_ = child;
  out_fd_ = out[0];
  err_fd_ = err[0];
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd_ < 0) return AssertionFailure() << errno_text("pidfd_open");
  return AssertionSuccess();
}

AssertionResult ToolProcess::signal(int signo) {
  if (pid_ <= 0 || reaped_) return AssertionFailure() << "no running process to signal";
  if (::kill(pid_, signo) != 0) return AssertionFailure() << errno_text("kill");
  return AssertionSuccess();
}

void ToolProcess::pump(int timeout_ms) {
  pollfd p[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {reaped_ ? -1 : pidfd_, POLLIN, 0}};
  if (::poll(p, 3, timeout_ms) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    if (p[i].revents == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      ::close(p[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

bool ToolProcess::reap() {
  if (reaped_) return true;
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
  reaped_ = true;
  return true;
}

const std::string& ToolProcess::out() {
  pump(0);
  return out_;
}

const std::string& ToolProcess::err() {
  pump(0);
  return err_;
}

AssertionResult ToolProcess::wait_out_contains(const std::string& part, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (out_.find(part) == std::string::npos) {
    if (Clock::now() >= until) {
      return AssertionFailure() << "no \"" << part << "\" in the output within " << timeout.count() << " ms\n"
                                << describe();
    }
    if (reap() && out_fd_ < 0) return AssertionFailure() << "ended without \"" << part << "\"\n" << describe();
    pump(50);
  }
  return AssertionSuccess();
}

AssertionResult ToolProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!reap() || out_fd_ >= 0 || err_fd_ >= 0) {
    if (Clock::now() >= until) {
      return AssertionFailure() << "still running (or its pipes open) after " << timeout.count() << " ms\n"
                                << describe();
    }
    pump(50);
  }
  return AssertionSuccess();
}

int ToolProcess::exit_status() const { return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

std::string ToolProcess::describe() {
  pump(0);
  std::string state = !reaped_               ? "running"
                      : WIFEXITED(status_)   ? "exit " + std::to_string(WEXITSTATUS(status_))
                      : WIFSIGNALED(status_) ? std::string("signal ") + strsignal(WTERMSIG(status_))
                                             : "ended";
  return "pid " + std::to_string(pid_) + " (" + state + ")\n--- stdout:\n" + out_ + "--- stderr:\n" + err_;
}

AssertionResult run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout, ToolProcess& p) {
  if (AssertionResult started = p.start(argv, env); !started) return started;
  return p.wait_exit(timeout);
}

}  // namespace atmoam::ptest
