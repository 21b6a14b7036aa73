// The daemon atm-oamsim starts when given a command line: spawned with the
// preload library pointed at the simulator, in a process group of its own
// (Ctrl-C reaches the simulator, which stops the daemon), and stopped with
// SIGTERM, then SIGKILL, when the simulator ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace atmoam::oamsim {

class DaemonChild {
 public:
  DaemonChild() = default;
  ~DaemonChild();
  DaemonChild(const DaemonChild&) = delete;
  DaemonChild& operator=(const DaemonChild&) = delete;

  // `env` entries (NAME=value) replace those of the simulator's own
  // environment; `output` ("" to inherit) takes standard output and error.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& output,
             std::string* why);
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_; }
  // Reaps the daemon if it has ended; true then, with a description.
  bool ended(std::string* how);
  // SIGTERM, up to two seconds, then SIGKILL; reaps it.
  void stop();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace atmoam::oamsim
