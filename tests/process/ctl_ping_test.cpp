// atm-oamctl ping against the shipped daemon through the simulated kernel
// module: the counted test it starts, the line per cell and the summary it
// prints from the channel's polled status, one set of counts in text, JSON
// and TR-181, its exit status, late and duplicated answers, pings back to
// back, at the same time and over a running test (and the answer such a
// test left on its way), -q, -w, Ctrl-C, a daemon that never reports and
// one that dies under the ping.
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

// The client's command codes (byte 9) with each run of status requests
// (the polls) taken as one.
std::vector<int> collapse_polls(const std::vector<int>& codes) {
  std::vector<int> out;
  for (int c : codes) {
    if (c == 14 && !out.empty() && out.back() == 14) continue;
    out.push_back(c);
  }
  return out;
}

struct PingCase {
  const char* name;
  std::vector<bool> answered;  // per request of the daemon, in order
  bool json;
  int exit;
  std::string lines;   // the cell lines (text)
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

// The far end answers every request after `delay`.
void answer_all(sim::FarEnd& far, milliseconds delay) {
  far.answer_with(kConn, [delay](const sim::DaemonRequest&) -> std::optional<milliseconds> { return delay; });
}

// The cell lines with their times replaced by T.
std::string without_times(const std::string& out) {
  return std::regex_replace(out, std::regex("time=[0-9]+ ms"), "time=T ms");
}

// min/avg/max/mdev from the text or the JSON; false when they are not
// there.
bool read_rtt(const std::string& out, bool json, double* min, double* avg, double* max, double* mdev) {
  const std::regex text_rtt(
      "rtt min/avg/max/mdev = ([0-9]+\\.[0-9]{3})/([0-9]+\\.[0-9]{3})/([0-9]+\\.[0-9]{3})/([0-9]+\\.[0-9]{3}) ms\n");
  const std::regex json_rtt(
      "\"rtt_min_ms\":([0-9.]+),\"rtt_avg_ms\":([0-9.]+),\"rtt_max_ms\":([0-9.]+),\"rtt_mdev_ms\":([0-9.]+)");
  std::smatch m;
  if (!std::regex_search(out, m, json ? json_rtt : text_rtt)) return false;
  *min = std::stod(m[1]);
  *avg = std::stod(m[2]);
  *max = std::stod(m[3]);
  *mdev = std::stod(m[4]);
  return true;
}

// "time 1234ms" of the summary, or the JSON's duration.
long read_duration(const std::string& out, bool json) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(json ? "\"duration_ms\":([0-9]+)" : ", time ([0-9]+)ms\n"))) return -1;
  return std::stol(m[1]);
}

constexpr char kTr181Head[] = ",\"Device.ATM.Diagnostics.F5Loopback.\":{\"DiagnosticsState\":";

