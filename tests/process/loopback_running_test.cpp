// Loopback tests running in the shipped daemon on real timers: both scopes
// of a channel at once, lost responses with their failure lines and event
// script runs, a matched response clearing the failure count, a stop and
// start within one tick, and F4 tests.
//
// Periods are 300 ms: the response timer expires 100 ms before the next
// cell. Where a test needs to know how far the daemon got, it holds the
// daemon inside an event script run (the gate), so nothing moves while it
// looks.
#include <signal.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/process/loopback_process.h"
#include "tools/sim/atm_log.h"

namespace atmoam::ptest {
namespace {

using sim::AnswerPolicy;
using sim::Flow;

const AnswerPolicy kPrompt{milliseconds(5), milliseconds(0), 0.0, false};
const AnswerPolicy kSilent{milliseconds(0), milliseconds(0), 0.0, true};

class RunningTest : public LoopbackProcessTest {};

TEST_F(RunningTest, EndToEndAndSegmentRunAtOnceWithTheirOwnTagsAndOneCellCounter) {
  far().answer(ete(1, 32), kPrompt);
  far().answer(seg(1, 32), kPrompt);
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeEndToEnd, kPeriodMs)));
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeSegment, kPeriodMs)));
  ASSERT_TRUE(wait_answered(ete(1, 32), 3));
  ASSERT_TRUE(wait_answered(seg(1, 32), 3));
  // The third answers are queued at the daemon before the stops.
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeEndToEnd)));
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeSegment)));
  ASSERT_TRUE(settle());

  const sim::FarEndCounts e = far().counts(ete(1, 32));
  const sim::FarEndCounts s = far().counts(seg(1, 32));
  EXPECT_TRUE(requests_are_numbered(far().exchanges(ete(1, 32)), ete(1, 32), daemon.pid()));
  EXPECT_TRUE(requests_are_numbered(far().exchanges(seg(1, 32)), seg(1, 32), daemon.pid()));
  const std::size_t matched = e.answered + s.answered;

  sim::CountersReport report;
  ASSERT_TRUE(read_counters(1, 32, &report));
  EXPECT_EQ(report.counters[kCounterLbSent], e.requests + s.requests) << "counter 0 counts the cells of both scopes";
  EXPECT_EQ(report.counters[kCounterLbMatched], matched);
  EXPECT_EQ(report.counters[kCounterFarEndRequests], 0u);
  EXPECT_EQ(report.counters[kCounterFarEndAnswers], 0u);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(
      is_banner_then(daemon.out(), start_line(1, 32) + start_line(1, 32) + kStateCantBe3 + std::string(matched, 'l')));
}

TEST_F(RunningTest, FailuresOfBothScopesShareOneCount) {
  far().answer(ete(1, 32), kSilent);
  far().answer(seg(1, 32), kSilent);
  ASSERT_TRUE(hold_events());
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeEndToEnd, kPeriodMs)));
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeSegment, kPeriodMs)));

  // Failures alternate end-to-end, segment. The 3rd one together is the
  // end-to-end test's 2nd: the event comes with two cells of each sent.
  ASSERT_TRUE(wait_events(1));
  ASSERT_TRUE(sync());
  EXPECT_EQ(far().counts(ete(1, 32)).requests, 2u);
  EXPECT_EQ(far().counts(seg(1, 32)).requests, 2u);
  ASSERT_TRUE(release_event());
  ASSERT_TRUE(wait_events(2));
  ASSERT_TRUE(sync());
  EXPECT_EQ(far().counts(ete(1, 32)).requests, 3u);
  EXPECT_EQ(far().counts(seg(1, 32)).requests, 3u);
  // The stops wait at the daemon until the event is over.
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeEndToEnd)));
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeSegment)));
  ASSERT_TRUE(release_event());
  ASSERT_TRUE(settle_after_scripts());

  EXPECT_EQ(events(), (std::vector<std::string>{event_line(1, 32, "ETE", "OAM_F5_LB_FAIL"),
                                                event_line(1, 32, "SEG", "OAM_F5_LB_FAIL")}));
  EXPECT_TRUE(is_banner_then(daemon.out(), start_line(1, 32) + start_line(1, 32) + kStateCantBe3 +
                                               repeat(ete_failure(1, 32) + seg_failure(1, 32), 3)));
}

TEST_F(RunningTest, AnsweredSegmentCellsClearTheCountOfEndToEndFailures) {
  far().answer(ete(1, 32), kSilent);
  far().answer(seg(1, 32), kPrompt);
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeEndToEnd, kPeriodMs)));
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeSegment, kPeriodMs)));
  // Each end-to-end failure is followed by a matched segment answer.
  ASSERT_TRUE(wait_requests(ete(1, 32), 5));
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeEndToEnd)));
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeSegment)));
  ASSERT_TRUE(flush());
  const std::string out = out_after_banner();
  EXPECT_GE(count_of(out, ete_failure(1, 32)), 3u) << out;
  EXPECT_EQ(count_of(out, seg_failure(1, 32)), 0u) << out;
  EXPECT_TRUE(events().empty()) << "the failure count was not cleared by the other scope: " << events()[0];
}

