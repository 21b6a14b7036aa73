// The answering benchmark: what the far end sees of the daemon while the
// daemon is kept busy elsewhere. An outside far end sends a loopback
// request on a healthy channel at a fixed period and times every answer,
// while one situation at a time is provoked in a fresh daemon: counters
// requests nobody reads, an event script that runs for seconds, a counters
// reader that never reads, a standard output whose reader goes or stops
// reading, an overrun of the receive queue. Each row ends in bounded time
// whatever the daemon does: requests without an answer by the end are
// counted, a daemon that died is reported.
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "bench/far_end.h"
#include "bench/report.h"
#include "bench/scenarios.h"
#include "bench/session.h"
#include "bench/subject.h"
#include "protocol/netlink.h"
#include "tools/sim/commands.h"
#include "tools/testbed/fifo_reader.h"

namespace atmoam::bench {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr Connection kHealthy{1, 32};   // the far end's requests that are timed
constexpr Connection kReported{1, 33};  // counters requests and their FIFO
constexpr Connection kSilent{1, 40};    // a test nobody answers
constexpr Connection kFlooded{1, 41};   // floods and bursts
constexpr uint8_t kPtiEndToEnd = 5;
constexpr std::size_t kBatch = 64;
constexpr uint32_t kHealthyTagBase = 0x40000000;
constexpr unsigned kLeadInPeriods = 5;      // requests before the situation is provoked
constexpr unsigned kCountersRequests = 3;   // counters requests without a reader, in a row
constexpr unsigned kReportsPerStep = 100;   // counters requests between looks at the pipe
constexpr unsigned kReportsPastFull = 100;  // and after the pipe is full
constexpr unsigned kBurstRecords = 1024;    // records a burst offers the receive queue
constexpr milliseconds kBurstLead{3};       // a burst this long before every second request
constexpr unsigned kFloodWindow = 64;       // outstanding requests of the output flood
constexpr milliseconds kStuck{300};         // a flood or a fill without progress this long has stopped
constexpr double kGoalMs = 2.0;             // within this of idle
constexpr char kEventLog[] = "/run/oam-bench-events";

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The words shared with the overrun shim (bench/overrun_shim.c).
class OverrunState {
 public:
  OverrunState() : path_("/run/oam-bench-overrun-" + std::to_string(::getpid())) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::ftruncate(fd, kSize) == 0) {
      void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) words_ = static_cast<uint32_t*>(p);
    }
    ::close(fd);
  }
  ~OverrunState() {
    if (words_ != nullptr) ::munmap(words_, kSize);
    ::unlink(path_.c_str());
  }
  OverrunState(const OverrunState&) = delete;
  OverrunState& operator=(const OverrunState&) = delete;

  bool ok() const { return words_ != nullptr; }
  const std::string& path() const { return path_; }
  bool congested() const { return __atomic_load_n(&words_[1], __ATOMIC_ACQUIRE) != 0; }
  void dropped(uint32_t n) { __atomic_add_fetch(&words_[0], n, __ATOMIC_ACQ_REL); }
  uint32_t drops() const { return __atomic_load_n(&words_[0], __ATOMIC_ACQUIRE); }
  uint32_t reports() const { return __atomic_load_n(&words_[2], __ATOMIC_ACQUIRE); }

 private:
  static constexpr std::size_t kSize = 3 * sizeof(uint32_t);
  std::string path_;
  uint32_t* words_ = nullptr;
};

// One request of the healthy channel.
struct Request {
  Clock::time_point sent{};
  Clock::time_point answered{};
  bool reached = false;  // it went into the daemon's queue (not dropped there, not refused)
  bool has_answer = false;
};

enum class SendResult { kSent, kDropped, kRefused };