TEST_P(CtlPingOutcomeTest, FollowsACountedTestCellByCellAndSummarises) {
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
                        "\"period_ms\":400,\"timeout_ms\":300,\"deadline_ms\":null,",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find(c.counts), std::string::npos) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line of JSON: " << out;
  } else {
    const std::string want = "PING 8/35: 3 end-to-end loopback cells, one every 400 ms, response timeout 300 ms\n" +
                             c.lines + "\n--- 8/35 OAM loopback statistics ---\n" + c.counts;
    EXPECT_EQ(without_times(out).rfind(want, 0), 0u) << out;
  }
  // Three cells a period apart, the last one answered or timed out.
  const long duration = read_duration(out, c.json);
  EXPECT_GE(duration, 1200) << out;
  EXPECT_LT(duration, 1700) << out;
  double min = 0, avg = 0, max = 0, mdev = 0;
  ASSERT_EQ(read_rtt(out, c.json, &min, &avg, &max, &mdev), c.rtt) << out;
  if (c.rtt) {
    // Each answer was held 20 ms; the response timer of a 400 ms period
    // gives up after 300 ms.
    EXPECT_GE(min, 20.0) << out;
    EXPECT_LE(min, avg) << out;
    EXPECT_LE(avg, max) << out;
    EXPECT_LT(max, 300.0) << out;
    EXPECT_LE(mdev, max - min) << out;
  } else if (c.json) {
    EXPECT_NE(out.find("\"rtt_min_ms\":null,\"rtt_avg_ms\":null,\"rtt_max_ms\":null,\"rtt_mdev_ms\":null"),
              std::string::npos)
        << out;
  }

  // The status (is a test running? where do its tags go on from?), one
  // counted start, then status polls only; three cells.
  ASSERT_TRUE(settle());
  EXPECT_EQ(collapse_polls(client_codes()), (std::vector<int>{14, 3, 14}));
  const auto sent = client_records();
  EXPECT_EQ(sim::hex(sent[0].bytes), sim::hex(sim::status_one_command(8, 35)));
  EXPECT_EQ(sim::hex(sent[1].bytes), sim::hex(sim::counted_start_command(8, 35, 3, 400)));
  EXPECT_EQ(far_end().counts(kConn).requests, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, CtlPingOutcomeTest,
    ::testing::Values(
        PingCase{"AllAnswered",
                 {true, true, true},
                 false,
                 0,
                 "answer from 8/35: cell=1 time=T ms\nanswer from 8/35: cell=2 time=T ms\n"
                 "answer from 8/35: cell=3 time=T ms\n",
                 "3 cells transmitted, 3 received, 0 lost, 0% cell loss, time ",
                 true},
        PingCase{"OneLost",
                 {true, false, true},
                 false,
                 0,
                 "answer from 8/35: cell=1 time=T ms\nno answer from 8/35: cell=2 lost (timeout 300 ms)\n"
                 "answer from 8/35: cell=3 time=T ms\n",
                 "3 cells transmitted, 2 received, 1 lost, 33.3% cell loss, time ",
                 true},
        PingCase{
            "NoneAnswered",
            {false, false, false},
            false,
            1,
            "no answer from 8/35: cell=1 lost (timeout 300 ms)\nno answer from 8/35: cell=2 lost (timeout 300 ms)\n"
            "no answer from 8/35: cell=3 lost (timeout 300 ms)\n",
            "3 cells transmitted, 0 received, 3 lost, 100% cell loss, time ",
            false},
        PingCase{"OneLostJson",
                 {true, false, true},
                 true,
                 0,
                 "",
                 "\"transmitted\":3,\"received\":2,\"late\":0,\"lost\":1,\"in_flight\":0,\"loss_percent\":33.3,",
                 true},
        PingCase{"NoneAnsweredJson",
                 {false, false, false},
                 true,
                 1,
                 "",
                 "\"transmitted\":3,\"received\":0,\"late\":0,\"lost\":3,\"in_flight\":0,\"loss_percent\":100,",
                 false}),
    [](const ::testing::TestParamInfo<PingCase>& i) { return std::string(i.param.name); });

TEST_F(CtlPingTest, QuietLeavesOutTheCellLines) {
  answer_all(far_end(), kAnswerDelay);
  ToolProcess p;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "2", "-i", "200", "-q"}, p));
  EXPECT_EQ(p.exit_status(), 0) << p.describe();
  EXPECT_EQ(p.out().rfind("PING 8/35: 2 end-to-end loopback cells, one every 200 ms, response timeout 100 ms\n"
                          "\n--- 8/35 OAM loopback statistics ---\n"
                          "2 cells transmitted, 2 received, 0 lost, 0% cell loss, time ",
                          0),
            0u)
      << p.out();
}

