#include "bench/scenarios.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "bench/far_end.h"
#include "bench/proc_info.h"
#include "bench/report.h"
#include "bench/session.h"
#include "bench/subject.h"
#include "tools/sim/commands.h"

namespace atmoam::bench {

namespace {

using std::chrono::milliseconds;

// The programs under measurement.
struct Programs {
  SubjectPlan daemon;
  SubjectPlan daemon_before;      // another build of the daemon, measured beside it
  SubjectPlan daemon_one_record;  // the daemon with batching switched off
  SubjectPlan one_record;         // the one-record answerer: the echo with the daemon's per-record output
  SubjectPlan batched;            // the batched answerer with the same output: the limit
  SubjectPlan echo;               // the echo without output
  SubjectPlan echo_direct;        // the same without the preload: what the test bed costs
};

Programs programs(const Options& o) {
  SubjectPlan one_record_daemon = daemon_plan(o);
  one_record_daemon.label = "atm-oamd, one record at a time";
  one_record_daemon.env = {"ATMOAM_BATCH=0"};
  SubjectPlan before = daemon_plan(o);
  before.label = "atm-oamd before";
  before.path = o.before_daemon;
  return Programs{
      daemon_plan(o),
      before,
      one_record_daemon,
      subject_plan("one-record answerer", o.baseline, {"--output"}, o.preload, true),
      subject_plan("batched answerer", o.batched, {"--output"}, o.preload, true),
      subject_plan("echo, no output", o.baseline, {}, o.preload, false),
      subject_plan("echo, no output, no preload", o.baseline, {"--direct"}, "", false),
  };
}

std::vector<sim::Record> start_commands(const std::vector<Connection>& conns, uint8_t mode, unsigned period_ms) {
  std::vector<sim::Record> r;
  r.reserve(conns.size());
  for (const Connection& c : conns) r.push_back(sim::start_command(c.vpi, c.vci, mode, period_ms));
  return r;
}

std::vector<sim::Record> stop_commands(const std::vector<Connection>& conns, uint8_t scope) {
  std::vector<sim::Record> r;
  r.reserve(conns.size());
  for (const Connection& c : conns) r.push_back(sim::stop_command(c.vpi, c.vci, scope));
  return r;
}

// What one measured flood gave.
struct Sample {
  bool ok = false;
  double cells_per_second = 0;
  uint64_t cells = 0;
  uint64_t test_cells = 0;         // the daemon's own test cells answered meanwhile
  double cpu_ns_per_cell = 0;      // the program's CPU time per answered cell
  double cpu_spread = 0;           // over the rounds: (largest - smallest) / median of cpu_ns_per_cell
  std::vector<double> cpu_rounds;  // cpu_ns_per_cell of every round, in round order
  double far_end_busy = 0;         // share of the run the far end's busier thread was on a CPU
  double sender_busy = 0;          // the same for its sender thread
  double receiver_busy = 0;        // and its receiver thread
  double program_busy = 0;         // share of the run the program was on a CPU
  uint64_t out_bytes = 0;          // standard output during the measured flood
  uint64_t out_lines = 0;
};

// Starts `plan`, starts tests on `conns` when test_period_ms is not 0 (the
// daemon only), warms up, and measures one flood over `conns`.
Sample measure_flood(const SubjectPlan& plan, const Options& o, const std::vector<Connection>& conns,
                     unsigned test_period_ms, Verdict& v) {
  Sample out;
  Session s;
  std::string why;
  if (!s.open(plan, o, &why)) {
    v.fail(plan.label + ": " + why);
    return out;
  }
  if (test_period_ms != 0) {
    s.far.set_answer_tests(true);
    if (!s.send_all(start_commands(conns, sim::kModeEndToEnd, test_period_ms), &why)) {
      v.fail(plan.label + ": start commands: " + why);
      return out;
    }
    // The tests are running once a cell of each has been answered.
    const Tally t = s.far.serve(kStallBound, conns.size());
    if (!check(v, s, "starting the tests", t)) return out;
    if (t.test_cells < conns.size()) {
      v.fail(plan.label + ": only " + std::to_string(t.test_cells) + " test cells within " +
             std::to_string(kStallBound.count()) + " s of the start commands");
      return out;
    }
  }
  // At least one cell before the measurement: the daemon's first flush
  // carries its banner.
  // Every connection's record is made there, so the flood measures
  // lookups, not creations.
  const uint64_t warmup = std::max<uint64_t>({o.warmup, 1, conns.size()});
  if (!check(v, s, "warm-up", s.far.flood(FloodPlan{warmup, o.window, conns}).tally)) return out;
  s.subject.output_settled();
  const uint64_t bytes_before = s.subject.output_bytes();
  const uint64_t lines_before = s.subject.output_lines();
  const FloodResult r = s.far.flood(FloodPlan{o.cells, o.window, conns});
  if (!check(v, s, "flood", r.tally)) return out;
  if (!s.subject.output_settled()) {
    v.fail(plan.label + ": its output was not drained within 10 s of the flood");
    return out;
  }
  out.out_bytes = s.subject.output_bytes() - bytes_before;
  out.out_lines = s.subject.output_lines() - lines_before;
  // One "l" per answered request and nothing else (or nothing at all)
  // when no test runs.
  const uint64_t expected = plan.prints_per_cell ? r.tally.answered : 0;
  if (test_period_ms == 0 && s.subject.output_counted() && out.out_bytes != expected) {
    v.fail(plan.label + ": printed " + std::to_string(out.out_bytes) + " bytes (" + std::to_string(out.out_lines) +
           " lines) while answering " + std::to_string(r.tally.answered) + " cells; expected " +
           std::to_string(expected));
    return out;
  }
  out.ok = true;
  out.cells_per_second = r.cells_per_second();
  out.cells = r.tally.answered;
  out.test_cells = r.tally.test_cells;
  out.cpu_ns_per_cell = r.tally.answered > 0 ? r.program_cpu_s * 1e9 / static_cast<double>(r.tally.answered) : 0;
  out.far_end_busy = r.far_end_busy();
  out.sender_busy = r.seconds > 0 ? r.sender_cpu_s / r.seconds : 0;
  out.receiver_busy = r.seconds > 0 ? r.receiver_cpu_s / r.seconds : 0;
  out.program_busy = r.seconds > 0 ? r.program_cpu_s / r.seconds : 0;
  return out;
}

// One program on one kind of work.
struct Job {
  const SubjectPlan* plan;
  std::vector<Connection> conns;
  unsigned test_period_ms = 0;  // 0: no test runs
};

// Runs every job `rounds` times; the medians per job. Rounds are the outer
// loop, so a drift of the machine's speed spreads over all jobs, and the
// jobs of a group (the ones compared with each other) run next to each
// other, in an order that rotates from round to round so no job is
// always first.
std::vector<std::vector<Sample>> measure_rounds(const std::vector<std::vector<Job>>& groups, const Options& o,
                                                Verdict& v, uint64_t* checked) {
  struct Runs {
    std::vector<double> rate, cpu, busy, far_busy, sender_busy, receiver_busy;
  };
  std::vector<std::vector<Runs>> runs(groups.size());
  std::vector<std::vector<Sample>> result(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    runs[g].resize(groups[g].size());
    result[g].resize(groups[g].size());
  }
  for (unsigned r = 0; r < o.rounds; ++r) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::size_t n = groups[g].size();
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = (k + r) % n;
        const Job& job = groups[g][i];
        const Sample s = measure_flood(*job.plan, o, job.conns, job.test_period_ms, v);
        if (!s.ok) continue;
        Runs& u = runs[g][i];
        u.rate.push_back(s.cells_per_second);
        u.cpu.push_back(s.cpu_ns_per_cell);
        u.busy.push_back(s.program_busy);
        u.far_busy.push_back(s.far_end_busy);
        u.sender_busy.push_back(s.sender_busy);
        u.receiver_busy.push_back(s.receiver_busy);
        result[g][i].test_cells += s.test_cells;
        result[g][i].cells += s.cells;
        result[g][i].out_lines += s.out_lines;
        *checked += s.cells;
      }
    }
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t i = 0; i < groups[g].size(); ++i) {
      const Runs& u = runs[g][i];
      Sample& out = result[g][i];
      out.ok = u.rate.size() == o.rounds;
      out.cells_per_second = median(u.rate);
      out.cpu_ns_per_cell = median(u.cpu);
      out.cpu_rounds = u.cpu;
      if (!u.cpu.empty() && out.cpu_ns_per_cell > 0) {
        const auto [lo, hi] = std::minmax_element(u.cpu.begin(), u.cpu.end());
        out.cpu_spread = (*hi - *lo) / out.cpu_ns_per_cell;
      }
      out.program_busy = median(u.busy);
      out.far_end_busy = median(u.far_busy);
      out.sender_busy = median(u.sender_busy);
      out.receiver_busy = median(u.receiver_busy);
    }
  }
  return result;
}

