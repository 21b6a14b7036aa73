// Report FIFOs whose readers misbehave, in the shipped daemon: a counters
// requester that never opens its FIFO or opens it late, a reader that
// never reads, and a report path that is not a FIFO. None of them may stop
// the daemon from answering the far end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "tests/process/loopback_process.h"

namespace atmoam::ptest {
namespace {

const sim::AnswerPolicy kPrompt{milliseconds(5), milliseconds(0), 0.0, false};

class FifoTest : public LoopbackProcessTest {};

TEST_F(FifoTest, CountersRequesterThatNeverOpensDoesNotHoldTheAnswering) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(sim::counters_report_command(1, 40)));
  ASSERT_TRUE(wait_report_pending());
  // The far end is answered while the report waits for its reader ...
  ASSERT_TRUE(far().send_request(ete(1, 41), 7));
  ASSERT_TRUE(wait_own_answers(ete(1, 41), 1));
  // ... which gives up after its bound; nothing is written later.
  ASSERT_TRUE(wait_no_report_pending());
  FifoReader reader;
  ASSERT_TRUE(reader.open_now(sim::counters_fifo_path(1, 40)));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(reader.read_now().empty());
  EXPECT_TRUE(is_banner_then(daemon.out(), "l"));
  EXPECT_EQ(daemon.err(), "");
  struct stat st {};
  ASSERT_EQ(::stat(sim::counters_fifo_path(1, 40).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO stays for the next report";
}

TEST_F(FifoTest, ALateReaderGetsTheCountersOfTheRequest) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(far().send_request(ete(1, 40), 1));
  ASSERT_TRUE(wait_own_answers(ete(1, 40), 1));
  ASSERT_TRUE(send(sim::counters_report_command(1, 40)));
  ASSERT_TRUE(wait_report_pending());
  ASSERT_TRUE(far().send_request(ete(1, 40), 2));  // after the request: not in the report
  ASSERT_TRUE(wait_own_answers(ete(1, 40), 2));
  FifoReader reader;
  ASSERT_TRUE(reader.open_now(sim::counters_fifo_path(1, 40)));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(reader.read_all(&bytes, kWait));
  const auto report = sim::decode_counters_report(bytes.data(), bytes.size());
  ASSERT_TRUE(report) << hex_of(bytes);
  EXPECT_EQ(report->counters[kCounterFarEndRequests], 1u);
  EXPECT_EQ(report->counters[kCounterFarEndAnswers], 1u);
  ASSERT_TRUE(wait_no_report_pending());
  EXPECT_TRUE(is_banner_then(daemon.out(), "ll"));
}

// Any local user may open a counters FIFO (mode 0644) and never read: once
// its pipe is full, reports are dropped and the daemon goes on.
TEST_F(FifoTest, AReaderThatNeverReadsCostsOnlyItsReports) {
  ASSERT_TRUE(start_daemon());
  FifoReader idle_reader;
  ASSERT_TRUE(idle_reader.open_now(sim::counters_fifo_path(1, 40)));
  Fd filler(::open(sim::counters_fifo_path(1, 40).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(filler.get(), 0) << std::strerror(errno);
  const std::vector<uint8_t> page(4096, 0);
  while (::write(filler.get(), page.data(), page.size()) > 0) {
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(sim::counters_report_command(1, 40)));
  ASSERT_TRUE(far().send_request(ete(1, 41), 7));
  ASSERT_TRUE(wait_own_answers(ete(1, 41), 1));
  ASSERT_TRUE(wait_no_report_pending());
  ASSERT_TRUE(settle());
  EXPECT_FALSE(daemon.exited()) << daemon.describe();
  EXPECT_TRUE(is_banner_then(daemon.out(), "l"));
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

}  // namespace
}  // namespace atmoam::ptest
