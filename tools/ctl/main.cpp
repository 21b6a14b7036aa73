// atm-oamctl: drives atm-oamd with command records sent to the OAM kernel
// module (netlink port 0) and reads the daemon's reports from its FIFOs.
// Written for the box's flash: no exceptions, no C++ runtime library,
// fixed buffers and printf.
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "tools/ctl/args.h"
#include "tools/ctl/fifo_reader.h"
#include "tools/ctl/oam_socket.h"
#include "tools/ctl/report.h"
#include "tools/sim/commands.h"

namespace {

using atmoam::ctl::Action;
using atmoam::ctl::fail;
using atmoam::ctl::FifoReader;
using atmoam::ctl::Message;
using atmoam::ctl::now_ms;
using atmoam::ctl::OamSocket;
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

// Sends one command and reads the report it brings, from the FIFO at
// `path`, opened before the send.
FifoReader::Result command_and_report(const sim::Record& rec, const char* path, uint8_t* out, std::size_t size,
                                      uint64_t deadline_ms, OamSocket& sock, const StopSignals& signals, Message* why) {
  FifoReader fifo;
  if (!fifo.open(path, why)) return FifoReader::Result::kError;
  if (!send_record(sock, rec, why)) {
    fifo.remove_if_created();
    return FifoReader::Result::kError;
  }
  return fifo.read_record(out, size, deadline_ms, signals.wait_mask, &g_stop, why);
}

struct Seconds {
  char s[32];
};

Seconds seconds_text(uint64_t ms) {
  Seconds t;
  std::snprintf(t.s, sizeof t.s, "%.3g", static_cast<double>(ms) / 1000.0);
  return t;
}

int run_ping(const Request& r, OamSocket& sock) {
  const StopSignals signals;
  const atmoam::ctl::ConnectionText conn = r.conn.text();
  if (!r.json) atmoam::ctl::print_ping_banner(r.conn, r.count, r.period_ms);
  std::fflush(stdout);
  // The last cell goes out count periods after the start; its response
  // timer ends within one more period.
  const uint64_t test_ms = (uint64_t{r.count} + 1) * r.period_ms;
  const uint64_t deadline = now_ms() + test_ms + r.wait_ms;
  uint8_t buf[sim::kStatsReportSize];
  char path[sim::kFifoPathMax];
  sim::format_fifo_path(path, sizeof path, sim::ReportFifo::kStats, r.conn.vpi, r.conn.vci);
  Message why;
  const auto start = sim::counted_start_command(r.conn.vpi, r.conn.vci, static_cast<uint16_t>(r.count),
                                                static_cast<uint16_t>(r.period_ms));
  const auto result = command_and_report(start, path, buf, sizeof buf, deadline, sock, signals, &why);
  if (result == FifoReader::Result::kError) return trouble("ping %s: %s", conn.s, why.text);
  if (result != FifoReader::Result::kRecord) {
    // Stop the test this run started, so it does not go on unread.
    send_record(sock, sim::stop_command(r.conn.vpi, r.conn.vci, sim::kScopeEndToEnd), nullptr);
    if (result == FifoReader::Result::kInterrupted) {
      std::fprintf(stderr, "--- %s: interrupted, test stopped (the daemon publishes statistics only at the end)\n",
                   conn.s);
      return kExitNoResponse;
    }
    return trouble(
        "ping %s: no statistics from the daemon within %s s after the test's end; test stopped (is "
        "atm-oamd running?)",
        conn.s, seconds_text(r.wait_ms).s);
  }
  const atmoam::ctl::PingResult res{r.conn, r.count, r.period_ms, *sim::decode_stats_report(buf, sizeof buf)};
  if (r.json) {
    atmoam::ctl::print_ping_summary_json(res);
  } else {
    atmoam::ctl::print_ping_summary_text(res);
  }
  return res.stats.responses > 0 ? kExitOk : kExitNoResponse;
}

int run_counters(const Request& r, OamSocket& sock) {
  const StopSignals signals;
  const atmoam::ctl::ConnectionText conn = r.conn.text();
  uint8_t buf[sim::kCountersReportSize];
  char path[sim::kFifoPathMax];
  sim::format_fifo_path(path, sizeof path, sim::ReportFifo::kCounters, r.conn.vpi, r.conn.vci);
  Message why;
  const uint64_t deadline = now_ms() + r.wait_ms;
  const auto result = command_and_report(sim::counters_report_command(r.conn.vpi, r.conn.vci), path, buf, sizeof buf,
                                         deadline, sock, signals, &why);
  if (result == FifoReader::Result::kError) return trouble("counters %s: %s", conn.s, why.text);
  if (result == FifoReader::Result::kInterrupted) return trouble("counters %s: interrupted", conn.s);
  if (result == FifoReader::Result::kTimeout) {
    return trouble("counters %s: no counters from the daemon within %s s (is atm-oamd running?)", conn.s,
                   seconds_text(r.wait_ms).s);
  }
  const sim::CountersReport c = *sim::decode_counters_report(buf, sizeof buf);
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
  Message why;
  if (!send_record(sock, rec, &why)) return trouble("%s %s: %s", name, r.conn.text().s, why.text);
  std::printf("%s (sent)\n", said.text);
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
    default:
      return run_plain(request, sock);
  }
}
