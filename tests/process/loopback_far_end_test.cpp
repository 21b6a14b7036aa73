// Far-end loopback requests answered by the shipped daemon, and the far
// end of the simulated line itself (its seeded losses and delays, which the
// simulator program and the benchmarks rely on).
#include <sys/socket.h>

#include <set>

#include "tests/process/loopback_process.h"
#include "tests/process/stand_in.h"

namespace atmoam::ptest {
namespace {

class FarEndRequestTest : public LoopbackProcessTest {};

TEST_F(FarEndRequestTest, RequestOnUnseenConnectionIsAnsweredExactlyAndCounted) {
  ASSERT_TRUE(start_daemon());
  // An odd tag, both flows of a channel nobody has mentioned yet.
  ASSERT_TRUE(far().send_request(ete(7, 77), 0xA1B2C3D4));
  ASSERT_TRUE(wait_own_answers(ete(7, 77), 1));
  ASSERT_TRUE(far().send_request(seg(7, 77), 0x00000001));
  ASSERT_TRUE(wait_own_answers(seg(7, 77), 1));
  ASSERT_TRUE(settle());

  for (const sim::Connection c : {ete(7, 77), seg(7, 77)}) {
    const auto own = far().own_requests(c);
    ASSERT_EQ(own.size(), 1u) << to_string(c);
    EXPECT_TRUE(own[0].answer_exact) << to_string(c) << ": not the request with byte 5 cleared and a fresh CRC-10";
    const sim::FarEndCounts n = far().counts(c);
    EXPECT_EQ(n.own_unmatched, 0u) << to_string(c);
    EXPECT_EQ(n.requests, 0u) << to_string(c) << ": the daemon sent a request of its own";
  }
  const auto sent = answers();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& rec : sent) {
    EXPECT_EQ(sim::sender_pid(rec.bytes), static_cast<uint32_t>(daemon.pid())) << sim::hex(rec.bytes);
    EXPECT_EQ(rec.bytes[kLoopbackInd], 0) << sim::hex(rec.bytes);
  }
  EXPECT_EQ(get_be32(sent[0].bytes.data() + kCorrTag), 0xA1B2C3D4u);
  EXPECT_EQ(sim::header_of(sent[0].bytes).pti, 5u);
  EXPECT_EQ(sim::header_of(sent[1].bytes).pti, 4u);

  // Both answers count as far-end requests received and answered.
  sim::CountersReport report;
  ASSERT_TRUE(read_counters(7, 77, &report));
  sim::CountersReport want;
  want.vpi = 7;
  want.vci = 77;
  want.counters[kCounterFarEndRequests] = 2;
  want.counters[kCounterFarEndAnswers] = 2;
  EXPECT_EQ(report, want) << to_string(report);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), "ll"));
}

TEST_F(FarEndRequestTest, RequestsAtARateAreAllAnswered) {
  ASSERT_TRUE(start_daemon());
  far().start_requests(ete(1, 40), milliseconds(5), 40, 1000);
  ASSERT_TRUE(wait_own_answers(ete(1, 40), 40));
  ASSERT_TRUE(settle());
  const sim::FarEndCounts n = far().counts(ete(1, 40));
  EXPECT_EQ(n.own_sent, 40u);
  EXPECT_EQ(n.own_inexact, 0u);
  EXPECT_EQ(n.own_unmatched, 0u);
  const auto own = far().own_requests(ete(1, 40));
  for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(own[i].tag, 1000 + i);
  EXPECT_TRUE(is_banner_then(daemon.out(), std::string(40, 'l')));
}

// ---------------------------------------------------------------------------
// The far end without a daemon: a stand-in port plays the daemon's side.

