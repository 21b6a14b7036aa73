// The status report (command code 14) from the shipped daemon: the tests
// it shows as they start, fail, count down and stop, a test that got no
// response timer because the timer slots ran out, and a requester that
// never opens the FIFO.
#include <signal.h>

#include <string>
#include <vector>

#include "tests/process/loopback_process.h"

namespace atmoam::ptest {
namespace {

using sim::AnswerPolicy;
namespace flag = sim::status_flag;

const AnswerPolicy kPrompt{milliseconds(5), milliseconds(0), 0.0, false};
const AnswerPolicy kSilent{milliseconds(0), milliseconds(0), 0.0, true};
constexpr uint8_t kAll = flag::kRunning | flag::kActive | flag::kTxTimer | flag::kRespTimer;
constexpr uint32_t kPeriodTicks = kPeriodMs / 10;

class StatusTest : public LoopbackProcessTest {
 protected:
  // Sends the request (the reader is there first) and reads the report.
  ::testing::AssertionResult read_status(sim::StatusReport* report, FifoReader* reader = nullptr) {
    FifoReader own;
    if (reader == nullptr) {
      reader = &own;
      if (auto opened = reader->open_now(sim::status_fifo_path()); !opened) return opened;
      if (auto sent = send(sim::status_report_command()); !sent) return sent;
    }
    std::vector<uint8_t> bytes;
    if (auto got = reader->read_all(&bytes, kWait); !got) return got << "\n" << daemon.describe();
    auto decoded = sim::decode_status_report(bytes.data(), bytes.size());
    if (!decoded)
      return ::testing::AssertionFailure() << "status report of " << bytes.size() << " bytes: " << hex_of(bytes);
    *report = *decoded;
    return ::testing::AssertionSuccess();
  }

  static std::vector<std::string> connections(const sim::StatusReport& r) {
    std::vector<std::string> c;
    for (const auto& e : r.entries) c.push_back(std::to_string(e.vpi) + "/" + std::to_string(e.vci));
    return c;
  }
};

TEST_F(StatusTest, ShowsTestsAsTheyRunFailCountDownAndStop) {
  far().answer(ete(1, 32), kPrompt);
  far().answer(seg(1, 33), kSilent);
  far().answer(ete(2, 40), kPrompt);
  ASSERT_TRUE(hold_events());
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeEndToEnd, kPeriodMs)));
  ASSERT_TRUE(send(sim::start_command(1, 33, sim::kModeSegment, kPeriodMs)));
  ASSERT_TRUE(send(sim::counted_start_command(2, 40, 50, kPeriodMs)));

  // The third failure on 1/33 holds the daemon inside the event; the
  // request waits for its end, and the failure count is 3 then.
  ASSERT_TRUE(wait_events(1));
  FifoReader reader;
  ASSERT_TRUE(reader.open_now(sim::status_fifo_path()));
  ASSERT_TRUE(send(sim::status_report_command()));
  ASSERT_TRUE(release_event());
  sim::StatusReport r;
  ASSERT_TRUE(read_status(&r, &reader));
  ASSERT_TRUE(sync());
  EXPECT_EQ(r.version, 2);
  ASSERT_EQ(connections(r), (std::vector<std::string>{"1/0", "1/32", "1/33", "2/0", "2/40"}));
  EXPECT_EQ(r.entries[0], (sim::StatusEntry{1, 0}));
  EXPECT_EQ(r.entries[3], (sim::StatusEntry{2, 0}));

  const sim::StatusEntry& e32 = r.entries[1];
  EXPECT_EQ(e32.scope[0], (sim::StatusScope{kAll, kPeriodTicks, 0})) << to_string(e32);
  EXPECT_EQ(e32.scope[1], sim::StatusScope{}) << to_string(e32);
  EXPECT_EQ(e32.fail_count, 0u);
  EXPECT_GE(e32.counters[kCounterLbSent], 3u) << "three requests went out before the event";
  EXPECT_GE(e32.counters[kCounterLbSent], e32.counters[kCounterLbMatched]);

  const sim::StatusEntry& e33 = r.entries[2];
  EXPECT_EQ(e33.scope[0], sim::StatusScope{}) << to_string(e33);
  EXPECT_EQ(e33.scope[1], (sim::StatusScope{kAll, kPeriodTicks, 0})) << to_string(e33);
  EXPECT_EQ(e33.fail_count, 3u);
  // A fourth cell goes out first when the event lasted past its time.
  EXPECT_GE(e33.counters[kCounterLbSent], 3u);
  EXPECT_LE(e33.counters[kCounterLbSent], 4u);
  EXPECT_EQ(e33.counters[kCounterLbMatched], 0u);
  const sim::StatusHistory& h33 = e33.history[1];
  EXPECT_EQ(h33.period_ms, kPeriodMs);
  EXPECT_EQ(h33.timeouts, 3u);
  EXPECT_EQ(h33.failures_in_a_row, 3u);
  EXPECT_EQ(h33.answered + h33.late, 0u);
  EXPECT_EQ(h33.since_match_ms, sim::kStatusNever);
  EXPECT_LT(h33.since_failure_ms, kPeriodMs) << "the third failure came just before the request";
  EXPECT_EQ(h33.flags & sim::history_flag::kEventRaised, sim::history_flag::kEventRaised);
  EXPECT_EQ(h33.last_tag_sent, e33.counters[kCounterLbSent]);
  const sim::StatusHistory& h32 = e32.history[0];
  EXPECT_EQ(h32.sent, e32.counters[kCounterLbSent]);
  EXPECT_EQ(h32.answered, e32.counters[kCounterLbMatched]) << "answered promptly, all in time";
  EXPECT_EQ(h32.last_tag_matched, h32.answered) << "tags 1, 2, ... all matched";
  EXPECT_GE(h32.rtt_min, 5u);
  EXPECT_LE(h32.rtt_min, h32.rtt_max);
  EXPECT_EQ(e32.history[1], sim::StatusHistory{}) << "the segment scope never ran";

  const sim::StatusEntry& e40 = r.entries[4];
  EXPECT_EQ(e40.scope[0].flags, kAll | flag::kCounted) << to_string(e40);
  EXPECT_EQ(e40.scope[0].period_ticks, kPeriodTicks);
  const uint32_t sent40 = static_cast<uint32_t>(far().counts(ete(2, 40)).requests);
  EXPECT_LE(e40.scope[0].remaining, 50u - 2u) << "two or more cells answered or lost before the report";
  EXPECT_GE(e40.scope[0].remaining, 50u - sent40);
  EXPECT_EQ(e40.scope[0].remaining, 50u - e40.counters[kCounterLbMatched]) << "every answer was matched, none lost";

  // Stopped: nothing runs; the timers are gone once they expired once more.
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeEndToEnd)));
  ASSERT_TRUE(send(sim::stop_command(1, 33, sim::kScopeSegment)));
  ASSERT_TRUE(send(sim::stop_command(2, 40, sim::kScopeEndToEnd)));
  ASSERT_TRUE(wait_until(
      [&] {
        sim::StatusReport now;
        if (!read_status(&now)) return false;
        r = now;
        for (const auto& e : r.entries) {
          if (e.scope[0].flags != 0 || e.scope[1].flags != 0) return false;
        }
        return true;
      },
      kWait, "a status report without running tests or timers\n" + daemon.describe()));
  ASSERT_TRUE(sync());
  EXPECT_EQ(r.entries[1].scope[0].period_ticks, kPeriodTicks) << "the period of the last test stays";
  EXPECT_EQ(r.entries[4].scope[0].remaining, 0u) << "a stop ends the count";
  EXPECT_EQ(r.entries[1].counters[kCounterLbSent], far().counts(ete(1, 32)).requests);
  EXPECT_EQ(r.entries[2].counters[kCounterLbSent], far().counts(seg(1, 33)).requests);
  EXPECT_EQ(r.entries[4].counters[kCounterLbSent], far().counts(ete(2, 40)).requests);
  const std::string out = out_after_banner();
  EXPECT_EQ(out.rfind(start_line(1, 32) + start_line(1, 33) + start_line(2, 40), 0), 0u) << out;
  EXPECT_EQ(daemon.err(), "");
}

