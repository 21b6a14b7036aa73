// atm-oamctl: drives atm-oamd with command records sent to the OAM kernel
// module (netlink port 0) and reads the daemon's reports from its FIFOs.
// Written for the box's flash: no exceptions, no C++ runtime library,
// fixed buffers and printf.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "protocol/command.h"
#include "protocol/report.h"
#include "tools/ctl/args.h"
#include "tools/ctl/channel_lock.h"
#include "tools/ctl/daemon_pid.h"
#include "tools/ctl/fifo_reader.h"
#include "tools/ctl/oam_socket.h"
#include "tools/ctl/ping.h"
#include "tools/ctl/report.h"
#include "tools/ctl/session.h"
#include "tools/ctl/status.h"

namespace {

using atmoam::ctl::Action;
using atmoam::ctl::ChannelLock;
using atmoam::ctl::ChannelState;
using atmoam::ctl::Connection;
using atmoam::ctl::fail;
using atmoam::ctl::FifoReader;
using atmoam::ctl::g_stop;
using atmoam::ctl::kExitNoResponse;
using atmoam::ctl::kExitOk;
using atmoam::ctl::kExitTrouble;
using atmoam::ctl::kScopeEte;
using atmoam::ctl::kScopeSeg;
using atmoam::ctl::Message;
using atmoam::ctl::now_ms;
using atmoam::ctl::OamSocket;
using atmoam::ctl::Request;
using atmoam::ctl::seconds_text;
using atmoam::ctl::send_record;
using atmoam::ctl::StopSignals;

// The name of a command as the user typed it, for messages; by Action.
constexpr const char* kCommandNames[] = {"help",  "start",      "stop", "enable", "counters",
                                         "reset", "fsm-timers", "ping", "status"};
const char* command_name(Action a) { return kCommandNames[static_cast<int>(a)]; }

// "counters 8/35", or "status" alone.
struct Subject {
  char s[48];
};
Subject subject_of(const Request& r) {
  Subject t;
  if (r.has_conn) {
    std::snprintf(t.s, sizeof t.s, "%s %s", command_name(r.action), r.conn.text().s);
  } else {
    std::snprintf(t.s, sizeof t.s, "%s", command_name(r.action));
  }
  return t;
}

// The failure of a command: on standard error, and with --json also as one
// JSON object on standard output. `status` names it for scripts.
__attribute__((format(printf, 3, 4))) int trouble_as(const Request& r, const char* status, const char* format, ...) {
  Message m;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(m.text, sizeof m.text, format, ap);
  va_end(ap);
  std::fprintf(stderr, "atm-oamctl: %s: %s\n", subject_of(r).s, m.text);
  if (r.json) atmoam::ctl::print_error_json(command_name(r.action), r.has_conn ? &r.conn : nullptr, status, m.text);
  return kExitTrouble;
}

// The usual outcome names of a failed report.
const char* failed_status(FifoReader::Result result) {
  switch (result) {
    case FifoReader::Result::kTimeout:
      return "no-report";
    case FifoReader::Result::kInterrupted:
      return "interrupted";
    case FifoReader::Result::kGone:
      return "daemon-gone";
    default:
      return "error";
  }
}

int report_failed(const Request& r, FifoReader::Result result, const char* what, const Message& why) {
  if (result == FifoReader::Result::kTimeout) {
    Message late;
    atmoam::ctl::late_report_reason(&late);
    return trouble_as(r, "no-report", "no %s from the daemon within %s s (%s)", what, seconds_text(r.wait_ms).s,
                      late.text);
  }
  if (result == FifoReader::Result::kInterrupted) return trouble_as(r, "interrupted", "interrupted");
  return trouble_as(r, failed_status(result), "%s", why.text);
}

int no_daemon(const Request& r, const Message& why) { return trouble_as(r, "no-daemon", "%s", why.text); }

// Asks for the connection's counters and reads them within r.wait_ms.
FifoReader::Result read_counters(const Request& r, OamSocket& sock, const StopSignals& signals,
                                 atmoam::CountersReport* out, Message* why) {
  uint8_t buf[atmoam::kCountersReportSize];
  char path[atmoam::kFifoPathMax];
  atmoam::format_fifo_path(path, sizeof path, atmoam::ReportFifo::kCounters, r.conn.vpi, r.conn.vci);
  FifoReader fifo;
  if (!fifo.open(path, why)) return FifoReader::Result::kError;
  if (!send_record(sock, atmoam::counters_report_command(r.conn.vpi, r.conn.vci), why)) {
    fifo.remove_if_created();
    return FifoReader::Result::kError;
  }
  const auto result = fifo.read_record(buf, sizeof buf, now_ms() + r.wait_ms, signals.wait_mask, &g_stop, why);
  if (result == FifoReader::Result::kRecord) *out = *atmoam::decode_counters_report(buf, sizeof buf);
  return result;
}

// The status of the connection asked first: the answer, or the exit
// status of a failure (no report, no record) in *exit.
bool ask_status_first(const Request& r, OamSocket& sock, const StopSignals& signals, ChannelState* st, int* exit) {
  Message why;
  *st = atmoam::ctl::channel_state(r, sock, signals, &g_stop, &why);
  if (g_stop) {
    *exit = trouble_as(r, "interrupted", "interrupted");
    return false;
  }
  if (st->result == FifoReader::Result::kError) {
    *exit = trouble_as(r, "error", "cannot ask the daemon for its status: %s", why.text);
    return false;
  }
  if (!st->reported) {
    Message late;
    atmoam::ctl::late_report_reason(&late);
    *exit = trouble_as(r, "no-report", "no status report from the daemon within %s s (%s)%s%s",
                       seconds_text(r.wait_ms).s, late.text, why.text[0] != 0 ? ": " : "", why.text);
    return false;
  }
  return true;
}

int no_record(const Request& r) {
  return trouble_as(r, "no-record", "the daemon holds no record of %s; nothing was asked of it, so none was made",
                    r.conn.text().s);
}

int run_counters(const Request& r, OamSocket& sock) {
  const StopSignals signals;
  Message why;
  ChannelState st;
  int exit = kExitTrouble;
  if (!ask_status_first(r, sock, signals, &st, &exit)) return exit;
  if (!st.has_record) return no_record(r);
  atmoam::CountersReport c;
  const auto result = read_counters(r, sock, signals, &c, &why);
  if (result != FifoReader::Result::kRecord) return report_failed(r, result, "counters", why);
  if (r.json) {
    atmoam::ctl::print_counters_json(r.conn, c);
  } else {
    atmoam::ctl::print_counters_text(r.conn, c);
  }
  return kExitOk;
}

// The record of a command that brings no report; `said` what was asked.
atmoam::Record plain_command(const Request& r, Message* said) {
  const uint8_t vpi = r.conn.vpi;
  const atmoam::ctl::ConnectionText conn = r.conn.text();
  const char* scope = r.segment ? "segment" : "end-to-end";
  switch (r.action) {
    case Action::kStart:
      fail(said, "start: %s loopback test on %s, one cell every %u ms", scope, conn.s, r.period_ms);
      return atmoam::start_command(vpi, r.conn.vci, r.segment ? atmoam::kModeSegment : atmoam::kModeEndToEnd,
                                   r.period_ms);
    case Action::kStop:
      fail(said, "stop: %s loopback test on %s", scope, conn.s);
      return atmoam::stop_command(vpi, r.conn.vci, r.segment ? atmoam::kScopeSegment : atmoam::kScopeEndToEnd);
    case Action::kEnable:
      fail(said, "enable: OAM on PVC %s", conn.s);
      return atmoam::enable_oam_command(vpi, static_cast<uint8_t>(r.conn.vci));
    case Action::kReset:
      fail(said, "reset: cell counters of %s", conn.s);
      return atmoam::counters_reset_command(vpi, r.conn.vci);
    default: {
      std::array<int32_t, atmoam::kFsmTimerValues> ms{};
      for (int i = 0; i < atmoam::kFsmTimerValues; ++i) ms[i] = r.fsm_ms[i];
      fail(said, "fsm-timers: FSM timers of %s (ms, 0 unchanged): %d %d %d %d %d", conn.s, static_cast<int>(ms[0]),
           static_cast<int>(ms[1]), static_cast<int>(ms[2]), static_cast<int>(ms[3]), static_cast<int>(ms[4]));
      return atmoam::fsm_timer_config_command(vpi, r.conn.vci, ms);
    }
  }
}

// The run of the daemon a test is started in, for the start mark: a mark
// of a daemon that has gone since is stale.
atmoam::ctl::DaemonId running_daemon() {
  long pid = 0;
  atmoam::ctl::DaemonId id;
  if (atmoam::ctl::daemon_running(nullptr, &pid)) atmoam::ctl::process_identity(pid, &id);
  return id;
}

// Start: the channel's lock, and no test running on the scope unless
// --force ends it.
int prepare_start(const Request& r, unsigned scope, OamSocket& sock, const StopSignals& signals, ChannelLock& lock,
                  ChannelState* state) {
  Message why;
  bool interrupted = false;
  if (!atmoam::ctl::lock_channel(r, scope, lock, signals, &interrupted, &why))
    return trouble_as(r, "busy", "%s", why.text);
  *state = atmoam::ctl::channel_state(r, sock, signals, nullptr);
  if (!atmoam::ctl::test_on_channel(*state, scope, lock)) return kExitOk;
  if (!r.force) {
    atmoam::ctl::running_message(r, scope, *state, lock, &why);
    return trouble_as(r, "busy", "%s", why.text);
  }
  if (!atmoam::ctl::take_over(r, "start", scope, *state, lock, sock, signals, &why)) {
    return trouble_as(r, "error", "%s", why.text);
  }
  return kExitOk;
}

// After a start, the status says whether the daemon took it: it handles
// records in order, so a report asked for after the start shows the test
// running. While the event script runs, the start waits in the daemon with
// the status request behind it.
// True, after the line, when the daemon is busy with its event script:
// the start waits in it until the script ends.
bool said_queued(const Message& said) {
  const long script = atmoam::ctl::daemon_script_pid();
  if (script <= 0) return false;
  std::printf("%s (queued: atm-oamd is busy running its event script, pid %ld; the test starts when it ends)\n",
              said.text, script);
  return true;
}

int confirm_start(const Request& r, unsigned scope, OamSocket& sock, const StopSignals& signals, ChannelLock& lock,
                  const Message& said) {
  const ChannelState after = atmoam::ctl::channel_state(r, sock, signals, &g_stop);
  if (!after.reported && !g_stop && said_queued(said)) return kExitOk;
  if (after.reported && !(after.has_record && atmoam::ctl::test_runs(after.entry, scope))) {
    lock.set_mark(ChannelLock::Mark::kIdle, nullptr);
    return trouble_as(r, "error", "the daemon did not take the start: no %s test runs on %s after it",
                      atmoam::ctl::scope_name(scope), r.conn.text().s);
  }
  atmoam::ctl::warn_missing_timers(r, "start", scope, after);
  std::printf("%s (sent)\n", said.text);
  return kExitOk;
}

int run_start(const Request& r, OamSocket& sock) {
  const StopSignals signals;
  Message why;
  const unsigned scope = r.segment ? kScopeSeg : kScopeEte;
  ChannelLock lock;
  ChannelState state;
  if (const int exit = prepare_start(r, scope, sock, signals, lock, &state); exit != kExitOk) return exit;
  Message said;
  if (!send_record(sock, plain_command(r, &said), &why)) return trouble_as(r, "error", "%s", why.text);
  lock.set_mark(ChannelLock::Mark::kStart, nullptr, running_daemon());
  if (state.reported) return confirm_start(r, scope, sock, signals, lock, said);
  if (said_queued(said)) return kExitOk;
  std::printf("%s (sent)\n", said.text);
  return kExitOk;
}

// Stop: only a test that runs is stopped; on an idle scope nothing is
// sent, so no record is made for a connection the daemon does not know.
int run_stop(const Request& r, OamSocket& sock) {
  const StopSignals signals;
  Message why;
  const unsigned scope = r.segment ? kScopeSeg : kScopeEte;
  ChannelState st;
  int exit = kExitTrouble;
  if (!ask_status_first(r, sock, signals, &st, &exit)) return exit;
  if (!st.has_record || !atmoam::ctl::test_runs(st.entry, scope)) {
    ChannelLock::clear_start_mark(r.conn, scope);
    std::printf("stop: no %s loopback test was running on %s (nothing sent)\n", atmoam::ctl::scope_name(scope),
                r.conn.text().s);
    return kExitNoResponse;
  }
  Message said;
  if (!send_record(sock, plain_command(r, &said), &why)) return trouble_as(r, "error", "%s", why.text);
  ChannelLock::clear_start_mark(r.conn, scope);
  std::printf("%s (sent)\n", said.text);
  return kExitOk;
}

int run_plain(const Request& r, OamSocket& sock) {
  Message said;
  const atmoam::Record rec = plain_command(r, &said);
  Message why;
  if (!send_record(sock, rec, &why)) return trouble_as(r, "error", "%s", why.text);
  std::printf("%s (sent)\n", said.text);
  return kExitOk;
}

// The F4 AIS/RDI state of a channel's path, for the console view of one
// channel that is in neither state itself (alarm_flag bits; 0 where it
// cannot be told). Only a report with alarms makes the second request.
uint8_t path_alarms_of(const Request& r, const atmoam::ctl::StatusView& channel, const atmoam::StatusEntry& e,
                       OamSocket& sock, const StopSignals& signals) {
  if (!channel.has_alarms() || e.vci == 0 || !atmoam::ctl::alarm_free(e)) return 0;
  Connection path = r.conn;
  path.vci = 0;
  atmoam::ctl::StatusView view;
  atmoam::StatusEntry p;
  Message ignored;
  const atmoam::ctl::StatusQuery q{true, path, 0};
  if (atmoam::ctl::read_status(q, r.wait_ms, sock, signals.wait_mask, &g_stop, &view, &ignored) !=
          FifoReader::Result::kRecord ||
      !view.find(path, &p)) {
    return 0;
  }
  return atmoam::ctl::path_alarm_flags(p);
}

int run_status(const Request& r, OamSocket& sock) {
  const StopSignals signals;
  Message why;
  atmoam::ctl::StatusView view;
  const atmoam::ctl::StatusQuery q{r.has_conn, r.conn, 0};
  const auto result = atmoam::ctl::read_status(q, r.wait_ms, sock, signals.wait_mask, &g_stop, &view, &why);
  if (result != FifoReader::Result::kRecord) return report_failed(r, result, "status report", why);
  if (r.has_conn && view.count() == 0) return no_record(r);
  if (r.json) {
    atmoam::ctl::print_status_json(view);
  } else if (r.wide) {
    atmoam::ctl::print_status_text(view);
  } else if (r.has_conn) {
    // The entry is decoded before a second request replaces the report.
    const atmoam::StatusEntry e = view.entry(0);
    atmoam::ctl::print_status_line(e, path_alarms_of(r, view, e, sock, signals));
  } else {
    atmoam::ctl::print_status_lines(view);
  }
  return kExitOk;
}

int show_help(const Request& r) {
  if (r.help_topic[0] == 0) {
    std::fputs(atmoam::ctl::overview_usage(), stdout);
    return kExitOk;
  }
  const char* text = atmoam::ctl::command_usage(r.help_topic);
  if (text == nullptr) {
    std::fprintf(stderr, "atm-oamctl: unknown command '%s'\n", r.help_topic);
    return kExitTrouble;
  }
  std::fputs(text, stdout);
  return kExitOk;
}

// Whether the command line asks for JSON, for the failures found before
// it could be read whole. getopt has reordered argv by then; under musl a
// slot below argc may hold argv's closing null pointer.
bool wants_json(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--json") == 0 || std::strcmp(argv[i], "-j") == 0) return true;
  }
  return false;
}