std::string ns_per_cell(double cells_per_second) {
  return cells_per_second > 0 ? fixed(1e9 / cells_per_second, 0) : "-";
}

std::string ratio(double a, double b) { return a > 0 && b > 0 ? fixed(a / b, 2) : "-"; }

std::string percent(double share) { return fixed(share * 100, 0) + " %"; }

std::string yes_no(bool b) { return b ? "yes" : "NO"; }

// The median over the rounds of a's CPU per cell over b's in the same
// round: the two ran next to each other, so a drift of the machine's speed
// between rounds cancels out.
std::string paired_cpu_ratio(const Sample& a, const Sample& b) {
  if (a.cpu_rounds.empty() || a.cpu_rounds.size() != b.cpu_rounds.size()) return "-";
  std::vector<double> r;
  for (std::size_t i = 0; i < a.cpu_rounds.size(); ++i) {
    if (b.cpu_rounds[i] > 0) r.push_back(a.cpu_rounds[i] / b.cpu_rounds[i]);
  }
  if (r.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
  return fixed(median(r), 2) + " (rounds " + fixed(*lo, 2) + " to " + fixed(*hi, 2) + ")";
}

void print_checked(uint64_t cells, const Verdict& v, std::size_t failures_before) {
  if (v.failures.size() == failures_before) {
    std::printf("  All %s requests answered exactly once and correctly.\n",
                grouped(static_cast<double>(cells)).c_str());
  } else {
    std::printf("  WRONG ANSWERS: see the failures at the end.\n");
  }
}

}  // namespace

