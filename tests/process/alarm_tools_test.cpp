// Alarm surveillance across the programs: the shipped daemon with -a
// behind the simulated line, its far end sending AIS and RDI cells as a
// switch downstream of a lost path does; atm-oamctl status showing each
// scope's alarm and counts until the states clear; the status report's
// header telling a reader whether there are alarm blocks; --send-rdi
// answering AIS with RDI cells that stop with the state; and atm-oamsim
// playing it all from its command line.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/process/ctl_child.h"
#include "tests/process/loopback_process.h"
#include "tools/oamsim/line.h"
#include "tools/sim/commands.h"

namespace atmoam::ptest {
namespace {

using sim::Alarm;
using std::chrono::milliseconds;

constexpr milliseconds kToolWait{20000};

// A row of atm-oamctl status for a scope that ran no test: the alarm word
// beside the state, "-" for the test's columns.
std::string quiet_row(const char* conn, const char* scope, const char* alarm, const char* far_end = "0") {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%-13s %-10s %-8s %-7s %9s %9s %-17s %6s %8s %5s %5s %7s %13s %13s %8s\n", conn, scope,
                "idle", alarm, "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", far_end);
  return buf;
}
const std::string kHead = [] {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%-13s %-10s %-8s %-7s %9s %9s %-17s %6s %8s %5s %5s %7s %13s %13s %8s\n",
                "CONNECTION", "SCOPE", "STATE", "ALARM", "PERIOD", "TIMEOUT", "TEST", "SENT", "ANSWERED", "LATE",
                "LOST", "RTT", "LAST ANSWER", "LAST FAILURE", "FAR-END");
  return std::string(buf);
}();

// A scope's JSON object without a test, up to its alarm fields.
std::string quiet_scope_json(const char* scope) {
  return std::string("{\"scope\":\"") + scope +
         "\",\"state\":\"idle\",\"running\":false,\"period_ms\":0,\"timeout_ms\":0,\"counted\":false,"
         "\"remaining\":null,\"transmit_timer\":false,\"response_timer\":false,\"sent\":0,\"answered\":0,"
         "\"late\":0,\"lost\":0,\"failures_in_a_row\":0,\"last_tag_sent\":0,\"last_tag_matched\":0,"
         "\"last_rtt_ms\":null,\"since_last_answer_ms\":null,\"since_last_failure_ms\":null,"
         "\"failure_event\":false";
}

struct AlarmCounts {
  bool ais = false;
  bool rdi = false;
  unsigned ais_cells = 0;
  unsigned ais_entered = 0;
  unsigned rdi_cells = 0;
  unsigned rdi_entered = 0;
  unsigned bad_crc = 0;
};

std::string alarm_json(const AlarmCounts& a) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string(",\"ais\":") + b(a.ais) + ",\"rdi\":" + b(a.rdi) +
         ",\"ais_cells_received\":" + std::to_string(a.ais_cells) +
         ",\"ais_entered\":" + std::to_string(a.ais_entered) +
         ",\"rdi_cells_received\":" + std::to_string(a.rdi_cells) +
         ",\"rdi_entered\":" + std::to_string(a.rdi_entered) + ",\"alarm_cells_bad_crc\":" + std::to_string(a.bad_crc) +
         ",\"rdi_cells_sent\":0}";
}

