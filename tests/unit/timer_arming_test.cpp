// Arming, disarming and reading timers, on real POSIX timers.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "tests/support/real_core.h"
#include "timer/timer.h"

namespace atmoam::test {
namespace {

constexpr int64_t kSecond = 1000000000;

struct ArmCase {
  const char* name;
  uint32_t ticks;
  uint8_t periodic;
  timespec first;     // the first expiry asked for
  timespec interval;  // the reload interval
};

class TimerArming : public ::testing::TestWithParam<ArmCase> {};

TEST_P(TimerArming, ArmsTicksOfTenMilliseconds) {
  const ArmCase& c = GetParam();
  RealCore rc;
  Probe probe;
  const TimerId id = timerCreate(rc.core, c.periodic, count_run, &probe);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(timerStart(rc.core, id, c.ticks, c.periodic), 0);
  const itimerspec v = pending(rc.core, id);
  timerStop(rc.core, id);

  EXPECT_EQ(v.it_interval.tv_sec, c.interval.tv_sec);
  EXPECT_EQ(v.it_interval.tv_nsec, c.interval.tv_nsec);
  const int64_t first = to_ns(c.first);
  const int64_t left = to_ns(v.it_value);
  if (first == 0) {
    EXPECT_EQ(left, 0) << "a zero first expiry leaves the timer disarmed";
  } else {
    // The time since the arming has been taken off, nothing more.
    EXPECT_LE(left, first);
    EXPECT_GT(left, first >= kSecond ? first - kSecond : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerArming,
    ::testing::Values(ArmCase{"Periodic250", 250, 1, {2, 500000000}, {2, 500000000}},
                      ArmCase{"OneShot7", 7, 0, {0, 70000000}, {0, 0}},
                      ArmCase{"PeriodicOneSecond", 100, 1, {1, 0}, {1, 0}},
                      ArmCase{"AnyNonZeroFlagIsPeriodic", 1, 0x80, {0, 10000000}, {0, 10000000}},
                      ArmCase{"ZeroTicksPeriodic", 0, 1, {0, 0}, {0, 0}},
                      ArmCase{"ZeroTicksOneShot", 0, 0, {0, 0}, {0, 0}},
                      ArmCase{"LargestTickCount", 0xFFFFFFFFu, 0, {42949672, 950000000}, {0, 0}}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(TimerArming, ArmingReplacesTheSettingInForce) {
  RealCore rc;
  Probe probe;
  const TimerId id = timerCreate(rc.core, 1, count_run, &probe);
  ASSERT_EQ(timerStart(rc.core, id, 250, 1), 0);
  ASSERT_EQ(timerStart(rc.core, id, 0, 1), 0);
  itimerspec v = pending(rc.core, id);
  EXPECT_EQ(to_ns(v.it_value), 0) << "0 ticks disarm a running timer";
  EXPECT_EQ(to_ns(v.it_interval), 0);

  ASSERT_EQ(timerReset(rc.core, id, 250, 1), 0);
  ASSERT_EQ(timerStop(rc.core, id), 0);
  v = pending(rc.core, id);
  EXPECT_EQ(to_ns(v.it_value), 0) << "timerStop disarms";
  EXPECT_EQ(to_ns(v.it_interval), 0);
}

TEST(TimerArming, DisarmedTimerReadsZero) {
  RealCore rc;
  Probe probe;
  const TimerId id = timerCreate(rc.core, 0, count_run, &probe);
  ASSERT_NE(id, 0u);
  itimerspec v;
  std::memset(&v, 0x5A, sizeof v);
  EXPECT_EQ(timerPending(rc.core, id, &v), 0);
  EXPECT_EQ(to_ns(v.it_value), 0) << "a new timer is created disarmed";
  EXPECT_EQ(to_ns(v.it_interval), 0);
}

TEST(TimerArming, ResetOfRunningPeriodicTimerFiresOnceThenStaysDisarmed) {
  RealCore rc;
  Probe probe;
  const TimerId id = timerCreate(rc.core, 1, count_run, &probe);
  ASSERT_EQ(timerStart(rc.core, id, 250, 1), 0);
  ASSERT_EQ(timerReset(rc.core, id, 1, 0), 0);
  itimerspec v = pending(rc.core, id);
  EXPECT_EQ(to_ns(v.it_interval), 0) << "the reset is one-shot";
  EXPECT_GT(to_ns(v.it_value), 0);
  EXPECT_LE(to_ns(v.it_value), 10000000) << "due one tick after the reset";

  ASSERT_TRUE(expired_within(rc.core, id));
  EXPECT_EQ(run_expiries(rc.core), 1);
  EXPECT_EQ(probe.runs, 1);
  v = pending(rc.core, id);
  EXPECT_EQ(to_ns(v.it_value), 0) << "disarmed after its one expiry: it cannot fire again";
  EXPECT_EQ(to_ns(v.it_interval), 0);
  EXPECT_EQ(run_expiries(rc.core), 0);
}

TEST(TimerArming, TimerIdZeroIsANoOpForEveryOperation) {
  RealCore rc;
  Probe probe;
  const TimerId live = timerCreate(rc.core, 1, count_run, &probe);
  ASSERT_EQ(timerStart(rc.core, live, 250, 1), 0);
  TimerService before = rc.core.timers;

  EXPECT_EQ(timerStart(rc.core, 0, 1, 1), 0);
  EXPECT_EQ(timerReset(rc.core, 0, 1, 0), 0);
  EXPECT_EQ(timerStop(rc.core, 0), 0);
  itimerspec v;
  std::memset(&v, 0x5A, sizeof v);
  itimerspec untouched;
  std::memset(&untouched, 0x5A, sizeof untouched);
  EXPECT_EQ(timerPending(rc.core, 0, &v), 0);
  EXPECT_EQ(std::memcmp(&v, &untouched, sizeof v), 0) << "timerPending(0) must leave the structure as it was";
  EXPECT_EQ(timerDelete(rc.core, 0), 0);

  EXPECT_EQ(std::memcmp(&before, &rc.core.timers, sizeof before), 0) << "no slot or entry may change";
  const itimerspec after = pending(rc.core, live);
  EXPECT_EQ(after.it_interval.tv_sec, 2) << "the live timer keeps its setting";
  EXPECT_EQ(after.it_interval.tv_nsec, 500000000);
  EXPECT_GT(to_ns(after.it_value), 0);
  EXPECT_EQ(rc.output(), "");
  EXPECT_EQ(rc.errors(), "");
}

TEST(TimerArming, SignalOfADeletedTimerRunsNoCallback) {
  RealCore rc;
  Probe deleted;
  Probe kept;
  const TimerId gone = timerCreate(rc.core, 0, count_run, &deleted);
  const TimerId live = timerCreate(rc.core, 0, count_run, &kept);
  ASSERT_NE(gone, 0u);
  ASSERT_NE(live, 0u);
  ASSERT_EQ(timerDelete(rc.core, gone), 0);

  // The handler stays installed for the freed slot's signal.
  ASSERT_EQ(raise(SIGRTMIN + kSignalOffset + static_cast<int>(gone)), 0);
  run_expiries(rc.core);
  EXPECT_EQ(deleted.runs, 0);
  EXPECT_EQ(kept.runs, 0) << "the expiry of one slot must not run another slot's callback";
}

}  // namespace
}  // namespace atmoam::test
