// A program under measurement (the daemon or a baseline) run as a child
// process by the test bed's launcher: under the preload library with the far end's port as the
// simulator's, its standard output going to a pipe that a thread of ours
// drains (or to /dev/null), its standard error kept for failure messages.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tools/testbed/child.h"
#include "tools/testbed/fd.h"

namespace atmoam::bench {

enum class Sink { kPipe, kDevNull };
const char* sink_name(Sink sink);

struct SubjectPlan {
  std::string label;  // as the tables show it
  std::string path;
  std::vector<std::string> args;  // after argv[0]
  std::string preload;            // LD_PRELOAD; none when empty
  bool prints_per_cell = false;   // writes one "l" per loopback cell answered
  std::vector<std::string> env;   // further NAME=value entries of its environment
  std::string shim;               // a library preloaded in front of `preload`; none when empty
  bool default_pipe = false;      // standard output a pipe of the system's default size, not 1 MiB
};

inline SubjectPlan subject_plan(std::string label, std::string path, std::vector<std::string> args, std::string preload,
                                bool prints_per_cell) {
  SubjectPlan s;
  s.label = std::move(label);
  s.path = std::move(path);
  s.args = std::move(args);
  s.preload = std::move(preload);
  s.prints_per_cell = prints_per_cell;
  return s;
}

class Subject {
 public:
  Subject() = default;
  ~Subject() { stop(); }
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  bool start(const SubjectPlan& plan, uint32_t sim_port, Sink sink, std::string* why);
  pid_t pid() const { return child_.pid(); }
  const std::string& label() const { return label_; }
  // False once the process has exited.
  bool running();
  // SIGTERM (SIGKILL if it is still there after a grace period), reap,
  // and wait for the drain of its output to end.
  void stop();
  // Standard output drained so far: bytes and newlines. Both stay 0 with
  // Sink::kDevNull.
  uint64_t output_bytes() const { return out_bytes_.load(); }
  uint64_t output_lines() const { return out_lines_.load(); }
  bool output_counted() const { return drain_.joinable(); }
  // Waits until everything the program wrote before the call has been
  // drained and counted; false when that takes longer than ten seconds.
  bool output_settled();
  // How the process ended (or that it runs) and its standard error.
  std::string describe();
  // Whether it was killed by a signal, and which.
  bool killed_by_signal(int* signo);

  // The reader of its standard output stops reading (true) or reads again.
  void pause_output(bool paused) { drain_paused_.store(paused); }
  // The reader of its standard output closes the pipe and goes.
  void close_output() { drain_close_.store(true); }

 private:
  std::string label_;
  testbed::Child child_;
  testbed::Fd err_;  // memfd holding the child's standard error
  std::thread drain_;
  std::atomic<uint64_t> out_bytes_{0};
  std::atomic<uint64_t> out_lines_{0};
  std::atomic<uint64_t> drain_emptied_{0};  // times the drain found the pipe empty
  std::atomic<bool> drain_paused_{false};
  std::atomic<bool> drain_close_{false};
};

}  // namespace atmoam::bench