// Each test takes two timer slots; on x86-64 glibc the real-time signals
// give 27 of them: the 14th test gets a transmit timer and no response
// timer, the 15th neither. Slots 28 and 29 draw a line each.
TEST_F(StatusTest, ShowsATestThatGotNoResponseTimer) {
  if (SIGRTMAX - SIGRTMIN != 30) {
    GTEST_SKIP() << "the slots run out at the 14th test where SIGRTMAX - SIGRTMIN is 30; here it is "
                 << SIGRTMAX - SIGRTMIN;
  }
  ASSERT_TRUE(start_daemon());
  constexpr uint32_t kLongMs = 600000;  // no cell goes out while the test looks
  std::string expected;
  for (uint16_t vci = 32; vci < 32 + 15; ++vci) {
    ASSERT_TRUE(send(sim::start_command(1, vci, sim::kModeEndToEnd, kLongMs)));
    expected += start_line(1, vci);
    if (vci == 32 + 13) expected += "Timers Not available \n";
    if (vci == 32 + 14) expected += "Timers Not available \n";  // slot 30 is past the signals: no line
  }
  sim::StatusReport r;
  ASSERT_TRUE(read_status(&r));
  ASSERT_EQ(r.entries.size(), 16u);
  for (std::size_t i = 1; i <= 13; ++i) {
    EXPECT_EQ(r.entries[i].scope[0], (sim::StatusScope{kAll, kLongMs / 10, 0})) << to_string(r.entries[i]);
  }
  EXPECT_EQ(r.entries[14].scope[0].flags, flag::kRunning | flag::kActive | flag::kTxTimer) << to_string(r.entries[14]);
  EXPECT_EQ(r.entries[15].scope[0].flags, flag::kRunning | flag::kActive) << to_string(r.entries[15]);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), expected));
  EXPECT_TRUE(answers().empty());
}

TEST_F(StatusTest, ARequesterThatNeverOpensDoesNotHoldTheAnswering) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(sim::status_report_command()));
  ASSERT_TRUE(wait_report_pending());
  // The far end is answered and commands are handled while the report
  // waits for its reader ...
  ASSERT_TRUE(far().send_request(ete(1, 41), 7));
  ASSERT_TRUE(wait_own_answers(ete(1, 41), 1));
  sim::CountersReport counters;
  ASSERT_TRUE(read_counters(1, 41, &counters));
  EXPECT_EQ(counters.counters[kCounterFarEndAnswers], 1u);
  // ... which gives up after its bound; nothing is written later.
  ASSERT_TRUE(wait_no_report_pending());
  FifoReader reader;
  ASSERT_TRUE(reader.open_now(sim::status_fifo_path()));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(reader.read_now().empty());
  EXPECT_TRUE(is_banner_then(daemon.out(), "l"));
  EXPECT_EQ(daemon.err(), "");
}

}  // namespace
}  // namespace atmoam::ptest
