// The concurrency rule, on real timers and signals: callbacks run only at
// the receive wait of the loop, one at a time; an expiry at any other
// moment is handled at the next wait, which it ends at once. The wait
// while the event script runs is not ended by expiries: their callbacks
// wait for the script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/loop.h"
#include "kernel/netlink.h"
#include "tests/support/fake_core.h"
#include "tests/support/real_core.h"
#include "timer/timer.h"

namespace atmoam::test {
namespace {

using Clock = std::chrono::steady_clock;

// Far longer than any wait here should take; a wait that runs into it has
// missed its wake-up.
constexpr auto kBound = 5000ms;
constexpr int kBoundMs = 5000;

// A datagram socket pair standing in for the OAM socket: nothing arrives
// on it unless the test sends, and what arrives is never a kernel record.
class SocketPair {
 public:
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fd_) != 0) fd_[0] = fd_[1] = -1;
  }
  ~SocketPair() {
    for (int fd : fd_) {
      if (fd >= 0) ::close(fd);
    }
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  int daemon_end() const { return fd_[0]; }
  int peer_end() const { return fd_[1]; }

 private:
  int fd_[2];
};

// The way out of a wait that missed its wake-up: unless cancelled within
// its bound, runs `action` (which ends the wait) in a thread of its own.
class Rescue {
 public:
  Rescue(std::chrono::milliseconds bound, std::function<void()> action)
      : action_(std::move(action)), thread_([this, bound] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cv_.wait_for(lock, bound, [this] { return cancelled_; })) {
            acted_ = true;
            action_();
          }
        }) {}
  ~Rescue() { cancel(); }
  Rescue(const Rescue&) = delete;
  Rescue& operator=(const Rescue&) = delete;

  // True when the wait had to be ended by the rescue.
  bool cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
    thread_.join();
    return acted_;
  }

 private:
  std::function<void()> action_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  bool acted_ = false;
  QuietThread thread_;
};

class WaitExpiry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sock_.daemon_end(), 0);
    rc_.core.oam_socket = sock_.daemon_end();
  }

  TimerId one_shot(Probe& probe) {
    const TimerId id = timerCreate(rc_.core, 0, count_run, &probe);
    EXPECT_NE(id, 0u);
    return id;
  }

  // One turn of the receive loop, with a watchdog in case it never wakes.
  ::testing::AssertionResult step() {
    // A one-byte message, which is no record, wakes the loop.
    const int peer = sock_.peer_end();
    Rescue rescue(kBound, [peer] {
      const char byte = 0;
      [[maybe_unused]] const ssize_t n = ::send(peer, &byte, 1, 0);
    });
    {
      AtWait at_wait;
      daemon_step(rc_.core);
    }
    if (rescue.cancel()) return ::testing::AssertionFailure() << "the receive wait missed its wake-up";
    return ::testing::AssertionSuccess();
  }

  // Lets the receive loop turn until `probe` has run `runs` times.
  ::testing::AssertionResult steps_until(const Probe& probe, int runs, int max_steps = 20) {
    for (int i = 0; i < max_steps && probe.runs < runs; ++i) {
      ::testing::AssertionResult r = step();
      if (!r) return r;
    }
    if (probe.runs < runs) return ::testing::AssertionFailure() << probe.runs << " runs after " << max_steps << " turns";
    return ::testing::AssertionSuccess();
  }

  RealCore rc_;
  SocketPair sock_;
};

// ---- the receive wait

TEST_F(WaitExpiry, ExpiryBetweenWaitsRunsAtTheNextWaitWhichReturnsAtOnce) {
  Probe probe;
  const TimerId id = one_shot(probe);
  ASSERT_EQ(timerStart(rc_.core, id, 1, 0), 0);

  // The loop is busy with a record while the timer expires.
  ASSERT_TRUE(expired_within(rc_.core, id));
  EXPECT_EQ(probe.runs, 0) << "a callback ran while a record was being handled";

  const auto start = Clock::now();
  int woke;
  {
    AtWait at_wait;
    woke = rc_.sys.wait_readable(sock_.daemon_end(), kBoundMs);
  }
  EXPECT_EQ(woke, 0);
  EXPECT_LT(Clock::now() - start, kBound) << "the noted expiry did not end the wait: a lost wake-up";
  EXPECT_EQ(probe.runs, 0) << "the wait itself runs no callback";

  EXPECT_EQ(run_expiries(rc_.core), 1);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(probe.runs_outside_waits, 0);
  EXPECT_EQ(run_expiries(rc_.core), 0) << "each expiry runs its callback once";
}

