// atm-oamctl status against the shipped daemon: the table and the JSON of
// the daemon's status report after starts, stops and counted tests, the
// warnings for tests past the timer slots, start and ping asking it
// whether a test already runs on the channel, and a daemon that never
// reports.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/process/ctl_fixture.h"
#include "tests/process/loopback_process.h"
#include "tools/sim/commands.h"

namespace atmoam::ptest {
namespace {

using std::chrono::milliseconds;

const sim::AnswerPolicy kSilent{milliseconds(0), milliseconds(0), 0.0, true};
// No cell goes out while a test with this period is looked at.
constexpr uint32_t kLongMs = 600000;
constexpr const char kHead[] =
    "CONNECTION    SCOPE          PERIOD    TIMEOUT  TEST               FAILS       SENT    MATCHED   ANSWERED\n";

// One row of the table, as atm-oamctl lays it out.
std::string row(const char* conn, const char* scope, const char* period, const char* timeout, const char* test,
                const char* fails, const char* sent, const char* matched, const char* answered) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%-13s %-10s %10s %10s  %-18s %5s %10s %10s %10s\n", conn, scope, period, timeout,
                test, fails, sent, matched, answered);
  return buf;
}

class CtlStatusTest : public CtlTest {
 protected:
  // atm-oamctl status ARGS, which must succeed; its standard output.
  std::string status(const std::vector<std::string>& args = {}) {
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
                 p.out().find("\"tests\":[]") != std::string::npos;
        },
        kWait, "no test running on " + conn + "\n" + daemon.describe());
  }
};

TEST_F(CtlStatusTest, ShowsTestsAsTheyStartCountDownAndStop) {
  EXPECT_EQ(status(), std::string(kHead) + "(the daemon holds no connection records)\n");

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

  EXPECT_EQ(status(), kHead + row("8/0 (path)", "-", "-", "-", "no test", "0", "0", "0", "0") +
                          row("8/35", "end-to-end", "600000 ms", "599900 ms", "continuous", "0", "0", "0", "0") +
                          row("8/40", "segment", "300000 ms", "299900 ms", "continuous", "0", "0", "0", "0") +
                          row("8/36", "-", "-", "-", "no test", "3", "3", "0", "0") +
                          row("8/38", "end-to-end", "60000 ms", "59900 ms", "counted, 50 left", "0", "0", "0", "0"));

  // One connection; VCI 3 and 4 show the path's record.
  ASSERT_TRUE(ctl({"stop", "8/35"}, p));
  ASSERT_EQ(p.exit_status(), 0) << p.describe();
  EXPECT_EQ(status({"8/35"}), kHead + row("8/35", "-", "-", "-", "no test", "0", "0", "0", "0"));
  EXPECT_EQ(status({"0.8.4"}), kHead + row("8/0 (path)", "-", "-", "-", "no test", "0", "0", "0", "0"));

  ToolProcess unknown;
  ASSERT_TRUE(ctl({"status", "8/99"}, unknown));
  EXPECT_EQ(unknown.exit_status(), 2) << unknown.describe();
  EXPECT_EQ(unknown.out(), "");
  EXPECT_EQ(unknown.err(), "atm-oamctl: status 8/99: the daemon holds no record of 8/99\n");
}

