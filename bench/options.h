// Command line of oam-bench.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/subject.h"

namespace atmoam::bench {

struct Options {
  uint64_t cells = 1000000;   // per measured flood
  uint64_t warmup = 20000;    // cells before each measured flood
  unsigned samples = 100000;  // latency round trips per subject and round
  unsigned rounds = 5;        // each subject measured this often; medians shown
  unsigned window = 128;      // outstanding requests
  Sink sink = Sink::kPipe;    // where the programs' standard output goes
  uint64_t memory_cells = 1000000;
  unsigned start_stops = 10000;
  std::vector<unsigned> test_periods_ms{100, 10};  // running-test rows of the scaling table
  std::vector<std::string> only;                   // scenarios to run; empty: all
  bool one_record_daemon = false;                  // also the daemon with ATMOAM_BATCH=0, as a row of its own
  unsigned probe_period_ms = 20;                   // the answering rows: one request on the healthy channel this often
  unsigned situation_ms = 6000;                    // the answering rows: how long each situation is measured
  unsigned grace_ms = 1000;                        // the answering rows: how long answers are waited for afterwards
  unsigned script_s = 4;                           // the answering rows: how long the event script runs
  // Paced load: the rates in cells/s of its rows, and how long each run lasts.
  std::vector<unsigned> paced_rates{2000, 300000};
  unsigned paced_ms = 2000;
  std::string daemon;
  std::string before_daemon;  // another atm-oamd build measured beside it; empty: none
  std::string baseline;
  std::string batched;
  std::string preload;
  std::string overrun_shim;

  bool wants(const std::string& scenario) const;
};

inline const std::vector<std::string> kScenarios{"throughput", "latency", "scaling", "memory",
                                                 "answering",  "paced",   "status"};

// The shipped daemon as the options name it.
inline SubjectPlan daemon_plan(const Options& o) { return subject_plan("atm-oamd", o.daemon, {}, o.preload, true); }

// Fills `opts` from argv; false (after printing why, or the usage text for
// --help) when the program should stop with `*status`.
bool parse_options(int argc, char** argv, Options* opts, int* status);

}  // namespace atmoam::bench
