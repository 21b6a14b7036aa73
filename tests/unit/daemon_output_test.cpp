// The daemon's standard descriptors and its output stream: closed
// descriptors 0 to 2 covered with /dev/null, and output that never blocks
// on a pipe, a socket or a terminal, with what found no room counted.
#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/output.h"
#include "tests/support/fake_sys.h"

namespace atmoam::test {
namespace {

TEST(StandardDescriptors, TheClosedOnesAreOpenedOnDevNullInOrder) {
  const struct {
    const char* name;
    std::vector<int> closed;
    int fail_errno;
    int result;
    std::vector<int> opened;  // descriptors handed out, in order
  } cases[] = {
      {"none closed", {}, 0, 0, {}},
      {"0 and 1 closed", {0, 1}, 0, 0, {0, 1}},
      {"only 1 closed", {1}, 0, 0, {1}},
      {"all three closed", {2, 0, 1}, 0, 0, {0, 1, 2}},
      {"/dev/null cannot be opened", {1}, ENOENT, -1, {-1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSys sys;
    sys.closed_descriptors = c.closed;
    sys.fail_open_inherited_errno = c.fail_errno;
    EXPECT_EQ(open_closed_standard_descriptors(sys), c.result);
    std::vector<int> opened;
    for (const auto& o : sys.inherited_opens) {
      EXPECT_EQ(o.path, "/dev/null");
      EXPECT_EQ(o.flags, O_RDWR);
      opened.push_back(o.result);
    }
    EXPECT_EQ(opened, c.opened);
  }
}

// A regular file, /dev/null and the master side of a pseudo-terminal are
// written as they are: through the fallback stream.
TEST(DaemonOutput, RegularFilesAndOtherDevicesKeepTheFallback) {
  FakeSys sys;
  char name[] = "/tmp/atmoam-output-XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  ::unlink(name);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  for (const int fd : {file, null, master, 987}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(open_daemon_output(sys, fd, stdout), stdout);
  }
  EXPECT_EQ(sys.live_allocations(), 0u);
  for (const int fd : {file, null, master}) ::close(fd);
}

// Descriptor pairs the daemon's output may be written to; the test reads
// the other end.
struct Pair {
  int daemon_end = -1;
  int reader = -1;
  ~Pair() {
    if (daemon_end >= 0) ::close(daemon_end);
    if (reader >= 0) ::close(reader);
  }
};

::testing::AssertionResult open_terminal(Pair* p) {
  p->reader = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p->reader < 0 || ::grantpt(p->reader) != 0 || ::unlockpt(p->reader) != 0) {
    return ::testing::AssertionFailure() << "pseudo-terminal: " << std::strerror(errno);
  }
  p->daemon_end = ::open(::ptsname(p->reader), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p->daemon_end < 0) return ::testing::AssertionFailure() << "pty slave: " << std::strerror(errno);
  termios t{};
  ::tcgetattr(p->daemon_end, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(p->daemon_end, TCSANOW, &t);
  ::fcntl(p->reader, F_SETFL, O_NONBLOCK);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult open_pipe(Pair* p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << std::strerror(errno);
  p->reader = fds[0];
  p->daemon_end = fds[1];
  ::fcntl(p->reader, F_SETFL, O_NONBLOCK);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult open_socket(Pair* p) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return ::testing::AssertionFailure() << std::strerror(errno);
  }
  p->daemon_end = fds[0];
  p->reader = fds[1];
  ::fcntl(p->reader, F_SETFL, O_NONBLOCK);
  return ::testing::AssertionSuccess();
}

// Reads until what was read ends with `tail` (bounded).
::testing::AssertionResult read_until(int fd, const std::string& tail, std::string* got) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  for (;;) {
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got->append(buf, static_cast<std::size_t>(n));
    if (got->size() >= tail.size() && got->compare(got->size() - tail.size(), tail.size(), tail) == 0) {
      return ::testing::AssertionSuccess();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "never read \"" << tail << "\"; " << got->size() << " bytes read";
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
  }
}

std::string drain(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

struct Kind {
  const char* name;
  ::testing::AssertionResult (*open)(Pair*);
  bool reopened;  // written through a second open of its own
  bool line_buffered;
};
const Kind kKinds[] = {
    {"terminal", open_terminal, true, true},
    {"pipe", open_pipe, true, false},
    {"socket", open_socket, false, false},
};

// A reader that stops reading costs output, never a blocked write: what
// finds no room is counted, and once the reader takes output again one
// line says how much was lost before the next output. The stream writes
// through Sys, and fclose gives back what it took.
TEST(DaemonOutput, AReaderThatStopsCostsOutputThatIsCounted) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    FakeSys sys;
    Pair p;
    ASSERT_TRUE(k.open(&p));
    const int flags_before = ::fcntl(p.daemon_end, F_GETFL);
    FILE* out = open_daemon_output(sys, p.daemon_end, stdout);
    ASSERT_NE(out, stdout);
    EXPECT_EQ(::fcntl(p.daemon_end, F_GETFL), flags_before) << "the shared descriptor was changed";
    EXPECT_EQ(__flbf(out) != 0, k.line_buffered);

    // Far more than any of them holds, in lines, as the daemon prints.
    const std::string line = "Invalid Cell received\n";
    constexpr std::size_t kLines = 20000;
    for (std::size_t i = 0; i < kLines; ++i) {
      std::fputs(line.c_str(), out);
      if (i % 64 == 0) std::fflush(out);
    }
    std::fflush(out);
    std::string shown = drain(p.reader);
    std::fputs("last\n", out);
    std::fflush(out);
    ASSERT_TRUE(read_until(p.reader, " bytes of output dropped: no reader took them)\nlast\n", &shown));

    // Every byte was shown or counted in a note.
    const std::string head = "\n(atm-oamd: ";
    const std::string tail = " bytes of output dropped: no reader took them)\n";
    std::size_t text = 0;
    unsigned long long dropped = 0;
    std::size_t from = 0;
    bool cut = false;
    for (std::size_t at; (at = shown.find(head, from)) != std::string::npos;) {
      char* end = nullptr;
      dropped += std::strtoull(shown.c_str() + at + head.size(), &end, 10);
      const auto after = static_cast<std::size_t>(end - shown.c_str());
      text += at - from;
      cut = cut || shown.compare(after, tail.size(), tail) != 0;
      from = after + tail.size();
    }
    text += shown.size() - from;
    if (!cut) {
      EXPECT_EQ(text + dropped, kLines * line.size() + 5) << text << " shown, " << dropped << " dropped";
    }

    if (k.reopened) {
      EXPECT_FALSE(sys.writes.empty());
      EXPECT_NE(sys.writes.front().fd, p.daemon_end) << "not written through an open of its own";
      EXPECT_EQ(sys.send_calls, 0u);
    } else {
      EXPECT_GT(sys.send_calls, 0u);
    }
    EXPECT_EQ(sys.live_allocations(), 1u);
    std::fclose(out);
    EXPECT_EQ(sys.live_allocations(), 0u);
  }
}

// The way past the stream writes at once, through Sys, to the stream's
// own descriptor; a stream of none (the fallback) gives no way.
TEST(DaemonOutput, TheWayPastTheStreamWritesAtOnce) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    FakeSys sys;
    Pair p;
    ASSERT_TRUE(k.open(&p));
    DirectOutput direct;
    FILE* out = open_daemon_output(sys, p.daemon_end, stdout, &direct);
    ASSERT_NE(out, stdout);
    ASSERT_NE(direct.write, nullptr);
    EXPECT_EQ(direct.write(direct.cookie, "l", 1), 1);
    std::string got;
    EXPECT_TRUE(read_until(p.reader, "l", &got));
    EXPECT_EQ(got, "l");
    EXPECT_EQ(sys.writes.size() + sys.send_calls, 1u);
    std::fclose(out);
  }
  FakeSys sys;
  DirectOutput direct;
  EXPECT_EQ(open_daemon_output(sys, 987, stdout, &direct), stdout);
  EXPECT_EQ(direct.write, nullptr);
}

// Unbuffered output stays unbuffered.
TEST(DaemonOutput, AnUnbufferedFallbackMakesAnUnbufferedStream) {
  FakeSys sys;
  Pair p;
  ASSERT_TRUE(open_pipe(&p));
  FILE* fallback = ::fdopen(::dup(p.daemon_end), "w");
  ASSERT_NE(fallback, nullptr);
  std::setvbuf(fallback, nullptr, _IONBF, 0);
  FILE* out = open_daemon_output(sys, p.daemon_end, fallback);
  ASSERT_NE(out, fallback);
  std::fputs("l", out);
  EXPECT_EQ(drain(p.reader), "l");
  std::fclose(out);
  std::fclose(fallback);
}

}  // namespace
}  // namespace atmoam::test
