// Starting and stopping loopback tests: the idle/running/stopping life of a
// scope, the timers and callbacks a start installs, what a stop clears, and
// the refusals of starts the record cannot hold.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/unit/loopback_fixture.h"

namespace atmoam::test {
namespace {

constexpr int64_t kTickNs = 10'000'000;

std::string call_line(int vpi, int vci) {
  return "start_loopback called with vpi = " + std::to_string(vpi) + " vci = " + std::to_string(vci) + "\n";
}

// VCI an enable_oam call bound its PVC socket to, or -1 when none was made.
int bound_vci(const FakeSys& sys) {
  for (const auto& c : sys.atm_calls) {
    if (c.kind != FakeSys::AtmCall::kBind || c.data.size() < 12) continue;
    int vci = 0;
    std::memcpy(&vci, c.data.data() + 8, sizeof vci);
    return vci;
  }
  return -1;
}

TEST(StartLoopback, InstallsTheScopesTimersAndCallbacks) {
  const struct {
    uint32_t vci;
    uint8_t mode;
    uint16_t record_vci;
    unsigned scope;
    TimerCallback tx;
    TimerCallback timeout;
    int enabled_vci;  // -1: enable_oam not called
    std::size_t records;
  } cases[] = {
      {32, 0, 32, 0, lb_tx_ete, lb_timeout_ete, -1, 2}, {32, 1, 32, 1, lb_tx_seg, lb_timeout_seg, -1, 2},
      {32, 4, 32, 0, lb_tx_ete, lb_timeout_ete, -1, 2}, {4, 0, 0, 0, lb_tx_f4_ete, lb_timeout_ete, 4, 1},
      {3, 1, 0, 1, lb_tx_f4_seg, lb_timeout_seg, 3, 1}, {4, 1, 0, 1, lb_tx_f4_seg, lb_timeout_seg, 4, 1},
      {3, 4, 0, 0, lb_tx_f4_ete, lb_timeout_ete, 3, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "vci " << tc.vci << " mode " << int{tc.mode});
    LoopbackCore fc;
    fc.start(8, tc.vci, tc.mode, 1000);
    EXPECT_EQ(fc.output(), call_line(8, static_cast<int>(tc.vci)));
    EXPECT_EQ(fc.record_count(), tc.records);
    VpciRecord* rec = fc.find(8, tc.record_vci);
    ASSERT_NE(rec, nullptr);
    const unsigned other = 1 - tc.scope;
    EXPECT_EQ(rec->lb_state, 1u << tc.scope);
    EXPECT_EQ(rec->lb_active[tc.scope], 1);
    EXPECT_EQ(rec->lb_active[other], 0);
    EXPECT_EQ(rec->tx_timer[other], 0u);
    EXPECT_EQ(rec->resp_timer[other], 0u);
    EXPECT_EQ(fc.callback_of(rec->tx_timer[tc.scope]), tc.tx);
    EXPECT_EQ(fc.callback_of(rec->resp_timer[tc.scope]), tc.timeout);
    ASSERT_NE(fc.entry(rec->tx_timer[tc.scope]), nullptr);
    ASSERT_NE(fc.entry(rec->resp_timer[tc.scope]), nullptr);
    EXPECT_EQ(fc.entry(rec->tx_timer[tc.scope])->kind, 1);
    EXPECT_EQ(fc.entry(rec->resp_timer[tc.scope])->kind, 0);
    EXPECT_EQ(fc.entry(rec->tx_timer[tc.scope])->arg, rec);
    EXPECT_EQ(fc.entry(rec->resp_timer[tc.scope])->arg, rec);
    // Periodic with the test's period; the response timer waits for the
    // first transmission.
    const FakeSys::FakeTimer* tx = fc.fake_timer(rec->tx_timer[tc.scope]);
    ASSERT_NE(tx, nullptr);
    EXPECT_TRUE(tx->armed);
    EXPECT_EQ(tx->deadline_ns, 100 * kTickNs);
    EXPECT_EQ(tx->interval_ns, 100 * kTickNs);
    EXPECT_FALSE(fc.armed(rec->resp_timer[tc.scope]));
    EXPECT_EQ(rec->resp_timeout, 90u);
    EXPECT_EQ(rec->fail_count, 0u);
    EXPECT_EQ(rec->counted, tc.mode == 4 ? 1 : 0);
    EXPECT_EQ(bound_vci(fc.sys), tc.enabled_vci);
    EXPECT_EQ(fc.sys.open_atm_sockets(), 0u);
  }
}

TEST(StartLoopback, TheFirstCellGoesOutOnePeriodAfterTheStart) {
  LoopbackCore fc;
  fc.start(1, 32, 0, 250);
  fc.new_output();
  fc.advance(249ms);
  EXPECT_TRUE(fc.sys.sent.empty());
  fc.advance(1ms);
  EXPECT_EQ(fc.sys.sent.size(), 1u);
  fc.advance(250ms);
  EXPECT_EQ(fc.sys.sent.size(), 2u);
  // The first cell's response timer ran out 150 ms after it.
  EXPECT_EQ(fc.new_output(), "Loopback end to end failure VPI/VCI: 1/32\n");
}

TEST(StartLoopback, IntervalZeroIsRefusedBeforeAnyRecordOrPvcCall) {
  for (uint32_t vci : {32u, 4u, 3u}) {
    SCOPED_TRACE(vci);
    LoopbackCore fc;
    fc.start(1, vci, 0, 0);
    EXPECT_EQ(fc.output(), call_line(1, static_cast<int>(vci)) + "Error: Loopback frequency \n");
    EXPECT_EQ(fc.record_count(), 0u);
    EXPECT_TRUE(fc.sys.atm_calls.empty());
    EXPECT_EQ(fc.sys.live_timers(), 0u);
  }
}

TEST(StartLoopback, PeriodsBelowOneTickRunButNeverSend) {
  for (uint32_t interval : {1u, 9u}) {
    SCOPED_TRACE(interval);
    LoopbackCore fc;
    fc.start(1, 32, 0, interval);
    VpciRecord* rec = fc.find(1, 32);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->lb_state, 1);
    EXPECT_EQ(rec->lb_active[0], 1);
    EXPECT_NE(rec->tx_timer[0], 0u);
    EXPECT_FALSE(fc.armed(rec->tx_timer[0]));
    fc.advance(10s);
    EXPECT_TRUE(fc.sys.sent.empty());
    EXPECT_EQ(fc.output(), call_line(1, 32));
  }
}

TEST(StartLoopback, CountedModeTakesTheCellCountFromTheUpperHalf) {
  const struct {
    uint32_t interval;
    uint32_t remaining;
    int64_t period_ns;  // 0: transmit timer left disarmed
    uint32_t resp_timeout;
  } cases[] = {
      {(5u << 16) | 1000, 5, 100 * kTickNs, 90},
      {(10u << 16) | 0, 10, 0, 1},
      {100, 0, 10 * kTickNs, 5},
      {0xFFFFFFFF, 65535, 6553 * kTickNs, 6543},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "interval " << tc.interval);
    LoopbackCore fc;
    // Leftovers of an earlier test must not survive a counted start.
    VpciRecord* rec = getVpciPtr(fc.core, 1, 32);
    rec->rx_count = 7;
    rec->rtt_max = 8;
    rec->rtt_min = 9;
    rec->rtt_sum = 10;
    rec->fail_count = 11;
    fc.start(1, 32, 4, tc.interval);
    EXPECT_EQ(fc.output(), call_line(1, 32));
    EXPECT_EQ(rec->remaining, tc.remaining);
    EXPECT_EQ(rec->counted, 1);
    EXPECT_EQ(rec->rx_count, 0u);
    EXPECT_EQ(rec->rtt_max, 0u);
    EXPECT_EQ(rec->rtt_min, 0xFFFFFFFFu);
    EXPECT_EQ(rec->rtt_sum, 0u);
    EXPECT_EQ(rec->fail_count, 0u);
    EXPECT_EQ(rec->lb_state, 1);
    EXPECT_EQ(rec->lb_active[0], 1);
    EXPECT_EQ(rec->lb_active[1], 0);
    EXPECT_EQ(rec->resp_timeout, tc.resp_timeout);
    const FakeSys::FakeTimer* tx = fc.fake_timer(rec->tx_timer[0]);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(tx->armed, tc.period_ns != 0);
    EXPECT_EQ(tx->interval_ns, tc.period_ns);
  }
}

