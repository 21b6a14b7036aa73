#include "tools/ctl/status.h"

#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/periods.h"
#include "tools/ctl/channel_lock.h"
#include "tools/ctl/report.h"

namespace atmoam::ctl {

namespace {

namespace flag = status_flag;
namespace hflag = history_flag;

// The report's buffer, grown to the largest report read. A report is
// refused beyond this size (about 1.4 million records).
constexpr uint64_t kReportMax = 256ull * 1024 * 1024;
uint8_t* g_report = nullptr;
std::size_t g_report_size = 0;

bool report_buffer(std::size_t size) {
  if (size <= g_report_size) return true;
  void* grown = std::realloc(g_report, size);
  if (grown == nullptr) return false;
  g_report = static_cast<uint8_t*>(grown);
  g_report_size = size;
  return true;
}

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
    char path[kLockPathMax];
    status_turn_lock_path(path);
    fd_ = open_lock_file(path, true, why);
    if (fd_ < 0) return FifoReader::Result::kError;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        fail(why, "cannot lock %s: %s", path, std::strerror(errno));
        return FifoReader::Result::kError;
      }
      if (stop != nullptr && *stop) return FifoReader::Result::kInterrupted;
      if (now_ms() >= deadline_ms) {
        fail(why, "other clients held their turn at the status FIFO all the while");
        return FifoReader::Result::kTimeout;
      }
      const timespec step{0, kTurnStepNs};
      ::ppoll(nullptr, 0, &step, &wait_mask);
    }
    return FifoReader::Result::kRecord;
  }

 private:
  int fd_ = -1;
};

// The daemon holds the F4 flows of VCI 3 and 4 in the path's record.
uint16_t record_vci(const Connection& conn) { return conn.is_f4() ? 0 : conn.vci; }

struct EntryName {
  char s[24];
};

// "8/35", or "8/0 (path)" for the record of a virtual path.
EntryName entry_name(const StatusEntry& e) {
  EntryName n;
  std::snprintf(n.s, sizeof n.s, "%u/%u%s", static_cast<unsigned>(e.vpi), static_cast<unsigned>(e.vci),
                e.vci == 0 ? " (path)" : "");
  return n;
}

uint32_t period_ms(const StatusScope& s) { return s.period_ticks * 10; }
uint32_t timeout_ms(const StatusScope& s) {
  return s.period_ticks == 0 ? 0 : response_timeout_ticks(s.period_ticks) * 10;
}
bool counted(const StatusScope& s) { return (s.flags & flag::kCounted) != 0; }

// Whether the scope ever ran a test this record remembers.
bool has_history(const StatusEntry& e, unsigned scope) {
  return test_runs(e, scope) || e.history[scope].sent != 0 || e.scope[scope].period_ticks != 0;
}

// Whether the scope saw alarm cells (always false without alarms in the
// report: the decoder leaves them zero).
bool saw_alarms(const StatusEntry& e, unsigned scope) { return e.alarms[scope] != StatusAlarms{}; }

struct Cell {
  char s[32];
};

Cell number_cell(uint32_t v) {
  Cell c;
  std::snprintf(c.s, sizeof c.s, "%u", v);
  return c;
}

Cell ms_cell(uint32_t ms) {
  Cell c;
  std::snprintf(c.s, sizeof c.s, "%u ms", ms);
  return c;
}

// "2.5 s ago", "never".
Cell age_cell(uint32_t ms) {
  Cell c{"never"};
  if (ms != kStatusNever) std::snprintf(c.s, sizeof c.s, "%u.%u s ago", ms / 1000, ms % 1000 / 100);
  return c;
}

Cell test_cell(const StatusEntry& e, unsigned scope) {
  const StatusScope& s = e.scope[scope];
  Cell test{"-"};
  if (!test_runs(e, scope)) return test;
  if (counted(s)) {
    std::snprintf(test.s, sizeof test.s, "counted, %u left", s.remaining);
  } else {
    std::snprintf(test.s, sizeof test.s, "continuous");
  }
  return test;
}