// The far end's side of a row: sends the healthy channel's requests at
// their times, takes every message the daemon sends and sorts it, and, in
// the overrun row, sends the bursts.
class Probe {
 public:
  Probe(FarEnd& far, milliseconds period, std::size_t max_requests, OverrunState* overrun)
      : fd_(far.fd()), target_(far.target_port()), pid_(far.target_pid()), period_(period), overrun_(overrun) {
    requests_.resize(max_requests);
  }
  ~Probe() { finish(Clock::now()); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  void start() {
    start_ = Clock::now();
    thread_ = std::thread([this] { run(); });
  }
  Clock::time_point started() const { return start_; }
  void stop_sending() { sending_.store(false); }
  void start_bursts() { bursts_.store(true); }
  // Takes answers until every request that reached the daemon has one, or
  // until `until`; then the thread ends.
  void finish(Clock::time_point until) {
    until_.store(until.time_since_epoch().count());
    sending_.store(false);
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  // The rule of a kernel module's sends to the daemon: a record that does
  // not fit the receive queue, or comes while the queue is congested after
  // an overrun, is dropped.
  SendResult send(const sim::Record& rec) {
    if (overrun_ != nullptr && overrun_->congested()) {
      overrun_->dropped(1);
      return SendResult::kDropped;
    }
    sockaddr_nl to = address();
    const ssize_t n =
        ::sendto(fd_, rec.data(), rec.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n == static_cast<ssize_t>(rec.size())) return SendResult::kSent;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SendResult::kRefused;
    if (overrun_ != nullptr) overrun_->dropped(1);
    return SendResult::kDropped;
  }
  // A command or flood record from the driver, which may wait for room in
  // the queue as a blocking sender would; false when there was none by
  // `deadline` or the daemon's port is gone.
  bool send_waiting(const sim::Record& rec, Clock::time_point deadline) {
    for (;;) {
      sockaddr_nl to = address();
      if (::sendto(fd_, rec.data(), rec.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(rec.size())) {
        return true;
      }
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(microseconds(100));
    }
  }
  uint32_t next_tag() { return other_tag_.fetch_add(1); }

  // Read by the driver while the row runs.
  std::atomic<uint64_t> other_answers{0};  // answers on the other channels
  std::atomic<uint64_t> test_cells{0};     // the daemon's own test requests (not answered: a silent far end)

  // Read once the thread has ended.
  const std::vector<Request>& requests() const { return requests_; }
  std::size_t request_count() const { return count_; }
  uint64_t wrong = 0;       // answers whose bytes are not the request's answer
  uint64_t duplicates = 0;  // second answers to a request
  uint64_t unexpected = 0;  // anything else
  uint64_t bursts = 0;
  uint64_t burst_dropped = 0;  // records of the bursts dropped at the queue
  std::vector<std::string> problems;

 private:
  sockaddr_nl address() const { return oam_netlink_address(target_); }
  void note(std::string p) {
    if (problems.size() < 4) problems.push_back(std::move(p));
  }
  sim::Record healthy_request(std::size_t i) const {
    return sim::make_loopback_request(kHealthy.vpi, kHealthy.vci, kPtiEndToEnd,
                                      kHealthyTagBase + static_cast<uint32_t>(i));
  }
  sim::Record expected_answer(std::size_t i) const {
    sim::Record r = healthy_request(i);
    r[kLoopbackInd] = 0;
    put_be32(r.data() + kSenderPid, pid_);
    sim::seal(r);
    return r;
  }
  void send_healthy() {
    if (count_ >= requests_.size()) return;
    Request& r = requests_[count_];
    r.sent = Clock::now();
    r.reached = send(healthy_request(count_)) != SendResult::kDropped;
    ++count_;
  }
  void send_burst();
  void receive(int timeout_us);
  void take(const uint8_t* data, std::size_t len, uint32_t source, Clock::time_point now);
  bool all_answered() const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (requests_[i].reached && !requests_[i].has_answer) return false;
    }
    return true;
  }
  void run();

  int fd_;
  uint32_t target_;
  uint32_t pid_;
  milliseconds period_;
  OverrunState* overrun_;
  Clock::time_point start_{};
  std::thread thread_;
  std::atomic<bool> sending_{true};
  std::atomic<bool> bursts_{false};
  std::atomic<bool> done_{false};
  std::atomic<Clock::rep> until_{0};
  std::atomic<uint32_t> other_tag_{1};
  std::vector<Request> requests_;
  std::size_t count_ = 0;
};

void Probe::send_burst() {
  static thread_local sim::Record recs[kBatch];
  static thread_local iovec iovs[kBatch];
  static thread_local mmsghdr msgs[kBatch];
  sockaddr_nl to = address();
  ++bursts;
  unsigned offered = 0;
  uint64_t dropped = 0;
  bool full = false;
  while (offered < kBurstRecords) {
    const unsigned k = std::min<unsigned>(kBatch, kBurstRecords - offered);
    if (full || (overrun_ != nullptr && overrun_->congested())) {
      dropped += k;
      offered += k;
      continue;
    }
    for (unsigned j = 0; j < k; ++j) {
      recs[j] = sim::make_loopback_request(kFlooded.vpi, kFlooded.vci, kPtiEndToEnd, next_tag());
      lay_out_send(msgs[j], iovs[j], recs[j].data(), to);
    }
    const int n = ::sendmmsg(fd_, msgs, k, MSG_DONTWAIT);
    const unsigned sent = n > 0 ? static_cast<unsigned>(n) : 0;
    if (sent < k) {
      full = true;
      dropped += k - sent;
    }
    offered += k;
  }
  burst_dropped += dropped;
  if (overrun_ != nullptr && dropped > 0) overrun_->dropped(static_cast<uint32_t>(dropped));
}

void Probe::take(const uint8_t* data, std::size_t len, uint32_t source, Clock::time_point now) {
  if (source != target_ || len != kRecordSize) {
    ++unexpected;
    note("a message of " + std::to_string(len) + " bytes from port " + std::to_string(source));
    return;
  }
  const uint32_t vci = (get_be32(data) >> 4) & 0xFFFF;
  if (data[kLoopbackInd] != 0) {
    if (vci != 0) {
      test_cells.fetch_add(1);
    } else {
      ++unexpected;
      note("a record with VCI 0 from the daemon: " + sim::hex(data, kRecordSize));
    }
    return;
  }
  sim::Record got;
  std::memcpy(got.data(), data, kRecordSize);
  if (vci != kHealthy.vci) {
    if (!sim::crc_valid(got) || sim::sender_pid(got) != pid_) {
      ++wrong;
      note("a wrong answer on VCI " + std::to_string(vci) + ": " + sim::hex(got));
    }
    other_answers.fetch_add(1);
    return;
  }
  const std::size_t i = static_cast<uint32_t>(get_be32(data + kCorrTag) - kHealthyTagBase);
  if (i >= count_) {
    ++unexpected;
    note("an answer to a request never sent: " + sim::hex(got));
    return;
  }
  Request& r = requests_[i];
  if (r.has_answer) {
    ++duplicates;
    note("a second answer to request " + std::to_string(i));
    return;
  }
  if (got != expected_answer(i)) {
    ++wrong;
    note("a wrong answer to request " + std::to_string(i) + ": " + sim::hex(got));
  }
  r.has_answer = true;
  r.answered = now;
}

void Probe::receive(int timeout_us) {
  static thread_local ReceiveBatch b;
  pollfd p{fd_, POLLIN, 0};
  const timespec wait{timeout_us / 1000000, static_cast<long>(timeout_us % 1000000) * 1000};
  if (::ppoll(&p, 1, &wait, nullptr) <= 0) return;
  for (;;) {
    b.lay_out();
    const int n = ::recvmmsg(fd_, b.msgs, kReceiveBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n <= 0) return;
    const auto now = Clock::now();
    for (int k = 0; k < n; ++k) take(b.bufs[k], b.msgs[k].msg_len, b.srcs[k].nl_pid, now);
    if (n < static_cast<int>(kReceiveBatch)) return;
  }
}

void Probe::run() {
  std::size_t next = 0;  // the next healthy request; request i goes at start + i periods
  Clock::time_point next_burst{};
  bool bursting = false;
  for (;;) {
    const auto now = Clock::now();
    if (done_.load() && !sending_.load()) {
      const Clock::time_point until{Clock::duration(until_.load())};
      if (now >= until || all_answered()) return;
      receive(static_cast<int>(
          std::min<Clock::rep>(std::chrono::duration_cast<microseconds>(until - now).count() + 1, 1000)));
      continue;
    }
    const auto due = start_ + static_cast<int64_t>(next) * period_;
    Clock::time_point wake = due;
    if (sending_.load()) {
      if (bursts_.load() && !bursting) {
        // The first burst before the next odd request, then one every two.
        bursting = true;
        const std::size_t odd = next % 2 == 1 ? next : next + 1;
        next_burst = start_ + static_cast<int64_t>(odd) * period_ - kBurstLead;
      }
      if (bursting && now >= next_burst) {
        send_burst();
        next_burst += 2 * period_;
      }
      if (now >= due) {
        send_healthy();
        ++next;
        continue;
      }
      if (bursting) wake = std::min(wake, next_burst);
    } else {
      wake = now + milliseconds(1);
    }
    const auto left = std::chrono::duration_cast<microseconds>(wake - Clock::now()).count();
    receive(static_cast<int>(std::clamp<Clock::rep>(left, 0, 1000)));
  }
}

// What a row found.
struct RowResult {
  std::string label;
  bool measured = false;
  uint64_t requests = 0;
  uint64_t answered = 0;
  uint64_t lost = 0;            // never answered, though a later request was
  uint64_t unanswered_end = 0;  // never answered, and nothing after it either
  uint64_t dropped = 0;         // dropped at the full or congested receive queue
  double longest_ms = 0;        // of the requests that reached the daemon; unanswered ones count as
  double p99_ms = 0;            //   their wait until the end of the row (a lower bound)
  bool longest_bound = false;   // the longest is an unanswered one's wait: at least that
  bool p99_bound = false;
  bool died = false;
  std::string daemon;  // what became of the daemon
  std::string note;
};

void summarize(const Probe& p, Clock::time_point end, RowResult* r) {
  const auto& reqs = p.requests();
  const std::size_t n = p.request_count();
  std::size_t last_answered = 0;
  bool any_answered = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (reqs[i].has_answer) {
      last_answered = i;
      any_answered = true;
    }
  }
  struct Wait {
    double ms;
    bool bound;
  };
  std::vector<Wait> waits;
  for (std::size_t i = 0; i < n; ++i) {
    const Request& q = reqs[i];
    ++r->requests;
    if (!q.reached) {
      ++r->dropped;
      continue;
    }
    if (q.has_answer) {
      ++r->answered;
      waits.push_back({ms_of(q.answered - q.sent), false});
      continue;
    }
    if (any_answered && i < last_answered) {
      ++r->lost;
    } else {
      ++r->unanswered_end;
    }
    waits.push_back({ms_of(end - q.sent), true});
  }
  std::sort(waits.begin(), waits.end(), [](const Wait& a, const Wait& b) { return a.ms < b.ms; });
  if (!waits.empty()) {
    r->longest_ms = waits.back().ms;
    r->longest_bound = waits.back().bound;
    const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(waits.size())));
    const Wait& w = waits[std::clamp<std::size_t>(rank, 1, waits.size()) - 1];
    r->p99_ms = w.ms;
    r->p99_bound = w.bound;
  }
}

