// atm-oamctl's commands that bring no report (start, stop, enable,
// fsm-timers) against the shipped daemon, input it refuses before sending
// anything, and --help on every subcommand.
#include <sys/stat.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <ostream>
#include <string>
#include <vector>

#include "tests/process/ctl_fixture.h"
#include "tests/process/loopback_process.h"
#include "tools/sim/atm_log.h"
#include "tools/sim/commands.h"

namespace atmoam::ptest {
namespace {

class CtlCommandsTest : public CtlTest {};

// Names of the FIFOs under /run.
std::vector<std::string> fifos_in_run() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/run");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st {};
    if (::stat(("/run/" + name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) out.push_back(name);
  }
  ::closedir(d);
  return out;
}

TEST_F(CtlCommandsTest, SegmentTestStartsAndStops) {
  const sim::Connection seg{8, 35, sim::Flow::kSegment};
  const sim::Connection ete{8, 35, sim::Flow::kEndToEnd};
  far_end().answer(seg, sim::AnswerPolicy{});
  far_end().answer(ete, sim::AnswerPolicy{});
  ToolProcess start;
  ASSERT_TRUE(ctl({"start", "8/35", "--segment", "-i", "200"}, start));
  EXPECT_EQ(start.exit_status(), 0) << start.describe();
  EXPECT_EQ(start.out(), "start: segment loopback test on 8/35, one cell every 200 ms (sent)\n");
  std::string why;
  ASSERT_TRUE(far_end().wait_requests(seg, 1, kWait, &why)) << why;
  EXPECT_TRUE(daemon.wait_out_contains("start_loopback called with vpi = 8 vci = 35\n"));

  ToolProcess stop;
  ASSERT_TRUE(ctl({"stop", "8/35", "-s"}, stop));
  EXPECT_EQ(stop.exit_status(), 0) << stop.describe();
  EXPECT_EQ(stop.out(), "stop: segment loopback test on 8/35 (sent)\n");
  // The stopped test is not running any more: the next stop says so and
  // sends nothing.
  ToolProcess again;
  ASSERT_TRUE(ctl({"stop", "8/35", "-s"}, again));
  EXPECT_EQ(again.exit_status(), 1) << again.describe();
  EXPECT_EQ(again.out(), "stop: no segment loopback test was running on 8/35 (nothing sent)\n");
  EXPECT_EQ(again.err(), "");

  ASSERT_TRUE(settle());
  EXPECT_EQ(daemon.out().find("Not in Loopback state"), std::string::npos) << daemon.out();
  // The start asks for the status before (is a test running?) and after
  // (did it get its timers?); each stop before.
  const auto sent = client_records();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sim::hex(sent[0].bytes), sim::hex(sim::status_one_command(8, 35)));
  EXPECT_EQ(sim::hex(sent[1].bytes), sim::hex(sim::start_command(8, 35, sim::kModeSegment, 200)));
  EXPECT_EQ(sim::hex(sent[2].bytes), sim::hex(sim::status_one_command(8, 35)));
  EXPECT_EQ(sim::hex(sent[3].bytes), sim::hex(sim::status_one_command(8, 35)));
  EXPECT_EQ(sim::hex(sent[4].bytes), sim::hex(sim::stop_command(8, 35, sim::kScopeSegment)));
  EXPECT_EQ(sim::hex(sent[5].bytes), sim::hex(sim::status_one_command(8, 35)));
  EXPECT_EQ(far_end().counts(ete).requests, 0u) << "a segment test sends segment cells only";
}

TEST_F(CtlCommandsTest, StopOfAConnectionTheDaemonDoesNotKnowCreatesNothing) {
  ToolProcess p;
  ASSERT_TRUE(ctl({"stop", "8/99"}, p));
  EXPECT_EQ(p.exit_status(), 1) << p.describe();
  EXPECT_EQ(p.out(), "stop: no end-to-end loopback test was running on 8/99 (nothing sent)\n");
  ToolProcess status;
  ASSERT_TRUE(ctl({"status", "8/99"}, status));
  EXPECT_EQ(status.exit_status(), 2) << "no record was made\n" << status.describe();
  ASSERT_TRUE(settle());
  EXPECT_EQ(client_codes(), (std::vector<int>{14, 14}));
}

TEST_F(CtlCommandsTest, LongPeriodTravelsInTheIntervalEscape) {
  ToolProcess p;
  ASSERT_TRUE(ctl({"start", "0.8.35", "-i", "70000"}, p));
  EXPECT_EQ(p.exit_status(), 0) << p.describe();
  ASSERT_TRUE(settle());
  EXPECT_EQ(client_codes(), (std::vector<int>{14, 3, 14}));
  const auto sent = client_records();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].bytes[8], 255);
  EXPECT_EQ(get_be32(sent[1].bytes.data() + 10), 70000u);
  EXPECT_EQ(sim::hex(sent[1].bytes), sim::hex(sim::start_command(8, 35, sim::kModeEndToEnd, 70000)));
}

