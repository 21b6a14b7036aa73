// What atm-oamctl prints for the daemon's reports: a ping-like summary of
// a counted test and the named cell counters, as text or as one JSON
// object for scripts, on standard output.
#pragma once

#include "tools/ctl/args.h"
#include "tools/sim/commands.h"

namespace atmoam::ctl {

struct PingResult {
  Connection conn;
  uint32_t count = 0;  // cells the test accounts for
  uint32_t period_ms = 0;
  sim::StatsReport stats;  // as the daemon published it
};

void print_ping_banner(const Connection& conn, uint32_t count, uint32_t period_ms);
void print_ping_summary_text(const PingResult& r);
void print_ping_summary_json(const PingResult& r);

void print_counters_text(const Connection& conn, const sim::CountersReport& c);
void print_counters_json(const Connection& conn, const sim::CountersReport& c);

// Names of the four counters the daemon advances (0 to 3).
const char* counter_name(int index);

}  // namespace atmoam::ctl
