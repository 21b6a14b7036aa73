#include "tools/ctl/status.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "loopback/periods.h"
#include "tools/ctl/channel_lock.h"
#include "tools/ctl/report.h"

namespace atmoam::ctl {

namespace {

namespace flag = sim::status_flag;

// A pipe holds 64 KiB: the daemon's write never blocks, so no report is
// longer (over 1300 records).
constexpr std::size_t kReportMax = 65536;
uint8_t g_report[kReportMax];

constexpr const char kStatusFifo[] = "/var/run/fifo_status.oam";
constexpr const char kTurnLock[] = "/var/run/atm-oamctl_status.lock";
constexpr long kTurnStepNs = 10L * 1000 * 1000;

// Clients take turns at the one status FIFO: two readers of one pipe
// would each get a part of a report. The lock goes with the descriptor.
class StatusTurn {
 public:
  ~StatusTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  FifoReader::Result take(uint64_t deadline_ms, const sigset_t& wait_mask, const volatile sig_atomic_t* stop,
                          Message* why) {
    fd_ = ::open(kTurnLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      fail(why, "cannot open the lock file %s: %s", kTurnLock, std::strerror(errno));
      return FifoReader::Result::kError;
    }
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        fail(why, "cannot lock %s: %s", kTurnLock, std::strerror(errno));
        return FifoReader::Result::kError;
      }
      if (stop != nullptr && *stop) return FifoReader::Result::kInterrupted;
      if (now_ms() >= deadline_ms) return FifoReader::Result::kTimeout;
      const timespec step{0, kTurnStepNs};
      ::ppoll(nullptr, 0, &step, &wait_mask);
    }
    return FifoReader::Result::kRecord;
  }

 private:
  int fd_ = -1;
};
constexpr int kCounters = 4;

// The daemon holds the F4 flows of VCI 3 and 4 in the path's record.
uint16_t record_vci(const Connection& conn) { return conn.is_f4() ? 0 : conn.vci; }

struct EntryName {
  char s[24];
};

// "8/35", or "8/0 (path)" for the record of a virtual path.
EntryName entry_name(const sim::StatusEntry& e) {
  EntryName n;
  std::snprintf(n.s, sizeof n.s, "%u/%u%s", static_cast<unsigned>(e.vpi), static_cast<unsigned>(e.vci),
                e.vci == 0 ? " (path)" : "");
  return n;
}

uint32_t period_ms(const sim::StatusScope& s) { return s.period_ticks * 10; }
uint32_t timeout_ms(const sim::StatusScope& s) { return response_timeout_ticks(s.period_ticks) * 10; }
bool counted(const sim::StatusScope& s) { return (s.flags & flag::kCounted) != 0; }

bool shown(const sim::StatusEntry& e, bool filter, const Connection& conn) {
  return !filter || (e.vpi == conn.vpi && e.vci == record_vci(conn));
}

constexpr const char kRowFormat[] = "%-13s %-10s %10s %10s  %-18s %5s %10s %10s %10s\n";

struct Cell {
  char s[32];
};

Cell ms_cell(uint32_t ms) {
  Cell c;
  std::snprintf(c.s, sizeof c.s, "%u ms", ms);
  return c;
}

Cell number_cell(uint32_t v) {
  Cell c;
  std::snprintf(c.s, sizeof c.s, "%u", v);
  return c;
}

// One row per running test, the record's columns on the first; one row
// with dashes for a record without tests.
void print_entry_rows(const sim::StatusEntry& e) {
  const Cell fails = number_cell(e.fail_count);
  const Cell sent = number_cell(e.counters[0]);
  const Cell matched = number_cell(e.counters[1]);
  const Cell answered = number_cell(e.counters[3]);
  bool first = true;
  for (unsigned scope = kScopeEte; scope <= kScopeSeg; ++scope) {
    if (!test_runs(e, scope)) continue;
    const sim::StatusScope& s = e.scope[scope];
    Cell test;
    if (counted(s)) {
      std::snprintf(test.s, sizeof test.s, "counted, %u left", s.remaining);
    } else {
      std::snprintf(test.s, sizeof test.s, "continuous");
    }
    const Cell timeout = (s.flags & flag::kRespTimer) != 0 ? ms_cell(timeout_ms(s)) : Cell{"none"};
    std::printf(kRowFormat, first ? entry_name(e).s : "", scope_name(scope), ms_cell(period_ms(s)).s, timeout.s, test.s,
                first ? fails.s : "", first ? sent.s : "", first ? matched.s : "", first ? answered.s : "");
    first = false;
  }
  if (first) {
    std::printf(kRowFormat, entry_name(e).s, "-", "-", "-", "no test", fails.s, sent.s, matched.s, answered.s);
  }
}

}  // namespace

bool StatusView::find(const Connection& conn, sim::StatusEntry* out) const {
  for (uint32_t i = 0; i < count(); ++i) {
    const sim::StatusEntry e = entry(i);
    if (shown(e, true, conn)) {
      *out = e;
      return true;
    }
  }
  return false;
}