TEST(StartLoopback, ASecondStartOnARunningScopeUpdatesFieldsButKeepsItsTimers) {
  LoopbackCore fc;
  fc.start(1, 32, 0, 1000);
  VpciRecord* rec = fc.find(1, 32);
  ASSERT_NE(rec, nullptr);
  fc.advance(1900ms);
  ASSERT_EQ(rec->fail_count, 1u);
  const TimerId tx = rec->tx_timer[0];
  const TimerId resp = rec->resp_timer[0];
  const std::size_t settimes = fc.sys.settime_log.size();
  fc.new_output();

  fc.start(1, 32, 4, (3u << 16) | 5000);
  EXPECT_EQ(fc.new_output(), call_line(1, 32));
  EXPECT_EQ(rec->fail_count, 0u);
  EXPECT_EQ(rec->resp_timeout, 490u);
  EXPECT_EQ(rec->counted, 1);
  EXPECT_EQ(rec->remaining, 3u);
  EXPECT_EQ(rec->rtt_min, 0xFFFFFFFFu);
  EXPECT_EQ(rec->lb_state, 1);
  EXPECT_EQ(rec->tx_timer[0], tx);
  EXPECT_EQ(rec->resp_timer[0], resp);
  EXPECT_EQ(fc.sys.settime_log.size(), settimes) << "the transmit timer must not be re-armed";
  EXPECT_EQ(fc.fake_timer(tx)->interval_ns, 100 * kTickNs);
  EXPECT_EQ(fc.fake_timer(tx)->deadline_ns, 2'000'000'000);
}

TEST(StartLoopback, StartingTheSecondScopeWarnsAndRunsBoth) {
  LoopbackCore fc;
  fc.start(1, 32, 0, 1000);
  fc.new_output();
  fc.start(1, 32, 1, 1000);
  EXPECT_EQ(fc.new_output(), call_line(1, 32) + "ERROR: state cant be 3\n");
  VpciRecord* rec = fc.find(1, 32);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->lb_state, 3);
  EXPECT_NE(rec->tx_timer[0], rec->tx_timer[1]);
  EXPECT_TRUE(fc.armed(rec->tx_timer[0]));
  EXPECT_TRUE(fc.armed(rec->tx_timer[1]));
  fc.advance(1s);
  ASSERT_EQ(fc.sys.sent.size(), 2u);
  EXPECT_EQ(decode_header(fc.sys.sent[0].record).pti, 5u);
  EXPECT_EQ(decode_header(fc.sys.sent[1].record).pti, 4u);
}

