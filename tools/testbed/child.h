// A program started as a child process by the test bed: the daemon under
// the whole-process tests, the programs the benchmarks measure and the
// daemon atm-oamsim starts. One launcher for all three: the environment,
// the standard descriptors, the signal state and the process group the
// child starts with, and its end (reaped, waited for through a pidfd,
// stopped with SIGTERM and then SIGKILL).
//
// start() returns once the program is running (exec done) or has failed
// to start, with the failing step's error: a child that cannot exec is
// reported, not left to exit with 127.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace atmoam::testbed {

struct ChildSetup {
  // What is executed; with search_path and no '/' in it, looked up in PATH
  // as a shell would.
  std::string path;
  bool search_path = false;
  std::vector<std::string> argv;  // argv[0] and on
  std::vector<std::string> env;   // the whole environment, NAME=value
  // The child's standard input, output and error: a descriptor of ours,
  // or -1 for the one we have.
  int std_fds[3] = {-1, -1, -1};
  // When not empty: standard output and error go to this file, created or
  // truncated (opened by the child; a failure is the start's).
  std::string output_file;
  // Closed in the child once the above are in place (of 0, 1 and 2: a
  // program started with them closed).
  std::vector<int> closed_fds;
  // SIGKILL when the thread that started it ends (the test or benchmark
  // dies): no daemon is left behind.
  bool die_with_parent = false;
  // A process group of its own: a terminal's Ctrl-C reaches only us.
  bool own_process_group = false;
  // Started with no signal blocked and these with their default action
  // (we may block or ignore them).
  bool clear_signal_mask = false;
  std::vector<int> default_signals;
};

// The caller's environment without LD_PRELOAD and ATMOAM_* entries: a
// test bed run under a preload or settings of its own hands none on.
std::vector<std::string> inherited_environment();
// The caller's environment with `env` entries replacing those of the same
// name (and added at the end).
std::vector<std::string> environment_with(const std::vector<std::string>& env);

// "exited with status N", "killed by signal NAME", or the raw status.
std::string wait_status_text(int status);

class Child {
 public:
  Child() = default;
  // SIGKILL and reaped if still there.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // False with why ("cannot start PATH: ...", or the failing call).
  bool start(const ChildSetup& setup, std::string* why);

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  bool running() const { return pid_ > 0 && !reaped_; }
  bool reaped() const { return reaped_; }
  int wait_status() const { return wait_status_; }

  // Reaps the child if it has ended (waits for that with block); true
  // once reaped.
  bool reap(bool block);
  // Until it has ended, at most `timeout`; true once reaped.
  bool wait_exit(std::chrono::milliseconds timeout);
  // kill(2); false (errno set) when there is no running child.
  bool signal(int signo) const;
  // SIGTERM, up to `grace` for its end, then SIGKILL; reaped.
  void stop(std::chrono::milliseconds grace);
  // SIGKILL; reaped.
  void kill();

  // wait_status_text of its end, or "still running" / "not started".
  std::string status_text() const;

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
};

}  // namespace atmoam::testbed
