// What atm-oamctl prints for the daemon's reports: a ping-like summary of
// a counted test and the named cell counters, as text or as one JSON
// object for scripts, on standard output.
#pragma once

#include "tools/ctl/args.h"
#include "tools/sim/commands.h"

namespace atmoam::ctl {

enum class PingStatus { kComplete, kInterrupted, kNoReport, kNoDaemon, kError };

// What a ping found out. The counts come from the connection's counters
// (0: cells sent by tests, 1: responses matched) read before the start and
// after the test; the round-trip times from the statistics record.
struct PingResult {
  Connection conn;
  uint32_t count = 0;  // cells asked for
  uint32_t period_ms = 0;
  uint32_t timeout_ms = 0;  // the daemon's response timeout for that period
  PingStatus status = PingStatus::kError;
  bool counted = false;  // the counts below are known
  uint32_t transmitted = 0;
  uint32_t received = 0;  // answers matched, late ones included
  uint32_t lost = 0;
  bool late_known = false;  // only a test that ran to its end tells
  uint32_t late = 0;        // answers after the response timeout
  bool have_stats = false;
  sim::StatsReport stats;  // as the daemon published it
  const char* error = "";  // why, for the statuses other than complete and interrupted
};

void print_ping_banner(const Connection& conn, uint32_t count, uint32_t period_ms);
// The summary on standard output: text when there are counts to show, and
// with `json` one object for every outcome.
void print_ping_summary_text(const PingResult& r);
void print_ping_summary_json(const PingResult& r);

void print_counters_text(const Connection& conn, const sim::CountersReport& c);
void print_counters_json(const Connection& conn, const sim::CountersReport& c);

// Names of the four counters the daemon advances (0 to 3).
const char* counter_name(int index);

}  // namespace atmoam::ctl