// What a situation does to a fresh daemon.
struct Context {
  const Options& o;
  Session& s;
  Probe& probe;
  Clock::time_point window_end;
  testbed::FifoReader reader{};  // the counters FIFO's reader that never reads
};

struct Situation {
  std::string label;
  std::function<void(SubjectPlan&)> adjust;      // the daemon's command line and environment
  std::function<std::string(Context&)> provoke;  // from the end of the lead-in; returns a note
  std::function<void(Context&)> after;           // once the answers were waited for
};

std::string counters_without_reader(Context& c) {
  const std::string path = sim::counters_fifo_path(kReported.vpi, kReported.vci);
  ::unlink(path.c_str());
  for (unsigned i = 0; i < kCountersRequests; ++i) {
    if (!c.probe.send_waiting(sim::counters_report_command(kReported.vpi, kReported.vci), c.window_end)) {
      return "counters request " + std::to_string(i + 1) + " could not be sent";
    }
  }
  return std::to_string(kCountersRequests) + " counters requests on 1/33 in a row; nobody opens the FIFO";
}

std::string script_during_test(Context& c) {
  if (!c.probe.send_waiting(sim::start_command(kSilent.vpi, kSilent.vci, sim::kModeEndToEnd, 100), c.window_end)) {
    return "the start could not be sent";
  }
  return "a test on 1/40 every 100 ms, nobody answers it; the event script sleeps " + std::to_string(c.o.script_s) +
         " s";
}

