// Two benchmarks of the daemon's waits rather than its throughput:
//
// - paced load: far-end requests at a fixed rate (2,000 and 300,000 cells/s
//   by default) instead of a flood, so the programs wait between cells;
//   CPU time per answered cell and the round trip's median and p99 of the
//   daemon against the batched answerer (the floor) in the same run.
// - status report drain: a status report of 10,000 connections read by a
//   reader that keeps reading; the time from the request to the reader's
//   end of file, and the daemon's CPU time for it.
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/far_end.h"
#include "bench/report.h"
#include "bench/scenarios.h"
#include "bench/session.h"
#include "protocol/netlink.h"
#include "tools/sim/commands.h"

namespace atmoam::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kPtiEndToEnd = 5;
constexpr Connection kPaced{1, 32};
constexpr uint64_t kPacedWarmup = 2000;  // flooded cells before each paced run
constexpr unsigned kStatusRecords = 10000;
constexpr unsigned kStatusReports = 5;  // per daemon and round
constexpr std::size_t kStatusHeader = 8;
constexpr std::size_t kStatusEntry = 192;

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// One paced run: request i goes out at start + i / rate (a sender that
// spins on the clock, on a CPU of its own), and every answer is checked
// and timed from its request's send (a receiver on another CPU).
struct PacedRun {
  uint64_t sent = 0;
  uint64_t answered = 0;
  uint64_t wrong = 0;
  double program_cpu_s = 0;
  std::vector<uint64_t> rtt_ns;
};