TEST_F(CtlCommandsTest, EnableSwitchesOamOnForThePvc) {
  ToolProcess p;
  ASSERT_TRUE(ctl({"enable", "1/32"}, p));
  EXPECT_EQ(p.exit_status(), 0) << p.describe();
  EXPECT_EQ(p.out(), "enable: OAM on PVC 1/32 (sent)\n");
  ASSERT_TRUE(settle());
  bool bound = false;
  for (const sim::AtmCall& call : sim::read_atm_log(kAtmLog)) {
    bound = bound || (call.call == "bind" && call.number("vpi") == 1 && call.number("vci") == 32);
  }
  EXPECT_TRUE(bound) << "no bind of PVC 1/32 in the ATM call log";
}

TEST_F(CtlCommandsTest, FsmTimersSendsTheValuesGiven) {
  ToolProcess p;
  ASSERT_TRUE(ctl({"fsm-timers", "8/300", "1000", "0", "250"}, p));
  EXPECT_EQ(p.exit_status(), 0) << p.describe();
  EXPECT_EQ(p.out(), "fsm-timers: FSM timers of 8/300 (ms, 0 unchanged): 1000 0 250 0 0 (sent)\n");
  ASSERT_TRUE(settle());
  const auto sent = client_records();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sim::hex(sent[0].bytes), sim::hex(sim::fsm_timer_config_command(8, 300, {1000, 0, 250, 0, 0})));
  EXPECT_EQ(daemon.out().find("ERROR"), std::string::npos) << daemon.out();
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;  // part of the message on standard error
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class CtlRefusedTest : public CtlTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(CtlRefusedTest, RefusesBeforeSendingAnything) {
  const RefusedCase& c = GetParam();
  ToolProcess p;
  ASSERT_TRUE(ctl(c.args, p));
  EXPECT_EQ(p.exit_status(), 2) << p.describe();
  EXPECT_EQ(p.out(), "");
  EXPECT_NE(p.err().find(c.message), std::string::npos) << p.describe();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(client_records().empty()) << "a record was sent";
  EXPECT_TRUE(fifos_in_run().empty()) << "a FIFO was made: " << fifos_in_run()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CtlRefusedTest,
    ::testing::Values(
        RefusedCase{"VpiOver255", {"ping", "256/35"}, "VPI 256 is out of range: 0 to 255"},
        RefusedCase{"VciOver65535", {"counters", "8/65536"}, "VCI 65536 is out of range: 1 to 65535"},
        RefusedCase{"VciZero", {"start", "8/0"}, "VCI 0 is out of range: 1 to 65535"},
        RefusedCase{"InterfaceOtherThan0", {"ping", "1.8.35"}, "interface 1: the daemon serves ATM interface 0 only"},
        RefusedCase{"NotAConnection", {"ping", "8-35"}, "is not VPI/VCI (8/35) or [ITF.]VPI.VCI (0.8.35)"},
        RefusedCase{"CountOver65535", {"ping", "8/35", "-c", "65536"}, "count 65536 is out of range: 1 to 65535"},
        RefusedCase{"CountZero", {"ping", "8/35", "-c", "0"}, "count 0 is out of range: 1 to 65535"},
        RefusedCase{"PingPeriodZero", {"ping", "8/35", "-i", "0"}, "period (ms) 0 is out of range: 10 to 65530"},
        RefusedCase{"PingPeriodInSeconds",
                    {"ping", "8/35", "-i", "0.2"},
                    "period (ms) '0.2' is not a whole number of milliseconds: -i takes milliseconds here"},
        RefusedCase{"PingDeadlineZero", {"ping", "8/35", "-w", "0"}, "deadline 0 is out of range"},
        RefusedCase{"JsonWithAValue", {"counters", "8/35", "--json=yes"}, "counters: option --json takes no value"},
        RefusedCase{"QuietWithAValue", {"ping", "8/35", "--quiet=1"}, "ping: option --quiet takes no value"},
        RefusedCase{"PingPeriodOver65535", {"ping", "8/35", "-i", "65536"}, "period (ms) 65536 is out of range"},
        RefusedCase{"StartPeriodZero", {"start", "8/35", "-i", "0"}, "period (ms) 0 is out of range"},
        RefusedCase{"PingPeriodNotInTicks",
                    {"ping", "8/35", "-i", "255"},
                    "period (ms) 255 is not a multiple of 10: the daemon counts periods in ticks of 10 ms and would "
                    "run the test every 250 ms"},
        RefusedCase{
            "StartPeriodNotInTicks", {"start", "8/35", "-i", "1005"}, "period (ms) 1005 is not a multiple of 10"},
        RefusedCase{"PingOnF4", {"ping", "8/4"}, "8/4 is an F4 flow"},
        RefusedCase{"EnableVciOver255", {"enable", "8/256"}, "VCI 256 is out of range for enable"},
        RefusedCase{"FsmTooManyValues", {"fsm-timers", "8/35", "1", "2", "3", "4", "5", "6"}, "one to five"},
        RefusedCase{"FsmNegative", {"fsm-timers", "8/35", "-5"}, "unknown option -5"},
        RefusedCase{"TimeoutZero", {"counters", "8/35", "-W", "0"}, "timeout 0 is out of range"},
        RefusedCase{"TimeoutPastADay",
                    {"counters", "8/35", "-W", "86400.001"},
                    "timeout 86400.001 is out of range: above 0 and at most 86400 seconds"},
        RefusedCase{
            "TimeoutLargestShaped", {"counters", "8/35", "-W", "999999.999"}, "timeout 999999.999 is out of range"},
        RefusedCase{"TimeoutSevenDigits", {"counters", "8/35", "-W", "1000000"}, "is not a number of seconds"},
        RefusedCase{"UnknownOption", {"stop", "8/35", "--count", "3"}, "unknown option --count"},
        RefusedCase{"MissingValue", {"ping", "8/35", "-c"}, "option -c needs a value"},
        RefusedCase{"NoConnection", {"counters"}, "no connection given"},
        RefusedCase{"ExtraArgument", {"reset", "8/35", "9/36"}, "unexpected argument '9/36'"},
        RefusedCase{"UnknownCommand", {"frobnicate", "8/35"}, "unknown command 'frobnicate'"},
        RefusedCase{"NoCommand", {}, "no command given"},
        RefusedCase{"StatusExtraArgument", {"status", "8/35", "8/36"}, "status: unexpected argument '8/36'"},
        RefusedCase{"StatusBadConnection", {"status", "8/65536"}, "VCI 65536 is out of range: 0 to 65535"},
        RefusedCase{"StartForceTimeoutZero", {"start", "8/35", "--force", "-W", "0"}, "timeout 0 is out of range"}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

::testing::AssertionResult write_file(const std::string& path, const std::string& content) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return ::testing::AssertionFailure() << "cannot write " << path;
  std::fputs(content.c_str(), f);
  std::fclose(f);
  return ::testing::AssertionSuccess();
}

struct NoDaemonCase {
  const char* name;
  std::vector<std::string> args;
};
void PrintTo(const NoDaemonCase& c, std::ostream* os) { *os << c.name; }

class CtlNoDaemonTest : public CtlTest, public ::testing::WithParamInterface<NoDaemonCase> {};

// The daemon answers no command: without the pid check a command sent to
// no daemon would print "(sent)" and exit 0.
TEST_P(CtlNoDaemonTest, CommandsSayThatNoDaemonRuns) {
  const NoDaemonCase& c = GetParam();
  std::string pid;
  ASSERT_TRUE(read_file(kPidFile, &pid));
  // A pid file naming a process that is gone, then no pid file at all.
  ToolProcess gone;
  ASSERT_TRUE(run_tool({"/bin/true"}, {}, kCtlRun, gone));
  const struct {
    bool file;
    std::string message;
  } states[] = {
      {true, "atm-oamd is not running: pid " + std::to_string(gone.pid()) + " of /var/run/oam.pid is gone"},
      {false, "atm-oamd is not running: no /var/run/oam.pid"},
  };
  for (const auto& st : states) {
    SCOPED_TRACE(st.message);
    if (st.file) {
      ASSERT_TRUE(write_file(kPidFile, std::to_string(gone.pid())));
    } else {
      ASSERT_EQ(::unlink(kPidFile), 0);
    }
    ToolProcess p;
    ASSERT_TRUE(ctl(c.args, p));
    EXPECT_EQ(p.exit_status(), 2) << p.describe();
    EXPECT_NE(p.err().find(st.message), std::string::npos) << p.describe();
    EXPECT_EQ(p.out().find("(sent)"), std::string::npos) << p.out();
    const bool json = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
    if (json) {
      EXPECT_EQ(p.out().rfind("{\"status\":\"no-daemon\",", 0), 0u) << "one JSON object\n" << p.out();
      EXPECT_EQ(p.out().find('\n'), p.out().size() - 1) << p.out();
    }
  }
  ASSERT_TRUE(write_file(kPidFile, pid));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(client_records().empty()) << "a record was sent";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CtlNoDaemonTest,
    ::testing::Values(NoDaemonCase{"Start", {"start", "8/35"}}, NoDaemonCase{"Stop", {"stop", "8/35", "-s"}},
                      NoDaemonCase{"Enable", {"enable", "8/35"}}, NoDaemonCase{"Reset", {"reset", "8/35"}},
                      NoDaemonCase{"FsmTimers", {"fsm-timers", "8/35", "100"}},
                      NoDaemonCase{"Counters", {"counters", "8/35"}}, NoDaemonCase{"Ping", {"ping", "8/35", "-c", "1"}},
                      NoDaemonCase{"Status", {"status"}}, NoDaemonCase{"StatusOfOne", {"status", "8/35", "--json"}},
                      NoDaemonCase{"CountersJson", {"counters", "8/35", "--json"}},
                      NoDaemonCase{"StatusJson", {"status", "--json"}},
                      NoDaemonCase{"PingJson", {"ping", "8/35", "--json"}}),
    [](const ::testing::TestParamInfo<NoDaemonCase>& i) { return std::string(i.param.name); });

// atm-oamctl runs as root: a lock file is never opened through a symbolic
// link (root would create or truncate its target) and only a regular file
// is used (a FIFO would hang the open).
constexpr char kLockDir[] = "/var/run/atm-oamctl";

TEST_F(CtlCommandsTest, LockFilesAreNeverOpenedThroughLinksAndOnlyRegularFilesAreUsed) {
  const std::string lock = std::string(kLockDir) + "/8_35_ete.lock";
  const std::string victim = "/var/run/victim";
  const std::string status_lock = std::string(kLockDir) + "/status.lock";
  ASSERT_EQ(::mkdir(kLockDir, 0700), 0);
  {
    SCOPED_TRACE("a link to a file that does not exist");
    ASSERT_EQ(::symlink(victim.c_str(), lock.c_str()), 0);
    ToolProcess p;
    ASSERT_TRUE(ctl({"start", "8/35"}, p));
    EXPECT_EQ(p.exit_status(), 2) << p.describe();
    EXPECT_EQ(p.err(), "atm-oamctl: start 8/35: cannot open the lock file " + lock + ": it is a symbolic link\n");
    EXPECT_FALSE(file_exists(victim)) << "the link's target was created";
  }
  {
    SCOPED_TRACE("a link to a file that exists");
    ASSERT_TRUE(write_file(victim, "keep"));
    ToolProcess p;
    ASSERT_TRUE(ctl({"ping", "8/35", "-c", "1", "--json"}, p));
    EXPECT_EQ(p.exit_status(), 2) << p.describe();
    EXPECT_NE(p.err().find("it is a symbolic link"), std::string::npos) << p.describe();
    EXPECT_EQ(p.out().rfind("{\"status\":\"error\",", 0), 0u) << p.out();
    std::string content;
    ASSERT_TRUE(read_file(victim, &content));
    EXPECT_EQ(content, "keep") << "the link's target was written";
    ASSERT_EQ(::unlink(lock.c_str()), 0);
  }
  {
    SCOPED_TRACE("a FIFO");
    ASSERT_EQ(::mkfifo(status_lock.c_str(), 0644), 0);
    ToolProcess p;
    ASSERT_TRUE(ctl({"status"}, p));
    EXPECT_EQ(p.exit_status(), 2) << p.describe();
    EXPECT_EQ(p.err(), "atm-oamctl: status: cannot use the lock file " + status_lock + ": it is not a regular file\n");
    ASSERT_EQ(::unlink(status_lock.c_str()), 0);
  }
  {
    SCOPED_TRACE("a directory");
    ASSERT_EQ(::mkdir(lock.c_str(), 0755), 0);
    ToolProcess p;
    ASSERT_TRUE(ctl({"start", "8/35"}, p));
    EXPECT_EQ(p.exit_status(), 2) << p.describe();
    EXPECT_NE(p.err().find("cannot open the lock file " + lock), std::string::npos) << p.describe();
    ASSERT_EQ(::rmdir(lock.c_str()), 0);
  }
  ASSERT_TRUE(settle());
  EXPECT_TRUE(client_records().empty()) << "nothing was sent without the lock";
  // A regular lock file is used as before, made 0600.
  ToolProcess ok;
  ASSERT_TRUE(ctl({"start", "8/35", "-i", "600000"}, ok));
  EXPECT_EQ(ok.exit_status(), 0) << ok.describe();
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The lock directory is used only when it is root's alone: no other user
// may open a lock file in it, so none can take a lock that keeps the
// clients out. Nothing is sent otherwise.
TEST_F(CtlCommandsTest, TheLockDirectoryIsUsedOnlyWhenItIsRootsAlone) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string why;
  } cases[] = {
      {"others may enter it",
       [] {
         ASSERT_EQ(::mkdir(kLockDir, 0755), 0);
         ::chmod(kLockDir, 0755);
       },
       "others may enter it (mode 0755)"},
      {"a symbolic link to a directory",
       [] {
         ASSERT_EQ(::mkdir("/var/run/elsewhere", 0700), 0);
         ASSERT_EQ(::symlink("/var/run/elsewhere", kLockDir), 0);
       },
       "it is not a directory"},
      {"a file", [] { ASSERT_TRUE(write_file(kLockDir, "")); }, "it is not a directory"},
      {"another user's",
       [] {
         ASSERT_EQ(::mkdir(kLockDir, 0700), 0);
         ASSERT_EQ(::chown(kLockDir, 65534, 65534), 0);
       },
       "it is not this user's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ToolProcess p;
    ASSERT_TRUE(ctl({"start", "8/35"}, p));
    EXPECT_EQ(p.exit_status(), 2) << p.describe();
    EXPECT_EQ(p.err(),
              std::string("atm-oamctl: start 8/35: cannot use the lock directory ") + kLockDir + ": " + c.why + "\n");
    ::unlink(kLockDir);
    ::rmdir(kLockDir);
    ::rmdir("/var/run/elsewhere");
  }
  ASSERT_TRUE(settle());
  EXPECT_TRUE(client_records().empty()) << "something was sent without the lock";
  // Made when it is not there: root's, 0700.
  ToolProcess ok;
  ASSERT_TRUE(ctl({"start", "8/35", "-i", "600000"}, ok));
  EXPECT_EQ(ok.exit_status(), 0) << ok.describe();
  struct stat st {};
  ASSERT_EQ(::lstat(kLockDir, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
}

// A usage error with --json: the message on standard error and one JSON
// object on standard output.
// The start time of a process (clock ticks after boot), as /proc tells it.
std::string start_time_of(pid_t pid) {
  std::string stat;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", &stat)) return "";
  std::string::size_type at = stat.rfind(')');
  for (int field = 2; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  if (at == std::string::npos) return "";
  return stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
}

bool write_text(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok;
}

constexpr char kLock835[] = "/run/atm-oamctl/8_35_ete.lock";

struct MarkCase {
  const char* name;
  bool same_daemon;   // the mark names the running daemon's pid
  bool same_start;    // and its start time
  bool names_daemon;  // false: a mark of an older atm-oamctl, "start PID"
  bool stale;
};
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class CtlStartMarkTest : public CtlTest, public ::testing::WithParamInterface<MarkCase> {};

// With no report from the daemon, start goes by the mark: one of the
// running daemon stops it; one of a daemon that is gone (its pid unused
// or used again by another process) is stale and taken over.
TEST_P(CtlStartMarkTest, AStartMarkOfADaemonThatIsGoneIsStale) {
  const MarkCase& c = GetParam();
  std::string mark = "start 999";
  if (c.names_daemon) {
    // Pid 1 is never the daemon here, and never ends.
    mark += " " + std::to_string(c.same_daemon ? daemon.pid() : 1) + " " +
            (c.same_start ? start_time_of(c.same_daemon ? daemon.pid() : 1) : std::string("7"));
  }
  ASSERT_EQ(::mkdir(kLockDir, 0700), 0);
  ASSERT_TRUE(write_text(kLock835, mark + "\n"));
  ASSERT_EQ(::chmod(kLock835, 0600), 0);
  set_relay(false);
  ToolProcess p;
  ASSERT_TRUE(ctl({"start", "8/35", "-i", "600000", "-W", "0.2"}, p));
  if (!c.stale) {
    EXPECT_EQ(p.exit_status(), 2) << p.describe();
    EXPECT_EQ(p.err(),
              "atm-oamctl: start 8/35: a continuous end-to-end loopback test started by atm-oamctl start (pid 999) "
              "runs on 8/35; atm-oamctl stop ends it, or --force takes it over\n");
    return;
  }
  EXPECT_EQ(p.exit_status(), 0) << p.describe();
  EXPECT_EQ(p.out(), "start: end-to-end loopback test on 8/35, one cell every 600000 ms (sent)\n");
  EXPECT_EQ(p.err(), "");
  std::string now;
  ASSERT_TRUE(read_file(kLock835, &now));
  EXPECT_EQ(now, "start " + std::to_string(p.pid()) + " " + std::to_string(daemon.pid()) + " " +
                     start_time_of(daemon.pid()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Marks, CtlStartMarkTest,
                         ::testing::Values(MarkCase{"OfTheRunningDaemon", true, true, true, false},
                                           MarkCase{"OfAPidUsedAgain", true, false, true, true},
                                           MarkCase{"OfAnotherProcess", false, true, true, true},
                                           MarkCase{"WithoutItsDaemon", false, false, false, false}),
                         [](const ::testing::TestParamInfo<MarkCase>& i) { return std::string(i.param.name); });

// The daemon restarted: the kernel module's relay still hands the
// clients' records to the old one's port, so nothing reports. The start
// mark of the old daemon no longer stops a start, and ping says why it
// started nothing without an empty reason.
TEST_F(CtlCommandsTest, AfterADaemonRestartItsOldStartMarkIsStale) {
  ToolProcess first;
  ASSERT_TRUE(ctl({"start", "8/35", "-i", "600000"}, first));
  ASSERT_EQ(first.exit_status(), 0) << first.describe();
  std::string mark;
  ASSERT_TRUE(read_file(kLock835, &mark));
  EXPECT_EQ(mark, "start " + std::to_string(first.pid()) + " " + std::to_string(daemon.pid()) + " " +
                      start_time_of(daemon.pid()) + "\n");

  daemon.kill();
  DaemonProcess next;
  ASSERT_TRUE(start_next_daemon(next));

  ToolProcess again;
  ASSERT_TRUE(ctl({"start", "8/35", "-i", "600000", "-W", "0.2"}, again));
  EXPECT_EQ(again.exit_status(), 0) << again.describe();
  EXPECT_EQ(again.out(), "start: end-to-end loopback test on 8/35, one cell every 600000 ms (sent)\n");
  EXPECT_EQ(again.err(), "");

  ToolProcess ping;
  ASSERT_TRUE(ctl({"ping", "8/36", "-c", "1", "-W", "0.2"}, ping));
  EXPECT_EQ(ping.exit_status(), 2) << ping.describe();
  EXPECT_EQ(ping.err(),
            "atm-oamctl: ping 8/36: no status report from the daemon within 0.2 s before the start; nothing "
            "started\n");
}

TEST_F(CtlCommandsTest, AUsageErrorWithJsonIsAlsoOneJsonObject) {
  ToolProcess p;
  ASSERT_TRUE(ctl({"counters", "8/x", "--json"}, p));
  EXPECT_EQ(p.exit_status(), 2) << p.describe();
  EXPECT_EQ(p.out(),
            "{\"status\":\"usage\",\"command\":\"counters\",\"error\":\"counters: connection '8/x': VCI 'x' is not a "
            "decimal number\"}\n");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(client_records().empty());
}

class CtlHelpTest : public CtlTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(CtlHelpTest, PrintsUsageAndSendsNothing) {
  const std::string& command = GetParam();
  std::vector<std::string> args;
  if (!command.empty()) args.push_back(command);
  args.push_back("--help");
  ToolProcess p;
  ASSERT_TRUE(ctl(args, p));
  EXPECT_EQ(p.exit_status(), 0) << p.describe();
  EXPECT_EQ(p.err(), "");
  const std::string head = command.empty() ? "Usage: atm-oamctl COMMAND" : "Usage: atm-oamctl " + command + " ";
  EXPECT_EQ(p.out().rfind(head, 0), 0u) << p.out();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(client_records().empty());
}

INSTANTIATE_TEST_SUITE_P(Commands, CtlHelpTest,
                         ::testing::Values("", "ping", "start", "stop", "enable", "counters", "status", "reset",
                                           "fsm-timers"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param.empty() ? "Overview" : i.param;
                           for (char& ch : n) ch = ch == '-' ? '_' : ch;
                           return n;
                         });

}  // namespace
}  // namespace atmoam::ptest