// Bytes waiting in the pipe of the reader.
int pipe_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

std::string reader_never_reads(Context& c) {
  const std::string path = sim::counters_fifo_path(kReported.vpi, kReported.vci);
  ::unlink(path.c_str());
  std::string why;
  if (!c.reader.open_now(path, &why)) return why;
  const int capacity = ::fcntl(c.reader.fd(), F_GETPIPE_SZ);
  const int record = static_cast<int>(sim::kCountersReportSize);
  unsigned requested = 0;
  bool full = false;
  while (!full && Clock::now() < c.window_end) {
    const int before = pipe_bytes(c.reader.fd());
    for (unsigned i = 0; i < kReportsPerStep; ++i) {
      if (!c.probe.send_waiting(sim::counters_report_command(kReported.vpi, kReported.vci), c.window_end)) break;
      ++requested;
    }
    // Wait until the daemon has written every report of this step, or the
    // pipe stopped growing. Small writes share a page of the pipe only
    // while they fit, so a full pipe holds somewhat less than its size.
    int bytes = before;
    auto last_growth = Clock::now();
    for (;;) {
      const int now_bytes = pipe_bytes(c.reader.fd());
      if (now_bytes != bytes) last_growth = Clock::now();
      bytes = now_bytes;
      if (bytes >= before + static_cast<int>(kReportsPerStep) * record) break;
      if (Clock::now() - last_growth >= kStuck || Clock::now() >= c.window_end) {
        full = bytes + 4096 > capacity;
        break;
      }
      std::this_thread::sleep_for(microseconds(200));
    }
    if (!full && bytes == before) break;  // the daemon took none of them
  }
  unsigned more = 0;
  if (full) {
    for (; more < kReportsPastFull; ++more) {
      if (!c.probe.send_waiting(sim::counters_report_command(kReported.vpi, kReported.vci), c.window_end)) break;
    }
  }
  return "a reader holds the counters FIFO of 1/33 open and never reads; " +
         grouped(pipe_bytes(c.reader.fd()) / record) + " reports of " + grouped(requested) + " requests in its pipe" +
         (full ? " (full)" : " (NOT full)") + ", then " + grouped(more) + " more requests";
}