// atm-oamctl status --json of one record that ran no test.
std::string record_json(int vpi, int vci, const AlarmCounts& ete, const AlarmCounts& seg) {
  return "{\"status\":\"ok\",\"connections\":[{\"connection\":\"" + std::to_string(vpi) + "/" + std::to_string(vci) +
         "\",\"vpi\":" + std::to_string(vpi) + ",\"vci\":" + std::to_string(vci) +
         ",\"path\":" + (vci == 0 ? "true" : "false") +
         ",\"fail_count\":0,\"lb_requests_sent\":0,\"lb_responses_matched\":0,\"far_end_requests_received\":0,"
         "\"far_end_responses_sent\":0,\"scopes\":[" +
         quiet_scope_json("end-to-end") + alarm_json(ete) + "," + quiet_scope_json("segment") + alarm_json(seg) +
         "]}]}\n";
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', at)) {
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

// The daemon with an event script, the far end on the line, and the
// client records of atm-oamctl handed on to the daemon as the kernel
// module does.
class AlarmToolsTest : public LoopbackProcessTest {
 protected:
  void SetUp() override {
    LoopbackProcessTest::SetUp();
    if (HasFatalFailure()) return;
    far().set_observer([](sim::KernelSim& k, const sim::ReceivedRecord& rec) {
      if (rec.source_port != k.daemon_port()) oamsim::relay_to_daemon(k, rec);
    });
  }

  DaemonOptions with(const char* option) {
    DaemonOptions o = script_options();
    o.args.push_back(option);
    return o;
  }

  // atm-oamctl status ARGS, which must succeed; its standard output.
  std::string status(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{ctl_path(), "status", "-l"};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolProcess p;
    EXPECT_TRUE(run_tool(argv, {"LD_PRELOAD=" + preload_path(), "ATMOAM_SIM_PORT=" + std::to_string(kernel().port())},
                         kToolWait, p));
    EXPECT_EQ(p.exit_status(), 0) << p.describe();
    EXPECT_EQ(p.err(), "");
    return p.out();
  }

  // The whole status report as the daemon writes it, raw.
  ::testing::AssertionResult raw_status(std::vector<uint8_t>* bytes) {
    FifoReader reader;
    if (auto opened = reader.open_now(sim::status_fifo_path()); !opened) return opened;
    if (auto sent = send(sim::status_report_command()); !sent) return sent;
    if (auto got = reader.read_all(bytes, kWait); !got) return got << "\n" << daemon.describe();
    return ::testing::AssertionSuccess();
  }

  // The record vpi/vci of the status report.
  ::testing::AssertionResult status_entry(uint16_t vpi, uint16_t vci, StatusEntry* out) {
    std::vector<uint8_t> bytes;
    if (auto got = raw_status(&bytes); !got) return got;
    const auto report = sim::decode_status_report(bytes.data(), bytes.size());
    if (!report) return ::testing::AssertionFailure() << "status report of " << bytes.size() << " bytes";
    for (const StatusEntry& e : report->entries) {
      if (e.vpi == vpi && e.vci == vci) {
        *out = e;
        return ::testing::AssertionSuccess();
      }
    }
    return ::testing::AssertionFailure() << "no record of " << vpi << "/" << vci << " in the status report";
  }

  ::testing::AssertionResult wait_rdi(const sim::Connection& c, std::size_t n) {
    std::string why;
    return far_waited(far().wait_rdi_received(c, n, kWait, &why), why);
  }
};

// One flow the far end alarms, and what the daemon makes of it.
struct AlarmFlow {
  sim::Connection conn;
  Alarm alarm;
  std::size_t cells;
  std::string line;   // entering; the clear line has " cleared" before " VPI"
  std::string event;  // the event script's line on entering
  std::string clear_event;
};

std::string alarm_event(int vpi, int vci, const char* scope, const std::string& event) {
  return "OAM_VPI=" + std::to_string(vpi) + " OAM_VCI=" + std::to_string(vci) + " OAM_SCOPE=" + scope +
         " OAM_NUM_FAIL=0 OAM_EVENT=" + event;
}

AlarmFlow flow(const sim::Connection& conn, Alarm alarm, std::size_t cells, const std::string& line) {
  const bool f4 = sim::is_f4(conn);
  const char* scope = conn.flow == sim::Flow::kEndToEnd ? "ETE" : "SEG";
  const std::string name = std::string(f4 ? "OAM_F4_" : "OAM_F5_") + sim::to_string(alarm);
  const int vci = f4 ? 0 : conn.vci;
  return {conn,
          alarm,
          cells,
          line,
          alarm_event(conn.vpi, vci, scope, name),
          alarm_event(conn.vpi, vci, scope, name + "_CLEAR")};
}

std::string cleared(const std::string& line) {
  std::string l = line;
  return l.insert(l.find(" VPI"), " cleared");
}

// AIS on 8/35 end to end and RDI on the path's segment flow, with the
// path's end-to-end AIS and a channel's segment RDI beside: each scope
// shows its alarm and counts, every change runs the event script once
// with the F5 or F4 name (VCI 0 for the path), and 3 s after each flow's
// last cell its state clears and the status shows "-" with the counts
// kept.
TEST_F(AlarmToolsTest, StatusShowsEachScopesAlarmAndCountsUntilTheStatesClear) {
  const AlarmFlow flows[] = {
      flow(ete(8, 35), Alarm::kAis, 3, "F5 AIS end to end VPI/VCI: 8/35"),
      flow(sim::f4_flow(8, 3), Alarm::kRdi, 2, "F4 RDI segment VPI: 8"),
      flow(sim::f4_flow(8, 4), Alarm::kAis, 1, "F4 AIS end to end VPI: 8"),
      flow(seg(8, 36), Alarm::kRdi, 2, "F5 RDI segment VPI/VCI: 8/36"),
  };
  ASSERT_TRUE(start_daemon(with("-a")));
  // The flows' first cells 5 ms apart, in the table's order, so the
  // states are entered in it; their cells 20 ms apart.
  const sim::Clock::time_point first = sim::Clock::now() + milliseconds(20);
  for (std::size_t i = 0; i < std::size(flows); ++i) {
    const AlarmFlow& f = flows[i];
    far().send_alarms(f.conn, f.alarm, first + i * milliseconds(5), (f.cells - 1) * milliseconds(20) + milliseconds(1),
                      milliseconds(20));
  }
  std::string why;
  for (const AlarmFlow& f : flows) {
    ASSERT_TRUE(far().wait_alarms_sent(f.conn, f.alarm, f.cells, kWait, &why)) << why;
  }
  // An AIS cell with a bad CRC-10 on 8/35: counted, nothing else.
  sim::Record bad = sim::make_alarm_cell(ete(8, 35), Alarm::kAis);
  bad[kCrcLow] ^= 1;
  ASSERT_TRUE(send(bad));
  ASSERT_TRUE(settle());

  std::vector<std::string> entered;
  for (const AlarmFlow& f : flows) entered.push_back(f.event);
  ASSERT_TRUE(wait_events(entered.size()));
  EXPECT_EQ(events(), entered) << "one event per state entered, not one per cell";

  const std::string table = status();
  const std::string json35 = status({"8/35", "--json"});
  const std::string json_path = status({"8/3", "--json"});
  const std::string json36 = status({"8/36", "--json"});
  // The first state clears 3 s after the flows' cells: the status above
  // must have been read before.
  ASSERT_EQ(events().size(), entered.size()) << "a state cleared before the status was read: the machine is too slow";

  EXPECT_EQ(table, kHead + quiet_row("8/0 (path)", "end-to-end", "AIS") + quiet_row("", "segment", "RDI", "") +
                       quiet_row("8/35", "end-to-end", "AIS") + quiet_row("8/36", "segment", "RDI"));
  EXPECT_EQ(json35, record_json(8, 35, {true, false, 3, 1, 0, 0, 1}, {}));
  EXPECT_EQ(json_path, record_json(8, 0, {true, false, 1, 1, 0, 0, 0}, {false, true, 0, 0, 2, 1, 0}));
  EXPECT_EQ(json36, record_json(8, 36, {}, {false, true, 0, 0, 2, 1, 0}));

  std::vector<std::string> clears;
  for (const AlarmFlow& f : flows) clears.push_back(f.clear_event);
  ASSERT_TRUE(wait_events(entered.size() + clears.size()));
  const std::vector<std::string> all = events();
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 4), entered);
  // The clears come 3 s after each flow's last cell, a few ms apart: in
  // an order a late timer may merge; each comes once.
  EXPECT_EQ(sorted(std::vector<std::string>(all.begin() + 4, all.end())), sorted(clears));

  ASSERT_TRUE(settle());
  const std::vector<std::string> lines = split_lines(out_after_banner());
  ASSERT_EQ(lines.size(), 8u) << out_after_banner();
  std::vector<std::string> entering_lines;
  std::vector<std::string> clear_lines;
  for (const AlarmFlow& f : flows) {
    entering_lines.push_back(f.line);
    clear_lines.push_back(cleared(f.line));
  }
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), entering_lines);
  EXPECT_EQ(sorted(std::vector<std::string>(lines.begin() + 4, lines.end())), sorted(clear_lines));
  EXPECT_EQ(daemon.err(), "");

  EXPECT_EQ(status(), kHead + quiet_row("8/0 (path)", "end-to-end", "-") + quiet_row("", "segment", "-", "") +
                          quiet_row("8/35", "end-to-end", "-") + quiet_row("8/36", "segment", "-"));
  EXPECT_EQ(status({"8/35", "--json"}), record_json(8, 35, {false, false, 3, 1, 0, 0, 1}, {}));
  EXPECT_EQ(status({"8/4", "--json"}), record_json(8, 0, {false, false, 1, 1, 0, 0, 0}, {false, false, 0, 0, 2, 1, 0}));
  for (const sim::ReceivedRecord& r : answers()) {
    EXPECT_NE(r.source_port, kernel().daemon_port())
        << "the daemon sent " << sim::hex(r.bytes) << " without --send-rdi";
  }
}

