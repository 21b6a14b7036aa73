// The event script runs as a child of the daemon: it must not inherit the
// daemon's sockets, or a script left running in the background could take
// the records meant for the daemon. It runs in a process group of its own,
// which the daemon ends when the script runs past its bound (-t) and when
// the daemon itself is ended.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "tests/process/loopback_process.h"

namespace atmoam::ptest {
namespace {

constexpr char kFdList[] = "/run/lbtest/fds";

constexpr char kScriptPid[] = "/run/lbtest/script.pid";

// A script that writes its shell's pid (its process group) and then
// sleeps in a child for far longer than any test; `prefix` runs first.
std::string long_script(const std::string& prefix = "") {
  return prefix + "echo $$ > " + kScriptPid + ".tmp && mv " + kScriptPid + ".tmp " + kScriptPid + "; sleep 600; :";
}

std::string bound_line(int seconds) {
  return "oam: event script still running after " + std::to_string(seconds) + " s: ended\n";
}

// Processes of process group `group` that have not ended, from /proc.
std::size_t live_members(pid_t group) {
  std::size_t n = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat;
    if (!read_file(std::string("/proc/") + e->d_name + "/stat", &stat)) continue;
    // pid (comm) state ppid pgrp ...: the command may hold blanks and ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') ++n;
  }
  ::closedir(proc);
  return n;
}

class EventScriptTest : public LoopbackProcessTest {
 protected:
  // Starts an end-to-end test on 1/32 whose third failure raises the
  // event; `group` gets the script's process group once it runs.
  ::testing::AssertionResult raise_event(pid_t* group) {
    // The first three cells are lost, the rest answered: one event.
    far().answer_with(ete(1, 32), [](const sim::DaemonRequest& r) -> std::optional<milliseconds> {
      if (r.seq < 3) return std::nullopt;
      return milliseconds(0);
    });
    if (auto sent = send(sim::start_command(1, 32, sim::kModeEndToEnd, 100)); !sent) return sent;
    std::string text;
    if (auto w = wait_until([&] { return read_file(kScriptPid, &text) && !text.empty(); }, kWait,
                            std::string("the script's pid in ") + kScriptPid + "\n" + daemon.describe());
        !w) {
      return w;
    }
    *group = static_cast<pid_t>(std::stol(text));
    return ::testing::AssertionSuccess();
  }
  // Until no process of the group is left running (a zombie waiting for
  // its reaper has ended).
  ::testing::AssertionResult wait_group_gone(pid_t group) {
    return wait_until([&] { return live_members(group) == 0; }, kWait,
                      "the end of the script's process group " + std::to_string(group));
  }
};

TEST_F(EventScriptTest, InheritsNoSocketOfTheDaemon) {
  far().answer(ete(1, 32), sim::AnswerPolicy{milliseconds(0), milliseconds(0), 0.0, true});
  // Written under another name first, so the test never reads half a list.
  const std::string list_fds =
      std::string("ls -l /proc/self/fd/ > ") + kFdList + ".tmp && mv " + kFdList + ".tmp " + kFdList;
  ASSERT_TRUE(start_daemon(options({"-s", list_fds})));
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeEndToEnd, kPeriodMs)));

  std::string fds;
  ASSERT_TRUE(wait_until([&] { return read_file(kFdList, &fds) && !fds.empty(); }, kWait,
                         std::string("the event script's descriptor list in ") + kFdList));
  EXPECT_EQ(fds.find("socket:["), std::string::npos) << "the event script holds a socket:\n" << fds;
}

TEST_F(EventScriptTest, RunsInAProcessGroupOfItsOwn) {
  ASSERT_TRUE(start_daemon(options({"-s", long_script()})));
  pid_t group = 0;
  ASSERT_TRUE(raise_event(&group));
  EXPECT_EQ(::getpgid(group), group) << "the script's shell leads no group of its own";
  EXPECT_NE(::getpgid(daemon.pid()), group);
}

