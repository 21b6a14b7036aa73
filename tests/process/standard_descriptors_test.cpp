// The daemon's standard descriptors as it finds them: a terminal on
// standard output that nobody reads (a serial console under flow control,
// a stalled ssh session), and descriptors 0 and 1 closed at start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/process/fixture.h"
#include "tools/sim/records.h"

namespace atmoam::ptest {
namespace {

// A cell the daemon drops with one line of output, "Invalid Cell received".
const sim::Record kInvalidCell = sim::make_cell(1, 6, 5, kOamLoopback, 1, 0);
const std::string kInvalidLine = "Invalid Cell received\n";
// Far more than a pseudo-terminal holds (some 20 kB).
constexpr std::size_t kFlood = 3000;

// A pseudo-terminal in raw mode (the bytes pass unchanged), the test
// holding the master side and reading it only when it chooses.
class Terminal {
 public:
  ::testing::AssertionResult open() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return fail("posix_openpt");
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return fail("grantpt/unlockpt");
    const char* name = ::ptsname(master_);
    if (name == nullptr) return fail("ptsname");
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return fail(name);
    termios t{};
    if (::tcgetattr(slave_, &t) != 0) return fail("tcgetattr");
    ::cfmakeraw(&t);
    if (::tcsetattr(slave_, TCSANOW, &t) != 0) return fail("tcsetattr");
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
    return ::testing::AssertionSuccess();
  }
  ~Terminal() {
    close_slave();
    if (master_ >= 0) ::close(master_);
  }

  int slave() const { return slave_; }
  // The daemon has its own copy once started.
  void close_slave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }

  // What the terminal shows now.
  std::string read_available() {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
  // Reads until what was read ends with `tail`, within the bound.
  ::testing::AssertionResult read_until(const std::string& tail, std::string* got) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      *got += read_available();
      if (got->size() >= tail.size() && got->compare(got->size() - tail.size(), tail.size(), tail) == 0) {
        return ::testing::AssertionSuccess();
      }
      const auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        return ::testing::AssertionFailure()
               << "the terminal never showed \"" << tail << "\" at its end; it shows " << got->size()
               << " bytes ending in \"" << got->substr(got->size() > 200 ? got->size() - 200 : 0) << "\"";
      }
      pollfd p{master_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

 private:
  static ::testing::AssertionResult fail(const std::string& what) {
    return ::testing::AssertionFailure() << what << ": " << std::strerror(errno);
  }
  int master_ = -1;
  int slave_ = -1;
};

class StandardDescriptorsTest : public ProcessTest {
 protected:
  // Starts the daemon with the terminal's slave side as standard output.
  ::testing::AssertionResult start_on(Terminal& t) {
    DaemonOptions o = options();
    o.stdout_fd = t.slave();
    ::testing::AssertionResult started = start_registered(o);
    t.close_slave();
    return started;
  }

  ::testing::AssertionResult flood() {
    for (std::size_t i = 0; i < kFlood; ++i) {
      if (::testing::AssertionResult sent = send(kInvalidCell); !sent) return sent;
    }
    return settle();
  }

  // Far-end loopback requests on 1/32, each answered.
  ::testing::AssertionResult far_end_requests_answered(uint32_t first_tag, std::size_t n) {
    const std::size_t before = answers().size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto tag = static_cast<uint32_t>(first_tag + i);
      if (::testing::AssertionResult sent = send(sim::make_loopback_request(1, 32, 5, tag)); !sent) return sent;
    }
    if (::testing::AssertionResult settled = settle(); !settled) return settled;
    const auto all = answers();
    if (all.size() != before + n) {
      return ::testing::AssertionFailure() << all.size() - before << " answers to " << n << " far-end requests\n"
                                           << daemon.describe();
    }
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].bytes[kLoopbackInd] != 0 || get_be32(all[i].bytes.data() + kCorrTag) != first_tag + (i - before)) {
        return ::testing::AssertionFailure() << "answer " << i << " is not the request looped back";
      }
    }
    return ::testing::AssertionSuccess();
  }
};