void run_throughput(const Options& o, Verdict& v) {
  const std::size_t failures_before = v.failures.size();
  const Programs p = programs(o);
  std::printf("\nLoopback answering throughput\n");
  std::printf("  %s cells per run after %s warm-up cells, window %u, 1 connection (1/32), output to %s,\n",
              grouped(static_cast<double>(o.cells)).c_str(), grouped(static_cast<double>(o.warmup)).c_str(), o.window,
              sink_name(o.sink));
  std::printf("  median of %u round(s), every program in every round; far end: %s\n\n", o.rounds,
              far_end_cpus().note.c_str());
  uint64_t checked = 0;
  std::vector<const SubjectPlan*> plans{&p.daemon};
  if (!o.before_daemon.empty()) plans.push_back(&p.daemon_before);
  if (o.one_record_daemon) plans.push_back(&p.daemon_one_record);
  for (const SubjectPlan* baseline : {&p.one_record, &p.batched, &p.echo, &p.echo_direct}) plans.push_back(baseline);
  const std::size_t d = 0;
  const std::size_t before = 1;  // when there is one
  const std::size_t one = 1 + (o.before_daemon.empty() ? 0 : 1) + (o.one_record_daemon ? 1 : 0);
  const std::size_t one_record_daemon = one - 1;  // when there is one
  const std::size_t batch = one + 1;
  std::vector<Job> jobs;
  jobs.reserve(plans.size());
  for (const SubjectPlan* plan : plans) jobs.push_back(Job{plan, connections(1)});
  const std::vector<Sample> s = measure_rounds({jobs}, o, v, &checked)[0];
  auto rate = [&](std::size_t i) { return s[i].cells_per_second; };
  auto cpu = [&](std::size_t i) { return s[i].cpu_ns_per_cell; };

  std::printf("  CPU time per answered cell leads: it is the program's own cost; cells/s also depends on\n");
  std::printf("  the far end and the scheduler. Ratios, measured side by side in this run:\n");
  std::printf("    CPU per cell, atm-oamd / one-record answerer: %s; / batched answerer: %s\n",
              ratio(cpu(d), cpu(one)).c_str(), ratio(cpu(d), cpu(batch)).c_str());
  if (!o.before_daemon.empty()) {
    std::printf("    atm-oamd / atm-oamd before (%s):\n", o.before_daemon.c_str());
    std::printf("      CPU per cell %s, round by round %s; cells/s %s\n", ratio(cpu(d), cpu(before)).c_str(),
                paired_cpu_ratio(s[d], s[before]).c_str(), ratio(rate(d), rate(before)).c_str());
  }
  if (o.one_record_daemon) {
    std::printf("    CPU per cell, atm-oamd / atm-oamd one record at a time: %s (goal at most 0.70: %s)\n",
                ratio(cpu(d), cpu(one_record_daemon)).c_str(),
                yes_no(cpu(one_record_daemon) > 0 && cpu(d) / cpu(one_record_daemon) <= 0.7).c_str());
  }
  std::printf("    atm-oamd / one-record answerer, cells/s:  %s\n", ratio(rate(d), rate(one)).c_str());
  std::printf("    atm-oamd / batched answerer, cells/s:     %s\n", ratio(rate(d), rate(batch)).c_str());
  std::printf("    (the goals on CPU per cell are in the scaling and paced tables)\n");
  std::printf("\n");
  Table t({"program", "CPU ns/cell", "CPU spread", "CPU vs one-record", "CPU vs batched", "vs one-record", "vs batched",
           "cells/s", "ns/cell", "x OC-3", "busy", "far end busy", "sender / receiver"});
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const double c = rate(i);
    t.row({plans[i]->label, fixed(cpu(i), 0), percent(s[i].cpu_spread), ratio(cpu(i), cpu(one)),
           ratio(cpu(i), cpu(batch)), ratio(c, rate(one)), ratio(c, rate(batch)), grouped(c), ns_per_cell(c),
           ratio(c, kOc3CellsPerSecond), percent(s[i].program_busy), percent(s[i].far_end_busy),
           fixed(s[i].sender_busy * 100, 0) + " / " + percent(s[i].receiver_busy)});
  }
  t.row({"OC-3 line rate", "", "", "", "", "", "", grouped(kOc3CellsPerSecond), ns_per_cell(kOc3CellsPerSecond), "",
         "1.00"});
  t.print();
  std::printf("\n  CPU ns/cell: the program's CPU time (user and system) per answered cell, median of the rounds;\n");
  std::printf("  CPU spread: (largest - smallest) / median of that figure over the rounds;\n");
  std::printf("  busy: share of the run the program was on a CPU (100 %%: it set the pace);\n");
  std::printf("  far end busy: the same for the far end's busier thread (near 100 %%: the far end set the pace),\n");
  std::printf("  sender / receiver: the same for each of its two threads\n");
  print_checked(checked, v, failures_before);
}

