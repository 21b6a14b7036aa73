// Report FIFOs whose readers misbehave, in the shipped daemon: a counters
// requester that never opens its FIFO, a report path that is not a FIFO,
// and a reader that leaves before the record is written. None of them may
// stop the daemon from answering the far end.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "tests/process/loopback_process.h"

namespace atmoam::ptest {
namespace {

const sim::AnswerPolicy kPrompt{milliseconds(5), milliseconds(0), 0.0, false};

class FifoTest : public LoopbackProcessTest {};

TEST_F(FifoTest, CountersRequesterThatNeverOpensHoldsTheDaemonOnlyUntilTheBound) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(sim::counters_report_command(1, 40)));
  ASSERT_TRUE(wait_blocked_in_open());
  ASSERT_TRUE(far().send_request(ete(1, 41), 7));
  // The request waits in the daemon's queue while it waits for the reader
  // (5 s) ...
  EXPECT_EQ(daemon.syscall_state().nr, SYS_openat);
  EXPECT_EQ(far().counts(ete(1, 41)).own_answered, 0u);
  // ... and is answered once the wait is given up.
  ASSERT_TRUE(wait_own_answers(ete(1, 41), 1));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), "l"));
  EXPECT_EQ(daemon.err(), "");
  struct stat st {};
  ASSERT_EQ(::stat(sim::counters_fifo_path(1, 40).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO stays for the next report";
}

TEST_F(FifoTest, TimerExpiryEndsTheWaitForACountersReader) {
  far().answer(ete(1, 32), kPrompt);
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeEndToEnd, kPeriodMs)));
  ASSERT_TRUE(wait_answered(ete(1, 32), 1));
  ASSERT_TRUE(send(sim::counters_report_command(1, 40)));
  ASSERT_TRUE(wait_blocked_in_open());
  ASSERT_TRUE(far().send_request(ete(1, 41), 7));
  // The test's next transmission, at most a period away, ends the wait:
  // the request is answered well before the 5 s bound.
  ASSERT_TRUE(wait_own_answers(ete(1, 41), 1, milliseconds(2500)));
  ASSERT_TRUE(sync());
  EXPECT_GE(far().counts(ete(1, 32)).requests, 2u) << "the expiry's callback did not run";
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeEndToEnd)));
  ASSERT_TRUE(settle());
  // The report was dropped, not written late.
  FifoReader reader;
  ASSERT_TRUE(reader.open_now(sim::counters_fifo_path(1, 40)));
  EXPECT_TRUE(reader.read_now().empty());
  EXPECT_EQ(daemon.err(), "");
}

// ---------------------------------------------------------------------------
// A report path that exists and is no FIFO gets nothing written into it.

struct NotAFifoCase {
  const char* name;
  bool counters;  // else statistics
};
// Test names and messages show the case by its name.
void PrintTo(const NotAFifoCase& c, std::ostream* os) { *os << c.name; }

class NotAFifoTest : public LoopbackProcessTest, public ::testing::WithParamInterface<NotAFifoCase> {};

TEST_P(NotAFifoTest, IsLeftAsItIs) {
  const bool counters = GetParam().counters;
  const std::string path = counters ? sim::counters_fifo_path(1, 50) : sim::stats_fifo_path(1, 32);
  {
    std::ofstream file(path);
    file << "keep\n";
  }
  far().answer(ete(1, 32), kPrompt);
  ASSERT_TRUE(start_daemon());
  if (counters) {
    ASSERT_TRUE(send(sim::counters_report_command(1, 50)));
  } else {
    ASSERT_TRUE(send(sim::counted_start_command(1, 32, 1, kPeriodMs)));
    ASSERT_TRUE(wait_answered(ete(1, 32), 1));
  }
  // The daemon goes on at once.
  ASSERT_TRUE(far().send_request(ete(1, 51), 1));
  ASSERT_TRUE(wait_own_answers(ete(1, 51), 1, milliseconds(2500)));
  ASSERT_TRUE(settle());

  std::string content;
  ASSERT_TRUE(read_file(path, &content));
  EXPECT_EQ(content, "keep\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(is_banner_then(daemon.out(), counters ? "l" : start_line(1, 32) + "ll"));
}

INSTANTIATE_TEST_SUITE_P(Fifo, NotAFifoTest,
                         ::testing::Values(NotAFifoCase{"CountersPath", true}, NotAFifoCase{"StatisticsPath", false}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// A counters reader that opens the FIFO, which releases the daemon's open,
// and closes it again before the daemon can write. To be sure it is gone
// first, the daemon is pinned to this thread's CPU and this thread runs
// real-time meanwhile: the woken daemon cannot run until it is done.

class RealTimeOnOneCpu {
 public:
  ::testing::AssertionResult enter(pid_t daemon) {
    daemon_ = daemon;
    const int cpu = ::sched_getcpu();
    if (cpu < 0) return ::testing::AssertionFailure() << "sched_getcpu: " << std::strerror(errno);
    if (::sched_getaffinity(0, sizeof own_, &own_) != 0 || ::sched_getaffinity(daemon, sizeof theirs_, &theirs_) != 0) {
      return ::testing::AssertionFailure() << "sched_getaffinity: " << std::strerror(errno);
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0 || ::sched_setaffinity(daemon, sizeof one, &one) != 0) {
      return ::testing::AssertionFailure() << "sched_setaffinity: " << std::strerror(errno);
    }
    pinned_ = true;
    const sched_param p{1};
    if (::sched_setscheduler(0, SCHED_FIFO, &p) != 0) {
      return ::testing::AssertionFailure() << "sched_setscheduler(SCHED_FIFO): " << std::strerror(errno);
    }
    real_time_ = true;
    return ::testing::AssertionSuccess();
  }
  void leave() {
    if (real_time_) {
      const sched_param p{0};
      ::sched_setscheduler(0, SCHED_OTHER, &p);
      real_time_ = false;
    }
    if (pinned_) {
      ::sched_setaffinity(0, sizeof own_, &own_);
      ::sched_setaffinity(daemon_, sizeof theirs_, &theirs_);
      pinned_ = false;
    }
  }
  ~RealTimeOnOneCpu() { leave(); }

 private:
  pid_t daemon_ = -1;
  cpu_set_t own_{};
  cpu_set_t theirs_{};
  bool pinned_ = false;
  bool real_time_ = false;
};

TEST_F(FifoTest, CountersReaderThatLeavesBeforeTheWriteDoesNotKillTheDaemon) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(sim::counters_report_command(1, 60)));
  ASSERT_TRUE(wait_blocked_in_open());
  {
    RealTimeOnOneCpu hold;
    if (auto entered = hold.enter(daemon.pid()); !entered) GTEST_SKIP() << entered.message();
    const int fd = ::open(sim::counters_fifo_path(1, 60).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
  }
  // The daemon's write found no reader; it answers the next request.
  ASSERT_TRUE(far().send_request(ete(1, 61), 1));
  ASSERT_TRUE(wait_own_answers(ete(1, 61), 1));
  ASSERT_TRUE(settle());
  EXPECT_FALSE(daemon.exited()) << daemon.describe();
  EXPECT_TRUE(is_banner_then(daemon.out(), "l"));
  EXPECT_EQ(daemon.err(), "");
}

}  // namespace
}  // namespace atmoam::ptest