// The columns of a row after the state; print_row_head prints the
// connection, the scope, the state and, when the report has alarms, the
// alarm word (null: no such column).
constexpr const char kRowFormat[] = "%9s %9s %-17s %6s %8s %5s %5s %7s %13s %13s %8s\n";

// kRowFormat with the period and the cell counts as numbers.
constexpr const char kScopeRowFormat[] = "%6u ms %9s %-17s %6u %8u %5u %5u %7s %13s %13s %8s\n";

void print_row_head(const char* conn, const char* scope, const char* state, const char* alarm) {
  std::printf("%-13s %-10s %-8s ", conn, scope, state);
  if (alarm != nullptr) std::printf("%-7s ", alarm);
}

void print_scope_row(const StatusEntry& e, unsigned scope, bool first, bool alarms) {
  const StatusScope& s = e.scope[scope];
  const StatusHistory& h = e.history[scope];
  const bool runs = test_runs(e, scope);
  const Cell timeout = !runs ? Cell{"-"} : (s.flags & flag::kRespTimer) != 0 ? ms_cell(timeout_ms(s)) : Cell{"none"};
  const Cell rtt = h.last_rtt_ms == kStatusNever ? Cell{"-"} : ms_cell(h.last_rtt_ms);
  print_row_head(first ? entry_name(e).s : "", scope_name(scope), state_word(e, scope),
                 alarms ? alarm_word(e.alarms[scope]) : nullptr);
  std::printf(kScopeRowFormat, period_ms(s), timeout.s, test_cell(e, scope).s, h.sent, h.answered, h.late,
              cells_lost(h), rtt.s, age_cell(h.since_match_ms).s, age_cell(h.since_failure_ms).s,
              first ? number_cell(e.counters[kCounterFarEndRequests]).s : "");
}

// A row without a test: "-" for its columns.
void print_quiet_row(const StatusEntry& e, const char* scope, const char* alarm, bool first) {
  print_row_head(first ? entry_name(e).s : "", scope, "idle", alarm);
  std::printf(kRowFormat, "-", "-", "-", "-", "-", "-", "-", "-", "-", "-",
              first ? number_cell(e.counters[kCounterFarEndRequests]).s : "");
}

// One row per scope that ran a test or saw alarm cells, the connection's
// columns on the first; one idle row for a record with neither.
void print_entry_rows(const StatusEntry& e, bool alarms) {
  bool first = true;
  for (unsigned scope = kScopeEte; scope <= kScopeSeg; ++scope) {
    if (has_history(e, scope)) {
      print_scope_row(e, scope, first, alarms);
    } else if (saw_alarms(e, scope)) {
      print_quiet_row(e, scope_name(scope), alarm_word(e.alarms[scope]), first);
    } else {
      continue;
    }
    first = false;
  }
  if (first) print_quiet_row(e, "-", alarms ? "-" : nullptr, true);
}

void print_json_age(const char* name, uint32_t v) {
  if (v == kStatusNever) {
    std::printf(",\"%s\":null", name);
  } else {
    std::printf(",\"%s\":%u", name, v);
  }
}

// The scope's object up to its closing brace, which is the caller's.
void print_scope_json(const StatusEntry& e, unsigned scope) {
  const StatusScope& s = e.scope[scope];
  const StatusHistory& h = e.history[scope];
  const bool runs = test_runs(e, scope);
  std::printf("{\"scope\":\"%s\",\"state\":\"%s\",\"running\":%s,\"period_ms\":%u,\"timeout_ms\":%u", scope_name(scope),
              state_word(e, scope), runs ? "true" : "false", period_ms(s), timeout_ms(s));
  std::printf(",\"counted\":%s", runs && counted(s) ? "true" : "false");
  if (runs && counted(s)) {
    std::printf(",\"remaining\":%u", s.remaining);
  } else {
    std::fputs(",\"remaining\":null", stdout);
  }
  std::printf(",\"transmit_timer\":%s,\"response_timer\":%s", (s.flags & flag::kTxTimer) != 0 ? "true" : "false",
              (s.flags & flag::kRespTimer) != 0 ? "true" : "false");
  std::printf(",\"sent\":%u,\"answered\":%u,\"late\":%u,\"lost\":%u,\"failures_in_a_row\":%u", h.sent, h.answered,
              h.late, cells_lost(h), h.failures_in_a_row);
  std::printf(",\"last_tag_sent\":%u,\"last_tag_matched\":%u", h.last_tag_sent, h.last_tag_matched);
  print_json_age("last_rtt_ms", h.last_rtt_ms);
  print_json_age("since_last_answer_ms", h.since_match_ms);
  print_json_age("since_last_failure_ms", h.since_failure_ms);
  std::printf(",\"failure_event\":%s", (h.flags & hflag::kEventRaised) != 0 ? "true" : "false");
}

