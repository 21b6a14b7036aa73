// Far-end loopback requests are answered whatever else the shipped daemon
// is doing: while the event script runs, while its standard output is
// gone or stuck, and a forged timer signal changes nothing. What the
// daemon prints reaches the log when it happens, and at SIGTERM.
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/process/loopback_process.h"

namespace atmoam::ptest {
namespace {

const sim::AnswerPolicy kSilent{milliseconds(0), milliseconds(0), 1.0, false};

class AnsweringTest : public LoopbackProcessTest {
 protected:
  // n far-end requests on conn, each answered before the next is sent.
  ::testing::AssertionResult requests_answered(const sim::Connection& conn, uint32_t first_tag, std::size_t n) {
    const std::size_t before = far().counts(conn).own_answered;
    for (std::size_t i = 0; i < n; ++i) {
      if (!far().send_request(conn, first_tag + static_cast<uint32_t>(i))) {
        return ::testing::AssertionFailure() << "far end could not send";
      }
      if (auto a = wait_own_answers(conn, before + i + 1); !a) return a;
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(AnsweringTest, FarEndRequestsAreAnsweredWhileTheEventScriptRunsEverythingElseWaits) {
  far().answer(ete(1, 32), kSilent);
  ASSERT_TRUE(hold_events());
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeEndToEnd, kPeriodMs)));
  ASSERT_TRUE(wait_events(1));

  // The script is held: requests on another channel are answered at once.
  ASSERT_TRUE(requests_answered(ete(1, 40), 1, 3));
  // A command waits for the end of the script: the counters requested now
  // come after it, in order after the stop sent before them.
  FifoReader reader;
  ASSERT_TRUE(reader.open_now(sim::counters_fifo_path(1, 40)));
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeEndToEnd)));
  ASSERT_TRUE(send(sim::counters_report_command(1, 40)));
  // A request on 1/40 is answered at once all the same: the counters
  // request of 1/40 before it is handled without it.
  ASSERT_TRUE(requests_answered(ete(1, 40), 4, 1));
  ASSERT_TRUE(requests_answered(ete(1, 41), 1, 1));
  EXPECT_TRUE(reader.read_now().empty()) << "a command was handled while the script ran";

  ASSERT_TRUE(release_event());
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(reader.read_all(&bytes, kWait));
  const auto report = sim::decode_counters_report(bytes.data(), bytes.size());
  ASSERT_TRUE(report) << hex_of(bytes);
  EXPECT_EQ(report->counters[2], 3u) << "the report counted a request that came after it";
  EXPECT_EQ(report->counters[3], 3u);
  ASSERT_TRUE(flush());
  EXPECT_EQ(events(), std::vector<std::string>{event_line(1, 32, "ETE", "OAM_F5_LB_FAIL")});
  // The transmit expiry of 1/32 during the script took its place before or
  // after the stop, by when it came: a 4th cell went out after the script
  // or not, and the stop took effect either way.
  const uint64_t cells = far().counts(ete(1, 32)).requests;
  EXPECT_TRUE(cells == 3u || cells == 4u) << cells;
  EXPECT_TRUE(is_banner_then(daemon.out(), start_line(1, 32) + repeat(ete_failure(1, 32), 3) + "lllll"));
  EXPECT_EQ(far().counts(ete(1, 40)).own_inexact, 0u) << "an answer was not the request with byte 5 cleared";
}

TEST_F(AnsweringTest, FailureLinesReachTheLogWithoutAFollowingRecord) {
  far().answer(ete(1, 32), kSilent);
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeEndToEnd, kPeriodMs)));
  ASSERT_TRUE(daemon.wait_out_contains(start_line(1, 32)));
  // Nothing is sent after the start: the callback's own flush brings it.
  ASSERT_TRUE(wait_out_after_banner(start_line(1, 32) + ete_failure(1, 32)));
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeEndToEnd)));
}

TEST_F(AnsweringTest, LinesStillBufferedAtSigtermAreWritten) {
  ASSERT_TRUE(start_daemon());
  // Dropped with a line that is not flushed by itself.
  ASSERT_TRUE(send(sim::make_cell(1, 32, 5, 0x00, 1, 0)));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), ""));
  ASSERT_TRUE(daemon.signal(SIGTERM));
  ASSERT_TRUE(daemon.wait_exit());
  EXPECT_TRUE(WIFSIGNALED(daemon.wait_status()) && WTERMSIG(daemon.wait_status()) == SIGTERM)
      << "status " << daemon.wait_status();
  EXPECT_TRUE(is_banner_then(daemon.out(), "ERROR Wrong type and function\n"));
}

TEST_F(AnsweringTest, AReaderOfStandardOutputThatGoesCostsTheOutputNotTheDaemon) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(requests_answered(ete(1, 32), 1, 1));
  daemon.close_output_reader();
  ASSERT_TRUE(requests_answered(ete(1, 32), 2, 3));
  ASSERT_TRUE(settle());
  EXPECT_FALSE(daemon.exited()) << daemon.describe();
}