TEST(StartLoopback, AnF4TestOnlyPrintsEachPeriodAndOnceMoreAfterItsStop) {
  for (const auto& [vci, scope] : {std::pair{4u, 0u}, std::pair{3u, 1u}}) {
    SCOPED_TRACE(vci);
    LoopbackCore fc;
    fc.start(1, vci, static_cast<uint8_t>(scope), 1000);
    VpciRecord* vp = fc.find(1, 0);
    ASSERT_NE(vp, nullptr);
    fc.new_output();
    fc.advance(3s);
    EXPECT_EQ(fc.new_output(), "\n Should not be here !!!\n Should not be here !!!\n Should not be here !!!");
    EXPECT_TRUE(fc.sys.sent.empty());
    EXPECT_EQ(vp->counters[kCounterLbSent], 0u);
    EXPECT_FALSE(fc.armed(vp->resp_timer[scope])) << "no F4 response timer is armed by transmissions";

    const TimerId tx = vp->tx_timer[scope];
    EXPECT_EQ(stop_loopback(fc.core, 1, vci, scope), 0);
    fc.advance(10ms);
    EXPECT_EQ(fc.new_output(), "\n Should not be here !!!");
    fc.advance(5s);
    EXPECT_EQ(fc.new_output(), "");
    EXPECT_EQ(fc.record_count(), 1u);
    // The response timer is released; the F4 transmit timer stays for reuse.
    EXPECT_EQ(vp->resp_timer[scope], 0u);
    EXPECT_EQ(vp->tx_timer[scope], tx);
    ASSERT_NE(fc.fake_timer(tx), nullptr);
    EXPECT_FALSE(fc.fake_timer(tx)->deleted);
    EXPECT_FALSE(fc.armed(tx));

    fc.start(1, vci, static_cast<uint8_t>(scope), 500);
    EXPECT_EQ(vp->tx_timer[scope], tx);
    EXPECT_NE(vp->resp_timer[scope], 0u);
    fc.new_output();
    fc.advance(500ms);
    EXPECT_EQ(fc.new_output(), "\n Should not be here !!!");
  }
}

