// atm-oamctl: drives atm-oamd with command records sent to the OAM kernel
// module (netlink port 0) and reads the daemon's reports from its FIFOs.
#include <signal.h>

#include <cstdio>
#include <string>

#include "tools/ctl/args.h"
#include "tools/ctl/fifo_reader.h"
#include "tools/ctl/oam_socket.h"
#include "tools/ctl/report.h"
#include "tools/sim/commands.h"

namespace {

using atmoam::ctl::Action;
using atmoam::ctl::Clock;
using atmoam::ctl::FifoReader;
using atmoam::ctl::OamSocket;
using atmoam::ctl::Request;
namespace sim = atmoam::sim;

constexpr int kExitOk = 0;
constexpr int kExitNoResponse = 1;
constexpr int kExitTrouble = 2;

volatile sig_atomic_t g_stop = 0;

void note_stop(int) { g_stop = 1; }

int trouble(const std::string& what) {
  std::fprintf(stderr, "atm-oamctl: %s\n", what.c_str());
  return kExitTrouble;
}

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
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
      sigaction(s, &sa, nullptr);
      sigaddset(&block, s);
    }
    sigprocmask(SIG_BLOCK, &block, &wait_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&wait_mask, s);
  }
};

bool send_record(OamSocket& sock, const sim::Record& rec, std::string* why) { return sock.send(rec.data(), why); }

// Sends one command and reads the report it brings, from the FIFO at
// `path`, opened before the send.
FifoReader::Result command_and_report(const sim::Record& rec, const std::string& path, uint8_t* out, std::size_t size,
                                      Clock::time_point deadline, OamSocket& sock, const StopSignals& signals,
                                      std::string* why) {
  FifoReader fifo;
  if (!fifo.open(path, why)) return FifoReader::Result::kError;
  if (!send_record(sock, rec, why)) {
    fifo.remove_if_created();
    return FifoReader::Result::kError;
  }
  return fifo.read_record(out, size, deadline, signals.wait_mask, &g_stop, why);
}

std::string seconds_text(uint64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", static_cast<double>(ms) / 1000.0);
  return buf;
}

int run_ping(const Request& r, OamSocket& sock) {
  const StopSignals signals;
  const std::string name = "ping " + r.conn.text();
  if (!r.json) std::fputs(atmoam::ctl::ping_banner(r.conn, r.count, r.period_ms).c_str(), stdout);
  std::fflush(stdout);
  // The last cell goes out count periods after the start; its response
  // timer ends within one more period.
  const uint64_t test_ms = (uint64_t{r.count} + 1) * r.period_ms;
  const auto deadline = Clock::now() + std::chrono::milliseconds(test_ms + r.wait_ms);
  uint8_t buf[sim::kStatsReportSize];
  std::string why;
  const auto start = sim::counted_start_command(r.conn.vpi, r.conn.vci, static_cast<uint16_t>(r.count),
                                                static_cast<uint16_t>(r.period_ms));
  const auto result = command_and_report(start, sim::stats_fifo_path(r.conn.vpi, r.conn.vci), buf, sizeof buf, deadline,
                                         sock, signals, &why);
  if (result == FifoReader::Result::kError) return trouble(name + ": " + why);
  if (result != FifoReader::Result::kRecord) {
    // Stop the test this run started, so it does not go on unread.
    std::string ignored;
    send_record(sock, sim::stop_command(r.conn.vpi, r.conn.vci, sim::kScopeEndToEnd), &ignored);
    if (result == FifoReader::Result::kInterrupted) {
      std::fprintf(stderr, "--- %s: interrupted, test stopped (the daemon publishes statistics only at the end)\n",
                   r.conn.text().c_str());
      return kExitNoResponse;
    }
    return trouble(name + ": no statistics from the daemon within " + seconds_text(r.wait_ms) +
                   " s after the test's end; test stopped (is atm-oamd running?)");
  }
  atmoam::ctl::PingResult res{r.conn, r.count, r.period_ms, *sim::decode_stats_report(buf, sizeof buf)};
  const std::string out = r.json ? atmoam::ctl::ping_summary_json(res) : atmoam::ctl::ping_summary_text(res);
  std::fputs(out.c_str(), stdout);
  return res.stats.responses > 0 ? kExitOk : kExitNoResponse;
}