void run_latency(const Options& o, Verdict& v) {
  const std::size_t failures_before = v.failures.size();
  const Programs p = programs(o);
  std::vector<const SubjectPlan*> plans{&p.daemon};
  if (o.one_record_daemon) plans.push_back(&p.daemon_one_record);
  plans.insert(plans.end(), {&p.one_record, &p.batched, &p.echo});
  const std::size_t one = o.one_record_daemon ? 2 : 1;
  const std::size_t batch = one + 1;
  const unsigned warmup = o.samples / 10;
  std::printf("\nAnswer latency: one request at a time, round trip from the far end's send to its receive\n");
  std::printf("  %s round trips per program and round after %s warm-up ones, %u round(s), output to %s\n\n",
              grouped(o.samples).c_str(), grouped(warmup).c_str(), o.rounds, sink_name(o.sink));
  std::vector<std::vector<uint64_t>> rtt(plans.size());
  uint64_t checked = 0;
  for (unsigned r = 0; r < o.rounds; ++r) {
    for (std::size_t k = 0; k < plans.size(); ++k) {
      const std::size_t i = (k + r) % plans.size();
      Session s;
      std::string why;
      if (!s.open(*plans[i], o, &why)) {
        v.fail(plans[i]->label + ": " + why);
        continue;
      }
      std::vector<uint64_t> warm;
      if (!check(v, s, "latency warm-up", s.far.ping(warmup, connections(1)[0], &warm))) continue;
      std::vector<uint64_t> got;
      const Tally t = s.far.ping(o.samples, connections(1)[0], &got);
      if (!check(v, s, "latency", t)) continue;
      checked += t.answered;
      rtt[i].insert(rtt[i].end(), got.begin(), got.end());
    }
  }
  Table t({"program", "median vs one-record", "p99 vs one-record", "median vs batched", "p99 vs batched", "samples",
           "median us", "p90 us", "p99 us", "p99.9 us"});
  std::vector<double> med(plans.size());
  std::vector<double> p99(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    std::sort(rtt[i].begin(), rtt[i].end());
    med[i] = static_cast<double>(quantile(rtt[i], 0.5));
    p99[i] = static_cast<double>(quantile(rtt[i], 0.99));
  }
  for (std::size_t i = 0; i < plans.size(); ++i) {
    t.row({plans[i]->label, ratio(med[i], med[one]), ratio(p99[i], p99[one]), ratio(med[i], med[batch]),
           ratio(p99[i], p99[batch]), grouped(static_cast<double>(rtt[i].size())), fixed(med[i] / 1000, 1),
           fixed(static_cast<double>(quantile(rtt[i], 0.9)) / 1000, 1), fixed(p99[i] / 1000, 1),
           fixed(static_cast<double>(quantile(rtt[i], 0.999)) / 1000, 1)});
  }
  t.print();
  std::printf("\n");
  print_checked(checked, v, failures_before);
}

