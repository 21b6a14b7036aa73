// atm-oamctl: drives atm-oamd with command records sent to the OAM kernel
// module (netlink port 0) and reads the daemon's reports from its FIFOs.
// Written for the box's flash: no exceptions, no C++ runtime library,
// fixed buffers and printf.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include <time.h>

#include <cerrno>
#include <cstdarg>

#include "loopback/periods.h"
#include "tools/ctl/args.h"
#include "tools/ctl/channel_lock.h"
#include "tools/ctl/daemon_pid.h"
#include "tools/ctl/fifo_reader.h"
#include "tools/ctl/oam_socket.h"
#include "tools/ctl/report.h"
#include "tools/ctl/status.h"
#include "tools/sim/commands.h"

namespace {

using atmoam::ctl::Action;
using atmoam::ctl::ChannelLock;
using atmoam::ctl::Connection;
using atmoam::ctl::fail;
using atmoam::ctl::FifoReader;
using atmoam::ctl::kScopeEte;
using atmoam::ctl::kScopeSeg;
using atmoam::ctl::Message;
using atmoam::ctl::now_ms;
using atmoam::ctl::OamSocket;
using atmoam::ctl::PingResult;
using atmoam::ctl::PingStatus;
using atmoam::ctl::Request;
namespace sim = atmoam::sim;

constexpr int kExitOk = 0;
constexpr int kExitNoResponse = 1;
constexpr int kExitTrouble = 2;

volatile sig_atomic_t g_stop = 0;

void note_stop(int) { g_stop = 1; }

__attribute__((format(printf, 1, 2))) int trouble(const char* format, ...) {
  Message m;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(m.text, sizeof m.text, format, ap);
  va_end(ap);
  std::fprintf(stderr, "atm-oamctl: %s\n", m.text);
  return kExitTrouble;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Ctrl-C, a hang-up or a termination ends a wait for a report: the signals
// stay blocked outside the wait so none slips in before it starts.
struct StopSignals {
  sigset_t wait_mask{};

  StopSignals() {
    struct sigaction sa {};
    sa.sa_handler = note_stop;
    sigemptyset(&sa.sa_mask);
    sigset_t block;
    sigemptyset(&block);
    for (int s : kStopSignals) {
      sigaction(s, &sa, nullptr);
      sigaddset(&block, s);
    }
    sigprocmask(SIG_BLOCK, &block, &wait_mask);
    for (int s : kStopSignals) sigdelset(&wait_mask, s);
  }
};

bool send_record(OamSocket& sock, const sim::Record& rec, Message* why) { return sock.send(rec.data(), why); }

struct Seconds {
  char s[32];
};

Seconds seconds_text(uint64_t ms) {
  Seconds t;
  std::snprintf(t.s, sizeof t.s, "%.3g", static_cast<double>(ms) / 1000.0);
  return t;
}

// Asks for the connection's counters and reads them within `wait_ms`.
FifoReader::Result read_counters(const Connection& conn, uint32_t wait_ms, OamSocket& sock, const StopSignals& signals,
                                 const volatile sig_atomic_t* stop, sim::CountersReport* out, Message* why) {
  uint8_t buf[sim::kCountersReportSize];
  char path[sim::kFifoPathMax];
  sim::format_fifo_path(path, sizeof path, sim::ReportFifo::kCounters, conn.vpi, conn.vci);
  FifoReader fifo;
  if (!fifo.open(path, why)) return FifoReader::Result::kError;
  if (!send_record(sock, sim::counters_report_command(conn.vpi, conn.vci), why)) {
    fifo.remove_if_created();
    return FifoReader::Result::kError;
  }
  const auto result = fifo.read_record(buf, sizeof buf, now_ms() + wait_ms, signals.wait_mask, stop, why);
  if (result == FifoReader::Result::kRecord) *out = *sim::decode_counters_report(buf, sizeof buf);
  return result;
}

// One tick of the daemon's timers, and what we allow beyond it.
constexpr long kTickNs = 10L * 1000 * 1000;
constexpr long kReleaseMarginNs = 10L * 1000 * 1000;

// Waits until the timers of a stopped test are released, and reads the
// counters then. A stop (ours, or the daemon's own at the end of a counted
// test, right after it published the statistics) re-arms both timers of
// the scope to fire once more after one tick, and they are released at
// that expiry; a start before it would reuse them and take the pending
// response expiry for its first failure. The first counters request is
// handled after the stop (the daemon handles records in order, and its
// own stop is in the same step as the statistics), so once it is answered
// and one more tick has passed, both expiries are due; the daemon runs due
// expiries before it takes the next record, so the second counters
// request is answered after the timers were released.
FifoReader::Result counters_after_release(const Connection& conn, uint32_t wait_ms, OamSocket& sock,
                                          const StopSignals& signals, sim::CountersReport* out, Message* why) {
  const auto first = read_counters(conn, wait_ms, sock, signals, nullptr, out, why);
  if (first != FifoReader::Result::kRecord) return first;
  timespec pause{0, kTickNs + kReleaseMarginNs};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  return read_counters(conn, wait_ms, sock, signals, nullptr, out, why);
}

int ping_exit(const PingResult& res) {
  if (res.status == PingStatus::kComplete || res.status == PingStatus::kInterrupted) {
    return res.counted && res.received > 0 ? kExitOk : kExitNoResponse;
  }
  return kExitTrouble;
}

// Prints the result, and the message of a failed ping on standard error.
int finish_ping(const Request& r, PingResult& res, const Message& why) {
  res.error = why.text;
  if (res.status != PingStatus::kComplete && res.status != PingStatus::kInterrupted) {
    std::fprintf(stderr, "atm-oamctl: ping %s: %s\n", r.conn.text().s, why.text);
  }
  if (r.json) {
    atmoam::ctl::print_ping_summary_json(res);
  } else {
    atmoam::ctl::print_ping_summary_text(res);
  }
  std::fflush(stdout);
  return ping_exit(res);
}

// Refuses a channel a ping holds, or where a test started by start runs
// (the lock file's word), naming who holds it.
bool busy_message(const Connection& conn, unsigned scope, const ChannelLock& lock, bool force_hint, Message* why) {
  const char* scope_text = atmoam::ctl::scope_name(scope);
  if (lock.mark() == ChannelLock::Mark::kStart) {
    return fail(why, "a continuous %s loopback test started by atm-oamctl start (pid %d) runs on %s; %s", scope_text,
                static_cast<int>(lock.holder_pid()), conn.text().s,
                force_hint ? "--force ends it for the ping" : "atm-oamctl stop ends it, or --force takes it over");
  }
  return fail(why, "%s is busy: a ping (pid %d) runs its %s loopback test; --wait waits for it", conn.text().s,
              static_cast<int>(lock.holder_pid()), scope_text);
}

// What the daemon's status report says of a connection: whether it
// answered, and the record it holds the connection in.
struct ChannelState {
  bool reported = false;
  bool has_record = false;
  sim::StatusEntry entry;
};

ChannelState channel_state(const Request& r, OamSocket& sock, const StopSignals& signals,
                           const volatile sig_atomic_t* stop) {
  ChannelState st;
  atmoam::ctl::StatusView view;
  Message ignored;
  if (atmoam::ctl::read_status(r.wait_ms, sock, signals.wait_mask, stop, &view, &ignored) !=
      FifoReader::Result::kRecord) {
    return st;
  }
  st.reported = true;
  st.has_record = view.find(r.conn, &st.entry);
  return st;
}

// Whether a test runs on the scope: the daemon's word when it answers;
// else the mark a test started by start left in the lock file.
bool test_on_channel(const ChannelState& st, unsigned scope, const ChannelLock& lock) {
  if (st.reported) return st.has_record && atmoam::ctl::test_runs(st.entry, scope);
  return lock.mark() == ChannelLock::Mark::kStart;
}

// The refusal of a channel where a test runs, naming it.
bool running_message(const Request& r, unsigned scope, const ChannelState& st, const ChannelLock& lock, Message* why) {
  const bool ping = r.action == Action::kPing;
  const bool started_by_start = lock.mark() == ChannelLock::Mark::kStart &&
                                (!st.reported || (st.entry.scope[scope].flags & sim::status_flag::kCounted) == 0);
  if (started_by_start) return busy_message(r.conn, scope, lock, ping, why);
  Message what;
  atmoam::ctl::describe_test(st.entry, scope, &what);
  return fail(why, "%s runs on %s; %s", what.text, r.conn.text().s,
              ping ? "--force ends it for the ping" : "atm-oamctl stop ends it, or --force takes it over");
}

// Ends the test that runs on the scope, and waits until its timers are
// gone: a start over a running test would only change its fields and keep
// its period.
bool take_over(const Request& r, const char* name, unsigned scope, const ChannelState& st, const ChannelLock& lock,
               OamSocket& sock, const StopSignals& signals, Message* why) {
  const Connection& conn = r.conn;
  if (lock.mark() == ChannelLock::Mark::kStart) {
    std::fprintf(stderr, "atm-oamctl: %s %s: --force: the continuous test started by pid %d ends\n", name,
                 conn.text().s, static_cast<int>(lock.holder_pid()));
  } else {
    Message what;
    atmoam::ctl::describe_test(st.entry, scope, &what);
    std::fprintf(stderr, "atm-oamctl: %s %s: --force: %s ends\n", name, conn.text().s, what.text);
  }
  sim::CountersReport ignored;
  const uint8_t stop_scope = scope == kScopeSeg ? sim::kScopeSegment : sim::kScopeEndToEnd;
  return send_record(sock, sim::stop_command(conn.vpi, conn.vci, stop_scope), why) &&
         counters_after_release(conn, r.wait_ms, sock, signals, &ignored, why) == FifoReader::Result::kRecord;
}

// Reads the status once after a start, and warns when the new test got
// no timer to see its losses with (or none to send with).
void warn_missing_timers(const Request& r, const char* name, unsigned scope, OamSocket& sock,
                         const StopSignals& signals) {
  const ChannelState st = channel_state(r, sock, signals, &g_stop);
  if (!st.reported) {
    std::fprintf(stderr,
                 "atm-oamctl: %s %s: no status report from the daemon within %s s: whether the test got its timers "
                 "is not known\n",
                 name, r.conn.text().s, seconds_text(r.wait_ms).s);
    return;
  }
  Message warning;
  if (st.has_record && atmoam::ctl::timer_warning(st.entry, scope, &warning)) {
    std::fprintf(stderr, "atm-oamctl: %s\n", warning.text);
  }
}

// Takes the channel's lock for a command; false and why when it is busy or
// the wait was interrupted (*interrupted then).
bool lock_channel(const Request& r, unsigned scope, ChannelLock& lock, const StopSignals& signals, bool* interrupted,
                  Message* why) {
  Message problem;
  const auto got = lock.acquire(r.conn, scope, r.wait_lock, signals.wait_mask, &g_stop, &problem);
  if (got == ChannelLock::Result::kLocked) return true;
  if (got == ChannelLock::Result::kInterrupted) {
    *interrupted = true;
    return fail(why, "interrupted while waiting for %s", r.conn.text().s);
  }
  if (got == ChannelLock::Result::kError) return fail(why, "%s", problem.text);
  return busy_message(r.conn, scope, lock, r.action == Action::kPing, why);
}

int run_ping(const Request& r, OamSocket& sock) {
  const StopSignals signals;
  const Connection& conn = r.conn;
  PingResult res;
  res.conn = conn;
  res.count = r.count;
  res.period_ms = r.period_ms;
  res.timeout_ms = atmoam::response_timeout_ticks(atmoam::interval_to_ticks(r.period_ms)) * 10;
  Message why;
  if (!atmoam::ctl::daemon_running(&why)) {
    res.status = PingStatus::kNoDaemon;
    return finish_ping(r, res, why);
  }
  ChannelLock lock;
  bool interrupted = false;
  if (!lock_channel(r, kScopeEte, lock, signals, &interrupted, &why)) {
    res.status = interrupted ? PingStatus::kInterrupted : PingStatus::kError;
    return finish_ping(r, res, why);
  }
  const ChannelState state = channel_state(r, sock, signals, nullptr);
  if (test_on_channel(state, kScopeEte, lock)) {
    if (!r.force) {
      running_message(r, kScopeEte, state, lock, &why);
      res.status = PingStatus::kError;
      return finish_ping(r, res, why);
    }
    if (!take_over(r, "ping", kScopeEte, state, lock, sock, signals, &why)) {
      res.status = PingStatus::kError;
      return finish_ping(r, res, why);
    }
  }
  if (!lock.set_mark(ChannelLock::Mark::kPing, &why)) {
    res.status = PingStatus::kError;
    return finish_ping(r, res, why);
  }
  if (!r.json) atmoam::ctl::print_ping_banner(conn, r.count, r.period_ms);
  std::fflush(stdout);

  sim::CountersReport before;
  Message problem;
  const auto got_before = read_counters(conn, r.wait_ms, sock, signals, &g_stop, &before, &problem);
  if (got_before != FifoReader::Result::kRecord) {
    lock.set_mark(ChannelLock::Mark::kIdle, nullptr);
    if (got_before == FifoReader::Result::kInterrupted) {
      res.status = PingStatus::kInterrupted;
      res.counted = true;  // nothing was sent
      fail(&why, "interrupted before the start");
    } else if (got_before == FifoReader::Result::kTimeout) {
      res.status = PingStatus::kNoReport;
      fail(&why, "no counters from the daemon within %s s before the start; nothing started (is atm-oamd running?)",
           seconds_text(r.wait_ms).s);
    } else {
      res.status = PingStatus::kError;
      fail(&why, "%s", problem.text);
    }
    return finish_ping(r, res, why);
  }

  // The last cell goes out count periods after the start; its response
  // timer ends within one more period.
  const uint64_t test_ms = (uint64_t{r.count} + 1) * r.period_ms;
  const uint64_t deadline = now_ms() + test_ms + r.wait_ms;
  uint8_t buf[sim::kStatsReportSize];
  char path[sim::kFifoPathMax];
  sim::format_fifo_path(path, sizeof path, sim::ReportFifo::kStats, conn.vpi, conn.vci);
  const auto start = sim::counted_start_command(conn.vpi, conn.vci, static_cast<uint16_t>(r.count),
                                                static_cast<uint16_t>(r.period_ms));
  FifoReader stats_fifo;
  bool started = false;
  FifoReader::Result result = FifoReader::Result::kError;
  if (stats_fifo.open(path, &problem)) {
    started = send_record(sock, start, &problem);
    if (!started) stats_fifo.remove_if_created();
    if (started && state.reported) warn_missing_timers(r, "ping", kScopeEte, sock, signals);
    if (started) result = stats_fifo.read_record(buf, sizeof buf, deadline, signals.wait_mask, &g_stop, &problem);
  }
  if (result == FifoReader::Result::kRecord) {
    res.status = PingStatus::kComplete;
    res.have_stats = true;
    res.stats = *sim::decode_stats_report(buf, sizeof buf);
  } else if (started) {
    // Stop the test this run started, so it does not go on unread.
    send_record(sock, sim::stop_command(conn.vpi, conn.vci, sim::kScopeEndToEnd), nullptr);
  }
  if (result == FifoReader::Result::kInterrupted) res.status = PingStatus::kInterrupted;
  if (result == FifoReader::Result::kTimeout) {
    res.status = PingStatus::kNoReport;
    fail(&why, "no statistics from the daemon within %s s after the test's end; test stopped (is atm-oamd running?)",
         seconds_text(r.wait_ms).s);
  }
  if (result == FifoReader::Result::kError) {
    res.status = PingStatus::kError;
    fail(&why, "%s", problem.text);
  }

  if (started) {
    sim::CountersReport after;
    if (counters_after_release(conn, r.wait_ms, sock, signals, &after, &problem) == FifoReader::Result::kRecord) {
      res.counted = true;
      res.transmitted = after.counters[0] - before.counters[0];
      res.received = after.counters[1] - before.counters[1];
      res.lost = res.transmitted > res.received ? res.transmitted - res.received : 0;
      if (res.status == PingStatus::kComplete) {
        // Each late answer took a second cell of the test: one for its
        // timeout, one for its match.
        res.late_known = true;
        res.late = r.count > res.transmitted ? r.count - res.transmitted : 0;
        if (res.late > res.received) res.late = res.received;
      }
    } else if (res.status == PingStatus::kComplete || res.status == PingStatus::kInterrupted) {
      res.status = PingStatus::kNoReport;
      fail(&why, "no counters from the daemon after the test: %s", problem.text);
    }
  }
  lock.set_mark(ChannelLock::Mark::kIdle, nullptr);
  return finish_ping(r, res, why);
}

int run_counters(const Request& r, OamSocket& sock) {
  const StopSignals signals;
  const atmoam::ctl::ConnectionText conn = r.conn.text();
  Message why;
  if (!atmoam::ctl::daemon_running(&why)) return trouble("counters %s: %s", conn.s, why.text);
  sim::CountersReport c;
  const auto result = read_counters(r.conn, r.wait_ms, sock, signals, &g_stop, &c, &why);
  if (result == FifoReader::Result::kError) return trouble("counters %s: %s", conn.s, why.text);
  if (result == FifoReader::Result::kInterrupted) return trouble("counters %s: interrupted", conn.s);
  if (result == FifoReader::Result::kTimeout) {
    return trouble("counters %s: no counters from the daemon within %s s (is atm-oamd running?)", conn.s,
                   seconds_text(r.wait_ms).s);
  }
  if (r.json) {
    atmoam::ctl::print_counters_json(r.conn, c);
  } else {
    atmoam::ctl::print_counters_text(r.conn, c);
  }
  return kExitOk;
}

// The record of a command that brings no report; `said` what was asked,
// `name` the subcommand.
sim::Record plain_command(const Request& r, Message* said, const char** name) {
  const uint8_t vpi = r.conn.vpi;
  const atmoam::ctl::ConnectionText conn = r.conn.text();
  const char* scope = r.segment ? "segment" : "end-to-end";
  switch (r.action) {
    case Action::kStart:
      *name = "start";
      fail(said, "start: %s loopback test on %s, one cell every %u ms", scope, conn.s, r.period_ms);
      return sim::start_command(vpi, r.conn.vci, r.segment ? sim::kModeSegment : sim::kModeEndToEnd, r.period_ms);
    case Action::kStop:
      *name = "stop";
      fail(said, "stop: %s loopback test on %s", scope, conn.s);
      return sim::stop_command(vpi, r.conn.vci, r.segment ? sim::kScopeSegment : sim::kScopeEndToEnd);
    case Action::kEnable:
      *name = "enable";
      fail(said, "enable: OAM on PVC %s", conn.s);
      return sim::enable_oam_command(vpi, static_cast<uint8_t>(r.conn.vci));
    case Action::kReset:
      *name = "reset";
      fail(said, "reset: cell counters of %s", conn.s);
      return sim::counters_reset_command(vpi, r.conn.vci);
    default: {
      *name = "fsm-timers";
      std::array<int32_t, sim::kFsmTimerValues> ms{};
      for (int i = 0; i < sim::kFsmTimerValues; ++i) ms[i] = r.fsm_ms[i];
      fail(said, "fsm-timers: FSM timers of %s (ms, 0 unchanged): %d %d %d %d %d", conn.s, static_cast<int>(ms[0]),
           static_cast<int>(ms[1]), static_cast<int>(ms[2]), static_cast<int>(ms[3]), static_cast<int>(ms[4]));
      return sim::fsm_timer_config_command(vpi, r.conn.vci, ms);
    }
  }
}

int run_plain(const Request& r, OamSocket& sock) {
  Message said;
  const char* name = "";
  const sim::Record rec = plain_command(r, &said, &name);
  const atmoam::ctl::ConnectionText conn = r.conn.text();
  Message why;
  if (!atmoam::ctl::daemon_running(&why)) return trouble("%s %s: %s", name, conn.s, why.text);
  const unsigned scope = r.segment ? kScopeSeg : kScopeEte;
  ChannelLock lock;
  ChannelState state;
  const StopSignals signals;
  if (r.action == Action::kStart) {
    bool interrupted = false;
    if (!lock_channel(r, scope, lock, signals, &interrupted, &why)) return trouble("start %s: %s", conn.s, why.text);
    state = channel_state(r, sock, signals, nullptr);
    if (test_on_channel(state, scope, lock)) {
      if (!r.force) {
        running_message(r, scope, state, lock, &why);
        return trouble("start %s: %s", conn.s, why.text);
      }
      if (!take_over(r, "start", scope, state, lock, sock, signals, &why)) {
        return trouble("start %s: %s", conn.s, why.text);
      }
    }
  }
  if (!send_record(sock, rec, &why)) return trouble("%s %s: %s", name, conn.s, why.text);
  if (r.action == Action::kStart) {
    lock.set_mark(ChannelLock::Mark::kStart, nullptr);
    if (state.reported) warn_missing_timers(r, "start", scope, sock, signals);
  }
  if (r.action == Action::kStop) ChannelLock::clear_start_mark(r.conn, scope);
  std::printf("%s (sent)\n", said.text);
  return kExitOk;
}

int run_status(const Request& r, OamSocket& sock) {
  const StopSignals signals;
  const atmoam::ctl::ConnectionText conn = r.conn.text();
  const char* space = r.has_conn ? " " : "";
  const char* which = r.has_conn ? conn.s : "";
  Message why;
  if (!atmoam::ctl::daemon_running(&why)) return trouble("status%s%s: %s", space, which, why.text);
  atmoam::ctl::StatusView view;
  const auto result = atmoam::ctl::read_status(r.wait_ms, sock, signals.wait_mask, &g_stop, &view, &why);
  if (result == FifoReader::Result::kError) return trouble("status%s%s: %s", space, which, why.text);
  if (result == FifoReader::Result::kInterrupted) return trouble("status%s%s: interrupted", space, which);
  if (result == FifoReader::Result::kTimeout) {
    return trouble("status%s%s: no status report from the daemon within %s s (is atm-oamd running?)", space, which,
                   seconds_text(r.wait_ms).s);
  }
  sim::StatusEntry entry;
  if (r.has_conn && !view.find(r.conn, &entry)) {
    return trouble("status %s: the daemon holds no record of %s", conn.s, conn.s);
  }
  if (r.json) {
    atmoam::ctl::print_status_json(view, r.has_conn, r.conn);
  } else {
    atmoam::ctl::print_status_text(view, r.has_conn, r.conn);
  }
  return kExitOk;
}

int show_help(const Request& r) {
  if (r.help_topic[0] == 0) {
    std::fputs(atmoam::ctl::overview_usage(), stdout);
    return kExitOk;
  }
  const char* text = atmoam::ctl::command_usage(r.help_topic);
  if (text == nullptr) return trouble("unknown command '%s'", r.help_topic);
  std::fputs(text, stdout);
  return kExitOk;
}

int usage_error(int argc, char** argv, const Message& why) {
  std::fprintf(stderr, "atm-oamctl: %s\n", why.text);
  const bool known = argc > 1 && atmoam::ctl::command_usage(argv[1]) != nullptr;
  std::fprintf(stderr, "Try 'atm-oamctl %s%s--help'.\n", known ? argv[1] : "", known ? " " : "");
  return kExitTrouble;
}

}  // namespace

int main(int argc, char** argv) {
  Message why;
  Request request;
  if (!atmoam::ctl::parse_command_line(argc, argv, &request, &why)) return usage_error(argc, argv, why);
  if (request.action == Action::kHelp) return show_help(request);
  OamSocket sock;
  if (!sock.open(&why)) return trouble("%s", why.text);
  switch (request.action) {
    case Action::kPing:
      return run_ping(request, sock);
    case Action::kCounters:
      return run_counters(request, sock);
    case Action::kStatus:
      return run_status(request, sock);
    default:
      return run_plain(request, sock);
  }
}
