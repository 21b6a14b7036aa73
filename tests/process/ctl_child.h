// The tools under test as child processes: atm-oamctl and atm-oamsim from
// the build, with their standard output and error captured through pipes,
// signals sent to them, and bounded waits for their output and their exit.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace atmoam::ptest {

std::string ctl_path();  // <build>/bin/atm-oamctl
std::string sim_path();  // <build>/bin/atm-oamsim

class ToolProcess {
 public:
  ToolProcess() = default;
  ~ToolProcess();  // SIGKILL and reap when still running
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // argv[0] is the program; `env` entries are added to the test's own
  // environment, from which LD_PRELOAD and every ATMOAM_* entry are taken.
  ::testing::AssertionResult start(const std::vector<std::string>& argv, const std::vector<std::string>& env);

  pid_t pid() const { return pid_; }
  ::testing::AssertionResult signal(int signo);

  const std::string& out();
  const std::string& err();
  ::testing::AssertionResult wait_out_contains(const std::string& part, std::chrono::milliseconds timeout);
  // Until the process has ended; then its output is all in.
  ::testing::AssertionResult wait_exit(std::chrono::milliseconds timeout);
  // Exit status when it exited normally, -1 otherwise (or still running).
  int exit_status() const;
  std::string describe();

 private:
  void pump(int timeout_ms);
  bool reap();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string out_;
  std::string err_;
};

// Runs the program to its end (bounded by `timeout`).
::testing::AssertionResult run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                    std::chrono::milliseconds timeout, ToolProcess& p);

}  // namespace atmoam::ptest