void run_scaling(const Options& o, Verdict& v) {
  const std::size_t failures_before = v.failures.size();
  const Programs p = programs(o);
  std::printf("\nCost as the work grows: throughput with the requests spread round-robin over n connections\n");
  std::printf("  (VPI 1, VCI 32 and up), and with loopback tests running on 12 connections while the flood\n");
  std::printf("  goes over the same 12 (the far end answers the tests' cells); %s cells per run, window %u,\n",
              grouped(static_cast<double>(o.cells)).c_str(), o.window);
  std::printf("  output to %s, median of %u round(s); the answerers run no tests\n\n", sink_name(o.sink), o.rounds);
  struct Row {
    std::string label;
    unsigned conns;
    unsigned period_ms;  // 0: no test running
  };
  std::vector<Row> rows{{"1 conn", 1, 0},
                        {"16 conns", 16, 0},
                        {"256 conns", 256, 0},
                        {"10,000 conns", 10000, 0},
                        {"60,000 conns", 60000, 0}};
  for (const unsigned ms : o.test_periods_ms) {
    rows.push_back({"12 conns, 12 tests @ " + std::to_string(ms) + " ms", 12, ms});
  }
  std::vector<std::vector<Job>> groups;
  groups.reserve(rows.size());
  for (const Row& row : rows) {
    groups.push_back({Job{&p.daemon, connections(row.conns), row.period_ms},
                      Job{&p.one_record, connections(row.conns), 0}, Job{&p.batched, connections(row.conns), 0}});
  }
  uint64_t checked = 0;
  const std::vector<std::vector<Sample>> m = measure_rounds(groups, o, v, &checked);
  // The daemon's own cost per cell: its CPU time beyond the one-record
  // answerer's in the same row, which takes out what both pay (system
  // calls, the machine's speed at the time).
  auto own_ns = [&](std::size_t i) { return m[i][0].cpu_ns_per_cell - m[i][1].cpu_ns_per_cell; };
  Table t({"work", "vs one-record", "vs batched", "CPU vs one-record", "CPU vs batched", "own ns vs 1 conn",
           "atm-oamd cells/s", "one-record cells/s", "batched cells/s", "atm-oamd CPU ns", "one-record CPU ns",
           "batched CPU ns", "own ns", "test cells", "daemon lines"});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Sample& d = m[i][0];
    const Sample& e = m[i][1];
    const Sample& b = m[i][2];
    const bool tests = rows[i].period_ms != 0;
    t.row({rows[i].label, ratio(d.cells_per_second, e.cells_per_second), ratio(d.cells_per_second, b.cells_per_second),
           ratio(d.cpu_ns_per_cell, e.cpu_ns_per_cell), ratio(d.cpu_ns_per_cell, b.cpu_ns_per_cell),
           i == 0 ? "0" : fixed(own_ns(i) - own_ns(0), 0), grouped(d.cells_per_second), grouped(e.cells_per_second),
           grouped(b.cells_per_second), fixed(d.cpu_ns_per_cell, 0), fixed(e.cpu_ns_per_cell, 0),
           fixed(b.cpu_ns_per_cell, 0), fixed(own_ns(i), 0), tests ? grouped(static_cast<double>(d.test_cells)) : "",
           tests ? grouped(static_cast<double>(d.out_lines)) : ""});
  }
  t.print();
  // The goals: at the batched answerer's CPU per cell at 16 connections,
  // within 1.10 of it at 10,000 connections and more.
  std::printf("\n");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double goal = rows[i].period_ms != 0 ? 0 : rows[i].conns == 16 ? 1.00 : rows[i].conns >= 10000 ? 1.10 : 0;
    if (goal == 0) continue;
    const double c = m[i][0].cpu_ns_per_cell;
    const double b = m[i][2].cpu_ns_per_cell;
    std::printf("  CPU per cell, atm-oamd / batched answerer at %s connections: %s (goal at most %s: %s)\n",
                grouped(rows[i].conns).c_str(), ratio(c, b).c_str(), fixed(goal, 2).c_str(),
                yes_no(b > 0 && c / b <= goal).c_str());
  }
  // The registry's index makes a lookup cost the same at any number of
  // connections: what more connections cost shows beside 1 connection.
  const double at_256 = own_ns(2) - own_ns(0);
  const double at_60000 = own_ns(4) - own_ns(0);
  std::printf("\n  vs: atm-oamd's cells/s or CPU time per cell over the answerer's in the same row;\n");
  std::printf("  own ns: atm-oamd's CPU time per cell beyond the one-record answerer's in the same row;\n");
  std::printf("  test cells: the tests' own cells answered by the far end; daemon lines: lines the daemon\n");
  std::printf("  printed during the floods (lost-response reports)\n");
  std::printf("  Own ns per cell beyond 1 connection's: %s at 256 connections, %s at 60,000\n", fixed(at_256, 0).c_str(),
              fixed(at_60000, 0).c_str());
  print_checked(checked, v, failures_before);
}