// A reader tells from the header alone whether entries carry alarm
// blocks: only a daemon that watches AIS and RDI writes version 3.
struct HeaderCase {
  const char* name;
  const char* option;  // nullptr: none
  uint8_t version;
  uint8_t entry_size;
  uint8_t flags;
};

class AlarmStatusHeaderTest : public AlarmToolsTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(AlarmStatusHeaderTest, TellsWhetherEntriesCarryAlarms) {
  const HeaderCase& c = GetParam();
  DaemonOptions o = script_options();
  if (c.option != nullptr) o.args.push_back(c.option);
  ASSERT_TRUE(start_daemon(o));
  // A far-end request makes the records of 8/35 and its path.
  ASSERT_TRUE(far().send_request(ete(8, 35), 1));
  ASSERT_TRUE(wait_own_answers(ete(8, 35), 1));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(raw_status(&bytes));
  ASSERT_GE(bytes.size(), 8u) << hex_of(bytes);
  EXPECT_EQ(hex_of(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8)),
            sim::hex(std::vector<uint8_t>{c.version, 8, c.entry_size, c.flags, 0, 0, 0, 2}.data(), 8));
  EXPECT_EQ(bytes.size(), 8u + 2u * c.entry_size);
}

INSTANTIATE_TEST_SUITE_P(Options, AlarmStatusHeaderTest,
                         ::testing::Values(HeaderCase{"WithoutAlarms", nullptr, 2, 192, 0},
                                           HeaderCase{"Alarms", "-a", 3, 248, 1},
                                           HeaderCase{"SendRdi", "--send-rdi", 3, 248, 1}),
                         [](const ::testing::TestParamInfo<HeaderCase>& p) { return std::string(p.param.name); });

