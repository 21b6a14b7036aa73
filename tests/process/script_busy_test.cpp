// While the event script runs, the shipped daemon holds no far-end
// request up behind a report, keeps every command, and atm-oamctl says
// why a report is late and whether its start was taken. The far end's
// answer times during the script are recorded as test properties
// (answer_max_us); the tests wait for the answers while the script is
// still held, so an answer that waited for the script's end fails them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/process/ctl_fixture.h"
#include "tests/process/loopback_process.h"
#include "tools/sim/commands.h"

namespace atmoam::ptest {
namespace {

constexpr char kGate[] = "/run/script-gate";
constexpr char kScriptLog[] = "/run/script.log";
constexpr uint32_t kPeriodMs = 100;  // 3 losses, and the event, within 0.4 s

// The pid of the daemon's child (the event script's shell), 0 for none.
pid_t child_of(pid_t parent) {
  pid_t found = 0;
  DIR* proc = ::opendir("/proc");
  while (const dirent* e = proc != nullptr ? ::readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    std::string stat;
    if (pid <= 0 || !read_file("/proc/" + std::to_string(pid) + "/stat", &stat)) continue;
    std::string::size_type at = stat.rfind(')');
    if (at == std::string::npos || at + 4 >= stat.size()) continue;
    // ") S PPID": field 4.
    at = stat.find(' ', at + 2);
    if (at != std::string::npos && std::atoi(stat.c_str() + at + 1) == parent) {
      found = pid;
      break;
    }
  }
  if (proc != nullptr) ::closedir(proc);
  return found;
}

// The daemon again, with an event script that notes its run and waits at
// a gate the test opens.
class ScriptBusyTest : public CtlTest {
 protected:
  void SetUp() override {
    CtlTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(::mkfifo(kGate, 0600), 0);
    gate_.reset(::open(kGate, O_RDWR | O_CLOEXEC));
    ASSERT_GE(gate_.get(), 0);
  }

  DaemonOptions daemon_options() override {
    return options({"-s", std::string("echo $OAM_EVENT >> ") + kScriptLog + "; read x < " + kGate});
  }
  // A silent test of period 100 ms on 1/32: its third loss runs the
  // script, which waits at the gate.
  ::testing::AssertionResult hold_a_script() {
    if (auto sent = send(start_command(1, 32, kModeEndToEnd, kPeriodMs)); !sent) return sent;
    return wait_until([] { return read_lines(kScriptLog).size() == 1; }, kWait, "the event script's run");
  }
  ::testing::AssertionResult release() {
    if (::write(gate_.get(), "\n", 1) != 1) return ::testing::AssertionFailure() << "gate";
    return ::testing::AssertionSuccess();
  }
  bool script_held() { return child_of(daemon.pid()) != 0; }

  // n far-end requests on conn, each answered before the next, while the
  // script is held; the longest answer time goes into `max_us`.
  ::testing::AssertionResult answered_while_held(const sim::Connection& conn, std::size_t n, int64_t* max_us) {
    const std::size_t before = far_end().counts(conn).own_answered;
    for (std::size_t i = 0; i < n; ++i) {
      std::string why;
      if (!far_end().send_request(conn, 100 + static_cast<uint32_t>(before + i), &why) ||
          !far_end().wait_own_answers(conn, before + i + 1, kWait, &why)) {
        return ::testing::AssertionFailure() << why << "\n" << daemon.describe();
      }
    }
    for (const sim::OwnRequest& r : far_end().own_requests(conn)) {
      if (r.answered_at) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(*r.answered_at - r.sent_at).count();
        *max_us = std::max<int64_t>(*max_us, us);
      }
    }
    if (!script_held()) return ::testing::AssertionFailure() << "the script ended before the answers";
    return ::testing::AssertionSuccess();
  }

  std::string late_reason() {
    return "atm-oamd is busy running its event script, pid " + std::to_string(child_of(daemon.pid()));
  }