// Past the bound the script's group gets SIGTERM, one line says so, and
// the daemon goes on as after any script: tests run, requests are answered.
// A script whose commands ignore SIGTERM (sleep inherits the ignored
// signal) is ended by SIGKILL a second later.
class ScriptBoundTest : public EventScriptTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ScriptBoundTest, AScriptPastItsTimeIsEndedAndTheDaemonGoesOn) {
  const bool ignores_sigterm = GetParam();
  ASSERT_TRUE(start_daemon(options({"-t", "1", "-s", long_script(ignores_sigterm ? "trap '' TERM; " : "")})));
  pid_t group = 0;
  ASSERT_TRUE(raise_event(&group));
  ASSERT_TRUE(daemon.wait_out_contains(bound_line(1)));
  ASSERT_TRUE(wait_group_gone(group));
  // The test goes on: its next cell is answered. Answering goes on.
  ASSERT_TRUE(wait_answered(ete(1, 32), 1));
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeEndToEnd)));
  ASSERT_TRUE(far().send_request(ete(1, 40), 1));
  ASSERT_TRUE(wait_own_answers(ete(1, 40), 1));
  ASSERT_TRUE(flush());
  // Then the "l"s of the answered cells (as many as went out before the
  // stop) and of the request. A daemon slowed down (valgrind, a loaded
  // machine) may take an answer only after its timeout or after the next
  // cell went out: the lines the running test prints then are its own, not
  // the bound's, and are left out of the comparison.
  const std::string out = out_after_banner();
  const std::string head = start_line(1, 32) + repeat(ete_failure(1, 32), 3) + bound_line(1);
  ASSERT_EQ(out.substr(0, head.size()), head);
  const std::string late_answer_lines =
      "\n Corr Tag: [0-9]+, Scope: 0ERROR: Discarding packet\n|" + ete_failure(1, 32);
  const std::string tail = std::regex_replace(out.substr(head.size()), std::regex(late_answer_lines), "");
  EXPECT_GE(tail.size(), 2u) << out;
  EXPECT_EQ(tail, std::string(tail.size(), 'l')) << out;
}

INSTANTIATE_TEST_SUITE_P(EventScript, ScriptBoundTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "IgnoringSigterm" : "EndedBySigterm"; });

class ScriptTerminationTest : public EventScriptTest, public ::testing::WithParamInterface<int> {};

TEST_P(ScriptTerminationTest, EndsTheRunningScriptBeforeTheDaemonGoes) {
  const int signo = GetParam();
  ASSERT_TRUE(start_daemon(options({"-s", long_script()})));
  pid_t group = 0;
  ASSERT_TRUE(raise_event(&group));
  ASSERT_TRUE(daemon.signal(signo));
  ASSERT_TRUE(daemon.wait_exit());
  EXPECT_TRUE(WIFSIGNALED(daemon.wait_status()) && WTERMSIG(daemon.wait_status()) == signo)
      << "status " << daemon.wait_status();
  ASSERT_TRUE(wait_group_gone(group));
  EXPECT_EQ(count_of(daemon.out(), "oam: event script"), 0u) << "a termination is no script timeout";
}

INSTANTIATE_TEST_SUITE_P(EventScript, ScriptTerminationTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& p) { return p.param == SIGTERM ? "Sigterm" : "Sigint"; });

// The usual event script is a file that the shell of -s runs as its child,
// with a trap of its own. At the daemon's end SIGTERM reaches both: the
// shell ends at once, and the script's trap (here one that takes 200 ms)
// still runs to its end before the daemon goes, within the second the
// group is given.
TEST_F(EventScriptTest, AScriptsTrapRunsToItsEndBeforeTheDaemonGoes) {
  const std::string script = "/run/lbtest/trap_script.sh";
  const std::string term = "/run/lbtest/script.term";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\n"
         "trap 'sleep 0.2; echo TERM > "
      << term << "; exit 0' TERM\n"
      << "echo $$ > " << kScriptPid << ".tmp && mv " << kScriptPid << ".tmp " << kScriptPid << "\n"
      << "sleep 600 &\n"
         "wait\n";
    ASSERT_TRUE(f) << "cannot write " << script;
  }
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_TRUE(start_daemon(options({"-s", script})));
  pid_t pid = 0;
  ASSERT_TRUE(raise_event(&pid));
  ASSERT_TRUE(daemon.signal(SIGTERM));
  ASSERT_TRUE(daemon.wait_exit());
  std::string text;
  EXPECT_TRUE(read_file(term, &text) && text == "TERM\n") << "the script's trap did not end before the daemon";
  EXPECT_EQ(count_of(daemon.out(), "oam: event script"), 0u) << "a termination is no script timeout";
}

}  // namespace
}  // namespace atmoam::ptest
