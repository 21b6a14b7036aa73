// What the whole-process tests of the loopback engine share: the daemon
// started with an event script that appends its OAM_* environment to a
// file (and can be held inside the event), a far end on the simulated
// line, report FIFO readers, and bounded waits for the events they need.
//
// Standard output is a pipe, so the daemon's stdio buffers it: text
// reaches the test at the daemon's flushes, after every record it hands on,
// after the timer callbacks that ran at a wait (failure lines come then,
// not with the next record), and before it ends on SIGTERM or SIGINT.
// flush() sends a record that prints nothing (an F4 segment cell) and
// settles: everything printed before it is in the pipe then.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/process/fixture.h"
#include "tools/sim/commands.h"
#include "tools/sim/far_end.h"
#include "tools/testbed/fd.h"
#include "tools/testbed/fifo_reader.h"

namespace atmoam::ptest {

inline constexpr char kLbDir[] = "/run/lbtest";
inline constexpr char kEventScript[] = "/run/lbtest/event.sh";
inline constexpr char kEventLog[] = "/run/lbtest/events.log";
inline constexpr char kEventGate[] = "/run/lbtest/gate";

// Period and response timeout of most tests: 300 ms, so the response timer
// (period less 100 ms) expires 100 ms before the next cell.
inline constexpr uint32_t kPeriodMs = 300;

inline std::string start_line(int vpi, int vci) {
  return "start_loopback called with vpi = " + std::to_string(vpi) + " vci = " + std::to_string(vci) + "\n";
}
inline std::string ete_failure(int vpi, int vci) {
  return "Loopback end to end failure VPI/VCI: " + std::to_string(vpi) + "/" + std::to_string(vci) + "\n";
}
inline std::string seg_failure(int vpi, int vci) {
  return "f5 Loopback segment failure VPI/VCI:" + std::to_string(vpi) + "/ " + std::to_string(vci) + "\n";
}
inline const std::string kStateCantBe3 = "ERROR: state cant be 3\n";
inline const std::string kShouldNotBeHere = "\n Should not be here !!!";

// The line the event script writes for one event.
inline std::string event_line(int vpi, int vci, const char* scope, const char* event) {
  return "OAM_VPI=" + std::to_string(vpi) + " OAM_VCI=" + std::to_string(vci) + " OAM_SCOPE=" + scope +
         " OAM_NUM_FAIL=3 OAM_EVENT=" + event;
}

inline std::string repeat(const std::string& s, std::size_t n) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Until done() holds, rechecking every millisecond; the failure names
// what was awaited.
inline ::testing::AssertionResult wait_until(const std::function<bool()>& done, milliseconds timeout,
                                             const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "waited " << timeout.count() << " ms for " << what;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using Fd = testbed::Fd;

// The reading end of a report FIFO (the test bed's, failing as a test
// assertion). open_now() creates the FIFO when it is missing and opens it
// without waiting for a writer, as a requester does before it asks: a
// statistics report is written only to a reader already there, and a
// counters report waits in the daemon's queue, looked at once a tick, until
// a reader has the FIFO open (or its wait ends).
class FifoReader {
 public:
  ::testing::AssertionResult open_now(const std::string& path) { return result(reader_.open_now(path, &why_)); }
  // Opens a FIFO whose writer is there: the open returns at once.
  ::testing::AssertionResult open_blocking(const std::string& path) {
    return result(reader_.open_blocking(path, &why_));
  }
  // Until the writer has written and closed its end; `bytes` gets all it
  // wrote.
  ::testing::AssertionResult read_all(std::vector<uint8_t>* bytes, milliseconds timeout) {
    return result(reader_.read_all(bytes, timeout, &why_));
  }
  // What the FIFO holds now, without waiting.
  std::vector<uint8_t> read_now() { return reader_.read_now(); }
  void close() { reader_.close(); }

 private:
  ::testing::AssertionResult result(bool ok) const {
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why_;
  }

  testbed::FifoReader reader_;
  std::string why_;
};

inline std::string hex_of(const std::vector<uint8_t>& b) { return sim::hex(b.data(), b.size()); }

// The daemon's requests on `c` as it built them: tags 1, 2, ... in order,
// the channel's header with the flow's PTI, the loopback payload, a valid
// CRC-10 and its pid.
inline ::testing::AssertionResult requests_are_numbered(const std::vector<sim::Exchange>& exchanges,
                                                        const sim::Connection& c, pid_t pid) {
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    const sim::Record& got = exchanges[i].request.bytes;
    sim::Record want =
        sim::make_loopback_request(c.vpi, c.vci, static_cast<uint32_t>(c.flow), static_cast<uint32_t>(i + 1));
    put_be32(want.data() + kSenderPid, static_cast<uint32_t>(pid));
    if (got != want) {
      return ::testing::AssertionFailure()
             << to_string(c) << " request " << i << "\n  got  " << sim::hex(got) << "\n  want " << sim::hex(want);
    }
  }
  return ::testing::AssertionSuccess();
}

// POSIX timers the daemon holds, from /proc/<pid>/timers.
inline std::size_t posix_timers_of(pid_t pid) {
  std::size_t n = 0;
  for (const std::string& line : read_lines("/proc/" + std::to_string(pid) + "/timers")) {
    if (line.rfind("ID:", 0) == 0) ++n;
  }
  return n;
}

class LoopbackProcessTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(::mkdir(kLbDir, 0755), 0) << kLbDir << ": " << std::strerror(errno);
    std::ofstream script(kEventScript);
    script << "#!/bin/sh\n"
              "echo \"OAM_VPI=${OAM_VPI-unset} OAM_VCI=${OAM_VCI-unset} OAM_SCOPE=${OAM_SCOPE-unset} "
              "OAM_NUM_FAIL=${OAM_NUM_FAIL-unset} OAM_EVENT=${OAM_EVENT-unset}\" >> "
           << kEventLog
           << "\n"
              // Held inside the event while the test looks around.
              "if [ -p "
           << kEventGate << " ]; then read release < " << kEventGate << "; fi\n";
    script.close();
    ASSERT_TRUE(script) << "cannot write " << kEventScript;
    ASSERT_EQ(::chmod(kEventScript, 0755), 0);
    far_ = std::make_unique<sim::FarEnd>(kernel(), 1);
  }

  void TearDown() override {
    // A script held at the gate goes on (its read ends) and no later one
    // waits there.
    ::unlink(kEventGate);
    gate_.reset();
    far_.reset();
    ProcessTest::TearDown();
  }

  DaemonOptions script_options() { return options({"-s", kEventScript}); }
  ::testing::AssertionResult start_daemon(const DaemonOptions& o) { return start_registered(o); }
  ::testing::AssertionResult start_daemon() { return start_registered(script_options()); }

  sim::FarEnd& far() { return *far_; }

  // A record that is handed on and prints nothing, and the settle after
  // it: everything the daemon printed before it has reached the pipe.
  ::testing::AssertionResult flush() {
    if (auto sent = send(sim::make_cell(0, 3, 0, kOamLoopback, 1, 0)); !sent) return sent;
    return settle();
  }

  // After the last event script a test lets go: the daemon has reaped it
  // (no child left, not even one that ended) and handled, after flush(),
  // what waited for its end. flush() alone may find the daemon idle in the
  // script's wait, before the script's exit reaches it.
  ::testing::AssertionResult settle_after_scripts() {
    const std::string children =
        "/proc/" + std::to_string(daemon.pid()) + "/task/" + std::to_string(daemon.pid()) + "/children";
    std::string left;
    auto reaped = wait_until([&] { return read_file(children, &left) && left.empty(); }, kWait,
                             "the daemon's event scripts reaped");
    if (!reaped) return reaped << " (" << children << ": \"" << left << "\")\n" << daemon.describe();
    return flush();
  }

  // Everything the daemon sent has been recorded and its hooks have run.
  ::testing::AssertionResult sync() {
    std::string why;
    if (!kernel().sync(kWait, &why)) return ::testing::AssertionFailure() << why;
    return ::testing::AssertionSuccess();
  }

  std::vector<std::string> events() const { return read_lines(kEventLog); }
  ::testing::AssertionResult wait_events(std::size_t n, milliseconds timeout = kWait) {
    return wait_until([&] { return events().size() >= n; }, timeout,
                      std::to_string(n) + " event script run(s) in " + kEventLog + "\n" + daemon.describe());
  }

  // From now on every event script run waits at the gate until
  // release_event() (or the end of the test); the daemon stays inside the
  // response timeout meanwhile and handles nothing.
  ::testing::AssertionResult hold_events() {
    if (::mkfifo(kEventGate, 0600) != 0)
      return ::testing::AssertionFailure() << "mkfifo gate: " << std::strerror(errno);
    gate_.reset(::open(kEventGate, O_RDWR | O_CLOEXEC));  // never blocks, and keeps the script's read waiting
    if (gate_.get() < 0) return ::testing::AssertionFailure() << "open gate: " << std::strerror(errno);
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult release_event() {
    if (::write(gate_.get(), "\n", 1) != 1) return ::testing::AssertionFailure() << "gate: " << std::strerror(errno);
    return ::testing::AssertionSuccess();
  }

  // A counters report through a reader that opened the FIFO first.
  ::testing::AssertionResult read_counters(uint8_t vpi, uint16_t vci, sim::CountersReport* report) {
    FifoReader reader;
    if (auto opened = reader.open_now(sim::counters_fifo_path(vpi, vci)); !opened) return opened;
    if (auto sent = send(sim::counters_report_command(vpi, vci)); !sent) return sent;
    std::vector<uint8_t> bytes;
    if (auto got = reader.read_all(&bytes, kWait); !got) return got << "\n" << daemon.describe();
    const auto decoded = sim::decode_counters_report(bytes.data(), bytes.size());
    if (!decoded)
      return ::testing::AssertionFailure() << "counters report of " << bytes.size() << " bytes: " << hex_of(bytes);
    *report = *decoded;
    return ::testing::AssertionSuccess();
  }

  // Until the daemon waits in poll with a bound (a report waits for its
  // reader: it looks again every tick) or without one (no report waits).
  ::testing::AssertionResult wait_report_pending(milliseconds timeout = kWait) { return wait_poll(false, timeout); }
  ::testing::AssertionResult wait_no_report_pending(milliseconds timeout = kWait) { return wait_poll(true, timeout); }

  // Standard output after the banner; "" (and a failure) without it.
  std::string out_after_banner() {
    std::string rest;
    EXPECT_TRUE(starts_with_banner(daemon.out(), &rest));
    return rest;
  }

  // Until standard output is the banner followed by exactly `rest` (fails
  // at once when it can no longer become that).
  ::testing::AssertionResult wait_out_after_banner(const std::string& rest, milliseconds timeout = kWait) {
    const std::string& out = daemon.out();
    std::string after;
    if (auto banner = starts_with_banner(out, &after); !banner) return banner;
    return daemon.wait_out_equals(out.substr(0, out.size() - after.size()) + rest, timeout);
  }

  ::testing::AssertionResult far_waited(bool ok, const std::string& why) {
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why << "\n" << daemon.describe();
  }
  ::testing::AssertionResult wait_requests(const sim::Connection& c, std::size_t n, milliseconds t = kWait) {
    std::string why;
    return far_waited(far().wait_requests(c, n, t, &why), why);
  }
  ::testing::AssertionResult wait_answered(const sim::Connection& c, std::size_t n, milliseconds t = kWait) {
    std::string why;
    return far_waited(far().wait_answered(c, n, t, &why), why);
  }
  ::testing::AssertionResult wait_own_answers(const sim::Connection& c, std::size_t n, milliseconds t = kWait) {
    std::string why;
    return far_waited(far().wait_own_answers(c, n, t, &why), why);
  }

 private:
  // The failure tells the daemon's state at the end of the wait.
  ::testing::AssertionResult wait_poll(bool infinite, milliseconds timeout) {
    std::string last;
    auto waited = wait_until(
        [&] {
          PollWait w;
          const ::testing::AssertionResult in_poll = daemon.poll_wait(&w);
          last = in_poll ? w.describe() : in_poll.message();
          return in_poll && w.infinite == infinite;
        },
        timeout, std::string("the daemon to wait in poll ") + (infinite ? "without" : "with") + " a timeout");
    if (!waited) waited << "; last seen: " << last << "\n" << daemon.describe();
    return waited;
  }

  std::unique_ptr<sim::FarEnd> far_;
  Fd gate_;
};

inline constexpr sim::Connection ete(uint8_t vpi, uint16_t vci) { return {vpi, vci, sim::Flow::kEndToEnd}; }
inline constexpr sim::Connection seg(uint8_t vpi, uint16_t vci) { return {vpi, vci, sim::Flow::kSegment}; }

}  // namespace atmoam::ptest