void print_alarms_json(const StatusAlarms& a) {
  std::printf(",\"ais\":%s,\"rdi\":%s", (a.flags & alarm_flag::kInAis) != 0 ? "true" : "false",
              (a.flags & alarm_flag::kInRdi) != 0 ? "true" : "false");
  std::printf(
      ",\"ais_cells_received\":%u,\"ais_entered\":%u,\"rdi_cells_received\":%u,\"rdi_entered\":%u,"
      "\"alarm_cells_bad_crc\":%u,\"rdi_cells_sent\":%u",
      a.ais_cells, a.ais_entered, a.rdi_cells, a.rdi_entered, a.bad_crc, a.rdi_sent);
}

// The scope's object; with alarms, its alarm state and counts at its end.
void print_scope_object(const StatusEntry& e, unsigned scope, bool alarms) {
  print_scope_json(e, scope);
  if (alarms) print_alarms_json(e.alarms[scope]);
  std::fputs("}", stdout);
}

// The console view: a line per connection within 80 columns.
constexpr const char kLineFormat[] = "%-10s %-4s %-8s %-10s %23s %6s %12s\n";

// A count in at most 5 characters: exact up to 99999, then in thousands
// ("123k") and millions ("4294M"); -l and --json give it exact.
struct ShortCount {
  uint32_t n;
  const char* unit;
};
ShortCount short_count(uint32_t v) {
  if (v <= 99999) return {v, ""};
  if (v / 1000 <= 99999) return {v / 1000, "k"};
  return {v / 1000000, "M"};
}

using Short = char[16];

// "33 ms", "1.2 s" (periods reach 65.5 s), "-" before an answer.
void short_rtt(uint32_t ms, Short& out) {
  const bool whole_ms = ms < 1000;
  std::snprintf(out, sizeof out,
                ms == kStatusNever ? "-"
                : whole_ms         ? "%u ms"
                                   : "%u.%u s",
                whole_ms ? ms : ms / 1000, ms % 1000 / 100);
}

// "2.1 s ago", "12 min ago", "5 h ago", "3 d ago", "never".
void short_age(uint32_t ms, Short& out) {
  const uint32_t sec = ms / 1000;
  const bool hours = sec >= 3600;
  const bool days = sec >= 86400;
  if (ms == kStatusNever || sec < 60) {
    std::snprintf(out, sizeof out, ms == kStatusNever ? "never" : "%u.%u s ago", sec, ms % 1000 / 100);
  } else {
    std::snprintf(out, sizeof out, "%u %s ago",
                  sec / (days    ? 86400
                         : hours ? 3600
                                 : 60),
                  days    ? "d"
                  : hours ? "h"
                          : "min");
  }
}

uint8_t alarm_flags(const StatusEntry& e) {
  return static_cast<uint8_t>((e.alarms[kScopeEte].flags | e.alarms[kScopeSeg].flags) &
                              (alarm_flag::kInAis | alarm_flag::kInRdi));
}

// A path record is worth a line when it holds something: a test, alarm
// cells, or counts.
bool holds_something(const StatusEntry& e) {
  uint32_t any = e.fail_count;
  for (uint32_t c : e.counters) any |= c;
  for (unsigned scope = kScopeEte; scope <= kScopeSeg; ++scope) {
    if (has_history(e, scope) || saw_alarms(e, scope)) return true;
  }
  return any != 0;
}

