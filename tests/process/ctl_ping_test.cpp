// atm-oamctl ping against the shipped daemon through the simulated kernel
// module: the counted test it starts, the summary it prints from the
// connection's counters and the statistics FIFO, its exit status, late and
// duplicated answers, pings back to back, at the same time and over a
// running test, Ctrl-C, and a daemon that never reports.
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
    EXPECT_EQ(out.rfind("{\"status\":\"complete\",\"connection\":\"8/35\",\"vpi\":8,\"vci\":35,\"count\":3,"
                        "\"period_ms\":400,\"timeout_ms\":300,",
                        0),
              0u)
        << out;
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

  // The status (is a test running?), the counters before, one counted
  // start, the status again (did it get its timers?) and the counters
  // twice after it (the second once the test's timers are released);
  // three cells.
  ASSERT_TRUE(settle());
  EXPECT_EQ(client_codes(), (std::vector<int>{14, 11, 3, 14, 11, 11}));
  const auto sent = client_records();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sim::hex(sent[0].bytes), sim::hex(sim::status_report_command()));
  EXPECT_EQ(sim::hex(sent[1].bytes), sim::hex(sim::counters_report_command(8, 35)));
  EXPECT_EQ(sim::hex(sent[2].bytes), sim::hex(sim::counted_start_command(8, 35, 3, 400)));
  EXPECT_EQ(far_end().counts(kConn).requests, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, CtlPingOutcomeTest,
    ::testing::Values(PingCase{"AllAnswered",
                               {true, true, true},
                               false,
                               0,
                               "3 cells transmitted, 3 received, 0 lost, 0% cell loss, response timeout 300 ms\nrtt",
                               true},
                      PingCase{"OneLost",
                               {true, false, true},
                               false,
                               0,
                               "3 cells transmitted, 2 received, 1 lost, 33.3% cell loss, response timeout 300 ms\nrtt",
                               true},
                      PingCase{"NoneAnswered",
                               {false, false, false},
                               false,
                               1,
                               "3 cells transmitted, 0 received, 3 lost, 100% cell loss, response timeout 300 ms\n",
                               false},
                      PingCase{"OneLostJson",
                               {true, false, true},
                               true,
                               0,
                               "\"transmitted\":3,\"received\":2,\"lost\":1,\"late\":0,\"loss_percent\":33.3,",
                               true},
                      PingCase{"NoneAnsweredJson",
                               {false, false, false},
                               true,
                               1,
                               "\"transmitted\":3,\"received\":0,\"lost\":3,\"late\":0,\"loss_percent\":100,",
                               false}),
    [](const ::testing::TestParamInfo<PingCase>& i) { return std::string(i.param.name); });

// The far end answers every request after `delay`.
void answer_all(sim::FarEnd& far, milliseconds delay) {
  far.answer_with(kConn, [delay](const sim::DaemonRequest&) -> std::optional<milliseconds> { return delay; });
}

constexpr char kTr181Head[] = ",\"Device.ATM.Diagnostics.F5Loopback.\":{\"DiagnosticsState\":";

TEST_F(CtlPingTest, LateAnswersAreReportedAsLateNotLost) {
  // 200 ms periods wait 100 ms for a response; each answer comes 150 ms
  // after its cell, before the next: the daemon counts its timeout and its
  // match, two cells of the six.
  answer_all(far_end(), milliseconds(150));
  ToolProcess p;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "6", "-i", "200"}, p));
  EXPECT_EQ(p.exit_status(), 0) << p.describe();
  const std::string head =
      "PING 8/35: 6 end-to-end loopback cells, one every 200 ms\n"
      "--- 8/35 OAM loopback statistics ---\n"
      "3 cells transmitted, 3 received, 0 lost, 0% cell loss, 3 late (after the 100 ms response timeout)\n"
      "late answers ended the test after 3 of 6 cells: the daemon takes a late answer for another cell\n"
      "rtt min/avg/max = ";
  EXPECT_EQ(p.out().rfind(head, 0), 0u) << p.out();
  EXPECT_EQ(far_end().counts(kConn).requests, 3u);

  // TR-181 counts an answer after the timeout as a failure.
  ToolProcess json;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "6", "-i", "200", "--json"}, json));
  EXPECT_EQ(json.exit_status(), 0) << json.describe();
  EXPECT_NE(json.out().find("\"transmitted\":3,\"received\":3,\"lost\":0,\"late\":3,"), std::string::npos)
      << json.out();
  EXPECT_NE(json.out().find(std::string(kTr181Head) +
                            "\"Complete\",\"NumberOfRepetitions\":6,\"Timeout\":100,\"SuccessCount\":0,"
                            "\"FailureCount\":3,"),
            std::string::npos)
      << json.out();
}

