// Control commands in the shipped daemon, sent as the control client sends
// them: counters reports and resets on the counters FIFO, refused codes and
// start modes, VCI escapes out of range, and OAM activation on a kernel
// without ATM.
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/process/loopback_process.h"
#include "tools/sim/atm_log.h"

namespace atmoam::ptest {
namespace {

// A period long enough that no cell goes out while a test looks at the
// state of a connection.
constexpr uint32_t kQuietPeriodMs = 5000;

class CommandsTest : public LoopbackProcessTest {};

TEST_F(CommandsTest, CountersReportOfAnF4VciGoesToThePathsFifo) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(sim::counters_report_command(2, 4)));
  // The daemon makes the FIFO and keeps the report for its reader.
  const std::string path = sim::counters_fifo_path(2, 4);
  ASSERT_EQ(path, "/var/run/fifo_cnt_2_0.oam");
  ASSERT_TRUE(wait_report_pending());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path << " was not made";
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  FifoReader reader;
  ASSERT_TRUE(reader.open_blocking(path));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(reader.read_all(&bytes, kWait));
  std::vector<uint8_t> want(sim::kCountersReportSize, 0);
  want[0] = 0x02;
  want[3] = 0x04;
  EXPECT_EQ(hex_of(bytes), hex_of(want));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), ""));
}

TEST_F(CommandsTest, CountersReportAndResetOfAnEscapedVci) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(far().send_request(ete(1, 300), 1));
  ASSERT_TRUE(far().send_request(seg(1, 300), 2));
  ASSERT_TRUE(far().send_request(ete(1, 300), 3));
  ASSERT_TRUE(wait_own_answers(ete(1, 300), 2));
  ASSERT_TRUE(wait_own_answers(seg(1, 300), 1));

  FifoReader reader;
  ASSERT_TRUE(reader.open_now("/var/run/fifo_cnt_1_300.oam"));
  ASSERT_TRUE(send(sim::counters_report_command(1, 300)));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(reader.read_all(&bytes, kWait)) << daemon.describe();
  ASSERT_EQ(bytes.size(), sim::kCountersReportSize) << hex_of(bytes);
  EXPECT_EQ(sim::hex(bytes.data(), 4), "0100012c");
  const auto report = sim::decode_counters_report(bytes.data(), bytes.size());
  EXPECT_EQ(report->counters, (std::array<uint32_t, 12>{0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0})) << to_string(*report);

  ASSERT_TRUE(send(sim::counters_reset_command(1, 300)));
  sim::CountersReport after;
  ASSERT_TRUE(read_counters(1, 300, &after));
  EXPECT_EQ(after, (sim::CountersReport{1, 0, 300, {}})) << to_string(after);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), "lll"));
}

TEST_F(CommandsTest, SmallVciInTheEscapeFieldActsOnThatVci) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(far().send_request(ete(1, 32), 1));
  ASSERT_TRUE(wait_own_answers(ete(1, 32), 1));
  FifoReader reader;
  ASSERT_TRUE(reader.open_now(sim::counters_fifo_path(1, 32)));
  ASSERT_TRUE(send(sim::counters_report_command(1, 32, sim::Escape::kAlways)));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(reader.read_all(&bytes, kWait)) << daemon.describe();
  const auto report = sim::decode_counters_report(bytes.data(), bytes.size());
  ASSERT_TRUE(report) << hex_of(bytes);
  EXPECT_EQ(report->vci, 32);
  EXPECT_EQ(report->counters[kCounterFarEndRequests], 1u);

  // A start and a stop through their escapes run and end a test on 1/32:
  // the segment start then finds the end-to-end test running.
  ASSERT_TRUE(
      send(sim::start_command(1, 32, sim::kModeEndToEnd, kQuietPeriodMs, sim::Escape::kAlways, sim::Escape::kAlways)));
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeSegment, kQuietPeriodMs)));
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeEndToEnd, sim::Escape::kAlways)));
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeSegment)));
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeEndToEnd)));
  ASSERT_TRUE(settle());
  // Built from a std::string: GCC 12 at -O3 reports a false -Wrestrict
  // for a literal on the left of the first +.
  const std::string expected =
      std::string("l") + start_line(1, 32) + start_line(1, 32) + kStateCantBe3 + "Not in Loopback state \n";
  EXPECT_TRUE(is_banner_then(daemon.out(), expected));
}