TEST(StopLoopback, StopsARunningTestAndItsTimersReleaseThemselvesOneTickLater) {
  for (unsigned scope : {0u, 1u}) {
    SCOPED_TRACE(scope);
    LoopbackCore fc;
    fc.start(1, 32, static_cast<uint8_t>(scope), 1000);
    fc.advance(1500ms);
    ASSERT_EQ(fc.sys.sent.size(), 1u);
    VpciRecord* rec = fc.find(1, 32);
    const TimerId tx = rec->tx_timer[scope];
    const TimerId resp = rec->resp_timer[scope];
    fc.new_output();

    EXPECT_EQ(stop_loopback(fc.core, 1, 32, scope), 0);
    EXPECT_EQ(fc.new_output(), "");
    EXPECT_EQ(rec->lb_state, 0);
    EXPECT_EQ(rec->lb_active[scope], 0);
    // Both timers are due once, one tick from now.
    ASSERT_GE(fc.sys.settime_log.size(), 2u);
    const auto& last_tx = fc.sys.settime_log[fc.sys.settime_log.size() - 2];
    const auto& last_resp = fc.sys.settime_log.back();
    EXPECT_EQ(last_tx.timer, fc.entry(tx)->timer);
    EXPECT_EQ(last_resp.timer, fc.entry(resp)->timer);
    for (const auto* call : {&last_tx, &last_resp}) {
      EXPECT_EQ(call->value.it_value.tv_sec, 0);
      EXPECT_EQ(call->value.it_value.tv_nsec, kTickNs);
      EXPECT_EQ(call->value.it_interval.tv_sec, 0);
      EXPECT_EQ(call->value.it_interval.tv_nsec, 0);
    }

    fc.advance(10ms);
    EXPECT_EQ(rec->tx_timer[scope], 0u);
    EXPECT_EQ(rec->resp_timer[scope], 0u);
    EXPECT_EQ(fc.sys.live_timers(), 0u);
    EXPECT_EQ(fc.entry(tx), nullptr);
    EXPECT_EQ(fc.entry(resp), nullptr);
    fc.advance(5s);
    EXPECT_EQ(fc.new_output(), "") << "a stopped test prints and counts nothing";
    EXPECT_EQ(fc.sys.sent.size(), 1u);
    EXPECT_EQ(rec->fail_count, 0u);
    EXPECT_EQ(rec->counters[kCounterLbSent], 1u);
  }
}

TEST(StopLoopback, AStopOfANonRunningScopeClearsTheCountedStatistics) {
  const struct {
    const char* name;
    bool counted_ete_running;
    uint32_t scope;
  } cases[] = {
      {"idle end-to-end", false, 0},
      {"idle segment", false, 1},
      {"segment while a counted test runs", true, 1},
      {"scope 4 while a counted test runs", true, 4},
      {"scope 255", true, 255},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackCore fc;
    VpciRecord* rec = getVpciPtr(fc.core, 1, 32);
    if (tc.counted_ete_running) fc.start(1, 32, 4, (4u << 16) | 1000);
    rec->counted = 1;
    rec->remaining = 4;
    rec->rx_count = 5;
    rec->rtt_max = 7;
    rec->rtt_min = 3;
    rec->rtt_sum = 9;
    const uint8_t state = rec->lb_state;
    fc.new_output();
    EXPECT_EQ(stop_loopback(fc.core, 1, 32, tc.scope), -1);
    EXPECT_EQ(fc.new_output(), "Not in Loopback state \n");
    EXPECT_EQ(rec->counted, 0);
    EXPECT_EQ(rec->rx_count, 0u);
    EXPECT_EQ(rec->rtt_max, 0u);
    EXPECT_EQ(rec->rtt_min, 0xFFFFFFFFu);
    EXPECT_EQ(rec->rtt_sum, 0u);
    EXPECT_EQ(rec->remaining, 4u);
    EXPECT_EQ(rec->lb_state, state);
  }
}