// Every cell came back, after its timeout: received, late, none lost;
// TR-181 keeps its successes to the answers within the timeout.
TEST_F(CtlPingTest, LateAnswersAreReceivedAndLateNeverLost) {
  // 200 ms periods wait 100 ms for a response; each answer comes 150 ms
  // after its cell, before the next: the daemon counts its timeout and its
  // match, two cells of the six.
  answer_all(far_end(), milliseconds(150));
  ToolProcess p;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "6", "-i", "200"}, p));
  EXPECT_EQ(p.exit_status(), 1) << "no answer within the timeout\n" << p.describe();
  const std::string want =
      "PING 8/35: 6 end-to-end loopback cells, one every 200 ms, response timeout 100 ms\n"
      "late answer from 8/35: cell=1 time=T ms (after the 100 ms timeout)\n"
      "late answer from 8/35: cell=2 time=T ms (after the 100 ms timeout)\n"
      "late answer from 8/35: cell=3 time=T ms (after the 100 ms timeout)\n"
      "\n--- 8/35 OAM loopback statistics ---\n"
      "3 cells transmitted, 3 received (3 late), 0 lost, 0% cell loss, time ";
  EXPECT_EQ(without_times(p.out()).rfind(want, 0), 0u) << p.out();
  EXPECT_NE(p.out().find("\nlate answers ended the test after 3 of 6 cells: the daemon takes a late answer for "
                         "another cell\n"),
            std::string::npos)
      << p.out();
  EXPECT_EQ(p.out().find("rtt min"), std::string::npos) << "no answer in time, no round-trip times\n" << p.out();
  EXPECT_EQ(far_end().counts(kConn).requests, 3u);

  // TR-181 counts an answer after the timeout as a failure; the response
  // times are those of the successes.
  ToolProcess json;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "6", "-i", "200", "--json"}, json));
  EXPECT_EQ(json.exit_status(), 1) << json.describe();
  EXPECT_NE(json.out().find("\"transmitted\":3,\"received\":3,\"late\":3,\"lost\":0,\"in_flight\":0,"
                            "\"loss_percent\":0,"),
            std::string::npos)
      << json.out();
  EXPECT_NE(json.out().find(std::string(kTr181Head) +
                            "\"Complete\",\"NumberOfRepetitions\":6,\"Timeout\":100,\"SuccessCount\":0,"
                            "\"FailureCount\":3,\"MinimumResponseTime\":0,\"AverageResponseTime\":0,"
                            "\"MaximumResponseTime\":0}}\n"),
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
  EXPECT_NE(p.out().find("one every 110 ms, response timeout 60 ms\n"), std::string::npos) << p.out();
  EXPECT_NE(p.out().find("3 cells transmitted, 3 received, 0 lost, 0% cell loss"), std::string::npos) << p.out();
}

TEST_F(CtlPingTest, AFarEndThatAnswersTwiceIsCountedOnce) {
  answer_all(far_end(), kAnswerDelay);
  far_end().duplicate_answers(kConn, true);
  ToolProcess p;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "4", "-i", "200"}, p));
  EXPECT_EQ(p.exit_status(), 0) << p.describe();
  EXPECT_NE(p.out().find("4 cells transmitted, 4 received, 0 lost, 0% cell loss"), std::string::npos) << p.out();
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
    EXPECT_NE(p.out().find("answer from 8/35: cell=1 "), std::string::npos) << "cells count from 1 each time\n"
                                                                            << p.out();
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
  EXPECT_NE(refused.out().find(std::string(kTr181Head) + "\"Error_Other\""), std::string::npos) << refused.out();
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
  // Neither refused client sent anything: two pings.
  ASSERT_TRUE(settle());
  EXPECT_EQ(collapse_polls(client_codes()), (std::vector<int>{14, 3, 14, 3, 14}));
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
  EXPECT_EQ(collapse_polls(client_codes()), (std::vector<int>{14, 3, 14, 4, 14, 3, 14, 3, 14}));
  EXPECT_EQ(daemon.out().find("Not in Loopback state"), std::string::npos) << daemon.out();
}

