// The test bed itself: what it does when it cannot read the daemon's wait,
// and when a program it is to start cannot be started.
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/process/ctl_child.h"
#include "tests/process/fixture.h"

namespace atmoam::ptest {
namespace {

constexpr milliseconds kToolWait{20000};

// ATMOAM_DAEMON_WRAPPER set for one test (the valgrind stage sets its own
// for the whole run) and put back after it.
class WrapperFor {
 public:
  explicit WrapperFor(const std::string& wrapper) {
    if (const char* w = std::getenv("ATMOAM_DAEMON_WRAPPER")) saved_ = w;
    ::setenv("ATMOAM_DAEMON_WRAPPER", wrapper.c_str(), 1);
  }
  ~WrapperFor() {
    if (saved_) {
      ::setenv("ATMOAM_DAEMON_WRAPPER", saved_->c_str(), 1);
    } else {
      ::unsetenv("ATMOAM_DAEMON_WRAPPER");
    }
  }
  WrapperFor(const WrapperFor&) = delete;
  WrapperFor& operator=(const WrapperFor&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A "daemon" blocked in the open of a FIFO nobody writes: a wait that is
// no poll. The idle check says so instead of reading it as idle or
// spending the whole wait on it.
TEST_F(ProcessTest, IdleCheckNamesAWaitItCannotRead) {
  const std::string fifo = "/run/never-written";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  {
    WrapperFor cat("/bin/cat " + fifo);
    ASSERT_TRUE(daemon.start(options()));
  }
  const ::testing::AssertionResult idle = daemon.wait_idle(kWait);
  ASSERT_FALSE(idle);
  EXPECT_NE(std::string(idle.message()).find("blocked in system call " + std::to_string(SYS_openat) + " for"),
            std::string::npos)
      << idle.message();
}

TEST_F(ProcessTest, AStartThatCannotExecSaysWhy) {
  WrapperFor missing("/run/no-such-wrapper");
  const ::testing::AssertionResult started = daemon.start(options());
  ASSERT_FALSE(started);
  EXPECT_EQ(std::string(started.message()), "cannot start /run/no-such-wrapper: No such file or directory");
}

TEST_F(ProcessTest, SimulatorSaysWhyItCannotStartTheDaemon) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--", "/run/no-such-daemon"}, "atm-oamsim: cannot start /run/no-such-daemon: No such file or directory\n"},
      {{"--", "no-such-daemon-on-path"},
       "atm-oamsim: cannot start no-such-daemon-on-path: No such file or directory\n"},
      {{"-o", "/run/no-dir/daemon.log", "--", daemon_path()},
       "atm-oamsim: cannot start " + daemon_path() + ": No such file or directory\n"},
      // Found in PATH, started, and gone before it registered.
      {{"--", "true"}, "atm-oamsim: the daemon exited with status 0 before it registered\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{sim_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ToolProcess sim;
    ASSERT_TRUE(run_tool(argv, {}, kToolWait, sim));
    EXPECT_EQ(sim.exit_status(), 1) << sim.describe();
    EXPECT_EQ(sim.err(), c.message) << sim.describe();
  }
}

}  // namespace
}  // namespace atmoam::ptest