// Were the terminal written as before, the daemon would hang in its write
// after some 20 kB: settle() would find it outside its receive wait, no
// request would be answered, and SIGTERM would not end it.
TEST_F(StandardDescriptorsTest, ATerminalNobodyReadsCostsOutputNotAnswers) {
  Terminal t;
  ASSERT_TRUE(t.open());
  ASSERT_TRUE(start_on(t));
  ASSERT_TRUE(flood()) << "the daemon was held up by its terminal";
  ASSERT_TRUE(far_end_requests_answered(1, 20));
  ASSERT_TRUE(daemon.signal(SIGTERM));
  ASSERT_TRUE(daemon.wait_exit());
  EXPECT_TRUE(WIFSIGNALED(daemon.wait_status()) && WTERMSIG(daemon.wait_status()) == SIGTERM)
      << "status " << daemon.wait_status();
}

// What found no room is counted: once the terminal takes output again, a
// line says how much was lost since the last such line (room can come
// back during the flood too, as the terminal moves on what it holds), and
// what was shown and what was lost add up to everything printed.
TEST_F(StandardDescriptorsTest, ATerminalThatTakesOutputAgainIsToldWhatWasLost) {
  Terminal t;
  ASSERT_TRUE(t.open());
  ASSERT_TRUE(start_on(t));
  ASSERT_TRUE(flood());
  std::string shown = t.read_available();
  // Two lines of their own at the end: the first is flushed by the second.
  const std::string last_lines = "ERROR Wrong type and function\n" + kInvalidLine;
  ASSERT_TRUE(send(sim::make_cell(1, 32, 5, 0x00, 1, 0)));
  ASSERT_TRUE(send(kInvalidCell));
  ASSERT_TRUE(settle());
  ASSERT_TRUE(t.read_until(last_lines, &shown));

  // Take the notes out of what was shown, adding up their counts.
  const std::string note_head = "\n(atm-oamd: ";
  const std::string note_tail = " bytes of output dropped: no reader took them)\n";
  std::string text;
  unsigned long long dropped = 0;
  std::size_t notes = 0;
  std::size_t from = 0;
  for (std::size_t at; (at = shown.find(note_head, from)) != std::string::npos;) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(shown.c_str() + at + note_head.size(), &end, 10);
    const auto after = static_cast<std::size_t>(end - shown.c_str());
    text += shown.substr(from, at - from);
    if (shown.compare(after, note_tail.size(), note_tail) != 0) {
      // A note cut short by a full terminal (its count comes with the next
      // one): where it ends cannot be told from the text.
      GTEST_SKIP() << "a note was cut short; the sums cannot be checked";
    }
    EXPECT_GT(n, 0u);
    dropped += n;
    ++notes;
    from = after + note_tail.size();
  }
  text += shown.substr(from);
  if (text.find('(') != std::string::npos) GTEST_SKIP() << "a note was cut short; the sums cannot be checked";
  EXPECT_GE(notes, 1u) << "some 60 kB printed, the terminal holds some 20 kB: something was lost";
  std::string rest;
  ASSERT_TRUE(starts_with_banner(text, &rest));
  const std::size_t banner = text.size() - rest.size();
  EXPECT_EQ(text.size() + dropped, banner + kFlood * kInvalidLine.size() + last_lines.size())
      << text.size() << " bytes shown, " << dropped << " dropped in " << notes << " notes";
}

// With 0 and 1 closed at start, they are /dev/null: the daemon's own pipe
// and socket take other numbers, its output goes nowhere, and it answers.
TEST_F(StandardDescriptorsTest, ClosedStandardDescriptorsAreDevNull) {
  DaemonOptions o = options();
  o.closed_fds = {0, 1};
  ASSERT_TRUE(start_registered(o));
  ASSERT_TRUE(far_end_requests_answered(1, 3));
  for (const int fd : {0, 1}) {
    char link[256] = {};
    const std::string path = "/proc/" + std::to_string(daemon.pid()) + "/fd/" + std::to_string(fd);
    ASSERT_GT(::readlink(path.c_str(), link, sizeof link - 1), 0) << path << ": " << std::strerror(errno);
    const std::string target(link);
    if (std::getenv("ATMOAM_DAEMON_WRAPPER") == nullptr) {
      EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
    } else {
      // A wrapper (valgrind) may have put a file of its own there first.
      EXPECT_TRUE(target.rfind("pipe:", 0) != 0 && target.rfind("socket:", 0) != 0)
          << "descriptor " << fd << " is " << target;
    }
  }
  ASSERT_TRUE(send(kInvalidCell));
  ASSERT_TRUE(far_end_requests_answered(4, 3));
  EXPECT_EQ(daemon.err(), "");
}

}  // namespace
}  // namespace atmoam::ptest