TEST_F(CtlPingTest, AResponseTimeoutThatGrowsWithThePeriod) {
  // 110 ms periods wait 60 ms (half the period, not period - 100 ms): a
  // line of 30 ms loses nothing.
  answer_all(far_end(), milliseconds(30));
  ToolProcess p;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "3", "-i", "110"}, p));
  EXPECT_EQ(p.exit_status(), 0) << p.describe();
  EXPECT_NE(p.out().find("3 cells transmitted, 3 received, 0 lost, 0% cell loss, response timeout 60 ms\n"),
            std::string::npos)
      << p.out();
}

TEST_F(CtlPingTest, AFarEndThatAnswersTwiceIsCountedOnce) {
  answer_all(far_end(), kAnswerDelay);
  far_end().duplicate_answers(kConn, true);
  ToolProcess p;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "4", "-i", "200"}, p));
  EXPECT_EQ(p.exit_status(), 0) << p.describe();
  EXPECT_EQ(p.out().rfind("PING 8/35: 4 end-to-end loopback cells, one every 200 ms\n"
                          "--- 8/35 OAM loopback statistics ---\n"
                          "4 cells transmitted, 4 received, 0 lost, 0% cell loss, response timeout 100 ms\n"
                          "rtt min/avg/max = ",
                          0),
            0u)
      << p.out();
  EXPECT_EQ(far_end().counts(kConn).requests, 4u);
  // The copies were discarded as answers to a request already matched.
  EXPECT_TRUE(daemon.wait_out_contains("\n Corr Tag: 1, Scope: 0ERROR: Discarding packet\n"));
}

TEST_F(CtlPingTest, PingsBackToBackFindTheChannelIdle) {
  answer_all(far_end(), kAnswerDelay);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ToolProcess p;
    ASSERT_TRUE(ctl({"ping", "8/35", "-c", "2", "-i", "200"}, p));
    EXPECT_EQ(p.exit_status(), 0) << p.describe();
    EXPECT_NE(p.out().find("2 cells transmitted, 2 received, 0 lost, 0% cell loss"), std::string::npos) << p.out();
  }
  ASSERT_TRUE(settle());
  EXPECT_EQ(daemon.out().find("failure"), std::string::npos) << daemon.out();
}

TEST_F(CtlPingTest, ASecondPingIsRefusedOrWaitsWhileOneRuns) {
  answer_all(far_end(), kAnswerDelay);
  ToolProcess first;
  ASSERT_TRUE(start_ctl({"ping", "8/35", "-c", "4", "-i", "200"}, first));
  std::string why;
  ASSERT_TRUE(far_end().wait_requests(kConn, 1, kWait, &why)) << why << "\n" << first.describe();

  ToolProcess refused;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "2", "-i", "200", "--json"}, refused));
  EXPECT_EQ(refused.exit_status(), 2) << refused.describe();
  const std::string busy =
      "8/35 is busy: a ping (pid " + std::to_string(first.pid()) + ") runs its end-to-end loopback test";
  EXPECT_NE(refused.err().find(busy), std::string::npos) << refused.describe();
  EXPECT_EQ(refused.out().rfind("{\"status\":\"error\",", 0), 0u) << refused.out();
  EXPECT_NE(refused.out().find(busy), std::string::npos) << refused.out();
  ToolProcess start;
  ASSERT_TRUE(ctl({"start", "8/35"}, start));
  EXPECT_EQ(start.exit_status(), 2) << start.describe();
  EXPECT_NE(start.err().find(busy), std::string::npos) << start.describe();

  ToolProcess waiting;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "2", "-i", "200", "--wait"}, waiting));
  ASSERT_TRUE(first.wait_exit(kCtlRun));
  EXPECT_EQ(first.exit_status(), 0) << first.describe();
  EXPECT_NE(first.out().find("4 cells transmitted, 4 received, 0 lost"), std::string::npos) << first.out();
  EXPECT_EQ(waiting.exit_status(), 0) << waiting.describe();
  EXPECT_NE(waiting.out().find("2 cells transmitted, 2 received, 0 lost"), std::string::npos) << waiting.out();
  // Neither refused client sent anything: two pings of six records each.
  ASSERT_TRUE(settle());
  EXPECT_EQ(client_codes(), (std::vector<int>{14, 11, 3, 14, 11, 11, 14, 11, 3, 14, 11, 11}));
}