// ---------------------------------------------------------------------------
// Lost responses: a failure line each, the event script at the 3rd and 6th.

struct LostCase {
  const char* name;
  sim::Connection conn;
  uint8_t mode;
  std::string failure;
  const char* scope;
};
// Test names and messages show the case by its name.
void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class LostResponsesTest : public LoopbackProcessTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostResponsesTest, PrintFailuresAndRunTheEventScriptEveryThird) {
  const LostCase& c = GetParam();
  far().answer(c.conn, kSilent);
  ASSERT_TRUE(hold_events());
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(sim::start_command(c.conn.vpi, c.conn.vci, c.mode, kPeriodMs)));

  for (std::size_t event = 1; event <= 2; ++event) {
    ASSERT_TRUE(wait_events(event));
    ASSERT_TRUE(sync());
    EXPECT_EQ(far().counts(c.conn).requests, 3 * event) << "event " << event << " not at failure " << 3 * event;
    if (event == 2) {
      ASSERT_TRUE(send(sim::stop_command(c.conn.vpi, c.conn.vci, c.mode)));
    }
    ASSERT_TRUE(release_event());
  }
  ASSERT_TRUE(settle_after_scripts());
  const std::string line = event_line(c.conn.vpi, c.conn.vci, c.scope, "OAM_F5_LB_FAIL");
  EXPECT_EQ(events(), (std::vector<std::string>{line, line}));
  EXPECT_TRUE(is_banner_then(daemon.out(), start_line(c.conn.vpi, c.conn.vci) + repeat(c.failure, 6)));
  EXPECT_TRUE(requests_are_numbered(far().exchanges(c.conn), c.conn, daemon.pid()));

  sim::CountersReport report;
  ASSERT_TRUE(read_counters(c.conn.vpi, c.conn.vci, &report));
  EXPECT_EQ(report.counters[kCounterLbSent], far().counts(c.conn).requests);
  EXPECT_EQ(report.counters[kCounterLbMatched], 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, LostResponsesTest,
    ::testing::Values(LostCase{"EndToEnd", ete(1, 32), sim::kModeEndToEnd, ete_failure(1, 32), "ETE"},
                      LostCase{"Segment", seg(0, 35), sim::kModeSegment, seg_failure(0, 35), "SEG"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(RunningTest, MatchedResponseClearsTheFailureCount) {
  // Cells 1 and 2 lost, 3 answered, the rest lost.
  far().answer_with(ete(1, 32), [](const sim::DaemonRequest& r) -> std::optional<milliseconds> {
    if (r.seq == 2) return milliseconds(5);
    return std::nullopt;
  });
  ASSERT_TRUE(hold_events());
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeEndToEnd, kPeriodMs)));
  ASSERT_TRUE(wait_events(1));
  ASSERT_TRUE(sync());
  EXPECT_EQ(far().counts(ete(1, 32)).requests, 6u) << "the event is due at the 3rd failure after the match";
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeEndToEnd)));
  ASSERT_TRUE(release_event());
  ASSERT_TRUE(settle_after_scripts());
  EXPECT_EQ(events(), std::vector<std::string>{event_line(1, 32, "ETE", "OAM_F5_LB_FAIL")});
  EXPECT_TRUE(is_banner_then(daemon.out(),
                             start_line(1, 32) + repeat(ete_failure(1, 32), 2) + "l" + repeat(ete_failure(1, 32), 3)));
}

// ---------------------------------------------------------------------------
// A start within one tick after a stop reuses both timers: the response
// timer's one-tick expiry then counts as a failure of the new test. Standard
// output is unbuffered here, so the line is seen as the callback prints it.

struct RestartCase {
  const char* name;
  uint16_t vci;
  uint8_t mode;
  std::string failure;
  bool f5;
};
// Test names and messages show the case by its name.
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class RestartWithinATickTest : public LoopbackProcessTest, public ::testing::WithParamInterface<RestartCase> {
 protected:
  // The stop and the start reach the daemon together: it is held stopped
  // (SIGSTOP) while both are queued on its socket, and takes them one right
  // after the other when it goes on. Sent to a running daemon, they would
  // be a round through the simulator apart, which a loaded machine can
  // stretch past the tick.
  ::testing::AssertionResult stop_and_start_at_once(uint16_t vci, uint8_t mode) {
    if (auto s = daemon.signal(SIGSTOP); !s) return s;
    auto stopped = wait_until([&] { return process_state(daemon.pid()) == 'T'; }, kWait, "the daemon to stop");
    if (stopped) stopped = send(sim::stop_command(1, vci, mode));
    if (stopped) stopped = send(sim::start_command(1, vci, mode, kPeriodMs));
    if (auto s = daemon.signal(SIGCONT); !s) return s;
    return stopped;
  }

 private:
  // The state letter of /proc/<pid>/stat ('T' when stopped), 0 when unread.
  static char process_state(pid_t pid) {
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", &stat)) return 0;
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
  }
};