FifoReader::Result read_status(uint32_t wait_ms, OamSocket& sock, const sigset_t& wait_mask,
                               const volatile sig_atomic_t* stop, StatusView* out, Message* why) {
  const uint64_t deadline = now_ms() + wait_ms;
  StatusTurn turn;
  const auto taken = turn.take(deadline, wait_mask, stop, why);
  if (taken != FifoReader::Result::kRecord) return taken;
  FifoReader fifo;
  if (!fifo.open(kStatusFifo, why)) return FifoReader::Result::kError;
  if (!sock.send(sim::status_report_command().data(), why)) {
    fifo.remove_if_created();
    return FifoReader::Result::kError;
  }
  auto got = fifo.read_record(g_report, sim::kStatusHeaderSize, deadline, wait_mask, stop, why);
  if (got != FifoReader::Result::kRecord) return got;
  sim::StatusHeader h;
  if (!sim::decode_status_header(g_report, sim::kStatusHeaderSize, &h)) {
    fail(why, "%s: a status report of an unknown layout (version %u, sizes %u and %u)", kStatusFifo,
         static_cast<unsigned>(g_report[0]), static_cast<unsigned>(g_report[1]), static_cast<unsigned>(g_report[2]));
    return FifoReader::Result::kError;
  }
  const uint64_t size = sim::status_report_size(h);
  if (size > kReportMax) {
    fail(why, "%s: a status report of %u entries is larger than a pipe holds", kStatusFifo, h.count);
    return FifoReader::Result::kError;
  }
  const std::size_t rest = static_cast<std::size_t>(size) - sim::kStatusHeaderSize;
  if (rest > 0) {
    got = fifo.read_record(g_report + sim::kStatusHeaderSize, rest, deadline, wait_mask, stop, why);
    if (got != FifoReader::Result::kRecord) return got;
  }
  out->set(g_report, h);
  return FifoReader::Result::kRecord;
}

bool test_runs(const sim::StatusEntry& e, unsigned scope) { return (e.scope[scope].flags & flag::kRunning) != 0; }

bool timer_warning(const sim::StatusEntry& e, unsigned scope, Message* out) {
  if (!test_runs(e, scope)) return false;
  const uint8_t flags = e.scope[scope].flags;
  if ((flags & flag::kTxTimer) == 0) {
    return !fail(out, "warning: %s %s test has no transmit timer (timer slots exhausted): it sends no cells",
                 entry_name(e).s, scope_name(scope));
  }
  if ((flags & flag::kRespTimer) == 0) {
    return !fail(out,
                 "warning: %s %s test has no response timer (timer slots exhausted): lost responses are not "
                 "reported",
                 entry_name(e).s, scope_name(scope));
  }
  return false;
}

void describe_test(const sim::StatusEntry& e, unsigned scope, Message* out) {
  const sim::StatusScope& s = e.scope[scope];
  Cell left{""};
  if (counted(s)) std::snprintf(left.s, sizeof left.s, ", %u cells left", s.remaining);
  fail(out, "a %s %s loopback test (one cell every %u ms%s, %u failures in a row)",
       counted(s) ? "counted" : "continuous", scope_name(scope), period_ms(s), left.s, e.fail_count);
}

void print_status_text(const StatusView& v, bool filter, const Connection& conn) {
  std::printf(kRowFormat, "CONNECTION", "SCOPE", "PERIOD", "TIMEOUT", "TEST", "FAILS", "SENT", "MATCHED", "ANSWERED");
  for (uint32_t i = 0; i < v.count(); ++i) {
    const sim::StatusEntry e = v.entry(i);
    if (shown(e, filter, conn)) print_entry_rows(e);
  }
  if (v.count() == 0) std::fputs("(the daemon holds no connection records)\n", stdout);
  for (uint32_t i = 0; i < v.count(); ++i) {
    const sim::StatusEntry e = v.entry(i);
    if (!shown(e, filter, conn)) continue;
    Message warning;
    for (unsigned scope = kScopeEte; scope <= kScopeSeg; ++scope) {
      if (timer_warning(e, scope, &warning)) std::printf("%s\n", warning.text);
    }
  }
}

void print_status_json(const StatusView& v, bool filter, const Connection& conn) {
  std::fputs("{\"connections\":[", stdout);
  const char* sep = "";
  for (uint32_t i = 0; i < v.count(); ++i) {
    const sim::StatusEntry e = v.entry(i);
    if (!shown(e, filter, conn)) continue;
    std::printf("%s{\"connection\":\"%u/%u\",\"vpi\":%u,\"vci\":%u,\"path\":%s,\"fail_count\":%u", sep,
                static_cast<unsigned>(e.vpi), static_cast<unsigned>(e.vci), static_cast<unsigned>(e.vpi),
                static_cast<unsigned>(e.vci), e.vci == 0 ? "true" : "false", e.fail_count);
    for (int c = 0; c < kCounters; ++c) std::printf(",\"%s\":%u", counter_name(c), e.counters[c]);
    std::fputs(",\"tests\":[", stdout);
    const char* test_sep = "";
    for (unsigned scope = kScopeEte; scope <= kScopeSeg; ++scope) {
      if (!test_runs(e, scope)) continue;
      const sim::StatusScope& s = e.scope[scope];
      std::printf("%s{\"scope\":\"%s\",\"period_ms\":%u,\"timeout_ms\":%u,\"counted\":%s,", test_sep, scope_name(scope),
                  period_ms(s), timeout_ms(s), counted(s) ? "true" : "false");
      if (counted(s)) {
        std::printf("\"remaining\":%u", s.remaining);
      } else {
        std::fputs("\"remaining\":null", stdout);
      }
      std::printf(",\"transmit_timer\":%s,\"response_timer\":%s}", (s.flags & flag::kTxTimer) != 0 ? "true" : "false",
                  (s.flags & flag::kRespTimer) != 0 ? "true" : "false");
      test_sep = ",";
    }
    std::fputs("]}", stdout);
    sep = ",";
  }
  std::fputs("]}\n", stdout);
}

}  // namespace atmoam::ctl