TEST_F(CommandsTest, UnknownCodesAreRefused) {
  ASSERT_TRUE(start_daemon());
  const std::vector<uint8_t> codes{0, 1, 2, 5, 6, 7, 8, 9, 15, 16, 100, 254, 255};
  for (const uint8_t code : codes) ASSERT_TRUE(send(sim::make_command(code, 1, 32)));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), repeat("ERROR: Bad command\n", codes.size())));
  EXPECT_TRUE(answers().empty());
  EXPECT_TRUE(sim::read_atm_log(kAtmLog).empty());
}

// ---------------------------------------------------------------------------
// Starts refused after their call line. Each is followed by a segment start
// on 1/32: had the refused start begun an end-to-end test there (a mode
// taken as a scope, a VCI cut to 16 bits), the daemon would say
// "ERROR: state cant be 3".

struct RefusedStart {
  const char* name;
  uint32_t vci;
  uint8_t mode;
  std::string out;
};
// Test names and messages show the case by its name.
void PrintTo(const RefusedStart& c, std::ostream* os) { *os << c.name; }

class RefusedStartTest : public LoopbackProcessTest, public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(RefusedStartTest, PrintsWhyAndStartsNothing) {
  const RefusedStart& c = GetParam();
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(sim::start_command(1, c.vci, c.mode, kQuietPeriodMs)));
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeSegment, kQuietPeriodMs)));
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeSegment)));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), c.out + start_line(1, 32)));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RefusedStartTest,
    ::testing::Values(
        RefusedStart{"Mode2", 32, 2, start_line(1, 32) + "Error: Loopback mode 2 not supported\n"},
        RefusedStart{"Mode3", 32, 3, start_line(1, 32) + "Error: Loopback mode 3 not supported\n"},
        RefusedStart{"Mode5", 32, 5, start_line(1, 32) + "Error: Loopback mode 5 not supported\n"},
        RefusedStart{"Mode255", 32, 255, start_line(1, 32) + "Error: Loopback mode 255 not supported\n"},
        RefusedStart{"Vci65536", 65536, 0, start_line(1, 65536) + "Error: Loopback VCI 65536 out of range\n"},
        RefusedStart{"Vci65568", 65536 + 32, 0, start_line(1, 65568) + "Error: Loopback VCI 65568 out of range\n"},
        RefusedStart{"VciAllOnes", 0xFFFFFFFF, 0, start_line(1, -1) + "Error: Loopback VCI 4294967295 out of range\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CommandsTest, StopWithVciOutOfRangeIsRefusedAndStopsNothing) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeEndToEnd, kQuietPeriodMs)));
  ASSERT_TRUE(send(sim::stop_command(1, 65536 + 32, sim::kScopeEndToEnd)));
  // The end-to-end test still runs.
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeSegment, kQuietPeriodMs)));
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeEndToEnd)));
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeSegment)));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), start_line(1, 32) + "Error: Loopback VCI 65568 out of range\n" +
                                               start_line(1, 32) + kStateCantBe3));
}

TEST_F(CommandsTest, EnableOamOnAKernelWithoutAtm) {
  // Without the preload's ATM stand-in the socket call reaches this
  // kernel, which has no ATM.
  DaemonOptions o = script_options();
  o.env.push_back("ATMOAM_ATM_REAL=1");
  ASSERT_TRUE(start_daemon(o));
  ASSERT_TRUE(send(sim::enable_oam_command(1, 32)));
  ASSERT_TRUE(send(sim::start_command(1, 4, sim::kModeEndToEnd, kQuietPeriodMs)));
  // The stop makes the F4 transmit timer expire once more a tick later; its
  // callback's line goes out when the callback has run. Waited for, it
  // shows that the stop reached the timer.
  ASSERT_TRUE(send(sim::stop_command(1, 4, sim::kScopeEndToEnd)));
  ASSERT_TRUE(settle());
  const std::string expected =
      "error opening socket\n" + start_line(1, 4) + "error opening socket\n" + kShouldNotBeHere;
  ASSERT_TRUE(wait_out_after_banner(expected));
  EXPECT_TRUE(is_banner_then(daemon.out(), expected));
  EXPECT_FALSE(file_exists(kAtmLog));
  // The failed calls left nothing open: only the OAM socket.
  EXPECT_EQ(daemon.socket_inodes().size(), 1u);
}

}  // namespace
}  // namespace atmoam::ptest