 private:
  Fd gate_;
};

TEST_F(ScriptBusyTest, ReportRequestsDuringTheScriptHoldNoFarEndRequestUp) {
  ASSERT_TRUE(hold_a_script());
  // Every kind of report request, through atm-oamctl and raw.
  ToolProcess ctl_status;
  ASSERT_TRUE(ctl({"status", "-W", "0.3"}, ctl_status));
  EXPECT_EQ(ctl_status.exit_status(), 2);
  EXPECT_EQ(ctl_status.err(),
            "atm-oamctl: status: no status report from the daemon within 0.3 s (" + late_reason() + ")\n");
  ToolProcess ctl_counters;
  ASSERT_TRUE(ctl({"counters", "1/40", "-W", "0.3"}, ctl_counters));
  EXPECT_EQ(ctl_counters.exit_status(), 2);
  EXPECT_EQ(ctl_counters.err(),
            "atm-oamctl: counters 1/40: no status report from the daemon within 0.3 s (" + late_reason() + ")\n");
  FifoReader counters;
  ASSERT_TRUE(counters.open_now(sim::counters_fifo_path(1, 40)));
  FifoReader status;
  ASSERT_TRUE(status.open_now(sim::status_fifo_path()));
  ASSERT_TRUE(send(status_report_command()));
  ASSERT_TRUE(send(status_one_command(8, 99)));
  ASSERT_TRUE(send(counters_report_command(1, 40)));

  // Far-end requests on every channel, the failing test's own too, are
  // answered while the script is held.
  int64_t max_us = 0;
  for (const sim::Connection& c : {ete(1, 40), ete(1, 41), ete(8, 99), seg(8, 99), ete(1, 32)}) {
    SCOPED_TRACE(sim::to_string(c));
    ASSERT_TRUE(answered_while_held(c, 3, &max_us));
  }
  RecordProperty("answer_max_us", static_cast<int>(max_us));
  EXPECT_TRUE(counters.read_now().empty()) << "a report was written while the script ran";

  ASSERT_TRUE(release());
  // The counters report takes its place: the requests after it are not in it.
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(counters.read_all(&bytes, kWait));
  const auto report = sim::decode_counters_report(bytes.data(), bytes.size());
  ASSERT_TRUE(report) << hex_of(bytes);
  EXPECT_EQ(report->counters[2], 0u) << "the report counted requests that came after it";
  EXPECT_EQ(report->counters[3], 0u);
  // The status reports asked for come after the script, one after the
  // other on the FIFO.
  std::vector<uint8_t> reports;
  ASSERT_TRUE(status.read_all(&reports, kWait));
  EXPECT_FALSE(reports.empty());
  ToolProcess after;
  ASSERT_TRUE(ctl({"counters", "1/40"}, after));
  EXPECT_EQ(after.exit_status(), 0) << after.describe();
  EXPECT_NE(after.out().find("far-end loopback requests answered            3\n"), std::string::npos) << after.out();
  ASSERT_TRUE(send(stop_command(1, 32, kScopeEndToEnd)));
}

TEST_F(ScriptBusyTest, EveryCommandDuringTheScriptIsCarriedOutAndStartSaysItIsQueued) {
  ASSERT_TRUE(hold_a_script());
  // More than the kernel's receive queue holds, while the script runs.
  constexpr int kStarts = 600;
  for (int i = 0; i < kStarts; ++i) {
    ASSERT_TRUE(send(start_command(2, static_cast<uint32_t>(100 + i), kModeEndToEnd, 600000)));
  }
  ToolProcess start;
  ASSERT_TRUE(ctl({"start", "8/35", "-i", "600000", "-W", "0.3"}, start));
  EXPECT_EQ(start.exit_status(), 0) << start.describe();
  EXPECT_EQ(start.out(), "start: end-to-end loopback test on 8/35, one cell every 600000 ms (queued: " + late_reason() +
                             "; the test starts when it ends)\n");
  int64_t max_us = 0;
  ASSERT_TRUE(answered_while_held(ete(2, 100), 3, &max_us));
  RecordProperty("answer_max_us", static_cast<int>(max_us));

  ASSERT_TRUE(release());
  ASSERT_TRUE(daemon.wait_out_contains("start_loopback called with vpi = 8 vci = 35\n"));
  ASSERT_TRUE(settle());
  const std::string out = daemon.out();
  EXPECT_EQ(count_of(out, "start_loopback called with vpi = 2 vci = "), static_cast<std::size_t>(kStarts));
  EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
  // After the script a start is confirmed by the status that follows it.
  ToolProcess again;
  ASSERT_TRUE(ctl({"start", "8/36", "-i", "600000"}, again));
  EXPECT_EQ(again.out(), "start: end-to-end loopback test on 8/36, one cell every 600000 ms (sent)\n");
  ASSERT_TRUE(send(stop_command(1, 32, kScopeEndToEnd)));
}

TEST_F(ScriptBusyTest, AStartTheDaemonDidNotTakeIsNotSaidToBeSent) {
  // The start record is lost on its way (the relay drops code 3): the
  // status after it shows no test, and start says so.
  drop_command(command_code::kStartLoopback);
  ToolProcess start;
  ASSERT_TRUE(ctl({"start", "8/35", "-i", "600000"}, start));
  EXPECT_EQ(start.exit_status(), 2) << start.describe();
  EXPECT_EQ(start.out(), "");
  EXPECT_EQ(start.err(),
            "atm-oamctl: start 8/35: the daemon did not take the start: no end-to-end test runs on 8/35 after it\n");
}

// An unprivileged local user (nobody) can neither lock the daemon's
// instance lock nor the clients' locks, nor read the status FIFO; a read
// lock on the pid file, which every user may read, locks nobody out.
// A child process, ended with the test whatever happens.
struct ChildGuard {
  pid_t pid = -1;
  ~ChildGuard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(ScriptBusyTest, NoLocalUserLocksTheDaemonOrItsClientsOut) {
  ToolProcess first;
  ASSERT_TRUE(ctl({"status"}, first));  // makes the lock directory and the status FIFO
  ASSERT_EQ(first.exit_status(), 0) << first.describe();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  ChildGuard guard;
  const pid_t child = ::fork();
  if (child == 0) {
    char verdict[6] = {'-', '-', '-', '-', '-', '\n'};
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int pid_file = ::open("/var/run/oam.pid", O_RDONLY);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    verdict[0] = pid_file >= 0 && ::fcntl(pid_file, F_SETLK, &lock) == 0 ? 'L' : 'x';
    verdict[1] = ::open("/var/run/oam.lock", O_RDONLY) < 0 && errno == EACCES ? 'd' : 'o';
    verdict[2] = ::open("/var/run/atm-oamctl/status.lock", O_RDONLY) < 0 && errno == EACCES ? 'd' : 'o';
    verdict[3] =
        ::open("/var/run/atm-oamctl/8_35_ete.lock", O_RDONLY | O_CREAT, 0644) < 0 && errno == EACCES ? 'd' : 'o';
    verdict[4] = ::open("/var/run/fifo_status.oam", O_RDONLY | O_NONBLOCK) < 0 && errno == EACCES ? 'd' : 'o';
    if (::write(ready[1], verdict, sizeof verdict) != sizeof verdict) ::_exit(1);
    ::pause();  // holds its read lock until killed
    ::_exit(0);
  }
  guard.pid = child;
  ::close(ready[1]);
  char verdict[7] = {};
  ASSERT_EQ(::read(ready[0], verdict, 6), 6);
  ::close(ready[0]);
  EXPECT_STREQ(verdict, "Ldddd\n") << "L: read lock on the pid file; d: open denied";
  // The clients work while nobody holds what it could, and so does the
  // next daemon.
  ToolProcess status;
  ASSERT_TRUE(ctl({"status"}, status));
  EXPECT_EQ(status.exit_status(), 0) << status.describe();
  ToolProcess start;
  ASSERT_TRUE(ctl({"start", "8/35", "-i", "600000"}, start));
  EXPECT_EQ(start.exit_status(), 0) << start.describe();
  daemon.kill();
  DaemonProcess next;
  ASSERT_TRUE(start_next_daemon(next));
  EXPECT_EQ(next.err(), "");
  struct stat st {};
  ASSERT_EQ(::stat("/var/run/fifo_status.oam", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// ---- alarms through the script

constexpr char kHold[] = "/run/hold-scripts";

// The event script is held only while kHold exists.
class AlarmScriptTest : public ScriptBusyTest {
 protected:
  DaemonOptions daemon_options() override {
    return options({"-a", "--send-rdi", "-s",
                    std::string("echo $OAM_EVENT >> ") + kScriptLog + "; if [ -e " + kHold + " ]; then read x < " +
                        kGate + "; fi"});
  }
  std::size_t events_named(const std::string& name) {
    std::size_t n = 0;
    for (const std::string& l : read_lines(kScriptLog)) n += l == name ? 1 : 0;
    return n;
  }
};

TEST_F(AlarmScriptTest, AisOnTwentyConnectionsHoldsAndRdiGoesOnThroughAHeldScript) {
  // AIS once a second on 20 connections for 6 s; once all are in AIS a
  // loopback failure holds the script while 190 start commands come.
  std::vector<sim::Connection> conns;
  for (uint16_t vci = 40; vci < 60; ++vci) conns.push_back(ete(3, vci));
  const auto first = sim::Clock::now();
  for (const sim::Connection& c : conns) far_end().send_alarms(c, sim::Alarm::kAis, first, milliseconds(6000));
  ASSERT_TRUE(wait_until([&] { return events_named("OAM_F5_AIS") == conns.size(); }, kWait, "20 AIS events"));
  ASSERT_TRUE(std::ofstream(kHold).good());
  ASSERT_TRUE(send(start_command(1, 32, kModeEndToEnd, kPeriodMs)));
  ASSERT_TRUE(wait_until([&] { return events_named("OAM_F5_LB_FAIL") == 1; }, kWait, "the held script"));
  for (int i = 0; i < 190; ++i)
    ASSERT_TRUE(send(start_command(4, static_cast<uint32_t>(100 + i), kModeEndToEnd, 600000)));
  std::vector<uint64_t> ais_before, rdi_before;
  for (const sim::Connection& c : conns) {
    ais_before.push_back(far_end().counts(c).ais_sent);
    rdi_before.push_back(far_end().counts(c).rdi_received);
  }
  // Three more rounds of AIS cells while the script is held.
  ASSERT_TRUE(wait_until(
      [&] {
        for (std::size_t i = 0; i < conns.size(); ++i) {
          if (far_end().counts(conns[i]).ais_sent < ais_before[i] + 3) return false;
        }
        return true;
      },
      kWait, "three rounds of AIS cells"));
  ASSERT_TRUE(script_held());
  for (std::size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(sim::to_string(conns[i]));
    EXPECT_GE(far_end().counts(conns[i]).rdi_received, rdi_before[i] + 2) << "RDI stopped while the script ran";
  }
  EXPECT_EQ(events_named("OAM_F5_AIS_CLEAR"), 0u);
  ::unlink(kHold);
  ASSERT_TRUE(release());
  ASSERT_TRUE(send(stop_command(1, 32, kScopeEndToEnd)));
  ASSERT_TRUE(wait_until(
      [&] {
        return std::none_of(conns.begin(), conns.end(),
                            [&](const sim::Connection& c) { return far_end().alarming(c, sim::Alarm::kAis); });
      },
      milliseconds(15000), "the end of the AIS cells"));
  EXPECT_EQ(events_named("OAM_F5_AIS_CLEAR"), 0u) << "a state cleared while its cells kept coming";
  EXPECT_EQ(events_named("OAM_F5_AIS"), conns.size()) << "a state entered again";
  ASSERT_TRUE(wait_until([&] { return events_named("OAM_F5_AIS_CLEAR") == conns.size(); }, kWait, "20 clears"));
  ASSERT_TRUE(settle());
  const std::string out = daemon.out();
  EXPECT_EQ(count_of(out, "start_loopback called with vpi = 4 vci = "), 190u);
  EXPECT_EQ(out.find("dropped"), std::string::npos);
}

// ---- the loopback engine around the script (the daemon's own FIFOs)

class ScriptOrderProcessTest : public LoopbackProcessTest {};

TEST_F(ScriptOrderProcessTest, ASecondStartLeavesARunningTestsCellAndTimersAlone) {
  // Cell 1 of 1/41 (period 1 s) is answered 300 ms after it; a second
  // start comes in between. The answer matches in time: no "Corr Tag"
  // line, no failure. Then a counted start of 2 cells over a running test
  // counts the outstanding cell's answer: 2 of 2.
  far().answer(ete(1, 41), sim::AnswerPolicy{milliseconds(300), milliseconds(0), 0.0, false});
  far().answer(ete(1, 42), sim::AnswerPolicy{milliseconds(300), milliseconds(0), 0.0, false});
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(start_command(1, 41, kModeEndToEnd, 1000)));
  ASSERT_TRUE(wait_requests(ete(1, 41), 1));
  ASSERT_TRUE(send(start_command(1, 41, kModeEndToEnd, 1000)));
  ASSERT_TRUE(wait_answered(ete(1, 41), 2));
  ASSERT_TRUE(flush());
  ASSERT_TRUE(send(stop_command(1, 41, kScopeEndToEnd)));

  ASSERT_TRUE(send(start_command(1, 42, kModeEndToEnd, 1000)));
  ASSERT_TRUE(wait_requests(ete(1, 42), 1));
  FifoReader stats;
  ASSERT_TRUE(stats.open_now(sim::stats_fifo_path(1, 42)));
  ASSERT_TRUE(send(counted_start_command(1, 42, 2, 1000)));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(stats.read_all(&bytes, kWait));
  const auto report = sim::decode_stats_report(bytes.data(), bytes.size());
  ASSERT_TRUE(report) << hex_of(bytes);
  EXPECT_EQ(report->responses, 2u) << "the outstanding cell's answer was not counted";
  ASSERT_TRUE(flush());
  EXPECT_TRUE(is_banner_then(
      daemon.out(), start_line(1, 41) + start_line(1, 41) + "ll" + start_line(1, 42) + start_line(1, 42) + "ll"))
      << daemon.out();
}

TEST_F(ScriptOrderProcessTest, ACellTheRunningCallbackMakesNoRequestWaitsForIt) {
  // A counted test of 3 silent cells: its last timeout is its third
  // failure, and the callback ends the test before its script. A cell with
  // byte 5 = 2 during that script is read after it: no test runs by then.
  ASSERT_TRUE(hold_events());
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(send(counted_start_command(1, 32, 3, 100)));
  ASSERT_TRUE(wait_events(1));
  ASSERT_TRUE(send(make_cell(1, 32, 5, kOamLoopback, 2, 7)));
  ASSERT_TRUE(sync());
  EXPECT_EQ(far().counts(ete(1, 32)).own_answered, 0u);
  ASSERT_TRUE(release_event());
  ASSERT_TRUE(settle_after_scripts());
  EXPECT_TRUE(is_banner_then(daemon.out(), start_line(1, 32) + repeat(ete_failure(1, 32), 3) +
                                               "l\n we are not supposed to get it, LB_State: 0 Scope:0ERROR: "
                                               "Discarding packet\n"))
      << daemon.out();
  EXPECT_TRUE(answers().empty() || answers().back().bytes[4] != kOamLoopback || answers().back().bytes[5] != 0)
      << "the cell was answered";
}

TEST_F(ScriptOrderProcessTest, AfterSigstopTheAnswerThatWaitedIsHandledBeforeTheTimeout) {
  // The daemon is stopped as the far end takes cell 1 of 1/32 (period
  // 1 s, response timeout 900 ms); the answer comes 20 ms later. The far
  // end's own requests, 15 of them 100 ms apart, mark 1.5 s of the stop.
  const pid_t* pid = nullptr;
  pid_t daemon_pid = 0;
  pid = &daemon_pid;
  far().answer_with(ete(1, 32), [pid](const sim::DaemonRequest& r) -> std::optional<milliseconds> {
    if (r.seq == 0) ::kill(*pid, SIGSTOP);
    return milliseconds(20);
  });
  ASSERT_TRUE(start_daemon());
  daemon_pid = daemon.pid();
  ASSERT_TRUE(send(start_command(1, 32, kModeEndToEnd, 1000)));
  ASSERT_TRUE(wait_requests(ete(1, 32), 1));
  far().start_requests(ete(1, 40), milliseconds(100), 15);
  ASSERT_TRUE(wait_until([&] { return far().counts(ete(1, 40)).own_sent == 15; }, kWait, "the far end's requests"));
  EXPECT_EQ(far().counts(ete(1, 40)).own_answered, 0u) << "the daemon was not stopped";
  ASSERT_TRUE(daemon.signal(SIGCONT));
  ASSERT_TRUE(wait_own_answers(ete(1, 40), 15));
  ASSERT_TRUE(wait_requests(ete(1, 32), 2));
  ASSERT_TRUE(send(stop_command(1, 32, kScopeEndToEnd)));
  ASSERT_TRUE(flush());
  const std::string out = out_after_banner();
  EXPECT_EQ(count_of(out, ete_failure(1, 32)), 0u) << "a false failure after the stop: " << out;
  EXPECT_EQ(out.find("Corr Tag"), std::string::npos) << out;
  sim::CountersReport report;
  ASSERT_TRUE(read_counters(1, 32, &report));
  EXPECT_GE(report.counters[1], 1u) << "the answer that waited did not match";
}

}  // namespace
}  // namespace atmoam::ptest