// The scope the line shows: the running test's (end-to-end when both
// run), else the last test the record remembers; its alarm word the
// record's own (either flow), else, for a channel, its path's ("VP AIS").
void print_line(const StatusEntry& e, uint8_t path_alarms) {
  const bool seg = !test_runs(e, kScopeEte) && (test_runs(e, kScopeSeg) || !has_history(e, kScopeEte));
  const unsigned scope = seg ? kScopeSeg : kScopeEte;
  StatusAlarms a;
  a.flags = alarm_flags(e);
  const bool own = a.flags != 0 || e.vci == 0;
  if (!own) a.flags = path_alarms;
  char alarm[16] = "-";
  if (a.flags != 0) std::snprintf(alarm, sizeof alarm, "%s%s", own ? "" : "VP ", alarm_word(a));
  if (!has_history(e, scope)) {
    std::printf(kLineFormat, entry_name(e).s, "-", "idle", alarm, "-", "-", "-");
    return;
  }
  const StatusHistory& h = e.history[scope];
  const ShortCount n[] = {short_count(h.sent), short_count(h.answered), short_count(h.late),
                          short_count(cells_lost(h))};
  char counts[32];
  std::snprintf(counts, sizeof counts, "%u%s/%u%s/%u%s/%u%s", n[0].n, n[0].unit, n[1].n, n[1].unit, n[2].n, n[2].unit,
                n[3].n, n[3].unit);
  Short rtt;
  Short age;
  short_rtt(h.last_rtt_ms, rtt);
  short_age(h.since_failure_ms, age);
  std::printf(kLineFormat, entry_name(e).s, seg ? "seg" : "ete", state_word(e, scope), alarm, counts, rtt, age);
}

void print_line_head() {
  std::printf(kLineFormat, "CONNECTION", "FLOW", "STATE", "ALARM", "SENT/ANSWERED/LATE/LOST", "RTT", "LAST FAILURE");
}

// Warnings short enough for the console's width.
void print_short_warnings(const StatusEntry& e) {
  for (unsigned scope = kScopeEte; scope <= kScopeSeg; ++scope) {
    const uint8_t flags = e.scope[scope].flags;
    const uint8_t both = flag::kTxTimer | flag::kRespTimer;
    if (!test_runs(e, scope) || (flags & both) == both) continue;
    std::printf("warning: %s %s: no %s timer (timer slots exhausted)\n", entry_name(e).s, scope_name(scope),
                (flags & flag::kTxTimer) == 0 ? "transmit" : "response");
  }
}

// Entry indices by VPI and VCI: the key above the index, one 64-bit word
// each. Null when there is no memory for them (the report's order then).
int compare_keys(const void* a, const void* b) {
  const uint64_t x = *static_cast<const uint64_t*>(a);
  const uint64_t y = *static_cast<const uint64_t*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

uint64_t* sorted_order(const StatusView& v) {
  auto* order = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * v.count() + 1));
  if (order == nullptr) return nullptr;
  for (uint32_t i = 0; i < v.count(); ++i) {
    const StatusEntry e = v.entry(i);
    order[i] = (uint64_t{e.vpi} << 48) | (uint64_t{e.vci} << 32) | i;
  }
  std::qsort(order, v.count(), sizeof *order, compare_keys);
  return order;
}

// A header this reader does not take: older than version 2 (a daemon of
// another release) or of sizes below version 1's.
FifoReader::Result header_problem(const uint8_t* b, Message* why) {
  fail(why, "%s: a status report of version %u (sizes %u and %u): this atm-oamctl reads version 2", kStatusFifoPath,
       static_cast<unsigned>(b[0]), static_cast<unsigned>(b[1]), static_cast<unsigned>(b[2]));
  return FifoReader::Result::kError;
}

Record request_of(const StatusQuery& q) {
  return q.one ? status_one_command(q.conn.vpi, record_vci(q.conn)) : status_report_command();
}

}  // namespace

bool StatusView::find(const Connection& conn, StatusEntry* out) const {
  for (uint32_t i = 0; i < count(); ++i) {
    const StatusEntry e = entry(i);
    if (e.vpi == conn.vpi && e.vci == record_vci(conn)) {
      *out = e;
      return true;
    }
  }
  return false;
}

