// The event script runs as a child of the daemon: it must not inherit the
// daemon's sockets, or a script left running in the background could take
// the records meant for the daemon.
#include <string>

#include "tests/process/loopback_process.h"

namespace atmoam::ptest {
namespace {

constexpr char kFdList[] = "/run/lbtest/fds";

class EventScriptTest : public LoopbackProcessTest {};

TEST_F(EventScriptTest, InheritsNoSocketOfTheDaemon) {
  far().answer(ete(1, 32), sim::AnswerPolicy{milliseconds(0), milliseconds(0), 0.0, true});
  // Written under another name first, so the test never reads half a list.
  const std::string list_fds =
      std::string("ls -l /proc/self/fd/ > ") + kFdList + ".tmp && mv " + kFdList + ".tmp " + kFdList;
  ASSERT_TRUE(start_daemon(options({"-s", list_fds})));
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeEndToEnd, kPeriodMs)));

  std::string fds;
  ASSERT_TRUE(wait_until([&] { return read_file(kFdList, &fds) && !fds.empty(); }, kWait,
                         std::string("the event script's descriptor list in ") + kFdList));
  EXPECT_EQ(fds.find("socket:["), std::string::npos) << "the event script holds a socket:\n" << fds;
}

}  // namespace
}  // namespace atmoam::ptest