TEST_F(CtlPingTest, APingOverAContinuousTestNeedsForceAndEndsIt) {
  answer_all(far_end(), kAnswerDelay);
  ToolProcess start;
  ASSERT_TRUE(ctl({"start", "8/35", "-i", "1000"}, start));
  ASSERT_EQ(start.exit_status(), 0) << start.describe();

  ToolProcess refused;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "2", "-i", "200"}, refused));
  EXPECT_EQ(refused.exit_status(), 2) << refused.describe();
  EXPECT_NE(refused.err().find("a continuous end-to-end loopback test started by atm-oamctl start (pid " +
                               std::to_string(start.pid()) + ") runs on 8/35; --force ends it for the ping"),
            std::string::npos)
      << refused.describe();

  ToolProcess forced;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "2", "-i", "200", "--force"}, forced));
  EXPECT_EQ(forced.exit_status(), 0) << forced.describe();
  EXPECT_NE(forced.err().find("--force: the continuous test started by pid " + std::to_string(start.pid()) + " ends"),
            std::string::npos)
      << forced.describe();
  EXPECT_NE(forced.out().find("2 cells transmitted, 2 received, 0 lost"), std::string::npos) << forced.out();

  // The continuous test was stopped (and its timers released) before the
  // counted start, which therefore ran at its own period; the channel is
  // free for a new start afterwards.
  ToolProcess again;
  ASSERT_TRUE(ctl({"start", "8/35", "-i", "1000"}, again));
  EXPECT_EQ(again.exit_status(), 0) << again.describe();
  ASSERT_TRUE(settle());
  // Each start and ping asks for the status first; the refused ping only
  // that.
  EXPECT_EQ(client_codes(), (std::vector<int>{14, 3, 14, 14, 14, 4, 11, 11, 11, 3, 14, 11, 11, 14, 3, 14}));
  const auto sent = client_records();
  EXPECT_EQ(sim::hex(sent[9].bytes), sim::hex(sim::counted_start_command(8, 35, 2, 200)));
  EXPECT_EQ(daemon.out().find("Not in Loopback state"), std::string::npos) << daemon.out();
}

TEST_F(CtlPingTest, InterruptPrintsTheSummarySoFarAndStopsTheTest) {
  // Nothing answered: exit status 1.
  answer_as(far_end(), {});
  ToolProcess p;
  ASSERT_TRUE(start_ctl({"ping", "8/35", "-c", "1000", "-i", "1000"}, p));
  std::string why;
  ASSERT_TRUE(far_end().wait_requests(kConn, 1, kWait, &why)) << why << "\n" << p.describe();
  ASSERT_TRUE(p.signal(SIGINT));
  ASSERT_TRUE(p.wait_exit(kCtlRun));
  EXPECT_EQ(p.exit_status(), 1) << p.describe();
  EXPECT_EQ(p.out(),
            "PING 8/35: 1000 end-to-end loopback cells, one every 1000 ms\n"
            "--- 8/35 OAM loopback statistics ---\n"
            "1 cells transmitted, 0 received, 1 lost, 100% cell loss, response timeout 900 ms\n"
            "interrupted after 1 of 1000 cells, test stopped; the daemon publishes round-trip times only at the end "
            "of a test\n");

  // The stop of the end-to-end scope reached the daemon and found the test.
  ASSERT_TRUE(settle());
  EXPECT_EQ(client_codes(), (std::vector<int>{14, 11, 3, 14, 4, 11, 11}));
  EXPECT_EQ(sim::hex(client_records()[4].bytes), sim::hex(sim::stop_command(8, 35, sim::kScopeEndToEnd)));
  EXPECT_EQ(daemon.out().find("Not in Loopback state"), std::string::npos) << daemon.out();

  // A second stop finds no test running any more.
  ToolProcess again;
  ASSERT_TRUE(ctl({"stop", "8/35"}, again));
  EXPECT_EQ(again.exit_status(), 0) << again.describe();
  EXPECT_TRUE(daemon.wait_out_contains("Not in Loopback state \n"));
}