TEST_F(WaitExpiry, ExpiryDuringRecordHandlingRunsAtTheNextStepWithoutARecord) {
  Probe probe;
  const TimerId id = one_shot(probe);
  ASSERT_EQ(timerStart(rc_.core, id, 1, 0), 0);
  ASSERT_TRUE(expired_within(rc_.core, id));
  EXPECT_EQ(probe.runs, 0);

  // No record arrives: the callback must not wait for one.
  ASSERT_TRUE(step());
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(probe.runs_outside_waits, 0);
}

TEST_F(WaitExpiry, ExpiryDuringTheBlockingReceiveEndsIt) {
  Probe probe;
  const TimerId id = one_shot(probe);
  ASSERT_EQ(timerStart(rc_.core, id, 2, 0), 0);
  // The step blocks in the receive wait until the expiry; its callback
  // runs no later than the turn after.
  ASSERT_TRUE(steps_until(probe, 1, 2));
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(probe.runs_outside_waits, 0);
}

TEST_F(WaitExpiry, PeriodicTimerRunsItsCallbackAtEachExpiry) {
  Probe probe;
  const TimerId id = timerCreate(rc_.core, 1, count_run, &probe);
  ASSERT_EQ(timerStart(rc_.core, id, 1, 1), 0);
  ASSERT_TRUE(steps_until(probe, 3));
  EXPECT_EQ(probe.runs_outside_waits, 0);
}

class WaitReadableExpiry : public WaitExpiry, public ::testing::WithParamInterface<bool> {};

TEST_P(WaitReadableExpiry, ExpiryEndsABlockingWait) {
  const int fd = GetParam() ? sock_.daemon_end() : -1;
  Probe probe;
  const TimerId id = one_shot(probe);
  ASSERT_EQ(timerStart(rc_.core, id, 2, 0), 0);
  const auto start = Clock::now();
  int woke;
  {
    AtWait at_wait;
    woke = rc_.sys.wait_readable(fd, kBoundMs);
  }
  EXPECT_EQ(woke, 0);
  EXPECT_LT(Clock::now() - start, kBound) << "the expiry did not end the wait";
  EXPECT_EQ(probe.runs, 0);
  EXPECT_EQ(run_expiries(rc_.core), 1) << "the wait ended before the expiry was noted";
  EXPECT_EQ(probe.runs, 1);
}

INSTANTIATE_TEST_SUITE_P(Fds, WaitReadableExpiry, ::testing::Values(true, false),
                         [](const auto& tp) { return tp.param ? "OnTheSocket" : "ForExpiriesOnly"; });

TEST_F(WaitExpiry, ReadableSocketEndsTheWaitWithOne) {
  const char byte = 1;
  ASSERT_EQ(::send(sock_.peer_end(), &byte, 1, 0), 1);
  EXPECT_EQ(rc_.sys.wait_readable(sock_.daemon_end(), kBoundMs), 1);
  EXPECT_EQ(run_expiries(rc_.core), 0);
}

// A pipe whose reader made room, or went, ends the wait and is marked; a
// full one does not.
TEST_F(WaitExpiry, APipeWithRoomEndsTheWaitAndIsMarked) {
  for (const bool reader_goes : {false, true}) {
    SCOPED_TRACE(reader_goes ? "reader goes" : "reader reads");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    char block[4096] = {};
    while (::write(p[1], block, sizeof block) > 0) {
    }
    WriteWatch watch{p[1], false};
    EXPECT_EQ(rc_.sys.wait_readable(sock_.daemon_end(), 0, &watch), 0);
    EXPECT_FALSE(watch.room) << "a full pipe has no room";
    if (reader_goes) {
      ::close(p[0]);
      p[0] = -1;
    } else {
      ASSERT_EQ(::read(p[0], block, sizeof block), static_cast<ssize_t>(sizeof block));
    }
    const auto start = Clock::now();
    EXPECT_EQ(rc_.sys.wait_readable(sock_.daemon_end(), kBoundMs, &watch), 0);
    EXPECT_LT(Clock::now() - start, kBound) << "room did not end the wait";
    EXPECT_TRUE(watch.room);
    for (int fd : p) {
      if (fd >= 0) ::close(fd);
    }
  }
}