// A test stopped while the answer to its last cell is on the way: the
// ping that takes the channel over sends its own cells, and the old answer
// matches none of them.
TEST_F(CtlPingTest, TheAnswerATestLeftOnItsWayMatchesNothingOfTheNextTest) {
  answer_all(far_end(), milliseconds(300));
  ToolProcess start;
  ASSERT_TRUE(ctl({"start", "8/35", "-i", "1000"}, start));
  ASSERT_EQ(start.exit_status(), 0) << start.describe();
  std::string why;
  ASSERT_TRUE(far_end().wait_requests(kConn, 1, kWait, &why)) << why;
  ToolProcess forced;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "2", "-i", "1000", "--force", "--json"}, forced));
  EXPECT_EQ(forced.exit_status(), 0) << forced.describe();
  EXPECT_NE(forced.out().find("\"transmitted\":2,\"received\":2,\"late\":0,\"lost\":0,"), std::string::npos)
      << forced.out();
  ASSERT_TRUE(settle());
  EXPECT_NE(daemon.out().find("l\n Corr Tag: 1, Scope: 0ERROR: Discarding packet\n"), std::string::npos)
      << "the old answer was discarded\n"
      << daemon.out();
}

TEST_F(CtlPingTest, InterruptPrintsTheSummarySoFarOnALineOfItsOwnAndStopsTheTest) {
  // Nothing answered: exit status 1.
  answer_as(far_end(), {});
  ToolProcess p;
  ASSERT_TRUE(start_ctl({"ping", "8/35", "-c", "1000", "-i", "1000"}, p));
  ASSERT_TRUE(p.wait_out_contains("no answer from 8/35: cell=1 lost (timeout 900 ms)\n", kWait));
  ASSERT_TRUE(p.signal(SIGINT));
  ASSERT_TRUE(p.wait_exit(kCtlRun));
  EXPECT_EQ(p.exit_status(), 1) << p.describe();
  const std::string out = p.out();
  const std::string want =
      "PING 8/35: 1000 end-to-end loopback cells, one every 1000 ms, response timeout 900 ms\n"
      "no answer from 8/35: cell=1 lost (timeout 900 ms)\n";
  EXPECT_EQ(out.rfind(want, 0), 0u) << out;
  // The second cell may have gone out before the stop: it was then cut
  // off within its timeout, in flight, not lost.
  EXPECT_TRUE(
      std::regex_search(out, std::regex("\n\n--- 8/35 OAM loopback statistics ---\n"
                                        "(1 cells transmitted, 0 received, 1 lost, 100% cell loss, time [0-9]+ms\n"
                                        "interrupted after 1 of 1000 cells, test stopped\n"
                                        "|2 cells transmitted, 0 received, 1 lost, 100% cell loss, time [0-9]+ms\n"
                                        "interrupted after 2 of 1000 cells, 1 in flight at the end, test stopped\n)$")))
      << out;

  // The stop of the end-to-end scope reached the daemon and found the test.
  ASSERT_TRUE(settle());
  EXPECT_EQ(collapse_polls(client_codes()), (std::vector<int>{14, 3, 14, 4, 14}));
  EXPECT_EQ(daemon.out().find("Not in Loopback state"), std::string::npos) << daemon.out();
}

TEST_F(CtlPingTest, InterruptAfterAnAnswerEndsInStatus0AndCanceledJson) {
  answer_all(far_end(), kAnswerDelay);
  ToolProcess p;
  ASSERT_TRUE(start_ctl({"ping", "8/35", "-c", "1000", "-i", "1000", "--json"}, p));
  std::string why;
  ASSERT_TRUE(far_end().wait_answered(kConn, 1, kWait, &why)) << why << "\n" << p.describe();
  // The answer is matched before the stop arrives (the daemon takes
  // records in order); the ping's next poll shows it.
  ASSERT_TRUE(p.signal(SIGINT));
  ASSERT_TRUE(p.wait_exit(kCtlRun));
  EXPECT_EQ(p.exit_status(), 0) << p.describe();
  const std::string out =
      std::regex_replace(p.out(), std::regex("\"(duration|rtt_[a-z]+)_ms\":[0-9.]+"), "\"$1_ms\":N");
  EXPECT_EQ(out.rfind("{\"status\":\"interrupted\",\"connection\":\"8/35\",\"vpi\":8,\"vci\":35,\"count\":1000,"
                      "\"period_ms\":1000,\"timeout_ms\":900,\"deadline_ms\":null,\"transmitted\":1,\"received\":1,"
                      "\"late\":0,\"lost\":0,\"in_flight\":0,\"loss_percent\":0,\"duration_ms\":N,\"rtt_min_ms\":N,"
                      "\"rtt_avg_ms\":N,"
                      "\"rtt_max_ms\":N,\"rtt_mdev_ms\":N,\"error\":null" +
                          std::string(kTr181Head) +
                          "\"Canceled\",\"NumberOfRepetitions\":1000,\"Timeout\":900,\"SuccessCount\":1,"
                          "\"FailureCount\":0,\"MinimumResponseTime\":",
                      0),
            0u)
      << p.out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(p.out(), m,
                                std::regex("\"MinimumResponseTime\":([0-9]+),\"AverageResponseTime\":([0-9]+),"
                                           "\"MaximumResponseTime\":([0-9]+)\\}\\}\n$")))
      << p.out();
  EXPECT_GE(std::stoi(m[1]), 20);
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(m[2], m[3]);
}

