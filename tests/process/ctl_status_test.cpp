// atm-oamctl status against the shipped daemon: the table and the JSON of
// the daemon's status report after starts, stops and counted tests, the
// warnings for tests past the timer slots, start and ping asking it
// whether a test already runs on the channel, and a daemon that never
// reports.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "protocol/bytes.h"
#include "tests/process/ctl_fixture.h"
#include "tests/process/loopback_process.h"
#include "tools/sim/commands.h"

namespace atmoam::ptest {
namespace {

using std::chrono::milliseconds;

const sim::AnswerPolicy kSilent{milliseconds(0), milliseconds(0), 0.0, true};
const sim::AnswerPolicy kPrompt{milliseconds(5), milliseconds(0), 0.0, false};
// No cell goes out while a test with this period is looked at.
constexpr uint32_t kLongMs = 600000;
constexpr const char kRowFormat[] = "%-13s %-10s %-8s %9s %9s %-17s %6s %8s %5s %5s %7s %13s %13s %8s\n";

// One row of the table, as atm-oamctl lays it out.
std::string row(const char* conn, const char* scope, const char* state, const char* period, const char* timeout,
                const char* test, const char* sent, const char* answered, const char* late, const char* lost,
                const char* rtt, const char* last_answer, const char* last_failure, const char* far_end) {
  char buf[512];
  std::snprintf(buf, sizeof buf, kRowFormat, conn, scope, state, period, timeout, test, sent, answered, late, lost, rtt,
                last_answer, last_failure, far_end);
  return buf;
}
// A record without tests.
std::string idle_row(const char* conn, const char* far_end = "0") {
  return row(conn, "-", "idle", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", far_end);
}
// A test that sent nothing yet.
std::string fresh_row(const char* conn, const char* scope, const char* period, const char* timeout, const char* test) {
  return row(conn, scope, "up", period, timeout, test, "0", "0", "0", "0", "-", "never", "never", "0");
}
const std::string kHead = row("CONNECTION", "SCOPE", "STATE", "PERIOD", "TIMEOUT", "TEST", "SENT", "ANSWERED", "LATE",
                              "LOST", "RTT", "LAST ANSWER", "LAST FAILURE", "FAR-END");

// Ages and round-trip times vary: "AGE" and "RTT" in their place, padding
// and all.
std::string steady(const std::string& table) {
  std::string t = std::regex_replace(table, std::regex(" +[0-9]+\\.[0-9] s ago"), " AGE");
  return std::regex_replace(t, std::regex(" +[0-9]+ ms( +(AGE|never))"), " RTT$1");
}

class CtlStatusTest : public CtlTest {
 protected:
  // atm-oamctl status -l ARGS (the wide table), which must succeed; its
  // standard output.
  std::string status(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"status", "-l"};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolProcess p;
    EXPECT_TRUE(ctl(argv, p));
    EXPECT_EQ(p.exit_status(), 0) << p.describe();
    EXPECT_EQ(p.err(), "");
    return p.out();
  }

  // atm-oamctl status ARGS in its default view, which must succeed.
  std::string status_view(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"status"};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolProcess p;
    EXPECT_TRUE(ctl(argv, p));
    EXPECT_EQ(p.exit_status(), 0) << p.describe();
    EXPECT_EQ(p.err(), "");
    return p.out();
  }