// ---- one callback at a time

struct NestingProbe {
  Probe inner;
  TimerId inner_id = 0;
  std::vector<std::string> log;
  int inner_runs_seen = -1;
  bool inner_expired = false;
};

void outer_callback(Core& core, void* arg) {
  auto* n = static_cast<NestingProbe*>(arg);
  n->log.push_back("outer begins");
  // The other timer expires while this callback runs.
  timerStart(core, n->inner_id, 1, 0);
  n->inner_expired = expired_within(core, n->inner_id);
  n->inner_runs_seen = n->inner.runs;
  n->log.push_back("outer ends");
}

TEST_F(WaitExpiry, CallbackNeverStartsInsideAnother) {
  NestingProbe n;
  n.inner.name = "inner";
  n.inner.log = &n.log;
  n.inner_id = timerCreate(rc_.core, 0, count_run, &n.inner);
  const TimerId outer = timerCreate(rc_.core, 0, outer_callback, &n);
  ASSERT_NE(n.inner_id, 0u);
  ASSERT_NE(outer, 0u);
  ASSERT_EQ(timerStart(rc_.core, outer, 1, 0), 0);
  ASSERT_TRUE(expired_within(rc_.core, outer));

  // The inner expiry, noted while the outer callback ran, waits for the
  // next wait.
  EXPECT_EQ(run_expiries(rc_.core), 1);
  EXPECT_TRUE(n.inner_expired) << "the inner timer never expired during the outer callback";
  EXPECT_EQ(n.inner_runs_seen, 0) << "the inner callback ran nested in the outer one";
  EXPECT_EQ(n.log, (std::vector<std::string>{"outer begins", "outer ends"}));
  EXPECT_EQ(run_expiries(rc_.core), 1);
  EXPECT_EQ(n.log, (std::vector<std::string>{"outer begins", "outer ends", "inner"}));
}

// A timer signal as the kernel's timers send it (SI_TIMER), to this thread.
void queue_timer_signal(int signo) {
  siginfo_t info{};
  info.si_signo = signo;
  info.si_code = SI_TIMER;
  ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), signo, &info);
}

struct SelfDeleting {
  TimerId id = 0;
  int runs = 0;
  int delete_result = -1;
};

void delete_own_timer(Core& core, void* arg) {
  auto* s = static_cast<SelfDeleting*>(arg);
  ++s->runs;
  timerStop(core, s->id);
  const int signo = SIGRTMIN + kSignalOffset + static_cast<int>(s->id);
  s->delete_result = timerDelete(core, s->id);
  // A late signal of the deleted timer, taken at the next wait.
  queue_timer_signal(signo);
}

TEST_F(WaitExpiry, CallbackMayDeleteItsOwnTimer) {
  SelfDeleting s;
  s.id = timerCreate(rc_.core, 1, delete_own_timer, &s);
  ASSERT_NE(s.id, 0u);
  ASSERT_EQ(timerStart(rc_.core, s.id, 1, 1), 0);
  // Wait for the periodic timer's first expiry.
  const auto start = Clock::now();
  {
    AtWait at_wait;
    EXPECT_EQ(rc_.sys.wait_readable(-1, kBoundMs), 0);
  }
  ASSERT_LT(Clock::now() - start, kBound) << "the periodic timer did not expire";
  EXPECT_EQ(run_expiries(rc_.core), 1);
  ASSERT_EQ(s.runs, 1);
  EXPECT_EQ(s.delete_result, 0);
  EXPECT_EQ(rc_.core.timers.timerTable[s.id], nullptr);
  EXPECT_EQ(run_expiries(rc_.core), 1) << "the late expiry of the deleted timer was not taken";
  EXPECT_EQ(s.runs, 1) << "the late expiry of a deleted timer ran its callback";
  EXPECT_EQ(run_expiries(rc_.core), 0);
  Probe next;
  EXPECT_EQ(timerCreate(rc_.core, 0, count_run, &next), s.id) << "the deleted timer's slot is free again";
}

struct SlowPeriodic {
  int runs = 0;
};

// Runs longer than several periods of its own timer.
void slow_callback(Core& /*core*/, void* arg) {
  ++static_cast<SlowPeriodic*>(arg)->runs;
  const auto until = Clock::now() + std::chrono::milliseconds(60);
  while (Clock::now() < until) {
  }
}

