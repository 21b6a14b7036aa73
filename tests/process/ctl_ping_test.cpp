// atm-oamctl ping against the shipped daemon through the simulated kernel
// module: the counted test it starts, the summary it prints from the
// statistics FIFO, its exit status, Ctrl-C, and a daemon that never reports.
#include <signal.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/process/ctl_fixture.h"
#include "tools/sim/commands.h"

namespace atmoam::ptest {
namespace {

using std::chrono::milliseconds;

const sim::Connection kConn{8, 35, sim::Flow::kEndToEnd};
constexpr milliseconds kAnswerDelay{20};

struct PingCase {
  const char* name;
  std::vector<bool> answered;  // per request of the daemon, in order
  bool json;
  int exit;
  std::string counts;  // the counts line (text) or the counts part of the JSON
  bool rtt;            // whether round-trip times are printed
};
void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }

class CtlPingOutcomeTest : public CtlTest, public ::testing::WithParamInterface<PingCase> {};
class CtlPingTest : public CtlTest {};

// The far end answers the requests marked in the case, after 20 ms.
void answer_as(sim::FarEnd& far, const std::vector<bool>& answered) {
  far.answer_with(kConn, [answered](const sim::DaemonRequest& r) -> std::optional<milliseconds> {
    if (r.seq < answered.size() && answered[r.seq]) return kAnswerDelay;
    return std::nullopt;
  });
}

// min/avg/max from the text or the JSON; false when they are not there.
bool read_rtt(const std::string& out, bool json, unsigned* min, unsigned* avg, unsigned* max) {
  const std::regex text_rtt("rtt min/avg/max = ([0-9]+)/([0-9]+)/([0-9]+) ms\n");
  const std::regex json_rtt("\"rtt_min_ms\":([0-9]+),\"rtt_avg_ms\":([0-9]+),\"rtt_max_ms\":([0-9]+)");
  std::smatch m;
  if (!std::regex_search(out, m, json ? json_rtt : text_rtt)) return false;
  *min = static_cast<unsigned>(std::stoul(m[1]));
  *avg = static_cast<unsigned>(std::stoul(m[2]));
  *max = static_cast<unsigned>(std::stoul(m[3]));
  return true;
}

TEST_P(CtlPingOutcomeTest, RunsACountedTestAndPrintsItsStatistics) {
  const PingCase& c = GetParam();
  answer_as(far_end(), c.answered);
  std::vector<std::string> args{"ping", "8/35", "-c", "3", "-i", "400"};
  if (c.json) args.push_back("--json");
  ToolProcess p;
  ASSERT_TRUE(ctl(args, p));
  EXPECT_EQ(p.exit_status(), c.exit) << p.describe();
  EXPECT_EQ(p.err(), "");

  const std::string& out = p.out();
  if (c.json) {
    EXPECT_EQ(out.rfind("{\"connection\":\"8/35\",\"vpi\":8,\"vci\":35,\"count\":3,\"period_ms\":400,", 0), 0u) << out;
    EXPECT_NE(out.find(c.counts), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line of JSON: " << out;
  } else {
    const std::string head =
        "PING 8/35: 3 end-to-end loopback cells, one every 400 ms\n"
        "--- 8/35 OAM loopback statistics ---\n" +
        c.counts;
    EXPECT_EQ(out.rfind(head, 0), 0u) << out;
  }
  unsigned min = 0, avg = 0, max = 0;
  ASSERT_EQ(read_rtt(out, c.json, &min, &avg, &max), c.rtt) << out;
  if (c.rtt) {
    // Each answer was held 20 ms; the response timer of a 400 ms period
    // gives up after 300 ms.
    EXPECT_GE(min, 20u) << out;
    EXPECT_LE(min, avg) << out;
    EXPECT_LE(avg, max) << out;
    EXPECT_LT(max, 300u) << out;
  } else if (c.json) {
    EXPECT_NE(out.find("\"rtt_min_ms\":null,\"rtt_avg_ms\":null,\"rtt_max_ms\":null"), std::string::npos) << out;
  }

  // One counted start reached the daemon, and its three cells the line.
  ASSERT_TRUE(settle());
  const auto sent = client_records();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sim::hex(sent[0].bytes), sim::hex(sim::counted_start_command(8, 35, 3, 400)));
  EXPECT_EQ(far_end().counts(kConn).requests, 3u);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CtlPingOutcomeTest,
                         ::testing::Values(PingCase{"AllAnswered",
                                                    {true, true, true},
                                                    false,
                                                    0,
                                                    "3 cells transmitted, 3 received, 0 lost, 0% cell loss\nrtt",
                                                    true},
                                           PingCase{"OneLost",
                                                    {true, false, true},
                                                    false,
                                                    0,
                                                    "3 cells transmitted, 2 received, 1 lost, 33.3% cell loss\nrtt",
                                                    true},
                                           PingCase{"NoneAnswered",
                                                    {false, false, false},
                                                    false,
                                                    1,
                                                    "3 cells transmitted, 0 received, 3 lost, 100% cell loss\n",
                                                    false},
                                           PingCase{
                                               "OneLostJson",
                                               {true, false, true},
                                               true,
                                               0,
                                               "\"transmitted\":3,\"received\":2,\"lost\":1,\"loss_percent\":33.3,",
                                               true},
                                           PingCase{"NoneAnsweredJson",
                                                    {false, false, false},
                                                    true,
                                                    1,
                                                    "\"transmitted\":3,\"received\":0,\"lost\":3,\"loss_percent\":100,",
                                                    false}),
                         [](const ::testing::TestParamInfo<PingCase>& i) { return std::string(i.param.name); });

TEST_F(CtlPingTest, InterruptStopsTheTestItStarted) {
  answer_as(far_end(), std::vector<bool>(1000, true));
  ToolProcess p;
  ASSERT_TRUE(start_ctl({"ping", "8/35", "-c", "1000", "-i", "200"}, p));
  std::string why;
  ASSERT_TRUE(far_end().wait_requests(kConn, 1, kWait, &why)) << why << "\n" << p.describe();
  ASSERT_TRUE(p.signal(SIGINT));
  ASSERT_TRUE(p.wait_exit(kCtlRun));
  EXPECT_EQ(p.exit_status(), 1) << p.describe();
  EXPECT_NE(p.err().find("interrupted, test stopped"), std::string::npos) << p.describe();

  // The stop of the end-to-end scope reached the daemon and found the test.
  ASSERT_TRUE(settle());
  const auto sent = client_records();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sim::hex(sent[1].bytes), sim::hex(sim::stop_command(8, 35, sim::kScopeEndToEnd)));
  EXPECT_EQ(daemon.out().find("Not in Loopback state"), std::string::npos) << daemon.out();