TEST(StopLoopback, AStopOfTheOtherScopeTurnsACountedTestIntoAnOrdinaryOne) {
  LoopbackCore fc;
  fc.start(1, 32, 4, (2u << 16) | 1000);
  Fd reader = open_fifo_reader(fc.fifo_path("stats", 1, 32));
  ASSERT_GE(reader.get(), 0);
  EXPECT_EQ(stop_loopback(fc.core, 1, 32, 1), -1);
  fc.advance(5s);
  VpciRecord* rec = fc.find(1, 32);
  EXPECT_EQ(rec->lb_state, 1) << "the test must go on past its two cells";
  EXPECT_EQ(fc.sys.sent.size(), 5u);
  EXPECT_TRUE(read_available(reader).empty());
}

TEST(StopLoopback, VpiAndScopeAreTakenModulo256) {
  LoopbackCore fc;
  fc.start(1, 32, 0, 1000);
  EXPECT_EQ(stop_loopback(fc.core, 257, 32, 256), 0);
  EXPECT_EQ(fc.find(1, 32)->lb_state, 0);
  EXPECT_EQ(fc.record_count(), 2u);
}

TEST(StopLoopback, AStopForAnUnknownConnectionCreatesItsRecord) {
  const struct {
    uint32_t vci;
    uint16_t record_vci;
    std::size_t records;
  } cases[] = {{40, 40, 2}, {4, 0, 1}, {3, 0, 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.vci);
    LoopbackCore fc;
    EXPECT_EQ(stop_loopback(fc.core, 2, tc.vci, 0), -1);
    EXPECT_EQ(fc.output(), "Not in Loopback state \n");
    EXPECT_EQ(fc.record_count(), tc.records);
    VpciRecord* rec = fc.find(2, tc.record_vci);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->fsm_timer[0], 350);
    EXPECT_EQ(rec->rtt_min, 0xFFFFFFFFu);
  }
}

TEST(StartStop, OutOfMemoryForTheRecordIsReportedWithoutANewline) {
  for (uint32_t vci : {32u, 4u}) {
    SCOPED_TRACE(vci);
    LoopbackCore fc;
    fc.sys.fail_allocation_at(1);
    fc.start(1, vci, 0, 1000);
    EXPECT_EQ(fc.new_output(), call_line(1, static_cast<int>(vci)) + "\n No Memory!!oam: tx_loopback");
    EXPECT_EQ(fc.sys.live_timers(), 0u);
    // An F4 start switches OAM on even without a record.
    EXPECT_EQ(bound_vci(fc.sys), vci == 4 ? 4 : -1);

    fc.sys.fail_allocation_at(1);
    EXPECT_EQ(stop_loopback(fc.core, 1, vci, 0), -1);
    EXPECT_EQ(fc.new_output(), "\n No Memory!!tx_loopback");
  }
}