std::string output_reader_goes(Context& c) {
  c.s.subject.close_output();
  return "the reader of standard output closes the pipe";
}

std::string output_not_read(Context& c) {
  c.s.subject.pause_output(true);
  // The default pipe holds 16 pages: flood a few thousand cells more.
  const uint64_t cells = 16 * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + 8192;
  const uint64_t base = c.probe.other_answers.load();
  uint64_t sent = 0;
  auto last_progress = Clock::now();
  uint64_t last_answered = 0;
  while (sent < cells && Clock::now() < c.window_end) {
    const uint64_t answered = c.probe.other_answers.load() - base;
    if (answered != last_answered) {
      last_answered = answered;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress >= kStuck) {
      break;
    }
    if (sent - answered >= kFloodWindow) {
      std::this_thread::sleep_for(microseconds(50));
      continue;
    }
    const sim::Record rec = sim::make_loopback_request(kFlooded.vpi, kFlooded.vci, kPtiEndToEnd, c.probe.next_tag());
    if (!c.probe.send_waiting(rec, std::min(c.window_end, Clock::now() + kStuck))) break;
    ++sent;
  }
  // The answers still on their way.
  const auto settle = std::min(c.window_end, Clock::now() + kStuck);
  while (c.probe.other_answers.load() - base < sent && Clock::now() < settle) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  return "standard output is a pipe of the default size nobody reads; a flood of " + grouped(cells) +
         " cells on 1/41: " + grouped(static_cast<double>(c.probe.other_answers.load() - base)) + " answered";
}

std::string overrun_bursts(Context& c) {
  c.probe.start_bursts();
  return "";  // told after the row, from the probe's counts
}

std::string event_count_note() {
  FILE* f = std::fopen(kEventLog, "r");
  if (f == nullptr) return "; event scripts started: 0";
  int lines = 0;
  for (int ch; (ch = std::fgetc(f)) != EOF;) lines += ch == '\n' ? 1 : 0;
  std::fclose(f);
  return "; event scripts started: " + std::to_string(lines);
}

