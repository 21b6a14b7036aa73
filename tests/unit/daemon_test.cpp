// Start-up: the command line, the banner, the OAM socket, the pid file and
// the registration record, through daemon_main on a fresh core.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "tests/support/fake_core.h"
#include "tests/support/usage_text.h"

namespace atmoam::test {
namespace {

using namespace std::chrono_literals;

// ---- daemon_main

struct Args {
  explicit Args(std::vector<std::string> words) : strings(std::move(words)) {
    for (auto& s : strings) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strings.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
};

// daemon_main with the daemon's path and `args` as its command line.
int run_daemon_main(FakeCore& fc, const std::vector<std::string>& args) {
  std::vector<std::string> words = {"/sbin/atm-oamd"};
  words.insert(words.end(), args.begin(), args.end());
  Args line(words);
  return daemon_main(fc.core, line.argc(), line.argv());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

const std::string kUsage = usage_text("/sbin/atm-oamd");
const std::string kTooLong = "ERROR - Event Script file path is too long!\n";

TEST(DaemonMain, OptionsThatEndStartUp) {
  const std::string s254(254, 'a');
  const std::string s255(255, 'b');
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string output;
    std::string script_cmd;  // afterwards
    bool recovery_event = false;
  } cases[] = {
      {"-h", {"-h"}, kUsage, "oam_event.sh 2> /dev/null"},
      {"--help", {"--help"}, kUsage, "oam_event.sh 2> /dev/null"},
      {"-h stops before a long -s", {"-h", "-s", s255}, kUsage, "oam_event.sh 2> /dev/null"},
      {"long -s before -h", {"-s", s255, "-h"}, kTooLong, "oam_event.sh 2> /dev/null"},
      {"long --script=", {"--script=" + s255}, kTooLong, "oam_event.sh 2> /dev/null"},
      {"254 characters accepted", {"-s", s254, "-h"}, kUsage, s254},
      {"the last -s wins", {"-s", "first.sh", "--script=second.sh 2>&1", "-h"}, kUsage, "second.sh 2>&1"},
      {"a good -s then a long one", {"-s", "good.sh", "-s", s255}, kTooLong, "good.sh"},
      {"-v goes on to -h", {"-v", "--version", "-h"}, kUsage, "oam_event.sh 2> /dev/null"},
      {"non-options ignored", {"extra", "-h"}, kUsage, "oam_event.sh 2> /dev/null"},
      {"-r", {"-r", "-h"}, kUsage, "oam_event.sh 2> /dev/null", true},
      {"--recovery-event", {"--recovery-event", "-s", "x.sh", "-h"}, kUsage, "x.sh", true},
      {"-r bundled with -s", {"-rs", "y.sh", "-h"}, kUsage, "y.sh", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCore fc;
    EXPECT_EQ(run_daemon_main(fc, tc.args), -1);
    EXPECT_EQ(fc.output(), tc.output);
    EXPECT_STREQ(fc.core.script_cmd, tc.script_cmd.c_str());
    EXPECT_EQ(fc.core.recovery_event, tc.recovery_event);
    EXPECT_TRUE(fc.sys.socket_calls.empty());
    EXPECT_FALSE(exists(fc.run_dir() + "/oam.pid"));
  }
}

std::string banner() { return "\n" + std::string(58, '-') + "\nATM OAM daemon: "; }

TEST(DaemonMain, ScriptTimeoutAndCellMarkOptions) {
  const std::string bad = "ERROR - Event script timeout must be 1 to 86400 seconds: ";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string output;  // before -h's usage, or the error
    uint32_t timeout_s;
    bool cell_marks;
  } cases[] = {
      {"defaults", {"-h"}, kUsage, 60, true},
      {"-t", {"-t", "5", "-h"}, kUsage, 5, true},
      {"--script-timeout=", {"--script-timeout=86400", "-h"}, kUsage, 86400, true},
      {"--script-timeout and a value", {"--script-timeout", "1", "-h"}, kUsage, 1, true},
      {"the last -t wins", {"-t", "5", "-t", "7", "-h"}, kUsage, 7, true},
      {"--no-cell-marks", {"--no-cell-marks", "-h"}, kUsage, 60, false},
      {"0", {"-t", "0", "-h"}, bad + "0\n", 60, true},
      {"over a day", {"-t", "86401"}, bad + "86401\n", 60, true},
      {"far over", {"-t", "99999999999999999999"}, bad + "99999999999999999999\n", 60, true},
      {"negative", {"-t", "-1"}, bad + "-1\n", 60, true},
      {"not a number", {"--script-timeout=soon"}, bad + "soon\n", 60, true},
      {"a unit", {"-t", "5s"}, bad + "5s\n", 60, true},
      {"empty", {"--script-timeout="}, bad + "\n", 60, true},
      {"blank", {"-t", " 5"}, bad + " 5\n", 60, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCore fc;
    EXPECT_EQ(run_daemon_main(fc, tc.args), -1);
    EXPECT_EQ(fc.output(), tc.output);
    EXPECT_EQ(fc.core.script_timeout_s, tc.timeout_s);
    EXPECT_EQ(fc.core.cell_marks, tc.cell_marks);
    EXPECT_TRUE(fc.sys.socket_calls.empty());
  }
}

TEST(DaemonMain, AlarmOptions) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool alarms;
    bool send_rdi;
  } cases[] = {
      {"none", {"-h"}, false, false},
      {"-a", {"-a", "-h"}, true, false},
      {"--alarms", {"--alarms", "-h"}, true, false},
      {"--send-rdi implies -a", {"--send-rdi", "-h"}, true, true},
      {"both", {"--send-rdi", "-a", "-h"}, true, true},
      {"-a bundled with -r", {"-ar", "-h"}, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCore fc;
    EXPECT_EQ(run_daemon_main(fc, tc.args), -1);
    EXPECT_EQ(fc.output(), kUsage);
    EXPECT_EQ(fc.core.alarms, tc.alarms);
    EXPECT_EQ(fc.core.send_rdi, tc.send_rdi);
  }
}

TEST(DaemonMain, SignalSetUpThatFailsIsReportedAndStartUpGoesOn) {
  FakeCore fc;
  fc.sys.fail_process_signals_errno = EINVAL;
  Args args({"atm-oamd"});
  fc.sys.fail_allocation_at(2);  // the receive slots: the loop returns
  EXPECT_EQ(daemon_main(fc.core, args.argc(), args.argv()), 0);
  EXPECT_EQ(fc.errors(), "sigaction: Invalid argument\n");
  EXPECT_EQ(fc.output().rfind(banner(), 0), 0u);
  EXPECT_EQ(fc.sys.sent.size(), 1u) << "the registration went out";
}

TEST(DaemonMain, StartUpWritesThePidFileAndSendsTheRegistration) {
  FakeCore fc(4711);
  Args args({"atm-oamd", "-v", "-s", "/usr/bin/notify 2> /dev/null"});
  fc.sys.fail_allocation_at(2);  // the receive buffer: the loop returns
  EXPECT_EQ(daemon_main(fc.core, args.argc(), args.argv()), 0);

  const std::string out = fc.output();
  EXPECT_EQ(out.rfind(banner(), 0), 0u) << out;
  const std::string closing = "\n" + std::string(57, '-') + "\n";
  ASSERT_GE(out.size(), closing.size());
  EXPECT_EQ(out.substr(out.size() - closing.size()), closing) << out;
  EXPECT_EQ(out.find("Usage"), std::string::npos);

  EXPECT_STREQ(fc.core.script_cmd, "/usr/bin/notify 2> /dev/null");
  EXPECT_EQ(read_file(fc.run_dir() + "/oam.pid"), "4711");
  ASSERT_EQ(fc.sys.socket_calls.size(), 1u);
  ASSERT_TRUE(fc.sys.bound_address.has_value());
  EXPECT_EQ(fc.sys.bound_address->nl_pid, 4711u);

  ASSERT_EQ(fc.sys.sent.size(), 1u);
  const OamRecord& reg = fc.sys.sent[0].record;
  OamRecord expected = make_cell(0, 0, 0, kOamLoopback, 1, 0);
  put_be32(expected.bytes + kSenderPid, 4711);
  EXPECT_EQ(0, std::memcmp(reg.bytes, expected.bytes, kRecordSize));
  EXPECT_EQ(reg.bytes[kCrcHigh], 0x02);
  EXPECT_EQ(reg.bytes[kCrcLow], 0x03);
  EXPECT_EQ(fc.sys.sent[0].destination.nl_pid, 0u);
  // The registration record was freed; only the failed buffer is missing.
  EXPECT_EQ(fc.sys.live_allocations(), 0u);
}

TEST(DaemonMain, PidFileIsTruncatedAndHoldsOnlyTheDigits) {
  FakeCore fc(7);
  const std::string path = fc.run_dir() + "/oam.pid";
  std::ofstream(path) << "123456789\n";
  Args args({"atm-oamd"});
  fc.sys.fail_allocation_at(2);
  EXPECT_EQ(daemon_main(fc.core, args.argc(), args.argv()), 0);
  EXPECT_EQ(read_file(path), "7");
}

TEST(DaemonMain, PidFileThatCannotBeCreatedEndsStartUpAfterTheSocket) {
  FakeCore fc;
  const std::string missing = fc.run_dir() + "/no/such/dir";
  fc.core.run_dir = missing.c_str();
  Args args({"atm-oamd"});
  EXPECT_EQ(daemon_main(fc.core, args.argc(), args.argv()), -1);
  EXPECT_EQ(fc.output().rfind(banner(), 0), 0u);
  EXPECT_EQ(fc.sys.socket_calls.size(), 1u);
  EXPECT_TRUE(fc.sys.sent.empty());  // the loop never started
}

TEST(DaemonMain, SocketFailuresDoNotStopStartUp) {
  FakeCore fc;
  fc.sys.fail_socket_errno = EPERM;
  Args args({"atm-oamd"});
  fc.sys.fail_allocation_at(2);
  EXPECT_EQ(daemon_main(fc.core, args.argc(), args.argv()), 0);
  const std::string out = fc.output();
  EXPECT_NE(out.find("Error opening OAM socket Error binding OAM socketcannot getsockname"), std::string::npos) << out;
  EXPECT_TRUE(exists(fc.run_dir() + "/oam.pid"));
  // The registration was tried on the dead socket.
  ASSERT_EQ(fc.sys.sent.size(), 1u);
  EXPECT_FALSE(fc.sys.sent[0].accepted);
  EXPECT_NE(out.find("tx_oam"), std::string::npos);
}

TEST(DaemonMain, RegistrationWithoutMemoryGoesOnToTheLoop) {
  FakeCore fc;
  Args args({"atm-oamd"});
  fc.sys.fail_allocations(2);  // the registration record and the receive buffer
  EXPECT_EQ(daemon_main(fc.core, args.argc(), args.argv()), 0);
  EXPECT_NE(fc.output().find("\n No Memory!!"), std::string::npos);
  EXPECT_TRUE(fc.sys.sent.empty());
  EXPECT_EQ(fc.output().find("tx_oam"), std::string::npos);
}

}  // namespace
}  // namespace atmoam::test