TEST_F(AnsweringTest, AReaderOfStandardOutputThatStopsReadingDoesNotStopTheAnswering) {
  DaemonOptions o = script_options();
  o.stdout_pipe_size = 4096;  // one page: full after some 4,000 answers
  ASSERT_TRUE(start_daemon(o));
  constexpr std::size_t kRequests = 6000;
  daemon.stop_reading_output();
  ASSERT_TRUE(requests_answered(ete(1, 32), 1, kRequests));
  daemon.resume_reading_output();
  daemon.out();  // the reader empties the pipe
  // What found no room was dropped; a note says how much, once the reader
  // takes output again.
  ASSERT_TRUE(requests_answered(ete(1, 33), 1, 1));
  ASSERT_TRUE(settle());
  std::string rest;
  ASSERT_TRUE(starts_with_banner(daemon.out(), &rest));
  const std::string note_head = "\n(atm-oamd: ";
  const std::size_t at = rest.find(note_head);
  ASSERT_NE(at, std::string::npos) << "no note of the dropped output";
  const std::size_t dropped = std::stoul(rest.substr(at + note_head.size()));
  const std::string note = note_head + std::to_string(dropped) + " bytes of output dropped: no reader took them)\n";
  ASSERT_EQ(rest.substr(at, note.size()), note);
  EXPECT_EQ(rest.substr(0, at), std::string(at, 'l'));
  EXPECT_EQ(rest.substr(at + note.size()), std::string(rest.size() - at - note.size(), 'l'));
  EXPECT_EQ(at + dropped + (rest.size() - at - note.size()), kRequests + 1) << "every answer printed or counted";
}

TEST_F(AnsweringTest, ATimerSignalSentWithKillIsNoExpiry) {
  far().answer(ete(1, 32), kSilent);
  ASSERT_TRUE(start_daemon());
  // A long period: no timer of the test expires meanwhile.
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeEndToEnd, 60000)));
  ASSERT_TRUE(settle());
  for (int slot = 1; slot <= 2; ++slot) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(daemon.signal(SIGRTMIN + 3 + slot));
  }
  ASSERT_TRUE(flush());
  EXPECT_TRUE(is_banner_then(daemon.out(), start_line(1, 32)));
  EXPECT_EQ(far().counts(ete(1, 32)).requests, 0u);
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeEndToEnd)));
}

// Records and expiries that came while the event script ran are handled in
// the order they came: a response that arrived before its timeout matches
// and no failure is printed; one that arrived after it is late. The event
// comes from a second test (1/33, silent, period 100 ms) while the first
// (1/32, period 2 s, response timeout 1.9 s) waits for the answer to its
// first cell, which the far end sends 1 s or 1.95 s after the cell; the
// script lasts 3 s, across both. Batched, one record at a time and on a
// kernel without the batch calls alike.
struct OrderCase {
  const char* name;
  milliseconds answer_after;
  std::size_t failures_of_1_32;
  std::vector<std::string> env;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class ScriptOrderTest : public AnsweringTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ScriptOrderTest, ResponsesAndTimeoutsDuringTheScriptKeepTheirOrder) {
  const OrderCase& c = GetParam();
  constexpr char kDone[] = "/run/lbtest/done";
  DaemonOptions o = options({"-s", std::string("sleep 3; echo done > ") + kDone});
  o.env = c.env;
  const milliseconds first = c.answer_after;
  far().answer_with(ete(1, 32), [first](const sim::DaemonRequest& r) -> std::optional<milliseconds> {
    return r.seq == 0 ? first : milliseconds(0);
  });
  far().answer(ete(1, 33), kSilent);
  ASSERT_TRUE(start_daemon(o));
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeEndToEnd, 2000)));
  ASSERT_TRUE(wait_requests(ete(1, 32), 1));
  ASSERT_TRUE(send(sim::start_command(1, 33, sim::kModeEndToEnd, 100)));
  std::string done;
  ASSERT_TRUE(wait_until([&] { return read_file(kDone, &done) && !done.empty(); }, kWait, "the end of the script"));
  // After the script the first test's next cell goes out and is answered.
  ASSERT_TRUE(wait_answered(ete(1, 32), 2));
  ASSERT_TRUE(send(sim::stop_command(1, 33, sim::kScopeEndToEnd)));
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeEndToEnd)));
  ASSERT_TRUE(flush());
  const std::string out = out_after_banner();
  EXPECT_EQ(count_of(out, ete_failure(1, 32)), c.failures_of_1_32) << out;
  EXPECT_GE(count_of(out, ete_failure(1, 33)), 3u) << "the event came from 1/33";
  sim::CountersReport report;
  ASSERT_TRUE(read_counters(1, 32, &report));
  EXPECT_EQ(report.counters[1], 2u) << "both answers matched, the late one too";
}

INSTANTIATE_TEST_SUITE_P(
    Answering, ScriptOrderTest,
    ::testing::Values(OrderCase{"InTimeBatched", milliseconds(1000), 0, {}},
                      OrderCase{"InTimeOneRecordAtATime", milliseconds(1000), 0, {"ATMOAM_BATCH=0"}},
                      OrderCase{"InTimeWithoutBatchCalls", milliseconds(1000), 0, {"ATMOAM_MMSG_ENOSYS=1"}},
                      OrderCase{"LateBatched", milliseconds(1950), 1, {}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace atmoam::ptest