namespace {

struct MemoryPoint {
  std::string label;
  HeapInfo heap;
  uint64_t rss_kb = 0;
  uint64_t hwm_kb = 0;
  std::optional<uint64_t> timers;  // POSIX timers held; none when /proc does not say
  uint64_t lines = 0;              // lines printed so far
};

bool snapshot(Session& s, const std::string& label, std::vector<MemoryPoint>& points, Verdict& v) {
  const auto heap = heap_info(s.subject.pid());
  const auto rss = status_kb(s.subject.pid(), "VmRSS");
  const auto hwm = status_kb(s.subject.pid(), "VmHWM");
  if (!heap || !rss || !hwm) {
    v.fail(s.subject.label() + ": cannot read /proc/" + std::to_string(s.subject.pid()) + "/smaps or status");
    return false;
  }
  s.subject.output_settled();
  points.push_back(MemoryPoint{label, *heap, *rss, *hwm, posix_timers(s.subject.pid()), s.subject.output_lines()});
  return true;
}

// Starts and stops tests on `conns` in batches (each followed by a barrier
// cell), alternating the scopes; after every tenth batch the far end waits
// long enough for the stopped tests' timers to fire once more and release
// themselves, so the next starts create new timers instead of taking the
// pending ones back.
// `running_timers` gets the POSIX timers the daemon holds while the tests
// of the first batch run.
struct StartStopSeen {
  std::optional<uint64_t> running_timers;  // while the tests of the first batch ran
  unsigned pauses = 0;                     // waits for the stopped tests' timers
  unsigned released = 0;                   // of them, the ones after which no timer was left
};

bool start_stop(Session& s, unsigned pairs, const std::vector<Connection>& conns, Verdict& v,
                StartStopSeen* seen = nullptr) {
  Tally t;
  s.far.set_answer_tests(true);
  unsigned done = 0;
  for (unsigned batch = 0; done < pairs; ++batch) {
    const std::size_t k = std::min<std::size_t>(conns.size(), pairs - done);
    const std::vector<Connection> some(conns.begin(), conns.begin() + static_cast<std::ptrdiff_t>(k));
    const bool segment = batch % 2 == 1;
    std::string why;
    if (!s.send_all(start_commands(some, segment ? sim::kModeSegment : sim::kModeEndToEnd, 100), &why)) {
      v.fail(s.subject.label() + ": commands: " + why);
      return false;
    }
    if (batch == 0 && seen != nullptr) {
      t.add(s.barrier(conns));
      seen->running_timers = posix_timers(s.subject.pid());
    }
    if (!s.send_all(stop_commands(some, segment ? sim::kScopeSegment : sim::kScopeEndToEnd), &why)) {
      v.fail(s.subject.label() + ": commands: " + why);
      return false;
    }
    done += static_cast<unsigned>(k);
    t.add(s.barrier(conns));
    if (batch % 10 == 9) {
      t.add(s.far.serve(milliseconds(15)));
      if (seen != nullptr) {
        ++seen->pauses;
        if (posix_timers(s.subject.pid()) == std::optional<uint64_t>(0)) ++seen->released;
      }
    }
    if (!t.problems.empty()) break;
  }
  t.add(s.far.serve(milliseconds(50)));
  t.add(s.barrier(conns));
  return check(v, s, "test starts and stops", t);
}

bool flood_cells(Session& s, uint64_t cells, const Options& o, const std::vector<Connection>& conns, Verdict& v) {
  return check(v, s, "flood", s.far.flood(FloodPlan{cells, o.window, conns}).tally);
}

// The stripped size of a binary, from a stripped copy in /run.
std::string stripped_size(const std::string& path) {
  const std::string copy = "/run/oam-bench-stripped";
  const std::string cmd = "strip -o '" + copy + "' '" + path + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "-";
  const auto size = file_size(copy);
  std::remove(copy.c_str());
  return size ? grouped(static_cast<double>(*size)) : "-";
}

std::string kb(uint64_t v) { return grouped(static_cast<double>(v)); }

}  // namespace

