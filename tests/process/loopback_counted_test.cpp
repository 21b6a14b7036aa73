// Counted loopback tests (start mode 4) in the shipped daemon: the given
// number of cells, then the round-trip statistics on the statistics FIFO,
// to a reader that created and opened it before the start, and the test
// stopped by itself.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/process/loopback_process.h"

namespace atmoam::ptest {
namespace {

// The daemon measures from the instant its transmit timer was due to its
// handling of the answer. That is the far end's turnaround (request
// received to answer sent, stamped by the far end), plus how late the
// request left against the timer's schedule (a wake-up, or a slow daemon
// under valgrind), plus the answer's way back: one send and one wake-up on
// a local netlink socket, far below a tick on any machine that runs these
// tests. The daemon's millisecond arithmetic may round the result up by
// 1 ms, which the tick also covers.
constexpr double kTickMs = 10.0;

double ms_between(sim::Clock::time_point from, sim::Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double turnaround_ms(const sim::Exchange& e) { return ms_between(e.request.received_at, *e.sent_at); }

// The timer is armed when the daemon handles the start, no earlier than
// the test sent it, and its n-th expiry (n from 0) is due n + 1 periods
// later: a request that reached the far end after that instant left at
// most so much behind its schedule.
double lateness_ms(const sim::Exchange& e, sim::Clock::time_point start_sent) {
  const double due = static_cast<double>((e.request.seq + 1) * kPeriodMs);
  return std::max(0.0, ms_between(start_sent, e.request.received_at) - due);
}

::testing::AssertionResult within_a_tick(uint32_t rtt, double turnaround, double lateness, const char* what) {
  if (rtt >= std::floor(turnaround) && rtt <= turnaround + lateness + kTickMs) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << " " << rtt << " ms, far-end turnaround " << turnaround
                                       << " ms, the request up to " << lateness << " ms behind its schedule";
}

class CountedTest : public LoopbackProcessTest {
 protected:
  ::testing::AssertionResult wait_timers_released() {
    return wait_until([&] { return posix_timers_of(daemon.pid()) == 0; }, kWait,
                      "the test's timers to be released\n" + daemon.describe());
  }
};

TEST_F(CountedTest, PublishesTheRoundTripTimesOfItsCells) {
  // Three cells answered after 30, 60 and 90 ms; period 300 ms, so each
  // answer is in well before its response timer (200 ms).
  const std::vector<milliseconds> delays{milliseconds(30), milliseconds(60), milliseconds(90)};
  far().answer_with(ete(1, 32), [delays](const sim::DaemonRequest& r) -> std::optional<milliseconds> {
    if (r.seq < delays.size()) return delays[r.seq];
    return std::nullopt;
  });
  ASSERT_TRUE(start_daemon());
  FifoReader reader;
  ASSERT_TRUE(reader.open_now(sim::stats_fifo_path(1, 32)));
  const sim::Clock::time_point start_sent = sim::Clock::now();
  ASSERT_TRUE(send(sim::counted_start_command(1, 32, 3, kPeriodMs)));

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(reader.read_all(&bytes, kWait)) << daemon.describe();
  const auto stats = sim::decode_stats_report(bytes.data(), bytes.size());
  ASSERT_TRUE(stats) << bytes.size() << " bytes: " << hex_of(bytes);
  ASSERT_TRUE(wait_timers_released());
  ASSERT_TRUE(settle());

  const auto ex = far().exchanges(ete(1, 32));
  ASSERT_EQ(ex.size(), 3u) << "the test did not end after its third cell";
  EXPECT_TRUE(requests_are_numbered(ex, ete(1, 32), daemon.pid()));
  double sum = 0;
  double late_sum = 0;
  for (const auto& e : ex) {
    ASSERT_TRUE(e.sent_at) << "an answer did not leave";
    sum += turnaround_ms(e);
    late_sum += lateness_ms(e, start_sent);
  }
  EXPECT_EQ(stats->vpi, 1u);
  EXPECT_EQ(stats->vci, 32u);
  EXPECT_EQ(stats->responses, 3u);
  EXPECT_TRUE(within_a_tick(stats->rtt_min, turnaround_ms(ex[0]), lateness_ms(ex[0], start_sent), "smallest"))
      << to_string(*stats);
  EXPECT_TRUE(within_a_tick(stats->rtt_max, turnaround_ms(ex[2]), lateness_ms(ex[2], start_sent), "largest"))
      << to_string(*stats);
  // The mean is rounded down from the sum of three values each rounded
  // down: up to 1 ms below the mean turnaround.
  EXPECT_GE(stats->rtt_mean + 1, std::floor(sum / 3)) << to_string(*stats) << ", turnarounds sum " << sum;
  EXPECT_LE(stats->rtt_mean, (sum + late_sum) / 3 + kTickMs)
      << to_string(*stats) << ", turnarounds sum " << sum << ", up to " << late_sum << " ms behind schedule";
  EXPECT_TRUE(is_banner_then(daemon.out(), start_line(1, 32) + "lll"));
}

TEST_F(CountedTest, ThatLosesEveryCellPublishesNoResponses) {
  far().answer(ete(1, 32), sim::AnswerPolicy{milliseconds(0), milliseconds(0), 0.0, true});
  ASSERT_TRUE(start_daemon());
  FifoReader reader;
  ASSERT_TRUE(reader.open_now(sim::stats_fifo_path(1, 32)));
  ASSERT_TRUE(send(sim::counted_start_command(1, 32, 2, 200)));

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(reader.read_all(&bytes, kWait)) << daemon.describe();
  const auto stats = sim::decode_stats_report(bytes.data(), bytes.size());
  ASSERT_TRUE(stats) << bytes.size() << " bytes: " << hex_of(bytes);
  EXPECT_EQ(*stats, (sim::StatsReport{1, 32, 0, 0, 0xFFFFFFFF, 0})) << to_string(*stats);
  ASSERT_TRUE(wait_timers_released());
  ASSERT_TRUE(flush());
  EXPECT_EQ(far().counts(ete(1, 32)).requests, 2u);
  EXPECT_TRUE(is_banner_then(daemon.out(), start_line(1, 32) + repeat(ete_failure(1, 32), 2)));
}

}  // namespace
}  // namespace atmoam::ptest