PacedRun paced(FarEnd& far, pid_t pid, double rate, uint64_t cells, uint32_t base) {
  PacedRun r;
  const FarEndCpus cpus = far_end_cpus();
  auto sent_at = std::make_unique<std::atomic<uint64_t>[]>(cells);
  std::vector<uint8_t> seen(cells, 0);
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> sender_done{false};
  const double cpu_start = process_cpu_s(static_cast<uint32_t>(pid));
  const sockaddr_nl dest = oam_netlink_address(far.target_port());

  std::thread sender([&] {
    pin_to(cpus.sender);
    const uint64_t start = now_ns();
    const double period_ns = 1e9 / rate;
    for (uint64_t i = 0; i < cells; ++i) {
      const auto due = start + static_cast<uint64_t>(static_cast<double>(i) * period_ns);
      while (now_ns() < due) {
      }
      sim::Record req =
          sim::make_loopback_request(kPaced.vpi, kPaced.vci, kPtiEndToEnd, base + static_cast<uint32_t>(i));
      sent_at[i].store(now_ns(), std::memory_order_release);
      if (::sendto(far.fd(), req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) !=
          static_cast<ssize_t>(req.size())) {
        break;
      }
      sent.store(i + 1, std::memory_order_release);
    }
    sender_done.store(true);
  });

  // The receiver has a thread of its own too: the calling thread starts
  // the next program, which would inherit its CPU.
  std::thread receiver([&] {
    pin_to(cpus.receiver);
    ReceiveBatch b;
    auto last = Clock::now();
    while (r.answered + r.wrong < cells) {
      if (sender_done.load() && r.answered + r.wrong >= sent.load()) break;
      b.lay_out();
      int n = ::recvmmsg(far.fd(), b.msgs, kReceiveBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
      if (n <= 0) {
        pollfd p{far.fd(), POLLIN, 0};
        ::poll(&p, 1, 100);
        if (Clock::now() - last > kStallBound) break;
        continue;
      }
      const uint64_t at = now_ns();
      last = Clock::now();
      for (int k = 0; k < n; ++k) {
        const uint8_t* d = b.bufs[k];
        if (b.msgs[k].msg_len != kRecordSize) {
          ++r.wrong;
          continue;
        }
        sim::Record got;
        std::memcpy(got.data(), d, kRecordSize);
        const uint64_t i = static_cast<uint32_t>(get_be32(d + kCorrTag) - base);
        sim::Record want =
            sim::make_loopback_request(kPaced.vpi, kPaced.vci, kPtiEndToEnd, base + static_cast<uint32_t>(i));
        want[kLoopbackInd] = 0;
        const bool same = std::memcmp(got.data(), want.data(), kCrcHigh) == 0;
        if (i >= cells || seen[i] != 0 || !same || !sim::crc_valid(got) ||
            sim::sender_pid(got) != static_cast<uint32_t>(pid)) {
          ++r.wrong;
          continue;
        }
        seen[i] = 1;
        ++r.answered;
        r.rtt_ns.push_back(at - sent_at[i].load(std::memory_order_acquire));
      }
    }
  });
  receiver.join();
  sender.join();
  r.sent = sent.load();
  r.program_cpu_s = process_cpu_s(static_cast<uint32_t>(pid)) - cpu_start;
  return r;
}

struct PacedSample {
  std::vector<double> cpu_ns;    // per round
  std::vector<uint64_t> rtt_ns;  // every round's
};

std::string ratio2(double a, double b) { return a > 0 && b > 0 ? fixed(a / b, 2) : "-"; }

std::string range_of(const std::vector<double>& r) {
  if (r.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(r.begin(), r.end());
  return fixed(median(r), 2) + " (" + fixed(*lo, 2) + "-" + fixed(*hi, 2) + ")";
}

// The daemon under test, then the daemon of before where one is given.
std::vector<SubjectPlan> daemon_plans(const Options& o) {
  std::vector<SubjectPlan> plans{daemon_plan(o)};
  if (!o.before_daemon.empty()) {
    SubjectPlan before = daemon_plan(o);
    before.label = "atm-oamd before";
    before.path = o.before_daemon;
    plans.push_back(before);
  }
  return plans;
}

}  // namespace

void run_paced(const Options& o, Verdict& v) {
  std::vector<SubjectPlan> plans = daemon_plans(o);
  const std::size_t floor = plans.size();
  plans.push_back(subject_plan("batched answerer", o.batched, {"--output"}, o.preload, true));
  // The floor with the work of the daemon's sender check: every record's
  // source and credentials taken and judged.
  const std::size_t checked = plans.size();
  plans.push_back(subject_plan("batched, sender checked", o.batched, {"--output", "--check-sender"}, o.preload, true));
  plans.push_back(subject_plan("one-record answerer", o.baseline, {"--output"}, o.preload, true));
  const std::chrono::milliseconds run{o.paced_ms};
  std::printf("\nPaced load: far-end requests at a fixed rate on 1/32, each answer timed from its request;\n");
  std::printf("  %lld ms per run after %s flooded warm-up cells, %u round(s), output to %s; far end: %s\n\n",
              static_cast<long long>(run.count()), grouped(kPacedWarmup).c_str(), o.rounds, sink_name(o.sink),
              far_end_cpus().note.c_str());
  Table t({"rate", "program", "CPU vs floor", "round by round", "p50 vs floor", "CPU ns/cell", "p50 us", "p99 us",
           "cells"});
  std::vector<std::string> goal_lines;
  uint32_t tag = 1u << 20;
  for (const unsigned rate : o.paced_rates) {
    const auto cells = static_cast<uint64_t>(static_cast<double>(rate) * std::chrono::duration<double>(run).count());
    std::vector<PacedSample> s(plans.size());
    // rounds + 1: the first is not counted (the first program of a run
    // meets a machine that was idle, and paid for it by half).
    for (unsigned round = 0; round <= o.rounds; ++round) {
      for (std::size_t k = 0; k < plans.size(); ++k) {
        const std::size_t i = (k + round) % plans.size();
        Session ses;
        std::string why;
        if (!ses.open(plans[i], o, &why)) {
          v.fail(plans[i].label + ": " + why);
          continue;
        }
        if (!check(v, ses, "paced warm-up", ses.far.flood(FloodPlan{kPacedWarmup, o.window, {kPaced}}).tally)) continue;
        const PacedRun r = paced(ses.far, ses.subject.pid(), rate, cells, tag);
        tag += static_cast<uint32_t>(cells);
        if (r.answered != cells || r.wrong != 0) {
          v.fail(plans[i].label + ", paced at " + std::to_string(rate) + " cells/s: " + std::to_string(r.answered) +
                 " of " + std::to_string(cells) + " answered correctly, " + std::to_string(r.wrong) + " wrong");
          continue;
        }
        if (round == 0) continue;
        s[i].cpu_ns.push_back(r.program_cpu_s * 1e9 / static_cast<double>(r.answered));
        s[i].rtt_ns.insert(s[i].rtt_ns.end(), r.rtt_ns.begin(), r.rtt_ns.end());
      }
    }
    for (auto& x : s) std::sort(x.rtt_ns.begin(), x.rtt_ns.end());
    auto p50 = [&](std::size_t i) {
      return s[i].rtt_ns.empty() ? 0.0 : static_cast<double>(quantile(s[i].rtt_ns, 0.5));
    };
    for (std::size_t i = 0; i < plans.size(); ++i) {
      std::vector<double> paired;
      for (std::size_t r = 0; r < std::min(s[i].cpu_ns.size(), s[floor].cpu_ns.size()); ++r) {
        paired.push_back(s[i].cpu_ns[r] / s[floor].cpu_ns[r]);
      }
      const double cpu = s[i].cpu_ns.empty() ? 0 : median(s[i].cpu_ns);
      const double cpu_floor = s[floor].cpu_ns.empty() ? 0 : median(s[floor].cpu_ns);
      t.row({grouped(rate), plans[i].label, ratio2(cpu, cpu_floor), range_of(paired), ratio2(p50(i), p50(floor)),
             fixed(cpu, 0), fixed(p50(i) / 1000, 1),
             fixed(s[i].rtt_ns.empty() ? 0 : static_cast<double>(quantile(s[i].rtt_ns, 0.99)) / 1000, 1),
             grouped(static_cast<double>(s[i].rtt_ns.size()))});
      if (i == 0) {
        const bool met = cpu > 0 && cpu_floor > 0 && cpu / cpu_floor <= 1.03 && p50(0) <= p50(floor);
        goal_lines.push_back("    atm-oamd / batched answerer at " + grouped(rate) + " cells/s: CPU per cell " +
                             ratio2(cpu, cpu_floor) + ", p50 " + ratio2(p50(0), p50(floor)) +
                             " (goal CPU at most 1.03, p50 at most 1.00: " + (met ? "yes" : "NO") + ")");
        const double cpu_checked = s[checked].cpu_ns.empty() ? 0 : median(s[checked].cpu_ns);
        goal_lines.push_back("      / the batched answerer that checks its sender as the daemon does: CPU per cell " +
                             ratio2(cpu, cpu_checked) + ", p50 " + ratio2(p50(0), p50(checked)));
      }
    }
  }
  for (const auto& g : goal_lines) std::printf("%s\n", g.c_str());
  std::printf("\n");
  t.print();
  std::printf("\n  floor: the batched answerer (a blocking recvmmsg, one write, one sendmmsg per batch);\n");
  std::printf("  sender checked: the same, taking every record's source and credentials (SO_PASSCRED), 32 a\n");
  std::printf("  receive, and answering only what the daemon's own sender check lets through;\n");
  std::printf("  CPU vs floor: ratio of the medians of CPU ns per answered cell; round by round: median\n");
  std::printf("  (range) of the ratios within each round; p50/p99: round trip from the far end's send\n");
}

namespace {

// Reads the status FIFO until its writer closes it; false on a bound or
// an error (why says which). The reader is opened before the request, as
// atm-oamctl does.
bool read_to_end(int fd, std::vector<uint8_t>* out, Clock::time_point deadline, std::string* why) {
  uint8_t buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      *why = "no end of file within the bound (" + std::to_string(out->size()) + " bytes read)";
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      *why = std::string("poll: ") + std::strerror(errno);
      return false;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out->insert(out->end(), buf, buf + n);
    } else if (n == 0 && !out->empty()) {
      return true;
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      *why = std::string("read: ") + std::strerror(errno);
      return false;
    }
  }
}

}  // namespace

