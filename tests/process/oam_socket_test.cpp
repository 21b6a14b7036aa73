// The daemon whose OAM socket could not be set up: it says so, stays alive
// and waits without spinning.
#include <ostream>
#include <string>

#include "tests/process/fixture.h"

namespace atmoam::ptest {
namespace {

// With the socket gone every later call on it fails too: binding, reading
// the address back and sending the registration record.
const std::string kNoSocketText = "Error opening OAM socket Error binding OAM socketcannot getsocknametx_oam";

TEST_F(ProcessTest, WithoutOamSocketTheDaemonWaitsForEverWithoutSpinning) {
  DaemonOptions o = options();
  o.netlink_fail = "socket";
  ASSERT_TRUE(daemon.start(o));
  ASSERT_TRUE(daemon.wait_idle());

  PollWait wait;
  ASSERT_TRUE(daemon.poll_wait(&wait));
  EXPECT_TRUE(wait.infinite) << wait.describe();
  // Nothing it polls can ever wake it: no socket, no pending byte.
  for (std::size_t i = 0; i < wait.fds.size(); ++i) {
    EXPECT_TRUE(wait.kinds[i] == "none" || wait.kinds[i] == "pipe") << wait.describe();
    EXPECT_EQ(wait.queued[i], 0u) << wait.describe();
  }
  EXPECT_TRUE(daemon.socket_inodes().empty()) << "the daemon holds a socket";

  std::string pid;
  ASSERT_TRUE(read_file(kPidFile, &pid));
  EXPECT_EQ(pid, std::to_string(daemon.pid()));
  EXPECT_TRUE(is_banner_then(daemon.out(), "")) << "nothing but the banner is flushed without a record";
  EXPECT_EQ(daemon.err(), "");
  std::string why;
  ASSERT_TRUE(kernel().sync(kWait, &why)) << why;
  EXPECT_EQ(kernel().record_count(), 0u);
}

// The text of the failed set-up, seen with standard output unbuffered
// (the daemon never flushes it otherwise).
struct SetUpFailure {
  const char* name;
  const char* fail;
  std::string text;
};
// Test names and messages show the case by its name.
void PrintTo(const SetUpFailure& c, std::ostream* os) { *os << c.name; }

class OamSocketFailureTest : public ProcessTest, public ::testing::WithParamInterface<SetUpFailure> {};

TEST_P(OamSocketFailureTest, PrintsItsMessagesAndGoesOn) {
  DaemonOptions o = options();
  o.netlink_fail = GetParam().fail;
  o.stdout_unbuffered = true;
  ASSERT_TRUE(daemon.start(o));
  ASSERT_TRUE(daemon.wait_idle());
  EXPECT_TRUE(is_banner_then(daemon.out(), GetParam().text));
  EXPECT_EQ(daemon.err(), "");
  std::string pid;
  ASSERT_TRUE(read_file(kPidFile, &pid)) << "start-up did not go on to the pid file";
}

INSTANTIATE_TEST_SUITE_P(OamSocket, OamSocketFailureTest,
                         ::testing::Values(SetUpFailure{"SocketFails", "socket", kNoSocketText},
                                           SetUpFailure{"BindFails", "bind", " Error binding OAM socket"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace atmoam::ptest