TEST(StartStop, AStartWithinOneTickOfTheStopReusesTheTimersAndCountsTheStaleExpiry) {
  LoopbackCore fc;
  fc.start(1, 32, 0, 1000);
  VpciRecord* rec = fc.find(1, 32);
  fc.advance(1500ms);  // tag 1 went out at 1 s
  const TimerId tx = rec->tx_timer[0];
  const TimerId resp = rec->resp_timer[0];
  ASSERT_EQ(stop_loopback(fc.core, 1, 32, 0), 0);
  fc.advance(5ms);
  fc.start(1, 32, 0, 1000);
  EXPECT_EQ(rec->tx_timer[0], tx);
  EXPECT_EQ(rec->resp_timer[0], resp);
  EXPECT_EQ(fc.sys.live_timers(), 2u);
  fc.new_output();

  fc.advance(5ms);  // the response timer's stop expiry, now with the test wanted
  EXPECT_EQ(fc.new_output(), "Loopback end to end failure VPI/VCI: 1/32\n");
  EXPECT_EQ(rec->fail_count, 1u);
  EXPECT_EQ(rec->resp_timer[0], resp);
  // The transmit timer runs on the new period from the restart.
  fc.advance(994ms);
  EXPECT_EQ(fc.sys.sent.size(), 1u);
  fc.advance(1ms);
  EXPECT_EQ(fc.sys.sent.size(), 2u);
}

TEST(StartStop, TagsStartAtOneAndContinueAcrossStopAndStart) {
  LoopbackCore fc;
  fc.start(1, 32, 0, 1000);
  fc.advance(3s);
  ASSERT_EQ(stop_loopback(fc.core, 1, 32, 0), 0);
  fc.advance(1s);
  fc.start(1, 32, 0, 1000);
  fc.advance(2s);
  EXPECT_EQ(fc.sent_tags(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(fc.find(1, 32)->corr_tag[0], 5u);
}

TEST(StartStop, ATimerThatCannotBeMadeLeavesARunningTestThatSendsNothing) {
  LoopbackCore fc;
  fc.sys.fail_timer_create_errno = EAGAIN;
  fc.start(1, 32, 0, 1000);
  VpciRecord* rec = fc.find(1, 32);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->lb_state, 1);
  EXPECT_EQ(rec->tx_timer[0], 0u);
  EXPECT_EQ(rec->resp_timer[0], 0u);
  fc.advance(5s);
  EXPECT_TRUE(fc.sys.sent.empty());
  EXPECT_EQ(stop_loopback(fc.core, 1, 32, 0), 0);
  EXPECT_EQ(rec->lb_state, 0);

  fc.sys.fail_timer_create_errno = 0;
  fc.start(1, 32, 0, 1000);
  EXPECT_NE(rec->tx_timer[0], 0u);
  EXPECT_NE(rec->resp_timer[0], 0u);
  fc.advance(1s);
  EXPECT_EQ(fc.sys.sent.size(), 1u);
}

// ---- starts the record cannot hold

TEST(StartLoopback, AModeOtherThan0_1_4IsRefusedWithoutTouchingAnything) {
  for (uint8_t mode : {2, 3, 5, 255}) {
    SCOPED_TRACE(int{mode});
    {
      LoopbackCore fc;
      fc.start(1, 32, mode, 1000);
      EXPECT_EQ(fc.output(), call_line(1, 32) + "Error: Loopback mode " + std::to_string(mode) + " not supported\n");
      EXPECT_EQ(fc.record_count(), 0u);
      EXPECT_EQ(fc.sys.live_timers(), 0u);
    }
    {
      LoopbackCore fc;
      fc.start(1, 32, 0, 1000);
      fc.advance(1900ms);
      VpciRecord* rec = fc.find(1, 32);
      VpciRecord before;
      std::memcpy(static_cast<void*>(&before), rec, sizeof before);
      const std::size_t settimes = fc.sys.settime_log.size();
      fc.new_output();
      fc.start(1, 4, mode, 1000);
      fc.start(1, 32, mode, 1000);
      EXPECT_EQ(fc.new_output(), call_line(1, 4) + "Error: Loopback mode " + std::to_string(mode) + " not supported\n" +
                                     call_line(1, 32) + "Error: Loopback mode " + std::to_string(mode) +
                                     " not supported\n");
      EXPECT_EQ(std::memcmp(static_cast<void*>(&before), rec, sizeof before), 0);
      EXPECT_EQ(fc.sys.settime_log.size(), settimes);
      EXPECT_TRUE(fc.sys.atm_calls.empty());
    }
  }
}

TEST(StartLoopback, VcisThatCarryNoF5FlowAreRefusedWithoutTouchingAnything) {
  for (uint32_t vci : {0u, 6u, 7u}) {
    SCOPED_TRACE(vci);
    for (uint8_t mode : {0, 1, 4}) {
      LoopbackCore fc;
      fc.start(1, vci, mode, mode == 4 ? (5u << 16) | 1000u : 1000u);
      EXPECT_EQ(fc.output(), call_line(1, static_cast<int>(vci)) + "Error: Loopback VCI " + std::to_string(vci) +
                                 " not supported\n");
      EXPECT_EQ(fc.record_count(), 0u);
      EXPECT_EQ(fc.sys.live_timers(), 0u);
      EXPECT_TRUE(fc.sys.atm_calls.empty());
    }
  }
}

TEST(StartStop, AVciBeyond16BitsIsRefusedByStartAndStop) {
  for (uint32_t vci : {65536u, 65536u + 32, 0xFFFFFFFFu}) {
    SCOPED_TRACE(vci);
    LoopbackCore fc;
    fc.start(1, 32, 0, 1000);
    VpciRecord* rec = fc.find(1, 32);
    VpciRecord before;
    std::memcpy(static_cast<void*>(&before), rec, sizeof before);
    fc.new_output();
    const std::string refusal = "Error: Loopback VCI " + std::to_string(vci) + " out of range\n";

    fc.start(1, vci, 0, 1000);
    EXPECT_EQ(fc.new_output(), call_line(1, static_cast<int>(vci)) + refusal);
    EXPECT_EQ(stop_loopback(fc.core, 1, vci, 0), -1);
    EXPECT_EQ(fc.new_output(), refusal);
    EXPECT_EQ(fc.record_count(), 2u);
    EXPECT_EQ(std::memcmp(static_cast<void*>(&before), rec, sizeof before), 0) << "1/32 must be untouched";
    EXPECT_EQ(fc.sys.live_timers(), 2u);
  }
}

TEST(StartLoopback, TicksAreTheIntervalOverTenWithoutOverflow) {
  const struct {
    uint32_t interval;
    int64_t ticks;
  } cases[] = {
      {15, 1}, {1000, 100}, {42949672, 4294967}, {42949673, 4294967}, {100000000, 10000000}, {0xFFFFFFFF, 429496729},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.interval);
    LoopbackCore fc;
    fc.start(1, 32, 0, tc.interval);
    VpciRecord* rec = fc.find(1, 32);
    const FakeSys::FakeTimer* tx = fc.fake_timer(rec->tx_timer[0]);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(tx->interval_ns, tc.ticks * kTickNs);
    EXPECT_EQ(tx->deadline_ns, tc.ticks * kTickNs);
  }
}

