// atm-oamsim as a program: it starts the shipped daemon with the preload
// library, relays atm-oamctl's commands, plays the far end from its
// command line, ends cleanly on SIGTERM with the daemon stopped, and its
// capture opens in tshark with every cell an ATM OAM loopback cell with a
// correct CRC-10, or the AIS and RDI cells of its far end as fault
// management cells of their function.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/process/ctl_child.h"
#include "tests/process/fixture.h"
#include "tools/sim/capture.h"
#include "tools/sim/far_end.h"

namespace atmoam::ptest {
namespace {

using std::chrono::milliseconds;

constexpr char kTshark[] = "/usr/bin/tshark";
constexpr char kCapture[] = "/run/line.pcap";
constexpr char kEnvFile[] = "/run/sim.env";
constexpr milliseconds kToolWait{20000};

// One frame as tshark decodes it.
struct DecodedCell {
  bool oam_loopback = false;      // ATM OAM, fault management, loopback
  bool fault_management = false;  // ATM OAM, fault management, any function
  std::string function;           // tshark's name of the function and its number
  bool crc_correct = false;
  bool crc_incorrect = false;
  int direction = -1;  // ERF interface: 0 from the daemon, 1 to it
  int vci = -1;
};

// tshark -V output, frame by frame.
std::vector<DecodedCell> decode(const std::string& verbose) {
  std::vector<DecodedCell> cells;
  const std::regex frame_start("(^|\n)Frame [0-9]+: ");
  std::vector<std::size_t> starts;
  for (auto it = std::sregex_iterator(verbose.begin(), verbose.end(), frame_start); it != std::sregex_iterator();
       ++it) {
    starts.push_back(static_cast<std::size_t>(it->position()));
  }
  starts.push_back(verbose.size());
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    const std::string f = verbose.substr(starts[i], starts[i + 1] - starts[i]);
    DecodedCell c;
    c.oam_loopback = f.find("ATM OAM AAL") != std::string::npos &&
                     f.find("OAM Type: Fault Management (1)") != std::string::npos &&
                     f.find("Function Type: OAM Cell Loopback (8)") != std::string::npos;
    c.fault_management =
        f.find("ATM OAM AAL") != std::string::npos && f.find("OAM Type: Fault Management (1)") != std::string::npos;
    std::smatch fm;
    if (std::regex_search(f, fm, std::regex("Function Type: ([^\n]+)"))) c.function = fm[1];
    c.crc_correct = std::regex_search(f, std::regex("CRC-10: 0x[0-9a-f]{3} \\( \\(correct\\)\\)"));
    c.crc_incorrect = f.find("(incorrect)") != std::string::npos;
    std::smatch m;
    if (std::regex_search(f, m, std::regex("Capture interface: ([0-9])"))) c.direction = std::stoi(m[1]);
    if (std::regex_search(f, m, std::regex("\n    VCI: ([0-9]+)"))) c.vci = std::stoi(m[1]);
    cells.push_back(c);
  }
  return cells;
}

::testing::AssertionResult tshark_decode(const std::string& path, std::vector<DecodedCell>* cells) {
  ToolProcess t;
  if (auto ran = run_tool({kTshark, "-r", path, "-V"}, {}, kToolWait, t); !ran) return ran;
  if (t.exit_status() != 0) return ::testing::AssertionFailure() << "tshark failed on " << path << "\n" << t.describe();
  *cells = decode(t.out());
  return ::testing::AssertionSuccess();
}

std::string cell_problems(const std::vector<DecodedCell>& cells) {
  std::string s;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (!cells[i].oam_loopback) s += " frame " + std::to_string(i + 1) + " is not an ATM OAM loopback cell;";
    if (!cells[i].crc_correct || cells[i].crc_incorrect)
      s += " frame " + std::to_string(i + 1) + " CRC-10 not correct;";
  }
  return s;
}

class OamsimTest : public ProcessTest {};

// The check itself sees a wrong CRC-10 and a cell that is no OAM cell.
TEST_F(OamsimTest, TsharkCheckFindsBadCells) {
  sim::CaptureWriter w;
  std::string why;
  ASSERT_TRUE(w.open("/run/bad.pcap", &why)) << why;
  sim::Record good = sim::make_loopback_request(1, 32, 5, 1);
  sim::Record bad_crc = good;
  bad_crc[kCrcLow] ^= 1;
  sim::Record not_oam = sim::make_cell(1, 32, 0, 0x18, 1, 1);  // payload type 0: user data
  ASSERT_TRUE(w.write_cell(good, sim::CellDirection::kFromDaemon));
  ASSERT_TRUE(w.write_cell(bad_crc, sim::CellDirection::kToDaemon));
  ASSERT_TRUE(w.write_cell(not_oam, sim::CellDirection::kToDaemon));
  w.close();
  std::vector<DecodedCell> cells;
  ASSERT_TRUE(tshark_decode("/run/bad.pcap", &cells));
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_TRUE(cells[0].oam_loopback && cells[0].crc_correct && !cells[0].crc_incorrect);
  EXPECT_EQ(cells[0].direction, 0);
  EXPECT_EQ(cells[0].vci, 32);
  EXPECT_TRUE(cells[1].oam_loopback);
  EXPECT_TRUE(cells[1].crc_incorrect);
  EXPECT_EQ(cells[1].direction, 1);
  EXPECT_FALSE(cells[2].oam_loopback);
  EXPECT_EQ(cell_problems(cells),
            " frame 2 CRC-10 not correct; frame 3 is not an ATM OAM loopback cell; frame 3 CRC-10 not correct;");
}