void run_memory(const Options& o, Verdict& v) {
  const Programs p = programs(o);
  const std::vector<Connection> conns = connections(4);
  std::printf("\nMemory of atm-oamd: heap ([heap] of /proc/<pid>/smaps) and resident memory (kB)\n");
  std::printf("  warm-up: %s cells and 100 test starts and stops on 4 connections; then %s answered cells;\n",
              grouped(10000).c_str(), grouped(static_cast<double>(o.memory_cells)).c_str());
  std::printf("  then %s test starts and stops on the same 4 connections (100 ms period, both scopes)\n\n",
              grouped(o.start_stops).c_str());
  Session s;
  std::string why;
  if (!s.open(p.daemon, o, &why)) {
    v.fail("atm-oamd: " + why);
    return;
  }
  std::vector<MemoryPoint> pts;
  StartStopSeen warm_seen;
  StartStopSeen seen;
  const bool ok = snapshot(s, "after start-up", pts, v) && flood_cells(s, 10000, o, conns, v) &&
                  start_stop(s, 100, conns, v, &warm_seen) && snapshot(s, "after warm-up", pts, v) &&
                  flood_cells(s, o.memory_cells, o, conns, v) &&
                  snapshot(s, "after " + grouped(static_cast<double>(o.memory_cells)) + " answered cells", pts, v) &&
                  start_stop(s, o.start_stops, conns, v, &seen) &&
                  snapshot(s, "after " + grouped(o.start_stops) + " test starts and stops", pts, v);
  s.subject.stop();

  // The baseline, for the resident-memory ratio: the same cells.
  Session e;
  std::vector<MemoryPoint> echo_pts;
  const bool echo_ok = e.open(p.one_record, o, &why) && flood_cells(e, 10000 + o.memory_cells, o, conns, v) &&
                       snapshot(e, "echo + output", echo_pts, v);
  if (!echo_ok && !why.empty()) v.fail("one-record answerer: " + why);

  Table t({"atm-oamd", "heap size", "heap resident", "VmRSS", "VmHWM", "POSIX timers", "lines printed"});
  for (const auto& m : pts) {
    t.row({m.label, kb(m.heap.size_kb), kb(m.heap.rss_kb), kb(m.rss_kb), kb(m.hwm_kb), m.timers ? kb(*m.timers) : "-",
           kb(m.lines)});
  }
  if (echo_ok) {
    const auto& m = echo_pts[0];
    t.row({"one-record answerer, after the same cells", kb(m.heap.size_kb), kb(m.heap.rss_kb), kb(m.rss_kb),
           kb(m.hwm_kb), m.timers ? kb(*m.timers) : "-", kb(m.lines)});
  }
  t.print();
  std::printf("\n  POSIX timers while the first 4 tests ran: %s (a transmit and a response timer each); none left\n",
              warm_seen.running_timers ? kb(*warm_seen.running_timers).c_str() : "-");
  std::printf("  after %u of the %u 15 ms pauses among the starts and stops (the next starts create timers anew)\n",
              seen.released, seen.pauses);
  std::printf("  lines printed: the banner, one line per start, and any lost-response report\n");
  if (!ok) return;
  const HeapInfo& warm = pts[1].heap;
  const bool grew = !(pts[2].heap == warm) || !(pts[3].heap == warm);
  std::printf("  Heap after the warm-up, the cells and the starts/stops: %s\n", grew ? "GREW" : "unchanged");
  if (grew) v.fail("atm-oamd: the heap grew after the warm-up (see the memory table)");
  if (echo_ok) {
    std::printf("  Peak resident memory (VmHWM), atm-oamd vs the one-record answerer: %s kB vs %s kB (%s)\n",
                kb(pts.back().hwm_kb).c_str(), kb(echo_pts[0].hwm_kb).c_str(),
                ratio(static_cast<double>(pts.back().hwm_kb), static_cast<double>(echo_pts[0].hwm_kb)).c_str());
  }
  const auto daemon_bytes = file_size(o.daemon);
  const auto echo_bytes = file_size(o.baseline);
  std::printf("  Binary size, bytes: atm-oamd %s (stripped %s), oam-echo-baseline %s (stripped %s)\n",
              daemon_bytes ? grouped(static_cast<double>(*daemon_bytes)).c_str() : "-", stripped_size(o.daemon).c_str(),
              echo_bytes ? grouped(static_cast<double>(*echo_bytes)).c_str() : "-", stripped_size(o.baseline).c_str());
}

}  // namespace atmoam::bench