// While AIS comes once a second, RDI cells go back on the connection, one
// a second, each well formed; once the state has cleared no more come,
// while the RDI cells of another connection in AIS go on.
TEST_F(AlarmToolsTest, SendRdiAnswersAisOnTheConnectionUntilTheStateClears) {
  const sim::Connection c = ete(8, 35);
  ASSERT_TRUE(start_daemon(with("--send-rdi")));
  // AIS at 0 and 1 s.
  far().send_alarms(c, Alarm::kAis, sim::Clock::now(), milliseconds(1500));
  ASSERT_TRUE(wait_rdi(c, 1)) << "the first RDI answers the first AIS at once";
  ASSERT_TRUE(daemon.wait_out_contains("F5 AIS end to end cleared VPI/VCI: 8/35\n"));
  // The far end's request and the daemon's answer: every RDI cell the
  // daemon sent before the answer has reached the far end.
  ASSERT_TRUE(far().send_request(c, 1));
  ASSERT_TRUE(wait_own_answers(c, 1));
  const sim::FarEndCounts after_clear = far().counts(c);
  EXPECT_EQ(after_clear.ais_sent, 2u);
  // RDI at 0, 1, 2 and 3 s; the state ends 3 s after the second AIS, at
  // about 4 s, when a fifth RDI is due too: 4 or 5 of them, the daemon's
  // count and the far end's the same.
  EXPECT_GE(after_clear.rdi_received, 4u);
  EXPECT_LE(after_clear.rdi_received, 5u);
  EXPECT_EQ(after_clear.rdi_malformed, 0u);
  StatusEntry e;
  ASSERT_TRUE(status_entry(8, 35, &e));
  EXPECT_EQ(e.alarms[0].flags, 0) << "out of AIS";
  EXPECT_EQ(e.alarms[0].ais_cells, 2u);
  EXPECT_EQ(e.alarms[0].rdi_sent, after_clear.rdi_received);

  // Another connection in AIS: its second RDI comes a second after the
  // first, so the daemon's RDI timer has run since the clear.
  far().send_alarms(ete(8, 36), Alarm::kAis, sim::Clock::now(), milliseconds(1));
  ASSERT_TRUE(wait_rdi(ete(8, 36), 2));
  ASSERT_TRUE(far().send_request(c, 2));
  ASSERT_TRUE(wait_own_answers(c, 2));
  EXPECT_EQ(far().counts(c).rdi_received, after_clear.rdi_received) << "RDI cells after the AIS state ended";
  EXPECT_EQ(far().counts(ete(8, 36)).rdi_malformed, 0u);
  ASSERT_TRUE(settle());
  // An "l" for each far-end request.
  EXPECT_EQ(out_after_banner(),
            "F5 AIS end to end VPI/VCI: 8/35\nF5 AIS end to end cleared VPI/VCI: 8/35\nl"
            "F5 AIS end to end VPI/VCI: 8/36\nl");
  EXPECT_EQ(events(), (std::vector<std::string>{alarm_event(8, 35, "ETE", "OAM_F5_AIS"),
                                                alarm_event(8, 35, "ETE", "OAM_F5_AIS_CLEAR"),
                                                alarm_event(8, 36, "ETE", "OAM_F5_AIS")}));
}

