// The daemon atm-oamsim starts when given a command line: spawned with the
// preload library pointed at the simulator, in a process group of its own
// (Ctrl-C reaches the simulator, which stops the daemon), and stopped with
// SIGTERM, then SIGKILL, when the simulator ends. Started by the test
// bed's launcher.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/testbed/child.h"

namespace atmoam::oamsim {

class DaemonChild {
 public:
  DaemonChild() = default;
  ~DaemonChild() { stop(); }
  DaemonChild(const DaemonChild&) = delete;
  DaemonChild& operator=(const DaemonChild&) = delete;

  // `env` entries (NAME=value) replace those of the simulator's own
  // environment; `output` ("" to inherit) takes standard output and error.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& output,
             std::string* why);
  pid_t pid() const { return child_.pid(); }
  bool running() const { return child_.running(); }
  // Reaps the daemon if it has ended; true then, with a description.
  bool ended(std::string* how);
  // SIGTERM, up to two seconds, then SIGKILL; reaps it.
  void stop();

 private:
  testbed::Child child_;
};

}  // namespace atmoam::oamsim
