// Runs the shipped atm-oamd as a child process for whole-process tests
// (started by the test bed's launcher, tools/testbed) and watches it from
// outside: its standard output and error (separate pipes,
// captured as bytes), its exit, and from /proc whether it is idle in its
// receive wait.
//
// Standard output is a pipe, so the daemon's stdio buffers it fully: text
// reaches the test only at the daemon's flushes. wait_idle() is what makes
// "nothing more was flushed" a deterministic statement: once the daemon is
// blocked in poll with nothing queued for it, everything it flushed is in
// the pipe.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/testbed/child.h"

namespace atmoam::ptest {

using std::chrono::milliseconds;

// Bound of every wait of the fixture unless a test gives its own.
inline constexpr milliseconds kWait{10000};

std::string daemon_path();   // <build>/bin/atm-oamd
std::string preload_path();  // <build>/lib/libatmoam_preload.so

struct DaemonOptions {
  std::vector<std::string> args;  // after argv[0]
  std::string argv0 = "atm-oamd";
  bool preload = true;
  uint32_t sim_port = 0;           // ATMOAM_SIM_PORT, when not 0
  std::string atm_log;             // ATMOAM_ATM_LOG
  std::string atm_fail;            // ATMOAM_ATM_FAIL: socket,setsockopt,bind
  std::string netlink_fail;        // ATMOAM_NETLINK_FAIL: socket,bind
  bool stdout_unbuffered = false;  // ATMOAM_STDOUT_UNBUFFERED=1
  int stdout_pipe_size = 0;        // F_SETPIPE_SZ of the standard output pipe, when not 0
  std::vector<std::string> env;    // further NAME=value entries
  int stdout_fd = -1;              // the daemon's standard output instead of the pipe (a terminal), when >= 0
  std::vector<int> closed_fds;     // of 0, 1 and 2: closed when the daemon starts
};

// What /proc/<pid>/syscall says.
struct SyscallState {
  enum Kind { kGone, kRunning, kBlockedOutsideSyscall, kInSyscall } kind = kGone;
  long nr = -1;
  uint64_t args[6] = {};
  std::string text;  // the line as read
};

// The poll the daemon is blocked in, read from its memory.
struct PollWait {
  long nr = -1;           // 7 poll, 271 ppoll, 299 recvmmsg (its socket alone in fds)
  bool infinite = false;  // no timeout
  std::vector<pollfd> fds;
  // Per polled descriptor: "none" (negative fd), "pipe" with its queued
  // bytes, "socket" (netlink receive queue bytes), or what the link names.
  std::vector<std::string> kinds;
  std::vector<uint64_t> queued;
  std::string describe() const;
};

class DaemonProcess {
 public:
  DaemonProcess() = default;
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Starts the daemon; the environment is the test's own without any
  // LD_PRELOAD or ATMOAM_* entry, plus what the options set.
  ::testing::AssertionResult start(const DaemonOptions& options);

  pid_t pid() const { return child_.pid(); }
  bool started() const { return child_.started(); }

  // Output captured so far, after taking what the pipes hold now.
  const std::string& out();
  const std::string& err();

  // Until the output equals `expected` (fails at once when it can no
  // longer become it) or contains `part`.
  ::testing::AssertionResult wait_out_equals(const std::string& expected, milliseconds timeout = kWait);
  ::testing::AssertionResult wait_out_contains(const std::string& part, milliseconds timeout = kWait);
  ::testing::AssertionResult wait_err_contains(const std::string& part, milliseconds timeout = kWait);

  // Until the daemon has exited; then all its output is captured.
  ::testing::AssertionResult wait_exit(milliseconds timeout = kWait);
  // Until it has exited normally with `status` (255 for main's -1).
  ::testing::AssertionResult wait_exit_status(int status, milliseconds timeout = kWait);
  bool exited() const { return child_.reaped(); }
  int wait_status() const { return child_.wait_status(); }

  // Until the daemon is idle in its receive wait: blocked in poll/ppoll,
  // every netlink socket it has with an empty receive queue, every pipe it
  // polls empty, and not scheduled in between the looks (its context
  // switch count unchanged across them). Fails, saying so, once the daemon
  // has stayed blocked in another system call for two seconds: idle
  // detection knows only a poll/ppoll wait (what else it depends on is
  // listed in daemon_process.cpp).
  ::testing::AssertionResult wait_idle(milliseconds timeout = kWait);

  // A reader of standard output that stops reading (the pipe fills) and
  // takes up reading again; one that goes away (the pipe's read end is
  // closed: the daemon's next write meets no reader).
  void stop_reading_output() { reading_out_ = false; }
  void resume_reading_output() { reading_out_ = true; }
  void close_output_reader();

  // Sends the daemon a signal.
  ::testing::AssertionResult signal(int signo) const;

  SyscallState syscall_state() const;
  // The wait the daemon is blocked in, read from /proc/<pid>/syscall and
  // /proc/<pid>/mem; fails (naming the call) when it is not in poll, ppoll
  // or the receive that waits (recvmmsg).
  ::testing::AssertionResult poll_wait(PollWait* wait) const;
  // Inodes of the daemon's sockets, from /proc/<pid>/fd.
  std::vector<uint64_t> socket_inodes() const;

  // SIGKILL and reap; nothing when not running. Output is drained. A
  // wrapped daemon (ATMOAM_DAEMON_WRAPPER) gets a SIGTERM first.
  void kill();

  // Text for failure messages: pid, state, output so far.
  std::string describe();

 private:
  // The kinds and queues of the descriptors of a wait read so far.
  ::testing::AssertionResult describe_polled(PollWait w, PollWait* wait) const;
  void pump();
  // `foreign` gets the system call the daemon is blocked in when that is
  // neither poll nor ppoll.
  ::testing::AssertionResult idle_now(std::string* why, SyscallState* foreign);

  testbed::Child child_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool wrapped_ = false;
  bool reading_out_ = true;
  std::string out_;
  std::string err_;
};

// /proc/net/netlink: receive-queue bytes (Rmem) by socket inode.
std::vector<std::pair<uint64_t, uint64_t>> netlink_rmem_by_inode();

// Whole file content; false when it cannot be read.
bool read_file(const std::string& path, std::string* content);
bool file_exists(const std::string& path);

}  // namespace atmoam::ptest