int run_counters(const Request& r, OamSocket& sock) {
  const StopSignals signals;
  const std::string name = "counters " + r.conn.text();
  uint8_t buf[sim::kCountersReportSize];
  std::string why;
  const auto deadline = Clock::now() + std::chrono::milliseconds(r.wait_ms);
  const auto result = command_and_report(sim::counters_report_command(r.conn.vpi, r.conn.vci),
                                         sim::counters_fifo_path(r.conn.vpi, r.conn.vci), buf, sizeof buf, deadline,
                                         sock, signals, &why);
  if (result == FifoReader::Result::kError) return trouble(name + ": " + why);
  if (result == FifoReader::Result::kInterrupted) return trouble(name + ": interrupted");
  if (result == FifoReader::Result::kTimeout) {
    return trouble(name + ": no counters from the daemon within " + seconds_text(r.wait_ms) +
                   " s (is atm-oamd running?)");
  }
  const sim::CountersReport c = *sim::decode_counters_report(buf, sizeof buf);
  const std::string out = r.json ? atmoam::ctl::counters_json(r.conn, c) : atmoam::ctl::counters_text(r.conn, c);
  std::fputs(out.c_str(), stdout);
  return kExitOk;
}

// The record of a command that brings no report, and what was asked.
sim::Record plain_command(const Request& r, std::string* said) {
  const uint8_t vpi = r.conn.vpi;
  const std::string conn = r.conn.text();
  const char* scope = r.segment ? "segment" : "end-to-end";
  switch (r.action) {
    case Action::kStart:
      *said = std::string("start: ") + scope + " loopback test on " + conn + ", one cell every " +
              std::to_string(r.period_ms) + " ms";
      return sim::start_command(vpi, r.conn.vci, r.segment ? sim::kModeSegment : sim::kModeEndToEnd, r.period_ms);
    case Action::kStop:
      *said = std::string("stop: ") + scope + " loopback test on " + conn;
      return sim::stop_command(vpi, r.conn.vci, r.segment ? sim::kScopeSegment : sim::kScopeEndToEnd);
    case Action::kEnable:
      *said = "enable: OAM on PVC " + conn;
      return sim::enable_oam_command(vpi, static_cast<uint8_t>(r.conn.vci));
    case Action::kReset:
      *said = "reset: cell counters of " + conn;
      return sim::counters_reset_command(vpi, r.conn.vci);
    default: {
      std::array<int32_t, sim::kFsmTimerValues> ms{};
      for (int i = 0; i < sim::kFsmTimerValues; ++i) ms[i] = r.fsm_ms[i];
      *said = "fsm-timers: FSM timers of " + conn + " (ms, 0 unchanged):";
      for (int32_t v : ms) *said += " " + std::to_string(v);
      return sim::fsm_timer_config_command(vpi, r.conn.vci, ms);
    }
  }
}

int run_plain(const Request& r, OamSocket& sock) {
  std::string said;
  const sim::Record rec = plain_command(r, &said);
  std::string why;
  if (!send_record(sock, rec, &why)) return trouble(said.substr(0, said.find(':')) + " " + r.conn.text() + ": " + why);
  std::printf("%s (sent)\n", said.c_str());
  return kExitOk;
}

int show_help(const Request& r) {
  if (r.help_topic.empty()) {
    std::fputs(atmoam::ctl::overview_usage().c_str(), stdout);
    return kExitOk;
  }
  const std::string text = atmoam::ctl::command_usage(r.help_topic);
  if (text.empty()) return trouble("unknown command '" + r.help_topic + "'");
  std::fputs(text.c_str(), stdout);
  return kExitOk;
}

int usage_error(int argc, char** argv, const std::string& why) {
  std::fprintf(stderr, "atm-oamctl: %s\n", why.c_str());
  const bool known = argc > 1 && !atmoam::ctl::command_usage(argv[1]).empty();
  std::fprintf(stderr, "Try 'atm-oamctl %s--help'.\n", known ? (std::string(argv[1]) + " ").c_str() : "");
  return kExitTrouble;
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  const auto request = atmoam::ctl::parse_command_line(argc, argv, &why);
  if (!request) return usage_error(argc, argv, why);
  if (request->action == Action::kHelp) return show_help(*request);
  OamSocket sock;
  if (!sock.open(&why)) return trouble(why);
  switch (request->action) {
    case Action::kPing:
      return run_ping(*request, sock);
    case Action::kCounters:
      return run_counters(*request, sock);
    default:
      return run_plain(*request, sock);
  }
}