  // Until the connection's record shows no test running.
  ::testing::AssertionResult wait_no_test(const std::string& conn) {
    return wait_until(
        [&] {
          ToolProcess p;
          return ctl({"status", conn, "--json"}, p) && p.exit_status() == 0 &&
                 p.out().find("\"running\":true") == std::string::npos;
        },
        kWait, "no test running on " + conn + "\n" + daemon.describe());
  }
};

TEST_F(CtlStatusTest, ShowsTestsAsTheyStartCountDownAndStop) {
  EXPECT_EQ(status(), kHead + "(the daemon holds no connection records)\n");

  ToolProcess p;
  ASSERT_TRUE(ctl({"start", "8/35", "-i", std::to_string(kLongMs)}, p));
  ASSERT_EQ(p.exit_status(), 0) << p.describe();
  EXPECT_EQ(p.err(), "") << "the test got both its timers";
  ASSERT_TRUE(ctl({"start", "8/40", "-s", "-i", "300000"}, p));
  ASSERT_EQ(p.exit_status(), 0) << p.describe();
  // A counted test on a silent channel: three cells, three failures, and
  // the test is over.
  far_end().answer(sim::Connection{8, 36, sim::Flow::kEndToEnd}, kSilent);
  ASSERT_TRUE(send(sim::counted_start_command(8, 36, 3, 100)));
  ASSERT_TRUE(wait_no_test("8/36"));
  ASSERT_TRUE(send(sim::counted_start_command(8, 38, 50, 60000)));

  EXPECT_EQ(steady(status()), kHead + idle_row("8/0 (path)") +
                                  fresh_row("8/35", "end-to-end", "600000 ms", "599900 ms", "continuous") +
                                  fresh_row("8/40", "segment", "300000 ms", "299900 ms", "continuous") +
                                  steady(row("8/36", "end-to-end", "idle", "100 ms", "-", "-", "3", "0", "0", "3", "-",
                                             "never", "0.1 s ago", "0")) +
                                  fresh_row("8/38", "end-to-end", "60000 ms", "59900 ms", "counted, 50 left"));

  // The console view: sorted, the empty path left out.
  const std::string lines = std::regex_replace(status_view(), std::regex("[0-9]+\\.[0-9] s ago"), "N.N s ago");
  EXPECT_EQ(lines,
            "CONNECTION FLOW STATE    ALARM      SENT/ANSWERED/LATE/LOST    RTT LAST FAILURE\n"
            "8/35       ete  up       -                          0/0/0/0      -        never\n"
            "8/36       ete  idle     -                          3/0/0/3      -    N.N s ago\n"
            "8/38       ete  up       -                          0/0/0/0      -        never\n"
            "8/40       seg  up       -                          0/0/0/0      -        never\n")
      << lines;

  // One connection; VCI 3 and 4, and 0, show the path's record.
  ASSERT_TRUE(ctl({"stop", "8/35"}, p));
  ASSERT_EQ(p.exit_status(), 0) << p.describe();
  EXPECT_EQ(status({"8/35"}), kHead + row("8/35", "end-to-end", "idle", "600000 ms", "-", "-", "0", "0", "0", "0", "-",
                                          "never", "never", "0"));
  EXPECT_EQ(status({"0.8.4"}), kHead + idle_row("8/0 (path)"));
  EXPECT_EQ(status({"8/0"}), kHead + idle_row("8/0 (path)"));

  ToolProcess unknown;
  ASSERT_TRUE(ctl({"status", "8/99"}, unknown));
  EXPECT_EQ(unknown.exit_status(), 2) << unknown.describe();
  EXPECT_EQ(unknown.out(), "");
  EXPECT_EQ(unknown.err(),
            "atm-oamctl: status 8/99: the daemon holds no record of 8/99; nothing was asked of it, so none was "
            "made\n");
  // Each status asked the daemon for the one record only.
  ASSERT_TRUE(settle());
  EXPECT_EQ(sim::hex(client_records().back().bytes), sim::hex(sim::status_one_command(8, 99)));
}

// A PVC view: up while the far end answers, failing when cells are lost,
// down once the failure event ran, up again at the next answer; the far
// end's own requests beside.
TEST_F(CtlStatusTest, TheStateOfEachScopeIsUpFailingDownOrIdle) {
  const sim::Connection ete{8, 35, sim::Flow::kEndToEnd};
  far_end().answer(ete, kPrompt);
  std::string why;
  ASSERT_TRUE(far_end().send_request(ete, 77, &why)) << why;
  ASSERT_TRUE(far_end().wait_own_answers(ete, 1, kWait, &why)) << why;
  ToolProcess p;
  ASSERT_TRUE(ctl({"start", "8/35", "-i", "200"}, p));
  ASSERT_EQ(p.exit_status(), 0) << p.describe();
  ASSERT_TRUE(far_end().wait_answered(ete, 2, kWait, &why)) << why;
  auto state_is = [&](const char* word) {
    return wait_until(
        [&] {
          ToolProcess s;
          return ctl({"status", "8/35", "--json"}, s) &&
                 s.out().find(std::string("{\"scope\":\"end-to-end\",\"state\":\"") + word + "\"") != std::string::npos;
        },
        kWait, std::string("state ") + word + "\n" + daemon.describe());
  };
  ASSERT_TRUE(state_is("up"));
  const std::string up = steady(status({"8/35"}));
  EXPECT_TRUE(std::regex_match(up, std::regex(std::regex_replace(kHead, std::regex("[()]"), "\\$&") +
                                              "8/35 +end-to-end up +200 ms +100 ms continuous +[0-9]+ +[0-9]+ +0 +0 "
                                              "+RTT +AGE +never +1\n")))
      << up;
  far_end().answer(ete, kSilent);
  ASSERT_TRUE(state_is("failing"));
  ASSERT_TRUE(state_is("down"));  // three lost in a row: the event ran
  const std::string down = status({"8/35", "--json"});
  EXPECT_NE(down.find("\"failure_event\":true"), std::string::npos) << down;
  EXPECT_NE(down.find("\"far_end_requests_received\":1"), std::string::npos) << down;
  far_end().answer(ete, kPrompt);
  ASSERT_TRUE(state_is("up"));
  EXPECT_NE(status({"8/35", "--json"}).find("\"failure_event\":false"), std::string::npos);
  ASSERT_TRUE(ctl({"stop", "8/35"}, p));
  ASSERT_TRUE(state_is("idle"));
}

// A far end slower than the response timeout: every answer comes late,
// and the state says so, not "up"; nothing counts as lost.
TEST_F(CtlStatusTest, AFarEndSlowerThanTheTimeoutIsLate) {
  const sim::Connection ete{8, 35, sim::Flow::kEndToEnd};
  far_end().answer(ete, sim::AnswerPolicy{milliseconds(150), milliseconds(0), 0.0, false});
  ToolProcess p;
  ASSERT_TRUE(ctl({"start", "8/35", "-i", "200"}, p));
  ASSERT_EQ(p.exit_status(), 0) << p.describe();
  std::string why;
  ASSERT_TRUE(far_end().wait_answered(ete, 3, kWait, &why)) << why;
  // Each cell times out before its answer: until the answer the daemon
  // counts it lost, so the last count is 0 or 1.
  const std::regex late_line(
      "CONNECTION FLOW STATE .*\n8/35 +ete +late +- +[0-9]+/0/[0-9]+/[01] +1[0-9]{2} ms +"
      "0\\.[0-9] s ago\n");
  std::string line;
  ASSERT_TRUE(wait_until(
      [&] {
        line = status_view({"8/35"});
        return std::regex_match(line, late_line);
      },
      kWait, "state late\n" + line + daemon.describe()));
  ToolProcess json;
  ASSERT_TRUE(ctl({"status", "8/35", "--json"}, json));
  EXPECT_NE(json.out().find("{\"scope\":\"end-to-end\",\"state\":\"late\",\"running\":true,"), std::string::npos)
      << json.out();
}

TEST_F(CtlStatusTest, JsonGivesEveryConnectionWithBothScopes) {
  ASSERT_TRUE(send(sim::start_command(8, 35, sim::kModeEndToEnd, kLongMs)));
  ASSERT_TRUE(send(sim::counted_start_command(8, 38, 50, 60000)));
  const std::string counters =
      "\"fail_count\":0,\"lb_requests_sent\":0,\"lb_responses_matched\":0,\"far_end_requests_received\":0,"
      "\"far_end_responses_sent\":0";
  const std::string history =
      ",\"sent\":0,\"answered\":0,\"late\":0,\"lost\":0,\"failures_in_a_row\":0,\"last_tag_sent\":0,"
      "\"last_tag_matched\":0,\"last_rtt_ms\":null,\"since_last_answer_ms\":null,\"since_last_failure_ms\":null,"
      "\"failure_event\":false}";
  auto idle = [&](const char* scope) {
    return std::string("{\"scope\":\"") + scope +
           "\",\"state\":\"idle\",\"running\":false,\"period_ms\":0,\"timeout_ms\":0,\"counted\":false,"
           "\"remaining\":null,\"transmit_timer\":false,\"response_timer\":false" +
           history;
  };
  const std::string e35 =
      "{\"connection\":\"8/35\",\"vpi\":8,\"vci\":35,\"path\":false," + counters +
      ",\"scopes\":[{\"scope\":\"end-to-end\",\"state\":\"up\",\"running\":true,\"period_ms\":600000,"
      "\"timeout_ms\":599900,\"counted\":false,\"remaining\":null,\"transmit_timer\":true,\"response_timer\":true" +
      history + "," + idle("segment") + "]}";
  EXPECT_EQ(status({"--json"}),
            "{\"status\":\"ok\",\"connections\":[{\"connection\":\"8/0\",\"vpi\":8,\"vci\":0,\"path\":true," +
                counters + ",\"scopes\":[" + idle("end-to-end") + "," + idle("segment") + "]}," + e35 +
                ",{\"connection\":\"8/38\",\"vpi\":8,\"vci\":38,\"path\":false," + counters +
                ",\"scopes\":[{\"scope\":\"end-to-end\",\"state\":\"up\",\"running\":true,\"period_ms\":60000,"
                "\"timeout_ms\":59900,\"counted\":true,\"remaining\":50,\"transmit_timer\":true,"
                "\"response_timer\":true" +
                history + "," + idle("segment") + "]}]}\n");
  EXPECT_EQ(status({"8/35", "-j"}), "{\"status\":\"ok\",\"connections\":[" + e35 + "]}\n");
}

// Ten thousand records: a report far larger than a pipe, written as the
// client drains it, each entry whole.
TEST_F(CtlStatusTest, ReadsAReportOfTenThousandRecords) {
  const sim::Connection first{1, 32, sim::Flow::kEndToEnd};
  std::string why;
  // Far-end requests make the records: 40 paths of 250 channels.
  for (int i = 0; i < 10000; ++i) {
    const sim::Connection c{static_cast<uint8_t>(1 + i / 250), static_cast<uint16_t>(32 + i % 250),
                            sim::Flow::kEndToEnd};
    ASSERT_TRUE(far_end().send_request(c, 1, &why)) << why;
    if (i % 200 == 199) {
      ASSERT_TRUE(settle());
    }
  }
  ASSERT_TRUE(settle());
  (void)first;
  ToolProcess p;
  ASSERT_TRUE(ctl({"status", "--json"}, p));
  ASSERT_EQ(p.exit_status(), 0) << p.err();
  std::size_t entries = 0;
  for (std::size_t at = p.out().find("{\"connection\":"); at != std::string::npos;
       at = p.out().find("{\"connection\":", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 10000u + 40u) << "every channel and path";
  EXPECT_NE(p.out().find("{\"connection\":\"40/281\",\"vpi\":40,\"vci\":281,\"path\":false,\"fail_count\":0,"
                         "\"lb_requests_sent\":0,\"lb_responses_matched\":0,\"far_end_requests_received\":1,"),
            std::string::npos);
  ToolProcess one;
  ASSERT_TRUE(ctl({"status", "40/281"}, one));
  EXPECT_EQ(one.exit_status(), 0) << one.describe();
  ToolProcess counters;
  ASSERT_TRUE(ctl({"counters", "40/281"}, counters));
  EXPECT_EQ(counters.exit_status(), 0) << counters.describe();
}

// Each test takes two timer slots; on x86-64 glibc the real-time signals
// give 27 of them: the 14th test gets a transmit timer and no response
// timer, the 15th neither.
TEST_F(CtlStatusTest, WarnsOfTestsPastTheTimerSlots) {
  if (SIGRTMAX - SIGRTMIN != 30) {
    GTEST_SKIP() << "the slots run out at the 14th test where SIGRTMAX - SIGRTMIN is 30; here it is "
                 << SIGRTMAX - SIGRTMIN;
  }
  std::string table = kHead + idle_row("1/0 (path)");
  for (uint16_t vci = 32; vci < 32 + 13; ++vci) {
    ASSERT_TRUE(send(sim::start_command(1, vci, sim::kModeEndToEnd, kLongMs)));
    table += fresh_row(("1/" + std::to_string(vci)).c_str(), "end-to-end", "600000 ms", "599900 ms", "continuous");
  }
  const std::string no_response =
      "warning: 1/45 end-to-end test has no response timer (timer slots exhausted): lost responses are not "
      "reported\n";
  const std::string no_transmit =
      "warning: 1/46 end-to-end test has no transmit timer (timer slots exhausted): it sends no cells\n";
  ToolProcess p14;
  ASSERT_TRUE(ctl({"start", "1/45", "-i", std::to_string(kLongMs)}, p14));
  EXPECT_EQ(p14.exit_status(), 0) << p14.describe();
  EXPECT_EQ(p14.out(), "start: end-to-end loopback test on 1/45, one cell every 600000 ms (sent)\n");
  EXPECT_EQ(p14.err(), "atm-oamctl: " + no_response);
  ToolProcess p15;
  ASSERT_TRUE(ctl({"start", "1/46", "-i", std::to_string(kLongMs)}, p15));
  EXPECT_EQ(p15.exit_status(), 0) << p15.describe();
  EXPECT_EQ(p15.err(), "atm-oamctl: " + no_transmit);

  const std::string row45 = fresh_row("1/45", "end-to-end", "600000 ms", "none", "continuous");
  const std::string row46 = row("1/46", "end-to-end", "no timer", "600000 ms", "none", "continuous", "0", "0", "0", "0",
                                "-", "never", "never", "0");
  EXPECT_EQ(status(), table + row45 + row46 + no_response + no_transmit);
  EXPECT_EQ(status({"1/45"}), kHead + row45 + no_response);
  EXPECT_NE(status({"1/45", "--json"}).find("\"transmit_timer\":true,\"response_timer\":false,"), std::string::npos);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(daemon.wait_out_contains("Timers Not available \n"));
}

TEST_F(CtlStatusTest, StartAndPingRefuseAChannelWhereATestRuns) {
  const std::string long_ms = std::to_string(kLongMs);
  // Started by atm-oamctl: the lock file names it.
  ToolProcess first;
  ASSERT_TRUE(ctl({"start", "8/35", "-i", long_ms}, first));
  ASSERT_EQ(first.exit_status(), 0) << first.describe();
  ToolProcess again;
  ASSERT_TRUE(ctl({"start", "8/35", "-i", long_ms}, again));
  EXPECT_EQ(again.exit_status(), 2) << again.describe();
  EXPECT_EQ(again.out(), "");
  EXPECT_EQ(again.err(),
            "atm-oamctl: start 8/35: a continuous end-to-end loopback test started by atm-oamctl start "
            "(pid " +
                std::to_string(first.pid()) + ") runs on 8/35; atm-oamctl stop ends it, or --force takes it over\n");

  // Started by another program: only the daemon knows.
  ASSERT_TRUE(send(sim::start_command(8, 37, sim::kModeEndToEnd, kLongMs)));
  const std::string what = "a continuous end-to-end loopback test (one cell every 600000 ms, 0 failures in a row)";
  ToolProcess start;
  ASSERT_TRUE(ctl({"start", "8/37"}, start));
  EXPECT_EQ(start.exit_status(), 2) << start.describe();
  EXPECT_EQ(start.err(),
            "atm-oamctl: start 8/37: " + what + " runs on 8/37; atm-oamctl stop ends it, or --force takes it over\n");
  ToolProcess ping;
  ASSERT_TRUE(ctl({"ping", "8/37", "-c", "1"}, ping));
  EXPECT_EQ(ping.exit_status(), 2) << ping.describe();
  EXPECT_EQ(ping.out(), "");
  EXPECT_EQ(ping.err(), "atm-oamctl: ping 8/37: " + what + " runs on 8/37; --force ends it for the ping\n");

  // --force stops it, waits until its timers are released and starts the
  // new test, which runs at its own period.
  ASSERT_TRUE(settle());
  const std::size_t before = client_records().size();
  ToolProcess forced;
  ASSERT_TRUE(ctl({"start", "8/37", "-i", "300000", "--force"}, forced));
  EXPECT_EQ(forced.exit_status(), 0) << forced.describe();
  EXPECT_EQ(forced.out(), "start: end-to-end loopback test on 8/37, one cell every 300000 ms (sent)\n");
  EXPECT_EQ(forced.err(), "atm-oamctl: start 8/37: --force: " + what + " ends\n");
  EXPECT_EQ(status({"8/37"}), kHead + fresh_row("8/37", "end-to-end", "300000 ms", "299900 ms", "continuous"));
  ASSERT_TRUE(settle());
  std::vector<int> codes = client_codes();
  codes.erase(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(before));
  // The status, the stop, the status until the timers are released, the
  // start, the status after it; then the status command.
  ASSERT_GE(codes.size(), 6u);
  EXPECT_EQ(codes[0], 14);
  EXPECT_EQ(codes[1], 4);
  EXPECT_EQ(std::vector<int>(codes.end() - 3, codes.end()), (std::vector<int>{3, 14, 14}));

  // A test started by atm-oamctl and stopped by another program: the
  // daemon's word beats the mark left in the lock file.
  ToolProcess marked;
  ASSERT_TRUE(ctl({"start", "8/39", "-i", long_ms}, marked));
  ASSERT_EQ(marked.exit_status(), 0) << marked.describe();
  ASSERT_TRUE(send(sim::stop_command(8, 39, sim::kScopeEndToEnd)));
  ASSERT_TRUE(settle());
  ToolProcess restart;
  ASSERT_TRUE(ctl({"start", "8/39", "-i", long_ms}, restart));
  EXPECT_EQ(restart.exit_status(), 0) << restart.describe();
  EXPECT_EQ(restart.err(), "");
  EXPECT_EQ(daemon.out().find("Not in Loopback state"), std::string::npos) << daemon.out();
}

// There is one status FIFO: clients asking at the same time take turns,
// and each reads a whole report of its own.
TEST_F(CtlStatusTest, ClientsAskingAtOnceEachGetAWholeReport) {
  ASSERT_TRUE(send(sim::start_command(8, 35, sim::kModeEndToEnd, kLongMs)));
  const std::string expected =
      kHead + idle_row("8/0 (path)") + fresh_row("8/35", "end-to-end", "600000 ms", "599900 ms", "continuous");
  constexpr int kClients = 8;
  ToolProcess clients[kClients];
  for (ToolProcess& c : clients) ASSERT_TRUE(start_ctl({"status", "--wide"}, c));
  for (ToolProcess& c : clients) {
    ASSERT_TRUE(c.wait_exit(kCtlRun));
    EXPECT_EQ(c.exit_status(), 0) << c.describe();
    EXPECT_EQ(c.out(), expected);
  }
  ASSERT_TRUE(settle());
  EXPECT_EQ(client_codes(), std::vector<int>(kClients, 14));
}

// A scope of an entry written by hand: its flags, period and cells sent,
// and its alarm block (flags, then the six counts).
struct HandScope {
  uint8_t flags = 0;
  uint32_t period_ticks = 0;
  uint32_t sent = 0;
  uint8_t alarm_flags = 0;
  std::array<uint32_t, 6> alarm_counts{};
  // The history beyond the cells sent.
  uint32_t answered = 0;
  uint32_t late = 0;
  uint32_t timeouts = 0;
  uint32_t last_rtt_ms = 0xFFFFFFFF;
  uint32_t since_match_ms = 0xFFFFFFFF;
  uint32_t since_failure_ms = 0xFFFFFFFF;
  uint32_t failures_in_a_row = 0;
  uint8_t history_flags = 0;
};

// An entry of a version 3 report: the version 2 part as the daemon fills
// it (ages and round-trip time "never"), the alarm blocks behind it.
std::vector<uint8_t> hand_entry(uint16_t vpi, uint16_t vci, const HandScope& ete, const HandScope& seg) {
  std::vector<uint8_t> e(248, 0);
  put_be16(e.data(), vpi);
  put_be16(e.data() + 2, vci);
  const HandScope* scopes[] = {&ete, &seg};
  for (std::size_t i = 0; i < 2; ++i) {
    const HandScope& s = *scopes[i];
    uint8_t* at = e.data() + 4 + 12 * i;
    at[0] = s.flags;
    put_be32(at + 4, s.period_ticks);
    uint8_t* h = e.data() + 48 + 72 * i;
    put_be32(h, s.period_ticks * 10);
    put_be32(h + 4, s.sent);
    put_be32(h + 8, s.answered + s.late != 0 ? s.sent : 0);
    put_be32(h + 12, s.last_rtt_ms);
    put_be32(h + 16, s.since_match_ms);
    put_be32(h + 20, s.since_failure_ms);
    put_be32(h + 24, s.sent);
    put_be32(h + 28, s.answered);
    put_be32(h + 32, s.late);
    put_be32(h + 36, s.timeouts);
    put_be32(h + 60, s.failures_in_a_row);
    h[64] = s.history_flags;
    uint8_t* a = e.data() + 192 + 28 * i;
    a[0] = s.alarm_flags;
    for (std::size_t w = 0; w < 6; ++w) put_be32(a + 4 + 4 * w, s.alarm_counts[w]);
  }
  return e;
}

std::vector<uint8_t> hand_report(uint8_t header_flags, const std::vector<std::vector<uint8_t>>& entries) {
  std::vector<uint8_t> b{3, 8, 248, header_flags};
  b.resize(8);
  put_be32(b.data() + 4, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) b.insert(b.end(), e.begin(), e.end());
  return b;
}

constexpr uint8_t kTestRuns = 1 | 2 | 8 | 16;  // running, wanted, both timers
constexpr uint8_t kInAis = 1;
constexpr uint8_t kInRdi = 2;

// The path 8/0 in F4 AIS end to end; 8/35 with a test, in RDI end to end;
// 8/36 without anything; 8/37 in AIS and RDI on the segment; 8/38 out of
// AIS again, its counts kept.
const std::vector<std::vector<uint8_t>> kAlarmEntries = {
    hand_entry(8, 0, {0, 0, 0, kInAis, {3, 1, 0, 0, 0, 0}}, {}),
    hand_entry(8, 35, {kTestRuns, 100, 0, kInRdi, {0, 0, 2, 1, 0, 0}}, {}),
    hand_entry(8, 36, {}, {}),
    hand_entry(8, 37, {}, {0, 0, 0, kInAis | kInRdi, {10, 1, 4, 1, 2, 9}}),
    hand_entry(8, 38, {0, 0, 0, 0, {6, 2, 0, 0, 1, 5}}, {}),
};

// A row of the table with the alarm column: the row without it, the
// alarm word inserted after the state.
std::string with_alarm(std::string row_text, const char* alarm) {
  char column[16];
  std::snprintf(column, sizeof column, "%-7s ", alarm);
  return row_text.insert(std::string("CONNECTION    SCOPE      STATE    ").size(), column);
}
// A scope without a test.
std::string quiet_row(const char* conn, const char* scope) {
  return row(conn, scope, "idle", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "0");
}

class CtlAlarmStatusTest : public CtlStatusTest {
 protected:
  // atm-oamctl status ARGS against a daemon played by the test: the
  // request goes no further than the simulated kernel module, and the
  // test answers it with `report` on the client's FIFO.
  ::testing::AssertionResult status_from(const std::vector<uint8_t>& report, const std::vector<std::string>& args,
                                         std::string* out) {
    return status_from(std::vector<std::vector<uint8_t>>{report}, args, out);
  }
  // The same with a report for each request in turn; the records of the
  // requests in *asked when given.
  ::testing::AssertionResult status_from(const std::vector<std::vector<uint8_t>>& reports,
                                         const std::vector<std::string>& args, std::string* out,
                                         std::vector<sim::Record>* asked_for = nullptr) {
    set_relay(false);
    std::size_t before = client_records().size();
    std::vector<std::string> argv{"status"};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolProcess p;
    if (auto started = start_ctl(argv, p); !started) return started;
    for (const std::vector<uint8_t>& report : reports) {
      // The client opens its FIFO before it sends the request.
      if (auto asked = wait_until([&] { return client_records().size() > before; }, kWait, "the status request");
          !asked) {
        return asked << "\n" << p.describe();
      }
      if (asked_for != nullptr) asked_for->push_back(client_records()[before].bytes);
      ++before;
      const Fd fifo(::open(sim::status_fifo_path().c_str(), O_WRONLY | O_NONBLOCK));
      if (fifo.get() < 0) return ::testing::AssertionFailure() << "no reader on " << sim::status_fifo_path();
      if (::write(fifo.get(), report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
        return ::testing::AssertionFailure() << "the report did not fit the pipe";
      }
    }
    if (auto ended = p.wait_exit(kCtlRun); !ended) return ended;
    if (p.exit_status() != 0 || !p.err().empty()) return ::testing::AssertionFailure() << p.describe();
    *out = p.out();
    return ::testing::AssertionSuccess();
  }
};

TEST_F(CtlAlarmStatusTest, ShowsTheAlarmOfEachScopeBesideItsState) {
  std::string out;
  ASSERT_TRUE(status_from(hand_report(1, kAlarmEntries), {"-l"}, &out));
  EXPECT_EQ(out, with_alarm(kHead, "ALARM") + with_alarm(quiet_row("8/0 (path)", "end-to-end"), "AIS") +
                     with_alarm(fresh_row("8/35", "end-to-end", "1000 ms", "900 ms", "continuous"), "RDI") +
                     with_alarm(idle_row("8/36"), "-") + with_alarm(quiet_row("8/37", "segment"), "AIS,RDI") +
                     with_alarm(quiet_row("8/38", "end-to-end"), "-"));
}

// The header's flag tells: without it the same entries read as version 2's,
// table and all.
TEST_F(CtlAlarmStatusTest, AReportWithoutTheAlarmFlagShowsNoAlarms) {
  std::string out;
  ASSERT_TRUE(status_from(hand_report(0, kAlarmEntries), {"-l"}, &out));
  EXPECT_EQ(out, kHead + idle_row("8/0 (path)") + fresh_row("8/35", "end-to-end", "1000 ms", "900 ms", "continuous") +
                     idle_row("8/36") + idle_row("8/37") + idle_row("8/38"));
  ASSERT_TRUE(status_from(hand_report(0, kAlarmEntries), {"--json"}, &out));
  EXPECT_EQ(out.find("\"ais"), std::string::npos) << out;
}

TEST_F(CtlAlarmStatusTest, JsonGivesTheAlarmStateAndCountsOfEachScope) {
  std::string out;
  ASSERT_TRUE(status_from(hand_report(1, {kAlarmEntries[3]}), {"8/37", "--json"}, &out));
  const std::string idle_scope =
      "\"state\":\"idle\",\"running\":false,\"period_ms\":0,\"timeout_ms\":0,\"counted\":false,"
      "\"remaining\":null,\"transmit_timer\":false,\"response_timer\":false,\"sent\":0,\"answered\":0,"
      "\"late\":0,\"lost\":0,\"failures_in_a_row\":0,\"last_tag_sent\":0,\"last_tag_matched\":0,"
      "\"last_rtt_ms\":null,\"since_last_answer_ms\":null,\"since_last_failure_ms\":null,"
      "\"failure_event\":false";
  EXPECT_EQ(out,
            "{\"status\":\"ok\",\"connections\":[{\"connection\":\"8/37\",\"vpi\":8,\"vci\":37,\"path\":false,"
            "\"fail_count\":0,\"lb_requests_sent\":0,\"lb_responses_matched\":0,\"far_end_requests_received\":0,"
            "\"far_end_responses_sent\":0,\"scopes\":[{\"scope\":\"end-to-end\"," +
                idle_scope +
                ",\"ais\":false,\"rdi\":false,\"ais_cells_received\":0,\"ais_entered\":0,"
                "\"rdi_cells_received\":0,\"rdi_entered\":0,\"alarm_cells_bad_crc\":0,\"rdi_cells_sent\":0},"
                "{\"scope\":\"segment\"," +
                idle_scope +
                ",\"ais\":true,\"rdi\":true,\"ais_cells_received\":10,\"ais_entered\":1,"
                "\"rdi_cells_received\":4,\"rdi_entered\":1,\"alarm_cells_bad_crc\":2,\"rdi_cells_sent\":9}]}]}\n");
}

// The console view of a report written by hand: a line per connection,
// sorted by VPI and VCI, within 80 columns; the empty path 1/0 left out,
// 8/0 shown for its AIS, which its channels name; each state word.
TEST_F(CtlAlarmStatusTest, TheConsoleViewIsALinePerConnectionSortedWithin80Columns) {
  constexpr uint8_t kLastLate = 4;
  constexpr uint8_t kNoTimer = 1 | 2;  // running and wanted, no timer at all
  const std::vector<std::vector<uint8_t>> entries = {
      hand_entry(8, 0, {.alarm_flags = kInAis, .alarm_counts = {3, 1, 0, 0, 0, 0}}, {}),
      // Every answer after the timeout.
      hand_entry(8, 40,
                 {.flags = kTestRuns,
                  .period_ticks = 10,
                  .sent = 6,
                  .late = 6,
                  .timeouts = 6,
                  .last_rtt_ms = 60,
                  .since_match_ms = 40,
                  .since_failure_ms = 50,
                  .history_flags = kLastLate},
                 {}),
      hand_entry(1, 0, {}, {}),
      hand_entry(1, 32, {}, {}),
      hand_entry(8, 35, {.flags = kNoTimer, .period_ticks = 100}, {}),
      // Counts past five digits; the last cell timed out a while ago.
      hand_entry(8, 36,
                 {.flags = kTestRuns,
                  .period_ticks = 100,
                  .sent = 123456,
                  .answered = 4000000000u,
                  .late = 5,
                  .timeouts = 100007,
                  .last_rtt_ms = 1234,
                  .since_match_ms = 5000,
                  .since_failure_ms = 2100,
                  .failures_in_a_row = 2},
                 {}),
      // A segment test that ended two hours ago, in RDI itself.
      hand_entry(8, 37, {},
                 {.period_ticks = 100,
                  .sent = 4,
                  .alarm_flags = kInRdi,
                  .answered = 3,
                  .timeouts = 1,
                  .last_rtt_ms = 33,
                  .since_match_ms = 7300000,
                  .since_failure_ms = 7200000}),
  };
  std::string out;
  ASSERT_TRUE(status_from(hand_report(1, entries), {}, &out));
  EXPECT_EQ(out,
            "CONNECTION FLOW STATE    ALARM      SENT/ANSWERED/LATE/LOST    RTT LAST FAILURE\n"
            "1/32       -    idle     -                                -      -            -\n"
            "8/0 (path) -    idle     AIS                              -      -            -\n"
            "8/35       ete  no timer VP AIS                     0/0/0/0      -        never\n"
            "8/36       ete  failing  VP AIS           123k/4000M/5/100k  1.2 s    2.1 s ago\n"
            "8/37       seg  idle     RDI                        4/3/0/1  33 ms      2 h ago\n"
            "8/40       ete  late     VP AIS                     6/0/6/0  60 ms    0.0 s ago\n"
            "warning: 8/35 end-to-end: no transmit timer (timer slots exhausted)\n")
      << out;
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    EXPECT_LT(end - at, 80u) << out.substr(at, end - at);
  }
  // One channel: its path's state comes from a second request, for the
  // path's record alone.
  std::vector<sim::Record> asked;
  ASSERT_TRUE(status_from({hand_report(1, {entries[1]}), hand_report(1, {entries[0]})}, {"8/40"}, &out, &asked));
  EXPECT_EQ(out,
            "CONNECTION FLOW STATE    ALARM      SENT/ANSWERED/LATE/LOST    RTT LAST FAILURE\n"
            "8/40       ete  late     VP AIS                     6/0/6/0  60 ms    0.0 s ago\n");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(sim::hex(asked[0]), sim::hex(sim::status_one_command(8, 40)));
  EXPECT_EQ(sim::hex(asked[1]), sim::hex(sim::status_one_command(8, 0)));
  // In RDI itself: no second request.
  asked.clear();
  ASSERT_TRUE(status_from({hand_report(1, {entries[6]})}, {"8/37"}, &out, &asked));
  EXPECT_EQ(out,
            "CONNECTION FLOW STATE    ALARM      SENT/ANSWERED/LATE/LOST    RTT LAST FAILURE\n"
            "8/37       seg  idle     RDI                        4/3/0/1  33 ms      2 h ago\n");
  EXPECT_EQ(asked.size(), 1u);

  // The path asked for by name is shown, empty or not; JSON has the new
  // words.
  ASSERT_TRUE(status_from(hand_report(1, {entries[2]}), {"1/0"}, &out));
  EXPECT_EQ(out,
            "CONNECTION FLOW STATE    ALARM      SENT/ANSWERED/LATE/LOST    RTT LAST FAILURE\n"
            "1/0 (path) -    idle     -                                -      -            -\n");
  ASSERT_TRUE(status_from(hand_report(1, entries), {"--json"}, &out));
  EXPECT_NE(out.find("{\"scope\":\"end-to-end\",\"state\":\"late\",\"running\":true,"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"scope\":\"end-to-end\",\"state\":\"no timer\",\"running\":true,"), std::string::npos) << out;
}

TEST_F(CtlStatusTest, NoReportInTimeEndsInStatus2) {
  set_relay(false);  // the records reach the kernel module, not the daemon
  ToolProcess p;
  ASSERT_TRUE(ctl({"status", "-W", "0.2"}, p));
  EXPECT_EQ(p.exit_status(), 2) << p.describe();
  EXPECT_EQ(p.out(), "");
  EXPECT_EQ(p.err(), "atm-oamctl: status: no status report from the daemon within 0.2 s (is atm-oamd running?)\n");
  ToolProcess one;
  ASSERT_TRUE(ctl({"status", "8/35", "-W", "0.2", "--json"}, one));
  EXPECT_EQ(one.exit_status(), 2) << one.describe();
  EXPECT_EQ(one.err(),
            "atm-oamctl: status 8/35: no status report from the daemon within 0.2 s (is atm-oamd running?)\n");
  EXPECT_EQ(one.out(),
            "{\"status\":\"no-report\",\"command\":\"status\",\"connection\":\"8/35\",\"vpi\":8,\"vci\":35,"
            "\"error\":\"no status report from the daemon within 0.2 s (is atm-oamd running?)\"}\n");
  ASSERT_TRUE(settle());
  EXPECT_EQ(client_codes(), (std::vector<int>{14, 14}));
}

}  // namespace
}  // namespace atmoam::ptest