// At the deadline the second cell has been out 300 ms of its 900 ms
// timeout (the far end does not answer it): in flight, neither lost nor
// answered, and left out of the loss; TR-181 counts the cells sent and
// their verdicts.
TEST_F(CtlPingTest, TheDeadlineCutsOffACellInFlightWhichIsNotALoss) {
  answer_as(far_end(), {true});
  ToolProcess p;
  ASSERT_TRUE(ctl({"ping", "8/35", "-w", "2.3"}, p));
  EXPECT_EQ(p.exit_status(), 0) << p.describe();
  EXPECT_EQ(without_times(p.out()).rfind(
                "PING 8/35: 65535 end-to-end loopback cells, one every 1000 ms, response timeout 900 ms\n"
                "answer from 8/35: cell=1 time=T ms\n"
                "\n--- 8/35 OAM loopback statistics ---\n"
                "2 cells transmitted, 1 received, 0 lost, 0% cell loss, time ",
                0),
            0u)
      << "-w without -c: as many cells as the deadline lets go\n"
      << p.out();
  EXPECT_TRUE(std::regex_search(p.out(), std::regex(", time [0-9]+ms\nrtt min/avg/max/mdev = [0-9./]+ ms\n"
                                                    "deadline reached after 2 of 65535 cells, 1 in flight at the "
                                                    "end, test stopped\n$")))
      << p.out();
  ASSERT_TRUE(settle());
  EXPECT_EQ(daemon.out().find("failure"), std::string::npos) << "the daemon counted no loss\n" << daemon.out();

  // The far end counts its requests on: the next ping's first is its third.
  answer_as(far_end(), {true, false, true});
  ToolProcess json;
  ASSERT_TRUE(ctl({"ping", "8/35", "-w", "2.3", "--json"}, json));
  EXPECT_EQ(json.exit_status(), 0) << json.describe();
  EXPECT_EQ(json.out().rfind("{\"status\":\"deadline\",", 0), 0u) << json.out();
  EXPECT_NE(json.out().find("\"count\":65535,\"period_ms\":1000,\"timeout_ms\":900,\"deadline_ms\":2300,"
                            "\"transmitted\":2,\"received\":1,\"late\":0,\"lost\":0,\"in_flight\":1,"
                            "\"loss_percent\":0,"),
            std::string::npos)
      << json.out();
  EXPECT_NE(json.out().find(std::string(kTr181Head) +
                            "\"Complete\",\"NumberOfRepetitions\":2,\"Timeout\":900,\"SuccessCount\":1,"
                            "\"FailureCount\":0,"),
            std::string::npos)
      << json.out();
}

