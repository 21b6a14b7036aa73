// Report FIFOs: the statistics record of a counted test and the cell
// counters record, their byte layout and paths, and the cases in which
// nothing is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/loopback_fixture.h"

namespace atmoam::test {
namespace {

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller goes on.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A file that cannot be opened reads as an empty string, so a comparison with "keep" also fails
// when the file has been removed or replaced.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fields are set by hand, so no test runs and each case checks only the arithmetic and the
// encoding. The mean is rtt_sum / rx_count in whole numbers: 60 / 3 gives 20, 25 / 2 gives 12, and
// a count of 0 must give 0 without a division.
TEST(UpdateOamStats, WritesTheSixFieldsBigEndianToTheConnectionsFifo) {
  const struct {
    const char* name;
    uint8_t vpi;
    uint16_t vci;
    uint32_t rx_count, rtt_max, rtt_min, rtt_sum;
    // The VCI in the FIFO's path can differ from the one in the record: for 9/3 the path is built
    // with 0 while the second word still says 3.
    int path_vci;
    uint32_t mean;
  } cases[] = {
      {"three answered", 1, 32, 3, 30, 10, 60, 32, 20},
      {"all lost", 1, 32, 0, 0, 0xFFFFFFFF, 0, 32, 0},
      {"mean rounded down", 1, 32, 2, 15, 10, 25, 32, 12},
      {"wide values", 255, 65535, 7, 0x01020304, 0x00A0B0C0, 0xFFFFFFFF, 65535, 0xFFFFFFFFu / 7},
      {"virtual path", 9, 0, 1, 5, 5, 5, 0, 5},
      {"VCI 3 held as 0 in the path", 9, 3, 1, 5, 5, 5, 0, 5},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackCore fc;
    VpciRecord* rec = getVpciPtr(fc.core, tc.vpi, tc.vci);
    rec->rx_count = tc.rx_count;
    rec->rtt_max = tc.rtt_max;
    rec->rtt_min = tc.rtt_min;
    rec->rtt_sum = tc.rtt_sum;
    // The reader has to be open before the report: update_oam_stats does not wait for one and
    // returns -1 when there is none.
    Fd reader = open_fifo_reader(fc.fifo_path("stats", tc.vpi, tc.path_vci));
    ASSERT_GE(reader.get(), 0);
    EXPECT_EQ(update_oam_stats(fc.core, rec), 0);
    const std::vector<uint8_t> bytes = read_available(reader);
    ASSERT_EQ(bytes.size(), 24u);
    // VPI and VCI are widened to 32 bits each, which makes six equal words and the 24 bytes
    // checked above.
    EXPECT_EQ(be32_words(bytes), (std::vector<uint32_t>{tc.vpi, tc.vci, tc.rx_count, tc.rtt_max, tc.rtt_min, tc.mean}));
    EXPECT_EQ(rec->rtt_sum, tc.mean) << "the mean replaces the sum";
    EXPECT_EQ(fc.output(), "");
  }
}

// Runs a whole counted test on the fake clock. The report must come out of the answer to the fifth
// cell itself, since the clock does not move between that answer and the read.
TEST(UpdateOamStats, ACountedTestPublishesItsRoundTripsAndLosses) {
  // Five cells: answered after 10 ms, lost, 20 ms, lost, 30 ms.
  LoopbackCore fc;
  Fd reader = open_fifo_reader(fc.fifo_path("stats", 1, 32));
  ASSERT_GE(reader.get(), 0);
  // The last argument packs two numbers: the cell count, 5, in the upper 16 bits and the period,
  // 1000 ms, in the lower 16.
  fc.start(1, 32, 4, (5u << 16) | 1000);
  VpciRecord* rec = fc.find(1, 32);
  const std::chrono::milliseconds delay[] = {10ms, 0ms, 20ms, 0ms, 30ms};  // 0: lost
  for (uint32_t tag = 1; tag <= 5; ++tag) {
    SCOPED_TRACE(tag);
    // Goes to the absolute second of this tag, whatever the last answer took. After tag 1 the
    // clock stands at 1010 ms, so the step to tag 2 is 990 ms; after a lost cell it is a full
    // second.
    fc.advance(std::chrono::nanoseconds(int64_t{tag} * 1'000'000'000 - fc.sys.now_ns()));
    ASSERT_EQ(fc.sys.sent.size(), tag);
    if (delay[tag - 1] == 0ms) continue;
    fc.advance(delay[tag - 1]);
    OamRecord cell = as_received(make_cell(1, 32, 5, kOamLoopback, 0, tag), fc.core.pid);
    process_f5_ete(fc.core, &cell, 1, 32);
  }
  // Three of five cells were answered: maximum 30, minimum 10, mean (10 + 20 + 30) / 3 = 20. Lost
  // cells count neither in the divisor nor in the minimum.
  EXPECT_EQ(be32_words(read_available(reader)), (std::vector<uint32_t>{1, 32, 3, 30, 10, 20}));
  EXPECT_EQ(rec->lb_state, 0);
  // One failure line for each lost cell, tags 2 and 4; answered cells print nothing.
  EXPECT_EQ(fc.output(),
            "start_loopback called with vpi = 1 vci = 32\nl"
            "Loopback end to end failure VPI/VCI: 1/32\nl"
            "Loopback end to end failure VPI/VCI: 1/32\nl");
}

TEST(UpdateOamStats, WithoutAReaderNothingIsWrittenAndTheFifoStays) {
  LoopbackCore fc;
  VpciRecord* rec = getVpciPtr(fc.core, 1, 32);
  rec->rx_count = 2;
  rec->rtt_sum = 25;
  // The FIFO is made before the reader is missed, so a failed report still leaves it for a
  // requester to open.
  EXPECT_EQ(update_oam_stats(fc.core, rec), -1);
  EXPECT_TRUE(is_fifo(fc.fifo_path("stats", 1, 32)));
  EXPECT_TRUE(fc.sys.writes.empty());
  EXPECT_EQ(rec->rtt_sum, 12u) << "the mean replaces the sum even when the report is lost";
  // The FIFO is reused at the next report.
  Fd reader = open_fifo_reader(fc.fifo_path("stats", 1, 32));
  // By now rtt_sum holds 12, not the 25 set above, so only the length of this second report is
  // checked and not its mean.
  EXPECT_EQ(update_oam_stats(fc.core, rec), 0);
  EXPECT_EQ(read_available(reader).size(), 24u);
}

// With a regular file at the FIFO's path the call must fail before it writes. The unchanged text
// also shows that the file was not truncated on opening.
TEST(UpdateOamStats, AReportIsWrittenIntoNothingButAFifo) {
  LoopbackCore fc;
  VpciRecord* rec = getVpciPtr(fc.core, 1, 32);
  const std::string path = fc.fifo_path("stats", 1, 32);
  write_file(path, "keep");
  EXPECT_EQ(update_oam_stats(fc.core, rec), -1);
  EXPECT_EQ(read_file(path), "keep");
  EXPECT_TRUE(fc.sys.writes.empty());
}

// The run directory does not exist, so the FIFO cannot be made. The failure shows only in the
// return value; nothing is printed.
TEST(UpdateOamStats, AFifoThatCannotBeMadeIsNoReport) {
  LoopbackCore fc;
  fc.core.run_dir = "/nonexistent-atmoam-run-dir";
  VpciRecord* rec = getVpciPtr(fc.core, 1, 32);
  EXPECT_EQ(update_oam_stats(fc.core, rec), -1);
  EXPECT_EQ(fc.output(), "");
}

// Requests for VCI 3 and 4 read the counters of the path's record at VCI 0 and use its FIFO path,
// but the four head bytes repeat the VCI asked for. The head is VPI, a zero byte and the VCI in
// big-endian order: 300 is 0x012C, hence 01 2C.
TEST(CountersReport, Writes52BytesToTheRequestedConnectionsFifo) {
  const struct {
    uint8_t vpi;
    uint16_t vci;
    uint16_t record_vci;
    int path_vci;
    uint8_t head[4];
  } cases[] = {
      {1, 32, 32, 32, {0x01, 0x00, 0x00, 0x20}},
      {2, 4, 0, 0, {0x02, 0x00, 0x00, 0x04}},
      {2, 3, 0, 0, {0x02, 0x00, 0x00, 0x03}},
      {1, 300, 300, 300, {0x01, 0x00, 0x01, 0x2C}},
      {255, 65535, 65535, 65535, {0xFF, 0x00, 0xFF, 0xFF}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.vci);
    LoopbackCore fc;
    VpciRecord* rec = getVpciPtr(fc.core, tc.vpi, tc.record_vci);
    // Each counter gets a different value, so two swapped counters would show; the full 0xFFFFFFFF
    // below shows that all 32 bits are carried.
    for (int i = 0; i < kCounterCount; ++i) rec->counters[i] = 0x01020300u + static_cast<uint32_t>(i);
    rec->counters[kCounterLbSent] = 0xFFFFFFFF;
    Fd reader = open_fifo_reader(fc.fifo_path("cnt", tc.vpi, tc.path_vci));
    ASSERT_GE(reader.get(), 0);
    oam_cell_counters_report(fc.core, tc.vpi, tc.vci);
    const std::vector<uint8_t> bytes = read_available(reader);
    ASSERT_EQ(bytes.size(), 52u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), std::vector<uint8_t>(tc.head, tc.head + 4));
    std::vector<uint32_t> expected(rec->counters, rec->counters + kCounterCount);
    EXPECT_EQ(be32_words(std::vector<uint8_t>(bytes.begin() + 4, bytes.end())), expected);
    EXPECT_EQ(fc.core.reports.count, 0) << "written at once to the reader that is there";
    EXPECT_EQ(fc.output(), "");
  }
}

// Unlike a status request, a counters request creates the record it does not find. In its report
// only byte 0 (the VPI) and byte 3 (the low byte of the VCI) differ from zero.
TEST(CountersReport, ANewConnectionGetsItsRecordAndReportsZeros) {
  LoopbackCore fc;
  Fd reader = open_fifo_reader(fc.fifo_path("cnt", 7, 70));
  oam_cell_counters_report(fc.core, 7, 70);
  ASSERT_NE(fc.find(7, 70), nullptr);
  const std::vector<uint8_t> bytes = read_available(reader);
  std::vector<uint8_t> expected(52, 0);
  expected[0] = 7;
  expected[3] = 70;
  EXPECT_EQ(bytes, expected);
}

// A requester that opens the FIFO late gets the counters of the request;
// one that never opens it costs nothing after the bound.
TEST(CountersReport, WithoutAReaderTheReportWaitsUntilTheBound) {
  for (const auto& tc : kReaderAfterCases) {
    SCOPED_TRACE(tc.name);
    LoopbackCore fc;
    getVpciPtr(fc.core, 1, 32)->counters[kCounterFarEndRequests] = 7;
    oam_cell_counters_report(fc.core, 1, 32);
    EXPECT_TRUE(is_fifo(fc.fifo_path("cnt", 1, 32)));
    EXPECT_TRUE(fc.sys.writes.empty());
    ASSERT_EQ(fc.core.reports.count, 1);
    EXPECT_EQ(pending_reports_wait_ms(fc.core), 10) << "looked at again in one tick";
    getVpciPtr(fc.core, 1, 32)->counters[kCounterFarEndRequests] = 8;  // after the request: not in the report
    const std::vector<uint8_t> bytes = read_after_waiting(fc, fc.fifo_path("cnt", 1, 32), tc.reader_after);
    if (tc.written) {
      ASSERT_EQ(bytes.size(), 52u);
      // Skips the 4 head bytes and two counters: kCounterFarEndRequests is the third counter of
      // the report.
      EXPECT_EQ(get_be32(bytes.data() + 4 + 4 * 2), 7u) << "the counters taken at the request";
    } else {
      EXPECT_TRUE(bytes.empty());
    }
    EXPECT_EQ(fc.core.reports.count, 0);
    EXPECT_EQ(pending_reports_wait_ms(fc.core), -1);
    EXPECT_EQ(fc.output(), "");
  }
}

// Waiting reports are told apart by their FIFO. The second request for 1/32 takes over the slot of
// the first, while 1/33 gets its own, so three requests leave two reports.
TEST(CountersReport, ANewerRequestForTheSameFifoReplacesTheWaitingOne) {
  LoopbackCore fc;
  VpciRecord* rec = getVpciPtr(fc.core, 1, 32);
  rec->counters[kCounterFarEndAnswers] = 1;
  oam_cell_counters_report(fc.core, 1, 32);
  rec->counters[kCounterFarEndAnswers] = 2;
  oam_cell_counters_report(fc.core, 1, 32);
  oam_cell_counters_report(fc.core, 1, 33);
  EXPECT_EQ(fc.core.reports.count, 2);
  Fd reader = open_fifo_reader(fc.fifo_path("cnt", 1, 32));
  fc.sys.advance(10ms);
  try_pending_reports(fc.core);
  const std::vector<uint8_t> bytes = read_available(reader);
  ASSERT_EQ(bytes.size(), 52u) << "one report, not two";
  EXPECT_EQ(get_be32(bytes.data() + 4 + 4 * 3), 2u);
  EXPECT_EQ(fc.core.reports.count, 1) << "1/33 still waits";
}

// One request more than there are slots, each for another FIFO. The 1 ms steps give the reports
// different ages, so the one to go is clearly 1/40, the first.
TEST(CountersReport, MoreWaitingFifosThanSlotsDropTheOldest) {
  LoopbackCore fc;
  for (uint16_t vci = 40; vci < 40 + kPendingReports + 1; ++vci) {
    oam_cell_counters_report(fc.core, 1, vci);
    fc.sys.advance(1ms);
  }
  EXPECT_EQ(fc.core.reports.count, kPendingReports);
  for (const PendingReport& r : fc.core.reports.slot) EXPECT_NE(std::string(r.path), fc.fifo_path("cnt", 1, 40));
}

TEST(CountersReport, APipeWithoutRoomDropsTheReportWithoutBlocking) {
  LoopbackCore fc;
  Fd reader = open_fifo_reader(fc.fifo_path("cnt", 1, 32));
  // A reader that never reads: fill the pipe.
  Fd filler(::open(fc.fifo_path("cnt", 1, 32).c_str(), O_WRONLY | O_NONBLOCK));
  ASSERT_GE(filler.get(), 0);
  const std::vector<uint8_t> chunk(4096, 0);
  // O_NONBLOCK makes the write return -1 once the pipe is full; without it the loop would block
  // for good, as nobody reads.
  while (::write(filler.get(), chunk.data(), chunk.size()) > 0) {
  }
  oam_cell_counters_report(fc.core, 1, 32);  // returns: the write does not block
  ASSERT_EQ(fc.sys.writes.size(), 1u);
  EXPECT_EQ(fc.sys.writes[0].result, -1);
  EXPECT_EQ(fc.core.reports.count, 0) << "dropped, not retried";
}

// A regular file can never gain a reader, so the report is given up at once and takes no slot.
TEST(CountersReport, AReportIsWrittenIntoNothingButAFifo) {
  LoopbackCore fc;
  const std::string path = fc.fifo_path("cnt", 1, 32);
  write_file(path, "keep");
  oam_cell_counters_report(fc.core, 1, 32);
  EXPECT_EQ(read_file(path), "keep");
  EXPECT_EQ(fc.core.reports.count, 0) << "no wait for a reader of a regular file";
  EXPECT_TRUE(fc.sys.writes.empty());
}

// The expiry of the test on 1/33 is noted by the clock but its callback has not run. A request
// handled in between must leave it noted, or a cell would be sent from inside the report code.
TEST(CountersReport, ARequestIsNoWaitANotedExpiryStaysForTheLoop) {
  LoopbackCore fc;
  fc.start(1, 33, 0, 1000);
  fc.sys.advance(1s);  // noted, not yet run
  ASSERT_EQ(fc.sys.noted_expiries(), 1u);
  oam_cell_counters_report(fc.core, 1, 32);
  EXPECT_TRUE(fc.sys.sent.empty()) << "no callback runs inside the request";
  EXPECT_EQ(fc.sys.noted_expiries(), 1u);
  EXPECT_EQ(fc.core.reports.count, 1);
}

}  // namespace
}  // namespace atmoam::test