std::vector<std::string> read_env_file(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> env;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) env.push_back(line);
  }
  return env;
}

TEST_F(OamsimTest, RunsTheDaemonRelaysCommandsAndCapturesTheLine) {
  ToolProcess sim;
  ASSERT_TRUE(sim.start({sim_path(), "-c", "8/35,delay=5", "-c", "1/32,requests=100", "-w", kCapture, "-e", kEnvFile,
                         "-o", "/run/daemon.log", "-i", "0.1", "-s", "1", "--", daemon_path()},
                        {}));
  ASSERT_TRUE(sim.wait_out_contains("run clients with:\n", kToolWait));
  std::smatch m;
  const std::string started = sim.out();
  ASSERT_TRUE(std::regex_search(started, m, std::regex("started [^ ]+atm-oamd \\(pid ([0-9]+)\\)"))) << started;
  const pid_t daemon_pid = std::stoi(m[1]);
  const std::vector<std::string> env = read_env_file(kEnvFile);
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0], "LD_PRELOAD=" + preload_path());
  EXPECT_EQ(env[1].rfind("ATMOAM_SIM_PORT=", 0), 0u);

  ToolProcess ping;
  ASSERT_TRUE(run_tool({ctl_path(), "ping", "8/35", "-c", "3", "-i", "200"}, env, kToolWait, ping));
  EXPECT_EQ(ping.exit_status(), 0) << ping.describe();
  EXPECT_NE(ping.out().find("3 cells transmitted, 3 received, 0 lost"), std::string::npos) << ping.describe();
  EXPECT_TRUE(sim.wait_out_contains("relayed", kToolWait));
  EXPECT_TRUE(sim.wait_out_contains("daemon answered", kToolWait));

  ASSERT_TRUE(sim.signal(SIGTERM));
  ASSERT_TRUE(sim.wait_exit(kToolWait));
  EXPECT_EQ(sim.exit_status(), 0) << sim.describe();
  EXPECT_EQ(::kill(daemon_pid, 0), -1) << "the daemon is still there after the simulator ended";
  EXPECT_EQ(errno, ESRCH);
  const std::string all = sim.out();
  ASSERT_NE(all.find("atm-oamsim: done\n"), std::string::npos) << all;
  const std::string out = all.substr(all.find("atm-oamsim: done\n"));  // the final summary
  ASSERT_TRUE(std::regex_search(out, m, std::regex("1/32 ete: far end sent ([0-9]+), daemon answered ([0-9]+)\n")))
      << out;
  const int far_sent = std::stoi(m[1]);
  const int far_answered = std::stoi(m[2]);
  EXPECT_GE(far_sent, 3) << out;                 // the ping alone lasts 800 ms
  EXPECT_GE(far_answered, far_sent - 1) << out;  // the last may be under way
  ASSERT_TRUE(std::regex_search(out, m, std::regex("capture: ([0-9]+) cells in /run/line.pcap\n"))) << out;
  const std::size_t captured = std::stoul(m[1]);

  std::vector<DecodedCell> cells;
  ASSERT_TRUE(tshark_decode(kCapture, &cells));
  ASSERT_EQ(cells.size(), captured);
  EXPECT_EQ(cell_problems(cells), "");
  int ping_cells[2] = {0, 0};
  int far_cells[2] = {0, 0};
  for (const DecodedCell& c : cells) {
    ASSERT_TRUE(c.direction == 0 || c.direction == 1);
    if (c.vci == 35) ++ping_cells[c.direction];
    if (c.vci == 32) ++far_cells[c.direction];
  }
  EXPECT_EQ(ping_cells[0], 3) << "the daemon's requests";
  EXPECT_EQ(ping_cells[1], 3) << "the far end's answers";
  EXPECT_EQ(far_cells[1], far_sent) << "the far end's requests";
  EXPECT_EQ(far_cells[0], far_answered) << "the daemon's answers";
  EXPECT_EQ(static_cast<std::size_t>(ping_cells[0] + ping_cells[1] + far_cells[0] + far_cells[1]), captured);
}

// tshark's own words for the far end's cells: AIS, and RDI, which it
// calls by its older name.
constexpr char kAisFunction[] = "Alarm Indication Signal (0)";
constexpr char kRdiFunction[] = "Far End Receive Failure (1)";