FifoReader::Result read_status(const StatusQuery& q, uint32_t wait_ms, OamSocket& sock, const sigset_t& wait_mask,
                               const volatile sig_atomic_t* stop, StatusView* out, Message* why) {
  const uint64_t deadline = now_ms() + wait_ms;
  StatusTurn turn;
  const auto taken = turn.take(deadline, wait_mask, stop, why);
  if (taken != FifoReader::Result::kRecord) return taken;
  FifoReader fifo;
  // Others may not read it: a reader there would take part of the report.
  if (!fifo.open_private(kStatusFifoPath, why)) return FifoReader::Result::kError;
  fifo.watch(q.watch_pid);
  if (!sock.send(request_of(q).data(), why)) {
    fifo.remove_if_created();
    return FifoReader::Result::kError;
  }
  uint8_t head[kStatusHeaderSize];
  auto got = fifo.read_record(head, sizeof head, deadline, wait_mask, stop, why);
  if (got != FifoReader::Result::kRecord) return got;
  StatusHeader h;
  if (!decode_status_header(head, sizeof head, &h) || !h.has_history()) return header_problem(head, why);
  const uint64_t size = status_report_size(h);
  if (size > kReportMax || !report_buffer(static_cast<std::size_t>(size))) {
    fail(why, "%s: no memory for a status report of %u entries", kStatusFifoPath, h.count);
    return FifoReader::Result::kError;
  }
  std::memcpy(g_report, head, sizeof head);
  const std::size_t rest = static_cast<std::size_t>(size) - sizeof head;
  if (rest > 0) {
    got = fifo.read_record(g_report + sizeof head, rest, deadline, wait_mask, stop, why);
    if (got != FifoReader::Result::kRecord) return got;
  }
  out->set(g_report, h);
  return FifoReader::Result::kRecord;
}

bool test_runs(const StatusEntry& e, unsigned scope) { return (e.scope[scope].flags & flag::kRunning) != 0; }

bool last_cell_open(const StatusEntry& e, unsigned scope) {
  const StatusHistory& h = e.history[scope];
  const bool matched = h.since_match_ms != kStatusNever && h.last_tag_matched == h.last_tag_sent;
  return test_runs(e, scope) && h.sent > 0 && !matched;
}

bool last_cell_timed_out(const StatusEntry& e, unsigned scope) {
  return (e.history[scope].flags & hflag::kTimedOut) != 0;
}

uint32_t cells_lost(const StatusHistory& h) { return h.timeouts > h.late ? h.timeouts - h.late : 0; }

uint32_t cells_in_flight(const StatusHistory& h) {
  const uint32_t decided = h.answered + h.timeouts;
  return h.sent > decided ? h.sent - decided : 0;
}

bool holds_timers(const StatusEntry& e, unsigned scope) {
  return (e.scope[scope].flags & (flag::kTxTimer | flag::kRespTimer)) != 0;
}

// A far end slower than the timeout: each cell times out, then its answer
// comes. Between the two the last cell waits past its timeout after a late
// match, which is still "late", not "failing"; a second loss in a row is.
bool answers_late(const StatusEntry& e, unsigned scope, bool failed_since_match) {
  const StatusHistory& h = e.history[scope];
  if ((h.flags & hflag::kLastLate) == 0) return false;
  if (!failed_since_match) return true;
  return h.failures_in_a_row == 1 && last_cell_open(e, scope) && last_cell_timed_out(e, scope);
}

const char* state_word(const StatusEntry& e, unsigned scope) {
  if (!test_runs(e, scope)) return "idle";
  if ((e.scope[scope].flags & flag::kTxTimer) == 0) return "no timer";
  const StatusHistory& h = e.history[scope];
  if ((h.flags & hflag::kEventRaised) != 0) return "down";
  const bool failed = h.since_failure_ms != kStatusNever;
  const bool matched = h.since_match_ms != kStatusNever;
  const bool failed_since_match = failed && (!matched || h.since_failure_ms < h.since_match_ms);
  if (matched && answers_late(e, scope, failed_since_match)) return "late";
  if (failed_since_match) return "failing";
  return "up";
}