TEST_F(CtlPingTest, TheDeadlineOfACountedPingKeepsItsCountAsTheRepetitions) {
  answer_all(far_end(), kAnswerDelay);
  ToolProcess json;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "100", "-i", "200", "-w", "0.5", "--json"}, json));
  EXPECT_EQ(json.exit_status(), 0) << json.describe();
  EXPECT_EQ(json.out().rfind("{\"status\":\"deadline\",", 0), 0u) << json.out();
  EXPECT_NE(json.out().find("\"count\":100,\"period_ms\":200,\"timeout_ms\":100,\"deadline_ms\":500,"),
            std::string::npos)
      << json.out();
  EXPECT_NE(json.out().find(std::string(kTr181Head) + "\"Complete\",\"NumberOfRepetitions\":100,"), std::string::npos)
      << json.out();
  ASSERT_TRUE(settle());
  EXPECT_EQ(daemon.out().find("Not in Loopback state"), std::string::npos) << "the stops found their tests";
}

// Ctrl-C while the third cell is on its way (the far end holds it back):
// the cell is in flight; the daemon counted no loss, and neither does the
// status afterwards.
TEST_F(CtlPingTest, InterruptWhileACellIsInFlightCountsNoLoss) {
  answer_as(far_end(), {true, true});
  ToolProcess p;
  ASSERT_TRUE(start_ctl({"ping", "8/35", "-c", "100", "-i", "1000"}, p));
  std::string why;
  ASSERT_TRUE(far_end().wait_requests(kConn, 3, kWait, &why)) << why << "\n" << p.describe();
  ASSERT_TRUE(p.signal(SIGINT));
  ASSERT_TRUE(p.wait_exit(kCtlRun));
  EXPECT_EQ(p.exit_status(), 0) << p.describe();
  EXPECT_EQ(without_times(p.out()).rfind("PING 8/35: 100 end-to-end loopback cells, one every 1000 ms, response "
                                         "timeout 900 ms\n"
                                         "answer from 8/35: cell=1 time=T ms\n"
                                         "answer from 8/35: cell=2 time=T ms\n"
                                         "\n--- 8/35 OAM loopback statistics ---\n"
                                         "3 cells transmitted, 2 received, 0 lost, 0% cell loss, time ",
                                         0),
            0u)
      << p.out();
  EXPECT_TRUE(std::regex_search(p.out(), std::regex("\ninterrupted after 3 of 100 cells, 1 in flight at the end, "
                                                    "test stopped\n$")))
      << p.out();

  ToolProcess json;
  ASSERT_TRUE(ctl({"status", "8/35", "--json"}, json));
  EXPECT_NE(json.out().find("\"sent\":3,\"answered\":2,\"late\":0,\"lost\":0,"), std::string::npos) << json.out();
  ToolProcess wide;
  ASSERT_TRUE(ctl({"status", "8/35", "-l"}, wide));
  EXPECT_TRUE(std::regex_search(wide.out(), std::regex("\n8/35 +end-to-end idle +1000 ms +- - +3 +2 +0 +0 .* never "
                                                       "+0\n$")))
      << wide.out();
}

// The daemon killed during the ping: noticed from its pid within a
// period, the summary so far, exit status 2.
class CtlPingDaemonGoneTest : public CtlTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CtlPingDaemonGoneTest, ADaemonThatDiesUnderThePingIsNoticedWithinAPeriod) {
  const bool json = GetParam();
  answer_as(far_end(), {true});
  ToolProcess p;
  std::vector<std::string> args{"ping", "8/35", "-c", "100", "-i", "1000"};
  if (json) args.push_back("--json");
  ASSERT_TRUE(start_ctl(args, p));
  std::string why;
  ASSERT_TRUE(far_end().wait_requests(kConn, 2, kWait, &why)) << why << "\n" << p.describe();
  const auto killed = std::chrono::steady_clock::now();
  daemon.kill();
  ASSERT_TRUE(p.wait_exit(kCtlRun));
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_LT(took.count(), 1000) << "noticed within a period";
  EXPECT_EQ(p.exit_status(), 2) << p.describe();
  EXPECT_NE(p.err().find("atm-oamctl: ping 8/35: atm-oamd (pid "), std::string::npos) << p.describe();
  EXPECT_NE(p.err().find(") went away during the test\n"), std::string::npos) << p.describe();
  if (json) {
    EXPECT_EQ(p.out().rfind("{\"status\":\"daemon-gone\",", 0), 0u) << p.out();
    EXPECT_NE(p.out().find(std::string(kTr181Head) + "\"Error_Internal\""), std::string::npos) << p.out();
  } else {
    // The ping saw one or two cells; the second, if any, was on its way
    // (the far end holds it back).
    EXPECT_TRUE(std::regex_search(p.out(), std::regex("\n\n--- 8/35 OAM loopback statistics ---\n"
                                                      "(1 cells transmitted, 1 received, 0 lost, 0% cell loss, "
                                                      "time [0-9]+ms\nrtt [^\n]+\n"
                                                      "|2 cells transmitted, 1 received, 0 lost, 0% cell loss, "
                                                      "time [0-9]+ms\nrtt [^\n]+\n1 in flight at the end\n)$")))
        << p.out();
  }
}