  // A second stop finds no test running any more.
  ToolProcess again;
  ASSERT_TRUE(ctl({"stop", "8/35"}, again));
  EXPECT_EQ(again.exit_status(), 0) << again.describe();
  EXPECT_TRUE(daemon.wait_out_contains("Not in Loopback state \n"));
}

TEST_F(CtlPingTest, DaemonThatNeverReportsEndsInStatus2AndAStop) {
  set_relay(false);  // the records reach the kernel module, not the daemon
  ToolProcess p;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "1", "-i", "10", "-W", "0.2"}, p));
  EXPECT_EQ(p.exit_status(), 2) << p.describe();
  EXPECT_NE(p.err().find("ping 8/35: no statistics from the daemon within 0.2 s"), std::string::npos) << p.describe();
  ASSERT_TRUE(settle());
  const auto sent = client_records();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sim::hex(sent[0].bytes), sim::hex(sim::counted_start_command(8, 35, 1, 10)));
  EXPECT_EQ(sim::hex(sent[1].bytes), sim::hex(sim::stop_command(8, 35, sim::kScopeEndToEnd)));
}

TEST_F(CtlPingTest, NoKernelModuleEndsInStatus2AndLeavesNoFifo) {
  ToolProcess p;
  // Without the preload library port 0 is the real kernel, which has no
  // OAM module here.
  ASSERT_TRUE(run_tool({ctl_path(), "ping", "8/35", "-c", "1"}, {}, kCtlRun, p));
  EXPECT_EQ(p.exit_status(), 2) << p.describe();
  EXPECT_NE(p.err().find("nothing listens on netlink port 0"), std::string::npos) << p.describe();
  EXPECT_FALSE(file_exists(sim::stats_fifo_path(8, 35)));
}

}  // namespace
}  // namespace atmoam::ptest