TEST_F(CtlStatusTest, JsonGivesEveryConnectionWithItsTests) {
  ASSERT_TRUE(send(sim::start_command(8, 35, sim::kModeEndToEnd, kLongMs)));
  ASSERT_TRUE(send(sim::counted_start_command(8, 38, 50, 60000)));
  const std::string counters =
      "\"fail_count\":0,\"lb_requests_sent\":0,\"lb_responses_matched\":0,\"far_end_requests_received\":0,"
      "\"far_end_responses_sent\":0";
  const std::string e35 =
      "{\"connection\":\"8/35\",\"vpi\":8,\"vci\":35,\"path\":false," + counters +
      ",\"tests\":[{\"scope\":\"end-to-end\",\"period_ms\":600000,\"timeout_ms\":599900,\"counted\":false,"
      "\"remaining\":null,\"transmit_timer\":true,\"response_timer\":true}]}";
  EXPECT_EQ(status({"--json"}),
            "{\"connections\":[{\"connection\":\"8/0\",\"vpi\":8,\"vci\":0,\"path\":true," + counters +
                ",\"tests\":[]}," + e35 + ",{\"connection\":\"8/38\",\"vpi\":8,\"vci\":38,\"path\":false," + counters +
                ",\"tests\":[{\"scope\":\"end-to-end\",\"period_ms\":60000,\"timeout_ms\":59900,\"counted\":true,"
                "\"remaining\":50,\"transmit_timer\":true,\"response_timer\":true}]}]}\n");
  EXPECT_EQ(status({"8/35", "-j"}), "{\"connections\":[" + e35 + "]}\n");
}

// Each test takes two timer slots; on x86-64 glibc the real-time signals
// give 27 of them: the 14th test gets a transmit timer and no response
// timer, the 15th neither.
TEST_F(CtlStatusTest, WarnsOfTestsPastTheTimerSlots) {
  if (SIGRTMAX - SIGRTMIN != 30) {
    GTEST_SKIP() << "the slots run out at the 14th test where SIGRTMAX - SIGRTMIN is 30; here it is "
                 << SIGRTMAX - SIGRTMIN;
  }
  std::string table = std::string(kHead) + row("1/0 (path)", "-", "-", "-", "no test", "0", "0", "0", "0");
  for (uint16_t vci = 32; vci < 32 + 13; ++vci) {
    ASSERT_TRUE(send(sim::start_command(1, vci, sim::kModeEndToEnd, kLongMs)));
    table += row(("1/" + std::to_string(vci)).c_str(), "end-to-end", "600000 ms", "599900 ms", "continuous", "0", "0",
                 "0", "0");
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

  const std::string row45 = row("1/45", "end-to-end", "600000 ms", "none", "continuous", "0", "0", "0", "0");
  const std::string row46 = row("1/46", "end-to-end", "600000 ms", "none", "continuous", "0", "0", "0", "0");
  EXPECT_EQ(status(), table + row45 + row46 + no_response + no_transmit);
  EXPECT_EQ(status({"1/45"}), kHead + row45 + no_response);
  EXPECT_NE(status({"1/45", "--json"}).find("\"transmit_timer\":true,\"response_timer\":false}"), std::string::npos);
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
  EXPECT_EQ(status({"8/37"}),
            kHead + row("8/37", "end-to-end", "300000 ms", "299900 ms", "continuous", "0", "0", "0", "0"));
  ASSERT_TRUE(settle());
  std::vector<int> codes = client_codes();
  codes.erase(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(codes, (std::vector<int>{14, 4, 11, 11, 3, 14, 14}));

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
  const std::string expected = kHead + row("8/0 (path)", "-", "-", "-", "no test", "0", "0", "0", "0") +
                               row("8/35", "end-to-end", "600000 ms", "599900 ms", "continuous", "0", "0", "0", "0");
  constexpr int kClients = 8;
  ToolProcess clients[kClients];
  for (ToolProcess& c : clients) ASSERT_TRUE(start_ctl({"status"}, c));
  for (ToolProcess& c : clients) {
    ASSERT_TRUE(c.wait_exit(kCtlRun));
    EXPECT_EQ(c.exit_status(), 0) << c.describe();
    EXPECT_EQ(c.out(), expected);
  }
  ASSERT_TRUE(settle());
  EXPECT_EQ(client_codes(), std::vector<int>(kClients, 14));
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
  ASSERT_TRUE(settle());
  EXPECT_EQ(client_codes(), (std::vector<int>{14, 14}));
}

}  // namespace
}  // namespace atmoam::ptest