TEST_P(RestartWithinATickTest, CountsTheStoppedResponseTimerAsAFailure) {
  const RestartCase& c = GetParam();
  const sim::Connection conn{1, c.vci, c.mode == sim::kModeEndToEnd ? Flow::kEndToEnd : Flow::kSegment};
  far().answer(conn, kPrompt);
  DaemonOptions o = script_options();
  o.stdout_unbuffered = true;
  ASSERT_TRUE(start_daemon(o));
  ASSERT_TRUE(send(sim::start_command(1, c.vci, c.mode, kPeriodMs)));
  std::string expected = start_line(1, c.vci);
  if (c.f5) {
    ASSERT_TRUE(wait_answered(conn, 1));
    expected += "l";
    ASSERT_TRUE(wait_out_after_banner(expected));
  }
  ASSERT_TRUE(stop_and_start_at_once(c.vci, c.mode));
  expected += start_line(1, c.vci) + c.failure;
  ASSERT_TRUE(wait_out_after_banner(expected));
  if (c.f5) {
    // The same transmit timer goes on, and so do the tags.
    ASSERT_TRUE(wait_answered(conn, 2));
    expected += "l";
    ASSERT_TRUE(wait_out_after_banner(expected));
    EXPECT_TRUE(requests_are_numbered(far().exchanges(conn), conn, daemon.pid()));
  } else {
    // An F4 transmit timer only prints, also once more after the stop.
    expected += kShouldNotBeHere;
  }
  ASSERT_TRUE(send(sim::stop_command(1, c.vci, c.mode)));
  ASSERT_TRUE(wait_out_after_banner(expected));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), expected));
  EXPECT_EQ(daemon.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, RestartWithinATickTest,
    ::testing::Values(RestartCase{"F5EndToEnd", 32, sim::kModeEndToEnd, ete_failure(1, 32), true},
                      RestartCase{"F5Segment", 32, sim::kModeSegment, seg_failure(1, 32), true},
                      RestartCase{"F4EndToEnd", 4, sim::kModeEndToEnd, "Loopback end to end failure VPI: 1\n", false},
                      RestartCase{"F4Segment", 3, sim::kModeSegment, "f4 Loopback segment failure VPI:1\n", false}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// F4 tests: a line each period, no cell, OAM switched on for the VCI.

struct F4Case {
  const char* name;
  uint16_t vci;
  uint8_t mode;
};
// Test names and messages show the case by its name.
void PrintTo(const F4Case& c, std::ostream* os) { *os << c.name; }

class F4TestTest : public LoopbackProcessTest, public ::testing::WithParamInterface<F4Case> {};

TEST_P(F4TestTest, PrintsEachPeriodAndSendsNothing) {
  const F4Case& c = GetParam();
  DaemonOptions o = script_options();
  o.stdout_unbuffered = true;
  ASSERT_TRUE(start_daemon(o));
  ASSERT_TRUE(send(sim::start_command(1, c.vci, c.mode, 200)));
  ASSERT_TRUE(wait_out_after_banner(start_line(1, c.vci) + repeat(kShouldNotBeHere, 2)));
  const std::size_t before_stop = count_of(daemon.out(), kShouldNotBeHere);
  ASSERT_TRUE(send(sim::stop_command(1, c.vci, c.mode)));
  ASSERT_TRUE(wait_until([&] { return count_of(daemon.out(), kShouldNotBeHere) > before_stop; }, kWait,
                         "the line once more after the stop\n" + daemon.describe()));
  ASSERT_TRUE(settle());
  const std::string out = out_after_banner();
  EXPECT_EQ(out, start_line(1, c.vci) + repeat(kShouldNotBeHere, count_of(out, kShouldNotBeHere)));
  EXPECT_TRUE(answers().empty()) << "an F4 test sent " << sim::hex(answers()[0].bytes);

  std::vector<std::string> calls;
  for (const auto& call : sim::read_atm_log(kAtmLog)) {
    calls.push_back(call.call == "bind" ? "bind " + call.text("vpi") + "/" + call.text("vci") : call.call);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"socket", "setsockopt", "bind 1/" + std::to_string(c.vci), "close"}));
}

INSTANTIATE_TEST_SUITE_P(Loopback, F4TestTest,
                         ::testing::Values(F4Case{"EndToEndVci4", 4, sim::kModeEndToEnd},
                                           F4Case{"SegmentVci3", 3, sim::kModeSegment}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace atmoam::ptest