// Which of `n` requests a far end with `seed` and `loss` leaves unanswered.
std::set<std::size_t> lost_requests(uint64_t seed, double loss, std::size_t n) {
  StandIn s;
  EXPECT_TRUE(s.kernel.ok()) << s.kernel.error();
  EXPECT_TRUE(s.register_daemon());
  sim::FarEnd far(s.kernel, seed);
  const sim::Connection c = ete(1, 32);
  far.answer(c, sim::AnswerPolicy{milliseconds(0), milliseconds(0), loss, false});
  for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(s.request(c, static_cast<uint32_t>(i + 1)));
  std::string why;
  EXPECT_TRUE(far.wait_requests(c, n, kWait, &why)) << why;
  const std::size_t answered = n - far.counts(c).lost;
  EXPECT_TRUE(far.wait_answered(c, answered, kWait, &why)) << why;
  std::set<std::size_t> lost;
  for (const sim::Exchange& e : far.exchanges(c)) {
    if (!e.answered) lost.insert(e.request.seq);
  }
  return lost;
}

TEST(FarEndTest, LossesAreReproducibleFromTheSeed) {
  constexpr std::size_t kRequests = 200;
  const auto first = lost_requests(7, 0.25, kRequests);
  const auto again = lost_requests(7, 0.25, kRequests);
  const auto other = lost_requests(8, 0.25, kRequests);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  // 200 draws at 25 %: 50 expected, a standard deviation of about 6.
  EXPECT_GT(first.size(), 25u);
  EXPECT_LT(first.size(), 75u);
  EXPECT_TRUE(lost_requests(7, 0.0, kRequests).empty());
  EXPECT_EQ(lost_requests(7, 1.0, 20).size(), 20u);
}

TEST(FarEndTest, AnswersAreTheRequestsLoopedBackAfterTheirDelay) {
  StandIn s;
  ASSERT_TRUE(s.kernel.ok()) << s.kernel.error();
  ASSERT_TRUE(s.register_daemon());
  sim::FarEnd far(s.kernel, 3);
  far.answer(ete(2, 50), sim::AnswerPolicy{milliseconds(20), milliseconds(10), 0.0, false});
  far.answer(seg(2, 50), sim::AnswerPolicy{milliseconds(0), milliseconds(0), 0.0, true});
  for (uint32_t tag = 1; tag <= 5; ++tag) {
    ASSERT_TRUE(s.request(ete(2, 50), tag));
    ASSERT_TRUE(s.request(seg(2, 50), tag));
  }
  // Not the far end's business: unconfigured channels and F4 cells.
  ASSERT_TRUE(s.request(ete(2, 51), 9));
  ASSERT_TRUE(s.request(ete(2, 4), 9));
  std::string why;
  ASSERT_TRUE(far.wait_answered(ete(2, 50), 5, kWait, &why)) << why;
  ASSERT_TRUE(s.kernel.sync(kWait, &why)) << why;

  for (const sim::Exchange& e : far.exchanges(ete(2, 50))) {
    ASSERT_TRUE(e.answered);
    ASSERT_TRUE(e.sent_at.has_value());
    EXPECT_GE(e.due - e.request.received_at, milliseconds(20));
    EXPECT_LE(e.due - e.request.received_at, milliseconds(30));
    EXPECT_GE(*e.sent_at, e.due);
  }
  EXPECT_EQ(far.counts(seg(2, 50)).lost, 5u);
  EXPECT_EQ(far.counts(seg(2, 50)).answered, 0u);
  EXPECT_EQ(far.total().requests, 10u);

  // The stand-in got each ete request back with byte 5 cleared, resealed.
  std::vector<sim::Record> back;
  for (;;) {
    sim::Record r{};
    const ssize_t n = ::recv(s.daemon.fd(), r.data(), r.size(), MSG_DONTWAIT);
    if (n < 0) break;
    back.push_back(r);
  }
  ASSERT_EQ(back.size(), 5u);
  std::set<uint32_t> tags;
  for (const sim::Record& r : back) {
    const uint32_t tag = get_be32(r.data() + kCorrTag);
    tags.insert(tag);
    sim::Record want = sim::make_loopback_request(2, 50, 5, tag);
    want[kLoopbackInd] = 0;
    sim::seal(want);
    EXPECT_EQ(sim::hex(r), sim::hex(want));
  }
  EXPECT_EQ(tags, (std::set<uint32_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace atmoam::ptest
