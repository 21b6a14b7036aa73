// Start-up of the shipped daemon: command line, banner, pid file and the
// registration record, as seen from outside the process.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/process/ctl_fixture.h"
#include "tests/process/fixture.h"

namespace atmoam::ptest {
namespace {

const std::string kTooLong = "ERROR - Event Script file path is too long!\n";
const std::string kScript254 = "/" + std::string(253, 's');
const std::string kScript255 = "/" + std::string(254, 's');

// A command line that ends start-up: exit status 255, exactly this output.
struct EndingCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
};
// Test names and messages show the case by its name.
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class CommandLineEndsTest : public ProcessTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(CommandLineEndsTest, ExitsWith255AndDoesNothingElse) {
  const EndingCase& c = GetParam();
  ASSERT_TRUE(daemon.start(options(c.args)));
  ASSERT_TRUE(daemon.wait_exit_status(255));
  EXPECT_EQ(daemon.out(), c.out);
  EXPECT_EQ(daemon.err(), "");
  EXPECT_FALSE(file_exists(kPidFile)) << "a pid file was written";
  std::string why;
  ASSERT_TRUE(kernel().sync(kWait, &why)) << why;
  EXPECT_EQ(kernel().record_count(), 0u) << "the daemon sent a record";
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, CommandLineEndsTest,
    ::testing::Values(EndingCase{"Help", {"-h"}, usage_text("atm-oamd")},
                      EndingCase{"LongHelp", {"--help"}, usage_text("atm-oamd")},
                      EndingCase{"HelpBeforeTooLongScript", {"-h", "-s", kScript255}, usage_text("atm-oamd")},
                      EndingCase{"HelpAfterScriptAndVersion", {"-s", "x.sh", "-v", "-h"}, usage_text("atm-oamd")},
                      EndingCase{"TooLongScriptBeforeHelp", {"-s", kScript255, "-h"}, kTooLong},
                      EndingCase{"TooLongScript", {"-s", kScript255}, kTooLong},
                      EndingCase{"TooLongLongScript", {"--script=" + kScript255}, kTooLong},
                      EndingCase{"TooLongScriptAfterGoodOne", {"-s", "x.sh", "-s", kScript255}, kTooLong},
                      EndingCase{"MuchTooLongScript", {"-s", std::string(4000, 'q')}, kTooLong}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ProcessTest, UsageNamesTheProgramAsInvoked) {
  DaemonOptions o = options({"--help"});
  o.argv0 = "./some/other-name";
  ASSERT_TRUE(daemon.start(o));
  ASSERT_TRUE(daemon.wait_exit_status(255));
  EXPECT_EQ(daemon.out(), usage_text("./some/other-name"));
}

// A command line that lets start-up go on: the daemon registers and runs,
// prints nothing of its own beyond the banner, and stderr holds exactly
// what the option parser said.
struct RunningCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;
};
// Test names and messages show the case by its name.
void PrintTo(const RunningCase& c, std::ostream* os) { *os << c.name; }

class CommandLineRunsTest : public ProcessTest, public ::testing::WithParamInterface<RunningCase> {};

TEST_P(CommandLineRunsTest, StartsAndPrintsOnlyTheBanner) {
  const RunningCase& c = GetParam();
  ASSERT_TRUE(start_registered(options(c.args)));
  // An F4 cell is handed on, and so flushes what start-up printed.
  ASSERT_TRUE(send(sim::make_cell(1, 4, 0, kOamLoopback, 1, 7)));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), ""));
  EXPECT_EQ(daemon.err(), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, CommandLineRunsTest,
    ::testing::Values(RunningCase{"NoOptions", {}, ""}, RunningCase{"Version", {"-v"}, ""},
                      RunningCase{"LongVersion", {"--version"}, ""}, RunningCase{"ScriptOf254", {"-s", kScript254}, ""},
                      RunningCase{"LongScriptOf254", {"--script=" + kScript254}, ""},
                      RunningCase{"TwoScripts", {"-s", "first.sh", "--script", "second.sh"}, ""},
                      RunningCase{"ArgumentsThatAreNoOptions", {"extra", "-v", "words"}, ""},
                      RunningCase{"UnknownOption", {"-x"}, "atm-oamd: invalid option -- 'x'\n"},
                      RunningCase{"UnknownLongOption", {"--loud"}, "atm-oamd: unrecognized option '--loud'\n"},
                      RunningCase{"ScriptWithoutValue", {"-s"}, "atm-oamd: option requires an argument -- 's'\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ProcessTest, BannerIsAnEmptyLineTheRulesAndTheNotice) {
  ASSERT_TRUE(start_registered());
  ASSERT_TRUE(send(sim::make_cell(0, 3, 0, kOamLoopback, 1, 0)));
  ASSERT_TRUE(settle());
  const std::string& out = daemon.out();
  const std::string head = "\n" + std::string(58, '-') + "\nATM OAM daemon: ";
  const std::string tail = "\n" + std::string(57, '-') + "\n";
  ASSERT_GE(out.size(), head.size() + tail.size());
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // 58 and 57 exactly: the rules are not longer than that.
  EXPECT_NE(out[head.size()], '-');
  EXPECT_NE(out[out.size() - tail.size() - 1], '-');
}

// A journal or a log reader sees the banner at once, not with the first
// record; nothing else is flushed before a record is handed on.
TEST_F(ProcessTest, OnlyTheBannerIsFlushedBeforeTheFirstRecord) {
  ASSERT_TRUE(start_registered());
  ASSERT_TRUE(daemon.wait_out_contains("\n" + std::string(57, '-') + "\n"));
  EXPECT_TRUE(is_banner_then(daemon.out(), ""));
  EXPECT_EQ(daemon.err(), "");
}

TEST_F(ProcessTest, PidFileHoldsOnlyTheDigitsOfThePid) {
  ASSERT_TRUE(start_registered());
  std::string content;
  ASSERT_TRUE(read_file(kPidFile, &content)) << kPidFile << " cannot be read";
  EXPECT_EQ(content, std::to_string(daemon.pid()));
}

TEST_F(ProcessTest, PidFileReplacesAStaleOne) {
  FILE* stale = std::fopen(kPidFile, "w");
  ASSERT_NE(stale, nullptr);
  std::fputs("999999999 stale and long\n", stale);
  std::fclose(stale);
  ASSERT_TRUE(start_registered());
  std::string content;
  ASSERT_TRUE(read_file(kPidFile, &content));
  EXPECT_EQ(content, std::to_string(daemon.pid()));
}

// The pid file cannot be created, or something other than a regular file
// is at its path: exit status 255 after the banner, one line on standard
// error naming the path, and the receive loop (with its registration
// record) is never reached. A file that could not be written is removed
// again, a symbolic link at the path is not followed, and a FIFO at the
// path does not hold start-up in its open.
enum class PidFileBlock { kReadOnlyRun, kDirectoryInTheWay, kFullRun, kSymbolicLink, kFifo, kFifoWithReader };

constexpr char kLinkTarget[] = "/var/run/elsewhere";
const std::string kNotRegular = "atm-oamd: /var/run/oam.pid: not a regular file\n";

// /run as full as it gets: a small size and a file that takes all of it.
::testing::AssertionResult fill_run() {
  if (::mount(nullptr, "/run", nullptr, MS_REMOUNT, "size=64k") != 0) {
    return ::testing::AssertionFailure() << "remount /run size=64k: " << std::strerror(errno);
  }
  FILE* f = std::fopen("/var/run/filler", "w");
  if (f == nullptr) return ::testing::AssertionFailure() << "filler: " << std::strerror(errno);
  const std::string block(1024, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
  return ::testing::AssertionSuccess();
}

class PidFileFailsTest : public ProcessTest, public ::testing::WithParamInterface<PidFileBlock> {};

TEST_P(PidFileFailsTest, ExitsWith255AfterTheBanner) {
  std::string err;
  int fifo_reader = -1;
  switch (GetParam()) {
    case PidFileBlock::kReadOnlyRun:
      ASSERT_TRUE(make_run_read_only());
      err = "atm-oamd: /var/run/oam.lock: Read-only file system\n";  // the lock is taken first
      break;
    case PidFileBlock::kDirectoryInTheWay:
      ASSERT_EQ(::mkdir(kPidFile, 0755), 0);
      err = kNotRegular;
      break;
    case PidFileBlock::kFullRun:
      ASSERT_TRUE(fill_run());
      err = "atm-oamd: /var/run/oam.pid: No space left on device\n";
      break;
    case PidFileBlock::kSymbolicLink:
      ASSERT_EQ(::symlink(kLinkTarget, kPidFile), 0);
      err = kNotRegular;
      break;
    case PidFileBlock::kFifo:
      ASSERT_EQ(::mkfifo(kPidFile, 0644), 0);
      err = kNotRegular;
      break;
    case PidFileBlock::kFifoWithReader:
      ASSERT_EQ(::mkfifo(kPidFile, 0644), 0);
      fifo_reader = ::open(kPidFile, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fifo_reader, 0) << std::strerror(errno);
      err = kNotRegular;
      break;
  }
  ASSERT_TRUE(daemon.start(options()));
  ASSERT_TRUE(daemon.wait_exit_status(255));
  EXPECT_TRUE(is_banner_then(daemon.out(), ""));
  EXPECT_EQ(daemon.err(), err);
  std::string why;
  ASSERT_TRUE(kernel().sync(kWait, &why)) << why;
  EXPECT_EQ(kernel().record_count(), 0u) << "the daemon sent a record";
  if (GetParam() == PidFileBlock::kFullRun) {
    EXPECT_FALSE(file_exists(kPidFile)) << "an empty pid file stayed";
  }
  if (GetParam() == PidFileBlock::kSymbolicLink) {
    EXPECT_FALSE(file_exists(kLinkTarget)) << "the link was followed";
  }
  if (fifo_reader >= 0) {
    char byte = 0;
    EXPECT_EQ(::read(fifo_reader, &byte, 1), 0) << "the daemon wrote into the FIFO";
    ::close(fifo_reader);
  }
}

INSTANTIATE_TEST_SUITE_P(StartUp, PidFileFailsTest,
                         ::testing::Values(PidFileBlock::kReadOnlyRun, PidFileBlock::kDirectoryInTheWay,
                                           PidFileBlock::kFullRun, PidFileBlock::kSymbolicLink, PidFileBlock::kFifo,
                                           PidFileBlock::kFifoWithReader),
                         [](const auto& p) {
                           switch (p.param) {
                             case PidFileBlock::kReadOnlyRun:
                               return "ReadOnlyRun";
                             case PidFileBlock::kDirectoryInTheWay:
                               return "DirectoryInTheWay";
                             case PidFileBlock::kFullRun:
                               return "FullRun";
                             case PidFileBlock::kSymbolicLink:
                               return "SymbolicLink";
                             case PidFileBlock::kFifo:
                               return "Fifo";
                             default:
                               return "FifoWithReader";
                           }
                         });

// A second daemon started while one runs: the first holds the lock on
// /var/run/oam.lock, so the second exits with status 255 and a line naming the
// running pid, before it sends anything, and leaves the pid file alone;
// the first goes on answering, and clients still find it.
class SecondDaemonTest : public CtlTest {
 protected:
  const sim::Connection conn_{1, 32, sim::Flow::kEndToEnd};

  ::testing::AssertionResult far_end_answered(uint32_t tag, std::size_t total) {
    std::string why;
    if (!far_end().send_request(conn_, tag, &why)) return ::testing::AssertionFailure() << why;
    if (!far_end().wait_own_answers(conn_, total, kWait, &why)) return ::testing::AssertionFailure() << why;
    return ::testing::AssertionSuccess();
  }
};

TEST_F(SecondDaemonTest, IsRefusedAndTheFirstRunsOn) {
  const std::string first_pid = std::to_string(daemon.pid());
  DaemonProcess second;
  ASSERT_TRUE(second.start(options()));
  ASSERT_TRUE(second.wait_exit_status(255));
  EXPECT_TRUE(is_banner_then(second.out(), ""));
  EXPECT_EQ(second.err(),
            "atm-oamd: already running as pid " + first_pid + " (it holds the lock on /var/run/oam.lock)\n");
  std::string content;
  ASSERT_TRUE(read_file(kPidFile, &content));
  EXPECT_EQ(content, first_pid) << "the second daemon changed the pid file";

  ASSERT_TRUE(settle());
  for (const sim::ReceivedRecord& r : kernel().records()) {
    EXPECT_NE(r.source_port, static_cast<uint32_t>(second.pid())) << "the second daemon sent a record";
  }
  ASSERT_TRUE(far_end_answered(1, 1)) << daemon.describe();
  ToolProcess ctl_run;
  ASSERT_TRUE(ctl({"counters", "1/32"}, ctl_run));
  EXPECT_EQ(ctl_run.exit_status(), 0) << ctl_run.describe();
  EXPECT_NE(ctl_run.out().find("far-end loopback requests answered            1\n"), std::string::npos)
      << ctl_run.describe();
}

// The lock goes with the process that held it, however it ended: after a
// SIGKILL the next daemon starts and its pid replaces the old one.
TEST_F(SecondDaemonTest, StartsOnceTheFirstIsKilled) {
  daemon.kill();
  DaemonProcess next;
  ASSERT_TRUE(next.start(options()));
  std::string why;
  ASSERT_TRUE(kernel().wait_for_records(2, kWait, &why)) << why << "\n" << next.describe();
  ASSERT_TRUE(next.wait_idle());
  EXPECT_EQ(next.err(), "");
  std::string content;
  ASSERT_TRUE(read_file(kPidFile, &content));
  EXPECT_EQ(content, std::to_string(next.pid()));
  const auto records = kernel().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].source_port, static_cast<uint32_t>(next.pid())) << "the registration is not the new daemon's";
}

TEST_F(ProcessTest, RegistrationRecordReachesTheKernelFromTheDaemonsPort) {
  ASSERT_TRUE(start_registered());
  ASSERT_TRUE(settle());
  const std::vector<sim::ReceivedRecord> records = kernel().records();
  ASSERT_EQ(records.size(), 1u) << "exactly one record, the registration, before any input";
  const sim::ReceivedRecord& reg = records[0];

  sim::Record expected{};
  expected[4] = 0x18;
  expected[5] = 0x01;
  for (int i = 10; i < 42; ++i) expected[i] = 0xFF;
  for (int i = 42; i < 50; ++i) expected[i] = 0x6A;
  expected[50] = 0x02;
  expected[51] = 0x03;
  put_be32(expected.data() + 52, static_cast<uint32_t>(daemon.pid()));

  EXPECT_EQ(reg.length, kRecordSize);
  EXPECT_EQ(sim::hex(reg.bytes), sim::hex(expected));
  EXPECT_EQ(reg.source_port, static_cast<uint32_t>(daemon.pid())) << "the daemon's port is its pid";
  EXPECT_EQ(kernel().daemon_port(), static_cast<uint32_t>(daemon.pid()));
}

}  // namespace
}  // namespace atmoam::ptest