TEST_F(OamsimTest, TsharkDecodesAisAndRdiCellsWithTheirCrc) {
  struct Case {
    sim::Connection conn;
    sim::Alarm alarm;
    sim::CellDirection dir;
    const char* function;
  };
  const Case cases[] = {
      {{8, 35, sim::Flow::kEndToEnd}, sim::Alarm::kAis, sim::CellDirection::kToDaemon, kAisFunction},
      {{8, 35, sim::Flow::kEndToEnd}, sim::Alarm::kRdi, sim::CellDirection::kFromDaemon, kRdiFunction},
      {{8, 36, sim::Flow::kSegment}, sim::Alarm::kAis, sim::CellDirection::kToDaemon, kAisFunction},
      {sim::f4_flow(8, 4), sim::Alarm::kAis, sim::CellDirection::kToDaemon, kAisFunction},
      {sim::f4_flow(8, 3), sim::Alarm::kRdi, sim::CellDirection::kFromDaemon, kRdiFunction},
  };
  sim::CaptureWriter w;
  std::string why;
  ASSERT_TRUE(w.open("/run/alarms.pcap", &why)) << why;
  for (const Case& c : cases) ASSERT_TRUE(w.write_cell(sim::make_alarm_cell(c.conn, c.alarm), c.dir));
  w.close();
  std::vector<DecodedCell> cells;
  ASSERT_TRUE(tshark_decode("/run/alarms.pcap", &cells));
  ASSERT_EQ(cells.size(), std::size(cases));
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Case& c = cases[i];
    const std::string what = sim::to_string(c.conn) + " " + sim::to_string(c.alarm);
    EXPECT_TRUE(cells[i].fault_management) << what;
    EXPECT_EQ(cells[i].function, c.function) << what;
    EXPECT_TRUE(cells[i].crc_correct && !cells[i].crc_incorrect) << what;
    EXPECT_EQ(cells[i].vci, c.conn.vci) << what;
    EXPECT_EQ(cells[i].direction, static_cast<int>(c.dir)) << what;
  }
}

// AIS and RDI from the command line: sent at their times, shown in the
// live and the final summary, and in the capture.
TEST_F(OamsimTest, FarEndSendsAisAndRdiFromItsChannelSettings) {
  ToolProcess sim;
  ASSERT_TRUE(sim.start({sim_path(), "-c", "8/35,ais=0.5", "-c", "8/36,segment-ais=0.5", "-c", "8/4,rdi=0.2+0.5", "-w",
                         kCapture, "-o", "/run/daemon.log", "-i", "0.1", "-s", "1", "--", daemon_path()},
                        {}));
  constexpr char kAlarms[] =
      " | 8/4 ete: far end sent 1 RDI"
      " | 8/35 ete: far end sent 1 AIS, daemon sent back 0 RDI"
      " | 8/36 seg: far end sent 1 AIS, daemon sent back 0 RDI\n";
  ASSERT_TRUE(sim.wait_out_contains(std::string("] line: 0 cells out, 3 in; 0 commands relayed") + kAlarms, kToolWait));
  ASSERT_TRUE(sim.signal(SIGTERM));
  ASSERT_TRUE(sim.wait_exit(kToolWait));
  EXPECT_EQ(sim.exit_status(), 0) << sim.describe();
  const std::string all = sim.out();
  ASSERT_NE(all.find("atm-oamsim: done\n"), std::string::npos) << all;
  EXPECT_EQ(all.substr(all.find("atm-oamsim: done\n")),
            "atm-oamsim: done\n"
            "  line: 0 cells from the daemon, 3 to it; 0 client records relayed to the daemon\n"
            "  8/4 ete: far end sent 1 RDI\n"
            "  8/35 ete: far end sent 1 AIS, daemon sent back 0 RDI\n"
            "  8/36 seg: far end sent 1 AIS, daemon sent back 0 RDI\n"
            "  capture: 3 cells in /run/line.pcap\n");

  std::vector<DecodedCell> cells;
  ASSERT_TRUE(tshark_decode(kCapture, &cells));
  ASSERT_EQ(cells.size(), 3u);
  std::vector<std::string> seen;
  for (const DecodedCell& c : cells) {
    EXPECT_TRUE(c.fault_management && c.crc_correct && !c.crc_incorrect && c.direction == 1) << c.vci;
    seen.push_back(std::to_string(c.vci) + " " + c.function);
  }
  // In time order: the two AIS cells at the start, the RDI 0.2 s later.
  EXPECT_EQ(seen[2], std::string("4 ") + kRdiFunction);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{std::string("35 ") + kAisFunction, std::string("36 ") + kAisFunction,
                                            std::string("4 ") + kRdiFunction}));
}

TEST_F(OamsimTest, RefusesABadChannelAndExitsWithoutStarting) {
  ToolProcess sim;
  ASSERT_TRUE(run_tool({sim_path(), "-c", "8/35,loss=101", "--", daemon_path()}, {}, kToolWait, sim));
  EXPECT_EQ(sim.exit_status(), 2) << sim.describe();
  EXPECT_NE(sim.err().find("channel '8/35,loss=101': loss 101 is out of range: 0 to 100"), std::string::npos)
      << sim.describe();
  EXPECT_FALSE(file_exists(kPidFile)) << "the daemon was started";
}

}  // namespace
}  // namespace atmoam::ptest