TEST(StartLoopback, ResponseTimeoutIsTheLargerOfHundredMsShortOfThePeriodAndHalfThePeriod) {
  const struct {
    uint32_t interval;
    uint32_t resp_ticks;
  } cases[] = {
      {1, 1},
      {9, 1},
      {10, 1},
      {20, 1},
      {30, 2},
      {90, 5},
      {100, 5},
      // Between 100 and 200 ms half the period is longer than period - 100 ms:
      // the timeout never shrinks as the period grows.
      {110, 6},
      {120, 6},
      {150, 8},
      {190, 10},
      {200, 10},
      {210, 11},
      {1000, 90},
      {5000, 490},
      {0xFFFFFFFF, 429496719},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.interval);
    LoopbackCore fc;
    fc.start(1, 32, 0, tc.interval);
    EXPECT_EQ(fc.find(1, 32)->resp_timeout, tc.resp_ticks);
  }
}

TEST(StartLoopback, AShortTestDetectsALostResponseBeforeItsNextCell) {
  LoopbackCore fc;
  fc.start(1, 32, 0, 20);
  fc.new_output();
  fc.advance(20ms);
  EXPECT_EQ(fc.sys.sent.size(), 1u);
  fc.advance(10ms);
  EXPECT_EQ(fc.new_output(), "Loopback end to end failure VPI/VCI: 1/32\n");
  EXPECT_EQ(fc.sys.sent.size(), 1u);
  fc.advance(10ms);
  EXPECT_EQ(fc.sys.sent.size(), 2u);
}

}  // namespace
}  // namespace atmoam::test