INSTANTIATE_TEST_SUITE_P(TextAndJson, CtlPingDaemonGoneTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Json" : "Text");
                         });

TEST_F(CtlPingTest, DaemonThatNeverAnswersTheStatusStartsNothing) {
  set_relay(false);  // the records reach the kernel module, not the daemon
  ToolProcess p;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "1", "-i", "10", "-W", "0.2", "--json"}, p));
  EXPECT_EQ(p.exit_status(), 2) << p.describe();
  EXPECT_EQ(p.err(),
            "atm-oamctl: ping 8/35: no status report from the daemon within 0.2 s before the start; nothing "
            "started\n");
  EXPECT_EQ(p.out().rfind("{\"status\":\"no-report\",", 0), 0u) << p.out();
  EXPECT_NE(p.out().find(std::string(kTr181Head) + "\"Error_Internal\""), std::string::npos) << p.out();
  ASSERT_TRUE(settle());
  EXPECT_EQ(client_codes(), (std::vector<int>{14}));
}

TEST_F(CtlPingTest, DaemonThatNeverReportsStatisticsEndsInStatus2AndAStop) {
  drop_command(3);  // the counted start never reaches the daemon
  ToolProcess p;
  ASSERT_TRUE(ctl({"ping", "8/35", "-c", "1", "-i", "10", "-W", "0.2"}, p));
  EXPECT_EQ(p.exit_status(), 2) << p.describe();
  EXPECT_NE(p.err().find("ping 8/35: no statistics from the daemon within 0.2 s"), std::string::npos) << p.describe();
  ASSERT_TRUE(settle());
  EXPECT_EQ(collapse_polls(client_codes()), (std::vector<int>{14, 3, 14, 4, 14}));
  const auto sent = client_records();
  EXPECT_EQ(sim::hex(sent[1].bytes), sim::hex(sim::counted_start_command(8, 35, 1, 10)));
}

TEST_F(CtlPingTest, NoKernelModuleEndsInStatus2AndLeavesNoFifo) {
  ToolProcess p;
  // Without the preload library port 0 is the real kernel, which has no
  // OAM module here.
  // The status request cannot be sent: no wait is claimed that did not
  // happen.
  ASSERT_TRUE(run_tool({ctl_path(), "ping", "8/35", "-c", "1", "--json"}, {}, kCtlRun, p));
  EXPECT_EQ(p.exit_status(), 2) << p.describe();
  const std::string why =
      "cannot ask the daemon for its status before the start: nothing listens on netlink port 0: the OAM kernel "
      "module is not loaded (on a PC: run atm-oamctl with the preload library and ATMOAM_SIM_PORT that atm-oamsim "
      "prints); nothing started";
  EXPECT_EQ(p.err(), "atm-oamctl: ping 8/35: " + why + "\n") << p.describe();
  EXPECT_EQ(p.out().rfind("{\"status\":\"error\",", 0), 0u) << p.out();
  EXPECT_NE(p.out().find("\"error\":\"" + why + "\""), std::string::npos) << p.out();
  EXPECT_FALSE(file_exists(sim::stats_fifo_path(8, 35)));
}

}  // namespace
}  // namespace atmoam::ptest
