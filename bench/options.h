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
  unsigned rounds = 3;        // each subject measured this often; medians shown
  unsigned window = 128;      // outstanding requests
  Sink sink = Sink::kPipe;    // where the programs' standard output goes
  uint64_t memory_cells = 1000000;
  unsigned start_stops = 10000;
  std::vector<unsigned> test_periods_ms{100, 10};  // running-test rows of the scaling table
  std::vector<std::string> only;                   // scenarios to run; empty: all
  std::string daemon;
  std::string baseline;
  std::string preload;

  bool wants(const std::string& scenario) const;
};

inline const std::vector<std::string> kScenarios{"throughput", "latency", "scaling", "memory"};

// Fills `opts` from argv; false (after printing why, or the usage text for
// --help) when the program should stop with `*status`.
bool parse_options(int argc, char** argv, Options* opts, int* status);

}  // namespace atmoam::bench