void run_status_drain(const Options& o, Verdict& v) {
  std::vector<SubjectPlan> plans = daemon_plans(o);
  std::printf("\nStatus report drain: a report of %s connections (%s bytes) to a reader that keeps reading;\n",
              grouped(kStatusRecords).c_str(),
              grouped(static_cast<double>(kStatusHeader + kStatusEntry * kStatusRecords)).c_str());
  std::printf("  from the request to the reader's end of file, %u reports per daemon and round, %u round(s)\n\n",
              kStatusReports, o.rounds);
  const std::vector<Connection> conns = connections(kStatusRecords);
  const std::string path = sim::status_fifo_path();
  std::vector<std::vector<double>> ms(plans.size());
  std::vector<std::vector<double>> cpu_ms(plans.size());
  for (unsigned round = 0; round < o.rounds; ++round) {
    for (std::size_t k = 0; k < plans.size(); ++k) {
      const std::size_t i = (k + round) % plans.size();
      Session s;
      std::string why;
      if (!s.open(plans[i], o, &why)) {
        v.fail(plans[i].label + ": " + why);
        continue;
      }
      // Every connection gets its record from one request on it.
      if (!check(v, s, "status records", s.far.flood(FloodPlan{kStatusRecords, o.window, conns}).tally)) continue;
      for (unsigned rep = 0; rep < kStatusReports; ++rep) {
        ::mkfifo(path.c_str(), 0644);
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
          v.fail(plans[i].label + ": cannot open " + path + ": " + std::strerror(errno));
          break;
        }
        std::vector<uint8_t> bytes;
        const double cpu0 = process_cpu_s(static_cast<uint32_t>(s.subject.pid()));
        const auto t0 = Clock::now();
        bool ok = s.far.send(sim::status_report_command(), &why) &&
                  read_to_end(fd, &bytes, t0 + std::chrono::seconds(10), &why);
        const auto t1 = Clock::now();
        const double cpu1 = process_cpu_s(static_cast<uint32_t>(s.subject.pid()));
        ::close(fd);
        // Every record the daemon holds: one per connection, and the
        // path's own record (VCI 0) that its first channel made.
        const uint32_t count = bytes.size() >= kStatusHeader ? get_be32(bytes.data() + 4) : 0;
        const std::size_t want = kStatusHeader + kStatusEntry * count;
        if (ok && (count < kStatusRecords || bytes.size() != want)) {
          why = std::to_string(bytes.size()) + " bytes for " + std::to_string(count) + " entries";
          ok = false;
        }
        if (!ok) {
          v.fail(plans[i].label + ", status report: " + why);
          break;
        }
        ms[i].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        cpu_ms[i].push_back((cpu1 - cpu0) * 1e3);
      }
    }
  }
  Table t({"program", "request to end of file, median ms", "smallest", "largest", "daemon CPU ms", "reports",
           "within 20 ms"});
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (ms[i].empty()) continue;
    const auto [lo, hi] = std::minmax_element(ms[i].begin(), ms[i].end());
    const bool all = *hi <= 20.0;
    t.row({plans[i].label, fixed(median(ms[i]), 1), fixed(*lo, 1), fixed(*hi, 1), fixed(median(cpu_ms[i]), 1),
           std::to_string(ms[i].size()), all ? "yes" : "NO"});
  }
  t.print();
  std::printf("\n  goal: every report ends within 20 ms of a reader that keeps reading\n");
}

}  // namespace atmoam::bench