std::string yes_no_text(bool b) { return b ? "yes" : "NO"; }

std::string ms_text(double ms, bool bound) { return (bound ? ">= " : "") + fixed(ms, ms < 100 ? 2 : 0); }

void print_intro(const Options& o) {
  std::printf("\nAnswering while the daemon is kept waiting elsewhere: the far end sends a loopback request on\n");
  std::printf("  the healthy channel 1/32 every %u ms while one situation is provoked in a fresh daemon;\n",
              o.probe_period_ms);
  std::printf("  answer times of those requests over %s ms from the start, answers waited for %s ms more;\n",
              grouped(o.situation_ms).c_str(), grouped(o.grace_ms).c_str());
  std::printf("  a request without an answer counts as its wait until the end (a lower bound, \">=\")\n\n");
}

std::vector<Situation> situations(const Options& o, const std::string& script, OverrunState& overrun) {
  return {
      {"idle", nullptr, nullptr, nullptr},
      {"counters requests, FIFO never opened", nullptr, counters_without_reader, nullptr},
      {"event script during a test",
       [script](SubjectPlan& p) {
         p.args = {"-s", script};
       },
       script_during_test, nullptr},
      {"counters reader never reads, pipe full", nullptr, reader_never_reads,
       [](Context& c) {
         c.reader.close();
         ::unlink(sim::counters_fifo_path(kReported.vpi, kReported.vci).c_str());
       }},
      {"standard output's reader exits", nullptr, output_reader_goes, nullptr},
      {"standard output never read", [](SubjectPlan& p) { p.default_pipe = true; }, output_not_read, nullptr},
      {"receive queue overrun (ENOBUFS)",
       [&o, &overrun](SubjectPlan& p) {
         p.shim = o.overrun_shim;
         p.env.push_back("ATMOAM_BENCH_OVERRUN=" + overrun.path());
       },
       overrun_bursts, nullptr},
  };
}

// What became of the daemon by the end of its row.
void describe_daemon(Session& s, RowResult& row) {
  int signo = 0;
  if (s.subject.killed_by_signal(&signo)) {
    row.died = true;
    row.daemon = std::string("died: ") + strsignal(signo);
  } else if (!s.subject.running()) {
    row.died = true;
    row.daemon = "died: " + s.subject.describe();
  } else {
    row.daemon = row.unanswered_end > 0 ? "running, not answering" : "running";
  }
}

std::string overrun_note(const Probe& probe, const OverrunState& overrun, uint32_t drops_before,
                         uint32_t reports_before) {
  return grouped(static_cast<double>(probe.bursts)) + " bursts of " + grouped(kBurstRecords) +
         " records on 1/41, 3 ms before every second request; " +
         grouped(static_cast<double>(overrun.drops() - drops_before)) +
         " records dropped at the full or congested queue, " +
         grouped(static_cast<double>(overrun.reports() - reports_before)) + " ENOBUFS reports, " +
         grouped(static_cast<double>(probe.other_answers.load())) + " burst records answered";
}

// Every answer must be the request's own, once.
void check_answers(const Probe& probe, const std::string& label, Verdict& v) {
  if (probe.wrong == 0 && probe.duplicates == 0 && probe.unexpected == 0) return;
  std::string p = label + ": " + std::to_string(probe.wrong) + " wrong answers, " + std::to_string(probe.duplicates) +
                  " duplicate answers, " + std::to_string(probe.unexpected) + " unexpected messages";
  for (const auto& d : probe.problems) p += "\n    " + d;
  v.fail(p);
}