class OamsimAlarmTest : public ProcessTest {};

// atm-oamsim plays a far end that sends AIS on 8/35 for 1.5 s to a daemon
// that answers with RDI: the daemon's output shows the state entered and
// cleared, the final summary the cells both ways.
TEST_F(OamsimAlarmTest, SummaryShowsTheFarEndsAisAndTheDaemonsRdiBack) {
  constexpr char kDaemonLog[] = "/run/daemon.log";
  constexpr char kEnvFile[] = "/run/sim.env";
  ToolProcess sim;
  ASSERT_TRUE(sim.start({sim_path(), "-c", "8/35,ais=1.5", "-e", kEnvFile, "-o", kDaemonLog, "-i", "0.1", "-s", "1",
                         "--", daemon_path(), "-a", "--send-rdi"},
                        {}));
  ASSERT_TRUE(sim.wait_out_contains("run clients with:\n", kToolWait));
  const std::string enter = "F5 AIS end to end VPI/VCI: 8/35\n";
  const std::string clear = "F5 AIS end to end cleared VPI/VCI: 8/35\n";
  std::string log;
  ASSERT_TRUE(wait_until([&] { return read_file(kDaemonLog, &log) && log.find(clear) != std::string::npos; }, kToolWait,
                         std::string("the clear line in ") + kDaemonLog))
      << log << sim.describe();
  // A ping's answer comes after every RDI cell the daemon sent before its
  // request: the simulator has counted them all.
  std::vector<std::string> env;
  for (const std::string& line : read_lines(kEnvFile)) {
    if (!line.empty()) env.push_back(line);
  }
  ToolProcess ping;
  ASSERT_TRUE(run_tool({ctl_path(), "ping", "8/35", "-c", "1"}, env, kToolWait, ping));
  EXPECT_EQ(ping.exit_status(), 0) << ping.describe();
  ASSERT_TRUE(sim.signal(SIGTERM));
  ASSERT_TRUE(sim.wait_exit(kToolWait));
  EXPECT_EQ(sim.exit_status(), 0) << sim.describe();

  ASSERT_TRUE(read_file(kDaemonLog, &log));
  std::string rest;
  ASSERT_TRUE(starts_with_banner(log, &rest));
  EXPECT_EQ(rest.find(enter), 0u) << rest;
  EXPECT_EQ(count_of(rest, enter), 1u) << rest;
  EXPECT_EQ(count_of(rest, clear), 1u) << rest;
  EXPECT_LT(rest.find(enter), rest.find(clear)) << rest;

  const std::string all = sim.out();
  ASSERT_NE(all.find("atm-oamsim: done\n"), std::string::npos) << all;
  const std::string summary = all.substr(all.find("atm-oamsim: done\n"));
  // AIS at 0 and 1 s; RDI back at 0, 1, 2 and 3 s, and a fifth at 4 s
  // unless the state's end (3 s after the second AIS) came first. The
  // ping's request and answer beside them.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(summary, m,
                               std::regex("atm-oamsim: done\n"
                                          "  line: ([0-9]+) cells from the daemon, 3 to it; [0-9]+ client records "
                                          "relayed to the daemon\n"
                                          "  8/35 ete: 1 requests, 1 answered, 0 lost; far end sent 2 AIS, daemon "
                                          "sent back ([45]) RDI\n")))
      << summary;
  EXPECT_EQ(std::stoi(m[1]), std::stoi(m[2]) + 1) << "the RDI cells and the ping's request\n" << summary;
}

}  // namespace
}  // namespace atmoam::ptest
