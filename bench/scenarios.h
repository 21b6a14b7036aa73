// The benchmarks. Each runs the daemon and its baselines in the same run
// and prints a table led by the ratios; wrong answers (a request not
// answered exactly once, or answered wrongly) and a growing heap are
// recorded in the verdict, times never are.
#pragma once

#include <string>
#include <vector>

#include "bench/options.h"

namespace atmoam::bench {

inline constexpr double kOc3CellsPerSecond = 353207;

struct Verdict {
  std::vector<std::string> failures;
  void fail(std::string why) { failures.push_back(std::move(why)); }
  bool ok() const { return failures.empty(); }
};

void run_throughput(const Options& o, Verdict& v);
void run_latency(const Options& o, Verdict& v);
void run_scaling(const Options& o, Verdict& v);
void run_memory(const Options& o, Verdict& v);
// How long the far end's requests on a healthy channel wait while the
// daemon is kept waiting elsewhere: one row per situation, beside idle.
void run_answering(const Options& o, Verdict& v);
// CPU per cell and latency at fixed request rates, against the batched
// answerer (bench/load.cpp).
void run_paced(const Options& o, Verdict& v);
// How long a status report of 10,000 connections takes to reach the end
// of file of a reader that keeps reading (bench/load.cpp).
void run_status_drain(const Options& o, Verdict& v);

}  // namespace atmoam::bench