// One situation in a fresh daemon: the probe's requests through the lead-in,
// the provocation and the grace period, and what the row found.
RowResult run_situation(const Options& o, const Situation& sit, const SubjectPlan& base, OverrunState& overrun,
                        Verdict& v) {
  RowResult row;
  row.label = sit.label;
  SubjectPlan plan = base;
  if (sit.adjust) sit.adjust(plan);
  const bool overrun_row = !plan.shim.empty();
  if (overrun_row && !overrun.ok()) {
    v.fail(sit.label + ": cannot share the overrun state in /run");
    return row;
  }
  ::unlink(kEventLog);
  Session s;
  std::string why;
  if (!s.open(plan, o, &why)) {
    v.fail(sit.label + ": " + why);
    return row;
  }
  const uint32_t drops_before = overrun_row ? overrun.drops() : 0;
  const uint32_t reports_before = overrun_row ? overrun.reports() : 0;
  const milliseconds period(o.probe_period_ms);
  Probe probe(s.far, period, o.situation_ms / o.probe_period_ms + 2, overrun_row ? &overrun : nullptr);
  probe.start();
  const auto window_end = probe.started() + milliseconds(o.situation_ms);
  Context c{o, s, probe, window_end};
  std::this_thread::sleep_until(probe.started() + static_cast<int64_t>(kLeadInPeriods) * period);
  if (sit.provoke) row.note = sit.provoke(c);
  std::this_thread::sleep_until(window_end);
  probe.stop_sending();
  const auto grace_end = Clock::now() + milliseconds(o.grace_ms);
  probe.finish(grace_end);
  const auto end = std::min(Clock::now(), grace_end);
  if (sit.after) sit.after(c);
  summarize(probe, end, &row);
  row.measured = true;
  describe_daemon(s, row);
  if (sit.label == "event script during a test") row.note += event_count_note();
  if (overrun_row) row.note = overrun_note(probe, overrun, drops_before, reports_before);
  check_answers(probe, sit.label, v);
  s.subject.stop();
  return row;
}

// The rows against the idle one, their notes, and the goal.
void print_rows(const std::vector<RowResult>& rows, bool answers_right) {
  const RowResult& idle = rows[0];
  Table t({"situation", "longest ms", "p99 ms", "idle longest", "idle p99", "within 2 ms of idle", "requests",
           "answered", "lost", "unanswered at the end", "dropped at the queue", "daemon"});
  unsigned met = 0;
  for (const RowResult& r : rows) {
    if (!r.measured) {
      t.row({r.label, "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "not measured"});
      continue;
    }
    const bool ok = !r.died && r.lost == 0 && r.unanswered_end == 0 && r.dropped == 0 &&
                    r.longest_ms <= idle.longest_ms + kGoalMs && r.p99_ms <= idle.p99_ms + kGoalMs;
    met += ok ? 1 : 0;
    t.row({r.label, ms_text(r.longest_ms, r.longest_bound), ms_text(r.p99_ms, r.p99_bound),
           ms_text(idle.longest_ms, idle.longest_bound), ms_text(idle.p99_ms, idle.p99_bound), yes_no_text(ok),
           grouped(static_cast<double>(r.requests)), grouped(static_cast<double>(r.answered)),
           grouped(static_cast<double>(r.lost)), grouped(static_cast<double>(r.unanswered_end)),
           grouped(static_cast<double>(r.dropped)), r.daemon});
  }
  t.print();
  std::printf("\n");
  for (const RowResult& r : rows) {
    if (!r.note.empty()) std::printf("  %s: %s\n", r.label.c_str(), r.note.c_str());
  }
  std::printf("\n  lost: no answer though a later request was answered; unanswered at the end: no answer, and\n");
  std::printf("  none to any later request either; dropped at the queue: the receive queue was full or\n");
  std::printf("  congested after an overrun, so the record never reached the daemon\n");
  std::printf("  Goal: every row within %.0f ms of idle, no request unanswered, the daemon running: %u of %zu rows\n",
              kGoalMs, met, rows.size());
  if (answers_right) {
    std::printf("  Every answer that came was the request's exact answer, once.\n");
  } else {
    std::printf("  WRONG ANSWERS: see the failures at the end.\n");
  }
}

}  // namespace

void run_answering(const Options& o, Verdict& v) {
  const std::size_t failures_before = v.failures.size();
  OverrunState overrun;
  print_intro(o);
  const SubjectPlan base = daemon_plan(o);
  const std::string script = "echo event >> " + std::string(kEventLog) + "; sleep " + std::to_string(o.script_s);
  std::vector<RowResult> rows;
  for (const Situation& sit : situations(o, script, overrun)) rows.push_back(run_situation(o, sit, base, overrun, v));
  ::unlink(kEventLog);
  print_rows(rows, v.failures.size() == failures_before);
}

}  // namespace atmoam::bench