int usage_error(int argc, char** argv, const Message& why) {
  std::fprintf(stderr, "atm-oamctl: %s\n", why.text);
  const bool known = argc > 1 && atmoam::ctl::command_usage(argv[1]) != nullptr;
  std::fprintf(stderr, "Try 'atm-oamctl %s%s--help'.\n", known ? argv[1] : "", known ? " " : "");
  if (known && wants_json(argc, argv)) atmoam::ctl::print_error_json(argv[1], nullptr, "usage", why.text);
  return kExitTrouble;
}

// Every command first checks that the daemon runs (ping, which watches its
// pid, on its own): the daemon answers no command, so a record sent to no
// daemon would look like one carried out.
int dispatch(const Request& r, OamSocket& sock) {
  Message why;
  if (r.action != Action::kPing && !atmoam::ctl::daemon_running(&why)) return no_daemon(r, why);
  switch (r.action) {
    case Action::kPing:
      return atmoam::ctl::run_ping(r, sock);
    case Action::kCounters:
      return run_counters(r, sock);
    case Action::kStatus:
      return run_status(r, sock);
    case Action::kStart:
      return run_start(r, sock);
    case Action::kStop:
      return run_stop(r, sock);
    default:
      return run_plain(r, sock);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Message why;
  Request request;
  if (!atmoam::ctl::parse_command_line(argc, argv, &request, &why)) return usage_error(argc, argv, why);
  if (request.action == Action::kHelp) return show_help(request);
  OamSocket sock;
  if (!sock.open(&why)) return trouble_as(request, "error", "%s", why.text);
  return dispatch(request, sock);
}
