// The concurrency rule, on real timers and signals: callbacks run only at
// the daemon's two waits (the receive wait of the loop and the blocking
// open of a counters FIFO), one at a time; an expiry at any other moment
// is handled at the next wait, which it ends at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

#include "daemon/daemon.h"
#include "kernel/netlink.h"
#include "tests/support/fake_core.h"
#include "tests/unit/timer_real_core.h"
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
    setup_receiver(rx_, &buffer_);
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
      daemon_step(rc_.core, rx_);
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
  OamRecord buffer_{};
  Receiver rx_;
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
  raise(signo);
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
  // the loop gets back to its records in between.
  EXPECT_EQ(run_expiries(rc_.core), 1);
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(run_expiries(rc_.core), 1);
  EXPECT_EQ(s.runs, 2);
  timerStop(rc_.core, id);
  timerDelete(rc_.core, id);
}

// ---- the counters FIFO wait

class FifoWait : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/fifo_cnt_1_32.oam";
    ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0) << std::strerror(errno);
    // The first timer of the process opens the handler's wake pipe for
    // good; have it open before descriptors are counted.
    Probe unused;
    ASSERT_EQ(timerDelete(rc_.core, timerCreate(rc_.core, 0, count_run, &unused)), 0);
  }

  // No process is left holding the FIFO open for reading.
  ::testing::AssertionResult no_reader_left() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return ::testing::AssertionFailure() << "a reader still holds the FIFO open";
    }
    if (errno != ENXIO) return ::testing::AssertionFailure() << "open: " << std::strerror(errno);
    return ::testing::AssertionSuccess();
  }

  // The FIFO wait. Should it miss its end, a reader that comes and goes
  // well after the bound gets it out of the open.
  int open_writer(int timeout_s) {
    const std::string path = path_;
    Rescue rescue(std::chrono::seconds(timeout_s) + 3s, [path] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    });
    int fd;
    {
      AtWait at_wait;
      fd = rc_.sys.open_fifo_writer(path_.c_str(), timeout_s);
    }
    EXPECT_FALSE(rescue.cancel()) << "the FIFO wait outlived its bound";
    return fd;
  }

  // The FIFO wait with a requester that opens the FIFO for reading in a
  // thread of its own; gives the byte the reader got, or -1.
  int report_to_reader(int* writer_fd) {
    std::atomic<int> got{-1};
    QuietThread reader([this, &got] {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);  // blocks until the writer comes
      if (fd < 0) return;
      char c;
      if (::read(fd, &c, 1) == 1) got = c;
      ::close(fd);
    });
    const int fd = open_writer(5);
    *writer_fd = fd;
    if (fd >= 0) {
      const char c = 'x';
      [[maybe_unused]] const ssize_t n = ::write(fd, &c, 1);
      ::close(fd);
    } else {
      // Let a reader still blocked in its open go.
      const int release = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (release >= 0) ::close(release);
    }
    reader.join();
    return got.load();
  }

  RealCore rc_;
  TempDir dir_;
  std::string path_;
};

TEST_F(FifoWait, EndsWhenAReaderOpensTheFifo) {
  const int fds = open_descriptors();
  int writer = -1;
  EXPECT_EQ(report_to_reader(&writer), 'x');
  EXPECT_GE(writer, 0);
  EXPECT_EQ(open_descriptors(), fds);
  EXPECT_EQ(run_expiries(rc_.core), 0);
}

class FifoWaitExpiry : public FifoWait, public ::testing::WithParamInterface<bool> {};

TEST_P(FifoWaitExpiry, ExpiryEndsTheWaitAndRunsAtIt) {
  const bool noted_before = GetParam();
  Probe probe;
  const TimerId id = timerCreate(rc_.core, 0, count_run, &probe);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(timerStart(rc_.core, id, noted_before ? 1 : 3, 0), 0);
  if (noted_before) {
    ASSERT_TRUE(expired_within(rc_.core, id));
  }
  const int fds = open_descriptors();

  const auto start = Clock::now();
  const int fd = open_writer(5);
  EXPECT_EQ(fd, -1);
  EXPECT_LT(Clock::now() - start, kBound) << "the expiry did not end the wait";
  EXPECT_EQ(probe.runs, 0) << "the wait itself runs no callback";
  EXPECT_EQ(open_descriptors(), fds) << "the ended wait left a descriptor open";
  EXPECT_TRUE(no_reader_left());

  EXPECT_EQ(run_expiries(rc_.core), 1);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(probe.runs_outside_waits, 0);
}

INSTANTIATE_TEST_SUITE_P(When, FifoWaitExpiry, ::testing::Values(true, false),
                         [](const auto& tp) { return tp.param ? "NotedBefore" : "DuringTheWait"; });

TEST_F(FifoWait, ManyExpiriesDuringOneWaitAreAllRunAndLeaveNoDescriptor) {
  constexpr int kTimers = 8;
  std::vector<Probe> probes(kTimers);
  std::vector<TimerId> ids;
  for (Probe& p : probes) ids.push_back(timerCreate(rc_.core, 0, count_run, &p));
  const int fds = open_descriptors();
  for (int round = 0; round < 5; ++round) {
    for (TimerId id : ids) ASSERT_EQ(timerStart(rc_.core, id, 2, 0), 0);
    EXPECT_EQ(open_writer(5), -1);
    for (TimerId id : ids) ASSERT_TRUE(expired_within(rc_.core, id));
    EXPECT_EQ(open_descriptors(), fds) << "round " << round;
    EXPECT_TRUE(no_reader_left()) << "round " << round;
    EXPECT_EQ(run_expiries(rc_.core), kTimers) << "round " << round;
    if (HasFailure()) break;
  }
  for (const Probe& p : probes) EXPECT_EQ(p.runs, 5);
}

TEST_F(FifoWait, EndsAtItsBoundWhenNoReaderComes) {
  const int fds = open_descriptors();
  EXPECT_EQ(open_writer(1), -1);
  EXPECT_EQ(open_descriptors(), fds);
  EXPECT_TRUE(no_reader_left());
  EXPECT_EQ(run_expiries(rc_.core), 0) << "the bound is no timer expiry";

  // The next wait is not ended by the bound of the last one.
  int writer = -1;
  EXPECT_EQ(report_to_reader(&writer), 'x');
  EXPECT_GE(writer, 0);
}

}  // namespace
}  // namespace atmoam::test