TEST_F(WaitExpiry, ExpiriesDuringASlowCallbackRunItOnceMoreAtTheNextWait) {
  SlowPeriodic s;
  const TimerId id = timerCreate(rc_.core, 1, slow_callback, &s);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(timerStart(rc_.core, id, 1, 1), 0);
  {
    AtWait at_wait;
    EXPECT_EQ(rc_.sys.wait_readable(-1, kBoundMs), 0);
  }
  // The five or so expiries during the first run are one noted expiry, and
  // the loop gets back to its records in between. The next wait ends at
  // once on it (or, where this process did not run meanwhile, on the next
  // expiry, which is one all the same).
  EXPECT_EQ(run_expiries(rc_.core), 1);
  EXPECT_EQ(s.runs, 1);
  {
    AtWait at_wait;
    EXPECT_EQ(rc_.sys.wait_readable(-1, kBoundMs), 0);
  }
  EXPECT_EQ(run_expiries(rc_.core), 1);
  EXPECT_EQ(s.runs, 2);
  timerStop(rc_.core, id);
  timerDelete(rc_.core, id);
}

// ---- only the kernel's timers count

TEST_F(WaitExpiry, ATimerSignalSentByAProcessIsNoExpiry) {
  Probe probe;
  const TimerId id = one_shot(probe);
  const int signo = rc_.sys.rt_min() + kSignalOffset + static_cast<int>(id);
  // Delivered to this thread: the handler runs before raise() returns.
  ASSERT_EQ(::raise(signo), 0);
  EXPECT_EQ(run_expiries(rc_.core), 0) << "a forged timer signal was taken for an expiry";
  EXPECT_EQ(probe.runs, 0);
  queue_timer_signal(signo);  // the same signal as a timer sends it counts
  EXPECT_EQ(run_expiries(rc_.core), 1);
  EXPECT_EQ(probe.runs, 1);
}

// ---- the wait while the event script runs

TEST_F(WaitExpiry, TheScriptWaitEndsWhenTheScriptEndsNotAtAnExpiry) {
  Probe probe;
  const TimerId id = one_shot(probe);
  ASSERT_EQ(timerStart(rc_.core, id, 1, 0), 0);
  ASSERT_TRUE(expired_within(rc_.core, id));  // noted before the script starts
  const int pid = rc_.sys.spawn_shell("exit 3");
  ASSERT_GT(pid, 0);
  const auto start = Clock::now();
  int turns = 0;
  while (rc_.sys.child_ended(pid) == 0 && Clock::now() - start < kBound) {
    rc_.sys.wait_readable_or_child(sock_.daemon_end(), kBoundMs);
    ++turns;
  }
  EXPECT_LT(Clock::now() - start, kBound) << "the end of the script did not wake the wait";
  EXPECT_LE(turns, 3) << "the noted expiry kept the script wait spinning";
  EXPECT_EQ(probe.runs, 0) << "callbacks wait for the script";
  EXPECT_EQ(run_expiries(rc_.core), 1) << "the expiry is still noted for the loop";
}

TEST_F(WaitExpiry, TheScriptStartsWithDefaultSignalsAndAnEmptyMask) {
  ASSERT_EQ(rc_.sys.setup_process_signals(), 0);  // SIGPIPE ignored in the daemon
  char path[] = "/tmp/atmoam-script-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string cmd = std::string("grep -E '^(SigBlk|SigIgn)' /proc/self/status > ") + path;
  const int pid = rc_.sys.spawn_shell(cmd.c_str());
  ASSERT_GT(pid, 0);
  const auto start = Clock::now();
  while (rc_.sys.child_ended(pid) == 0 && Clock::now() - start < kBound) {
    rc_.sys.wait_readable_or_child(-1, kBoundMs);
  }
  std::string text(256, '\0');
  FILE* f = std::fopen(path, "r");
  ASSERT_NE(f, nullptr);
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  ::unlink(path);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGCHLD, SIG_DFL);
  unsigned long long blocked = ~0ull;
  unsigned long long ignored = ~0ull;
  ASSERT_EQ(std::sscanf(text.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << text;
  EXPECT_EQ(blocked, 0u) << "the script starts with signals blocked";
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "the script starts with SIGPIPE ignored";
}

}  // namespace
}  // namespace atmoam::test