TEST_F(CtlPingTest, InterruptAfterAnAnswerEndsInStatus0AndJson) {
  answer_all(far_end(), kAnswerDelay);
  ToolProcess p;
  ASSERT_TRUE(start_ctl({"ping", "8/35", "-c", "1000", "-i", "1000", "--json"}, p));
  std::string why;
  // The answer left before the stop does: the daemon takes it first.
  ASSERT_TRUE(far_end().wait_answered(kConn, 1, kWait, &why)) << why << "\n" << p.describe();
  ASSERT_TRUE(p.signal(SIGINT));
  ASSERT_TRUE(p.wait_exit(kCtlRun));
  EXPECT_EQ(p.exit_status(), 0) << p.describe();
  EXPECT_EQ(p.out(),
            "{\"status\":\"interrupted\",\"connection\":\"8/35\",\"vpi\":8,\"vci\":35,\"count\":1000,"
            "\"period_ms\":1000,\"timeout_ms\":900,\"transmitted\":1,\"received\":1,\"lost\":0,\"late\":null,"
            "\"loss_percent\":0,\"rtt_min_ms\":null,\"rtt_avg_ms\":null,\"rtt_max_ms\":null,\"error\":null" +
                std::string(kTr181Head) +
                "\"Error_Other\",\"NumberOfRepetitions\":1000,\"Timeout\":900,\"SuccessCount\":1,\"FailureCount\":0,"
                "\"MinimumResponseTime\":0,\"AverageResponseTime\":0,\"MaximumResponseTime\":0}}\n");
}

TEST_F(CtlPingTest, DaemonThatNeverAnswersTheCountersStartsNothing) {
  set_relay(false);  // the records reach the kernel module, not the daemon
  ToolProcess p;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "1", "-i", "10", "-W", "0.2", "--json"}, p));
  EXPECT_EQ(p.exit_status(), 2) << p.describe();
  EXPECT_NE(p.err().find("ping 8/35: no counters from the daemon within 0.2 s before the start; nothing started"),
            std::string::npos)
      << p.describe();
  EXPECT_EQ(p.out().rfind("{\"status\":\"no-report\",", 0), 0u) << p.out();
  ASSERT_TRUE(settle());
  // The status request went unanswered too: the lock file alone said the
  // channel was free.
  EXPECT_EQ(client_codes(), (std::vector<int>{14, 11}));
}

TEST_F(CtlPingTest, DaemonThatNeverReportsStatisticsEndsInStatus2AndAStop) {
  drop_command(3);  // the counted start never reaches the daemon
  ToolProcess p;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "1", "-i", "10", "-W", "0.2"}, p));
  EXPECT_EQ(p.exit_status(), 2) << p.describe();
  EXPECT_NE(p.err().find("ping 8/35: no statistics from the daemon within 0.2 s"), std::string::npos) << p.describe();
  ASSERT_TRUE(settle());
  EXPECT_EQ(client_codes(), (std::vector<int>{14, 11, 3, 14, 4, 11, 11}));
  const auto sent = client_records();
  EXPECT_EQ(sim::hex(sent[2].bytes), sim::hex(sim::counted_start_command(8, 35, 1, 10)));
  EXPECT_EQ(sim::hex(sent[4].bytes), sim::hex(sim::stop_command(8, 35, sim::kScopeEndToEnd)));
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