bool timer_warning(const StatusEntry& e, unsigned scope, Message* out) {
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

void describe_test(const StatusEntry& e, unsigned scope, Message* out) {
  const StatusScope& s = e.scope[scope];
  Cell left{""};
  if (counted(s)) std::snprintf(left.s, sizeof left.s, ", %u cells left", s.remaining);
  fail(out, "a %s %s loopback test (one cell every %u ms%s, %u failures in a row)",
       counted(s) ? "counted" : "continuous", scope_name(scope), period_ms(s), left.s,
       e.history[scope].failures_in_a_row);
}

const char* alarm_word(const StatusAlarms& a) {
  constexpr const char* kWords[] = {"-", "AIS", "RDI", "AIS,RDI"};
  return kWords[a.flags & (alarm_flag::kInAis | alarm_flag::kInRdi)];
}

void print_status_text(const StatusView& v) {
  const bool alarms = v.has_alarms();
  print_row_head("CONNECTION", "SCOPE", "STATE", alarms ? "ALARM" : nullptr);
  std::printf(kRowFormat, "PERIOD", "TIMEOUT", "TEST", "SENT", "ANSWERED", "LATE", "LOST", "RTT", "LAST ANSWER",
              "LAST FAILURE", "FAR-END");
  for (uint32_t i = 0; i < v.count(); ++i) print_entry_rows(v.entry(i), alarms);
  if (v.count() == 0) std::fputs("(the daemon holds no connection records)\n", stdout);
  for (uint32_t i = 0; i < v.count(); ++i) {
    const StatusEntry e = v.entry(i);
    Message warning;
    for (unsigned scope = kScopeEte; scope <= kScopeSeg; ++scope) {
      if (timer_warning(e, scope, &warning)) std::printf("%s\n", warning.text);
    }
  }
}

void print_status_lines(const StatusView& v) {
  print_line_head();
  uint64_t* order = sorted_order(v);
  uint32_t shown = 0;
  // Sorted, a path's record comes before its channels'.
  int path_vpi = -1;
  uint8_t path = 0;
  for (uint32_t i = 0; i < v.count(); ++i) {
    const StatusEntry e = v.entry(order != nullptr ? static_cast<uint32_t>(order[i]) : i);
    if (e.vci == 0) {
      path_vpi = e.vpi;
      path = alarm_flags(e);
      if (!holds_something(e)) continue;
    }
    print_line(e, path_vpi == e.vpi ? path : 0);
    ++shown;
  }
  if (v.count() == 0) {
    std::fputs("(the daemon holds no connection records)\n", stdout);
  } else if (shown == 0) {
    std::fputs("(only path records with nothing in them: -l shows them)\n", stdout);
  }
  for (uint32_t i = 0; i < v.count(); ++i) print_short_warnings(v.entry(i));
  std::free(order);
}

void print_status_line(const StatusEntry& e, uint8_t path_alarms) {
  print_line_head();
  print_line(e, path_alarms);
  print_short_warnings(e);
}

bool alarm_free(const StatusEntry& e) { return alarm_flags(e) == 0; }

uint8_t path_alarm_flags(const StatusEntry& path) { return alarm_flags(path); }

void print_status_json(const StatusView& v) {
  std::fputs("{\"status\":\"ok\",\"connections\":[", stdout);
  const char* sep = "";
  for (uint32_t i = 0; i < v.count(); ++i) {
    const StatusEntry e = v.entry(i);
    std::printf("%s{\"connection\":\"%u/%u\",\"vpi\":%u,\"vci\":%u,\"path\":%s,\"fail_count\":%u", sep,
                static_cast<unsigned>(e.vpi), static_cast<unsigned>(e.vci), static_cast<unsigned>(e.vpi),
                static_cast<unsigned>(e.vci), e.vci == 0 ? "true" : "false", e.fail_count);
    for (int c = 0; c < kNamedCounters; ++c) std::printf(",\"%s\":%u", counter_name(c), e.counters[c]);
    std::fputs(",\"scopes\":[", stdout);
    print_scope_object(e, kScopeEte, v.has_alarms());
    std::fputs(",", stdout);
    print_scope_object(e, kScopeSeg, v.has_alarms());
    std::fputs("]}", stdout);
    sep = ",";
  }
  std::fputs("]}\n", stdout);
}

}  // namespace atmoam::ctl
