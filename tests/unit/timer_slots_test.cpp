// Slot allocation of the timer service: the bitmap, the slot table each
// platform's real-time signals allow, and what a failed creation leaves.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_core.h"
#include "tests/support/real_core.h"
#include "timer/timer.h"

namespace atmoam::test {
namespace {

constexpr char kNotAvailable[] = "Timers Not available \n";

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool slot_marked(const TimerService& t, int slot) { return (t.timerArr[slot / 32] >> (slot % 32) & 1u) != 0; }

void no_op(Core&, void*) {}

// ---- the bitmap

TEST(TimerSlotBitmap, HandsOutLowestFreeSlotsSkippingBit31OfEveryWord) {
  TimerService t;
  std::vector<int> first48;
  for (int i = 0; i < 48; ++i) first48.push_back(getSigno(t));
  EXPECT_EQ(first48, concat(range(1, 30), range(32, 49)));

  // The bitmap itself holds 10 words: allocation goes on past the table
  // until every bit but the tops of the words and slot 0 is taken.
  std::set<int> all(first48.begin(), first48.end());
  for (int s; (s = getSigno(t)) != -1;) {
    EXPECT_NE(s % 32, 31) << "slot " << s << " uses bit 31 of its word";
    EXPECT_TRUE(all.insert(s).second) << "slot " << s << " handed out twice";
  }
  EXPECT_EQ(all.size(), 10u * 31u - 1u);
  EXPECT_EQ(*all.rbegin(), 9 * 32 + 30);
  EXPECT_EQ(getSigno(t), -1) << "a full bitmap stays full";
  for (int w = 0; w < kTimerWords; ++w) EXPECT_EQ(t.timerArr[w] >> 31, 0u) << "word " << w;
}

TEST(TimerSlotBitmap, SlotZeroIsMarkedByEveryAllocationAndNeverHandedOut) {
  TimerService t;
  EXPECT_EQ(getSigno(t), 1);
  EXPECT_TRUE(slot_marked(t, 0));
  EXPECT_EQ(setSigno(t, 0), 0);
  EXPECT_FALSE(slot_marked(t, 0));
  EXPECT_EQ(getSigno(t), 2) << "slot 0 must never be handed out";
  EXPECT_TRUE(slot_marked(t, 0));
}

struct ReleaseCase {
  const char* name;
  int held;                   // slots 1..held (in allocation order) are taken first
  std::vector<int> released;  // then these are released, in this order
  std::vector<int> next;      // what the following allocations return
};

class TimerSlotRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(TimerSlotRelease, ReleasedSlotsAreHandedOutAgainLowestFirst) {
  const ReleaseCase& c = GetParam();
  TimerService t;
  for (int i = 0; i < c.held; ++i) getSigno(t);
  for (int s : c.released) EXPECT_EQ(setSigno(t, s), 0);
  std::vector<int> got;
  for (std::size_t i = 0; i < c.next.size(); ++i) got.push_back(getSigno(t));
  EXPECT_EQ(got, c.next);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerSlotRelease,
    ::testing::Values(ReleaseCase{"Slot5Of1To10", 10, {5}, {5, 11}},
                      ReleaseCase{"TwoSlotsLowestFirst", 10, {7, 3}, {3, 7, 11}},
                      ReleaseCase{"SlotOfTheSecondWord", 40, {32}, {32, 42}},  // 40 allocations end at 41
                      ReleaseCase{"LastTableSlot", 48, {49, 30}, {30, 49, 50}},
                      ReleaseCase{"ReleaseTwiceIsHarmless", 3, {2, 2}, {2, 4}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// ---- the slot table a platform's real-time signals allow (fake timers)

struct TableCase {
  const char* name;
  int rt_min;
  int rt_max;
  int creations;
  std::vector<int> usable;  // the ids handed out, in order
  int complaints;           // "Timers Not available " lines
  std::vector<int> marked_without_timer;
};

class TimerSlotTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(TimerSlotTable, HandsOutTheSlotsTheSignalsAllow) {
  const TableCase& c = GetParam();
  FakeCore fc;
  fc.sys.rt_min_value = c.rt_min;
  fc.sys.rt_max_value = c.rt_max;

  std::vector<int> ids;
  for (int i = 0; i < c.creations; ++i) {
    const TimerId id = timerCreate(fc.core, 1, no_op, nullptr);
    if (id != 0) ids.push_back(static_cast<int>(id));
  }
  EXPECT_EQ(ids, c.usable);

  std::string expected_out;
  for (int i = 0; i < c.complaints; ++i) expected_out += kNotAvailable;
  EXPECT_EQ(fc.output(), expected_out);
  EXPECT_EQ(fc.errors(), "");

  // Slot s uses signal rt_min + 3 + s; the highest usable slot is on rt_max
  // at most.
  ASSERT_EQ(fc.sys.installed_signals.size(), c.usable.size());
  for (std::size_t i = 0; i < c.usable.size(); ++i) {
    EXPECT_EQ(fc.sys.installed_signals[i], c.rt_min + 3 + c.usable[i]);
    EXPECT_LE(fc.sys.installed_signals[i], c.rt_max);
  }
  EXPECT_EQ(fc.sys.live_timers(), c.usable.size());

  // A creation refused for want of signals leaves its slot marked, and no
  // entry behind.
  for (int s : c.marked_without_timer) {
    EXPECT_TRUE(slot_marked(fc.core.timers, s)) << "slot " << s;
    if (s < kTimerSlots) {
      EXPECT_EQ(fc.core.timers.timerTable[s], nullptr) << "slot " << s;
    }
  }
  EXPECT_EQ(fc.sys.live_allocations(), c.usable.size()) << "one entry per live timer";
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, TimerSlotTable,
    ::testing::Values(
        // x86_64 glibc: SIGRTMAX - SIGRTMIN = 30.
        TableCase{"ThirtySignals", 34, 64, 33, range(1, 27), 2, {28, 29, 30, 32, 33}},
        // mips glibc: 93, enough for every slot of the table.
        TableCase{"NinetyThreeSignals", 34, 127, 49, concat(range(1, 30), range(32, 49)), 1, {50}},
        // Just enough for slot 49: slots 50 and 51 are below the range
        // but past the table; 52 is past the range.
        TableCase{"FiftyTwoSignals", 34, 86, 52, concat(range(1, 30), range(32, 49)), 2, {50, 51, 52, 53}}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(TimerSlotTable, SlotDeletedAmongTenIsTheNextCreated) {
  RealCore rc;
  Probe old_probe;
  Probe new_probe;
  for (TimerId want = 1; want <= 10; ++want) ASSERT_EQ(timerCreate(rc.core, 1, count_run, &old_probe), want);
  ASSERT_EQ(timerDelete(rc.core, 5), 0);
  EXPECT_EQ(rc.core.timers.timerTable[5], nullptr);
  ASSERT_EQ(timerCreate(rc.core, 0, count_run, &new_probe), 5u);
  EXPECT_EQ(timerCreate(rc.core, 0, count_run, &new_probe), 11u);

  // The new timer of slot 5 runs its own callback.
  ASSERT_EQ(timerStart(rc.core, 5, 1, 0), 0);
  ASSERT_TRUE(expired_within(rc.core, 5));
  EXPECT_EQ(run_expiries(rc.core), 1);
  EXPECT_EQ(new_probe.runs, 1);
  EXPECT_EQ(old_probe.runs, 0);
}

// ---- the slot table on this machine's real signals

TEST(TimerSlotTableReal, ThirtySignalPlatformStopsAtSlot27) {
  if (SIGRTMAX - SIGRTMIN != 30) {
    GTEST_SKIP() << "this slot table is that of a platform where SIGRTMAX - SIGRTMIN is 30; here it is "
                 << SIGRTMAX - SIGRTMIN;
  }
  RealCore rc;
  std::vector<Probe> probes(32);
  std::vector<int> ids;
  for (int i = 0; i < 31; ++i) ids.push_back(static_cast<int>(timerCreate(rc.core, 1, count_run, &probes[i])));
  EXPECT_EQ(ids, concat(range(1, 27), {0, 0, 0, 0}));  // slots 28, 29, 30, 32
  EXPECT_EQ(rc.output(), std::string(kNotAvailable) + kNotAvailable);
  EXPECT_EQ(rc.errors(), "");
  for (int s : {28, 29, 30, 32}) EXPECT_TRUE(slot_marked(rc.core.timers, s)) << "slot " << s;

  // Slot 27 signals SIGRTMAX itself, and its expiry reaches its callback.
  ASSERT_EQ(timerStart(rc.core, 27, 1, 0), 0);
  ASSERT_TRUE(expired_within(rc.core, 27));
  EXPECT_EQ(run_expiries(rc.core), 1);
  EXPECT_EQ(probes[26].runs, 1);
}

TEST(TimerSlotTableReal, FortyEightSlotsOnThisPlatformsRange) {
  const int signals = SIGRTMAX - SIGRTMIN;
  if (signals < 52) {
    GTEST_SKIP() << "slot 49 needs SIGRTMAX - SIGRTMIN >= 52; this platform has " << signals;
  }
  FakeCore fc;  // the platform's own SIGRTMIN and SIGRTMAX, timers faked
  ASSERT_EQ(fc.sys.rt_min(), SIGRTMIN);
  ASSERT_EQ(fc.sys.rt_max(), SIGRTMAX);
  std::vector<int> ids;
  for (int i = 0; i < 49; ++i) ids.push_back(static_cast<int>(timerCreate(fc.core, 1, no_op, nullptr)));
  EXPECT_EQ(ids, concat(concat(range(1, 30), range(32, 49)), {0}));
  EXPECT_EQ(fc.output(), kNotAvailable);
  ASSERT_FALSE(fc.sys.installed_signals.empty());
  EXPECT_EQ(fc.sys.installed_signals.back(), SIGRTMIN + 3 + 49);
}

TEST(TimerSlotTableReal, FortyEightTimersWhereTheSignalsSuffice) {
  const int signals = SIGRTMAX - SIGRTMIN;
  if (signals < 52) {
    GTEST_SKIP() << "slot 49 needs SIGRTMAX - SIGRTMIN >= 52; this platform has " << signals;
  }
  {
    // qemu-user maps the target's real-time signals onto the host's, and
    // refuses those it has no host signal for.
    sigevent sev{};
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGRTMIN + 3 + 49;
    timer_t probe;
    if (::timer_create(CLOCK_REALTIME, &sev, &probe) != 0) {
      GTEST_SKIP() << "SIGRTMAX - SIGRTMIN is " << signals << " but timer_create refuses signal "
                   << sev.sigev_signo << " (" << std::strerror(errno)
                   << "): an emulator that cannot deliver the target's higher real-time signals";
    }
    ::timer_delete(probe);
  }
  RealCore rc;
  std::vector<Probe> probes(49);
  std::vector<int> ids;
  for (int i = 0; i < 49; ++i) ids.push_back(static_cast<int>(timerCreate(rc.core, 1, count_run, &probes[i])));
  EXPECT_EQ(ids, concat(concat(range(1, 30), range(32, 49)), {0}));
  EXPECT_EQ(rc.output(), kNotAvailable);
  EXPECT_EQ(rc.errors(), "");

  // The highest slot's expiry reaches its callback.
  ASSERT_EQ(timerStart(rc.core, 49, 1, 0), 0);
  ASSERT_TRUE(expired_within(rc.core, 49));
  EXPECT_EQ(run_expiries(rc.core), 1);
  EXPECT_EQ(probes[47].runs, 1);
}

// ---- failed creations

struct FailureCase {
  const char* name;
  void (*inject)(FakeSys&);
  bool created;      // the creation still yields a timer
  const char* err;   // what core.err shows
};

class TimerCreateFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TimerCreateFailure, FailedCreationFreesItsSlot) {
  const FailureCase& c = GetParam();
  FakeCore fc;
  for (TimerId want = 1; want <= 3; ++want) ASSERT_EQ(timerCreate(fc.core, 1, no_op, nullptr), want);

  c.inject(fc.sys);
  const TimerId id = timerCreate(fc.core, 0, no_op, nullptr);
  EXPECT_EQ(fc.errors(), c.err);
  EXPECT_EQ(fc.output(), "");
  if (c.created) {
    EXPECT_EQ(id, 4u) << "signal set-up failures are reported and creation goes on";
    EXPECT_EQ(fc.sys.live_timers(), 4u);
    return;
  }
  EXPECT_EQ(id, 0u);
  EXPECT_FALSE(slot_marked(fc.core.timers, 4)) << "a failed creation must not keep a usable slot";
  EXPECT_EQ(fc.core.timers.timerTable[4], nullptr);
  EXPECT_EQ(fc.sys.live_allocations(), 3u) << "the entry of the failed creation must be freed";
  EXPECT_EQ(fc.sys.live_timers(), 3u);

  fc.sys.fail_timer_create_errno = 0;
  EXPECT_EQ(timerCreate(fc.core, 0, no_op, nullptr), 4u) << "the next creation gets the same slot";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerCreateFailure,
    ::testing::Values(
        FailureCase{"NoMemoryForTheEntry", [](FakeSys& s) { s.fail_allocation_at(1); }, false, ""},
        FailureCase{"TimerCreateFails", [](FakeSys& s) { s.fail_timer_create_errno = EAGAIN; }, false,
                    "timer_create: Resource temporarily unavailable\n"},
        FailureCase{"SigactionFails", [](FakeSys& s) { s.fail_install_signal_errno = EINVAL; }, true,
                    "sigaction: Invalid argument\n"},
        FailureCase{"SigemptysetFails", [](FakeSys& s) { s.fail_empty_signal_set_errno = EINVAL; }, true,
                    "sigemptyset: Invalid argument\n"}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace atmoam::test
