#include "bench/far_end.h"

#include "protocol/netlink.h"

#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace atmoam::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 64;       // messages per sendmmsg
constexpr std::size_t kMaxProblems = 8;  // described; the rest only counted
constexpr uint8_t kPtiEndToEnd = 5;
// How long the flood's sender sleeps when the window is full.
constexpr std::chrono::microseconds kPollPeriod{20};
// How long the flood's receiver waits in one poll: its check for a stall
// or a stopped sender comes at least this often.
constexpr int kReceiveWaitMs = 100;
// How long the flood's receiver lets answers gather after it emptied the
// queue: a quarter window's worth at a million cells a second.
constexpr std::chrono::microseconds kGatherPeriod{30};

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// Time a process has spent on a CPU, from the first field of its
// schedstat (nanoseconds); 0 when it cannot be read.
double process_cpu_s(uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/schedstat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  unsigned long long ns = 0;
  if (std::fscanf(f, "%llu", &ns) != 1) ns = 0;
  std::fclose(f);
  return static_cast<double>(ns) / 1e9;
}

std::vector<Connection> connections(unsigned n) {
  std::vector<Connection> c;
  for (unsigned i = 0; i < n; ++i) c.push_back(Connection{1, static_cast<uint16_t>(32 + i)});
  return c;
}

void Tally::note(std::string problem) {
  if (problems.size() < kMaxProblems) problems.push_back(std::move(problem));
}

void Tally::add(const Tally& o) {
  sent += o.sent;
  answered += o.answered;
  wrong += o.wrong;
  duplicates += o.duplicates;
  out_of_order += o.out_of_order;
  unexpected += o.unexpected;
  test_cells += o.test_cells;
  test_wrong += o.test_wrong;
  for (const auto& p : o.problems) note(p);
}

std::string Tally::summary() const {
  std::string s = std::to_string(sent) + " sent, " + std::to_string(answered) + " answered correctly";
  if (sent > answered) s += ", " + std::to_string(sent - answered) + " not answered correctly";
  if (wrong != 0) s += ", " + std::to_string(wrong) + " wrong answers";
  if (duplicates != 0) s += ", " + std::to_string(duplicates) + " duplicate answers";
  if (out_of_order != 0) s += ", " + std::to_string(out_of_order) + " answers out of the requests' order";
  if (unexpected != 0) s += ", " + std::to_string(unexpected) + " unexpected messages";
  if (test_wrong != 0) s += ", " + std::to_string(test_wrong) + " bad test cells from the program";
  for (const auto& p : problems) s += "\n    " + p;
  return s;
}

// The requests of one run: their tags are base, base + 1, ...; request i
// went out on conns[i % conns.size()].
struct FarEnd::Outstanding {
  uint32_t base = 0;
  uint64_t count = 0;     // requests of the run, sent or still to be sent
  uint64_t resolved = 0;  // requests whose first answer arrived, right or wrong
  uint64_t next = 0;      // the request after the latest one answered: answers come in request order
  std::vector<uint8_t> seen;
  std::vector<sim::Record> templates;  // per connection, tag 0, byte 5 0, pid 0
};

FarEnd::FarEnd() : cpus_(far_end_cpus()) {
  // The program's answers and test cells must never be dropped here.
  const int size = 4 << 20;
  if (port_.ok()) ::setsockopt(port_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
}

sim::Record FarEnd::request(Connection c, uint32_t tag) const {
  return sim::make_loopback_request(c.vpi, c.vci, kPtiEndToEnd, tag);
}

bool FarEnd::wait_registration(pid_t pid, std::string* why) {
  const auto deadline = Clock::now() + kStallBound;
  uint8_t buf[kReceiveSlot];
  for (;;) {
    pollfd p{port_.fd(), POLLIN, 0};
    const int left = remaining_ms(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) {
      *why = "no registration record within " + std::to_string(kStallBound.count()) + " s";
      return false;
    }
    sockaddr_nl src{};
    socklen_t alen = sizeof src;
    const ssize_t n =
        ::recvfrom(port_.fd(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&src), &alen);
    if (n < 0) continue;
    if (n != static_cast<ssize_t>(kRecordSize)) {
      *why = "first message is " + std::to_string(n) + " bytes, not a record";
      return false;
    }
    sim::Record rec;
    std::memcpy(rec.data(), buf, kRecordSize);
    const CellHeader h = sim::header_of(rec);
    if (h.vci != 0 || rec[kLoopbackInd] != 1 || get_be32(rec.data() + kCorrTag) != 0 || !sim::crc_valid(rec) ||
        sim::sender_pid(rec) != static_cast<uint32_t>(pid)) {
      *why = "first record is not the registration record of pid " + std::to_string(pid) + ": " + sim::hex(rec);
      return false;
    }
    target_ = src.nl_pid;
    target_pid_ = static_cast<uint32_t>(pid);
    return true;
  }
}

bool FarEnd::send(const sim::Record& rec, std::string* why) {
  return port_.send_to(target_, rec.data(), rec.size(), why);
}

void FarEnd::take_test_cell(const uint8_t* data, Tally& t) {
  sim::Record rec;
  std::memcpy(rec.data(), data, kRecordSize);
  if (!answer_tests_) {
    ++t.unexpected;
    t.note("a loopback request from the program, which runs no test: " + sim::hex(rec));
    return;
  }
  if (rec[kOamType] != kOamLoopback || !sim::crc_valid(rec) || sim::sender_pid(rec) != target_pid_) {
    ++t.test_wrong;
    t.note("bad test cell from the program: " + sim::hex(rec));
    return;
  }
  rec[kLoopbackInd] = 0;
  sim::seal(rec);
  std::string why;
  if (!send(rec, &why)) t.note("answer to a test cell: " + why);
  ++t.test_cells;
}

void FarEnd::take(const uint8_t* data, std::size_t len, uint32_t source, Outstanding& w, Tally& t) {
  if (source != target_ || len != kRecordSize) {
    ++t.unexpected;
    t.note("message of " + std::to_string(len) + " bytes from port " + std::to_string(source));
    return;
  }
  if (data[kLoopbackInd] != 0) {
    const uint32_t vci = (get_be32(data) >> 4) & 0xFFFF;
    if (vci != 0) {
      take_test_cell(data, t);
    } else {
      ++t.unexpected;
      t.note("a record with VCI 0 from the program: " + sim::hex(data, kRecordSize));
    }
    return;
  }
  const uint64_t i = static_cast<uint32_t>(get_be32(data + kCorrTag) - w.base);
  if (i >= w.count) {
    ++t.unexpected;
    t.note("an answer to a request never sent: " + sim::hex(data, kRecordSize));
    return;
  }
  if (w.seen[i] != 0) {
    ++t.duplicates;
    t.note("a second answer to request " + std::to_string(i));
    return;
  }
  w.seen[i] = 1;
  ++w.resolved;
  if (i < w.next) {
    ++t.out_of_order;
    t.note("the answer to request " + std::to_string(i) + " came after the one to request " +
           std::to_string(w.next - 1));
  }
  w.next = std::max(w.next, i + 1);
  sim::Record got;
  std::memcpy(got.data(), data, kRecordSize);
  const sim::Record& tmpl = w.templates[i % w.templates.size()];
  const bool same = std::memcmp(got.data(), tmpl.data(), kCorrTag) == 0 &&
                    std::memcmp(got.data() + kLocationId, tmpl.data() + kLocationId, kCrcHigh - kLocationId) == 0;
  if (!same || !sim::crc_valid(got) || sim::sender_pid(got) != target_pid_) {
    ++t.wrong;
    t.note("wrong answer to request " + std::to_string(i) + ": " + sim::hex(got));
    return;
  }
  ++t.answered;
}

// Takes what has arrived, waiting up to timeout_ms for the first message;
// the number of messages taken, -1 when the receive failed.
int FarEnd::receive_some(Outstanding& w, Tally& t, int timeout_ms) {
  static thread_local ReceiveBatch b;
  b.lay_out();
  int n = ::recvmmsg(port_.fd(), b.msgs, kReceiveBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (n < 0 && (errno == EAGAIN || errno == EINTR) && timeout_ms > 0) {
    pollfd p{port_.fd(), POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return 0;
    n = ::recvmmsg(port_.fd(), b.msgs, kReceiveBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    t.note(errno_text("recvmmsg"));
    return -1;
  }
  for (int k = 0; k < n; ++k) take(b.bufs[k], b.msgs[k].msg_len, b.srcs[k].nl_pid, w, t);
  return n;
}

FarEndCpus far_end_cpus() {
  FarEndCpus c;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    c.note = "sender and receiver threads not pinned (sched_getaffinity: " + std::string(std::strerror(errno)) + ")";
    return c;
  }
  // The two highest-numbered usable CPUs: the lowest ones take most of
  // the machine's interrupts.
  std::vector<int> usable;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) usable.push_back(cpu);
  }
  if (usable.size() < 2) {
    c.note = "sender and receiver threads share the one usable CPU, not pinned: the far end may set the pace";
    return c;
  }
  c.sender = usable[usable.size() - 1];
  c.receiver = usable[usable.size() - 2];
  c.note =
      "sender thread on CPU " + std::to_string(c.sender) + ", receiver thread on CPU " + std::to_string(c.receiver);
  if (usable.size() == 2) c.note += "; the program shares these two CPUs (busy below 100 %: compare CPU per cell)";
  return c;
}

// Pins the calling thread to `cpu` (-1: leaves it where it is).
void pin_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
}

// The sender keeps the window full; the receiver checks the answers and
// tells the sender how many requests are resolved. Each runs on a CPU of
// its own, so neither waits for the other's work and the program under
// measurement sets the pace.
FloodResult FarEnd::flood(const FloodPlan& plan) {
  FloodResult r;
  Outstanding w;
  w.base = next_tag_;
  w.count = plan.cells;
  w.seen.assign(plan.cells, 0);
  for (const Connection& c : plan.conns) {
    sim::Record tmpl = request(c, 0);
    tmpl[kLoopbackInd] = 0;
    w.templates.push_back(tmpl);
  }
  next_tag_ += static_cast<uint32_t>(plan.cells);

  std::atomic<uint64_t> resolved{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> stop{false};
  Tally sender_tally;
  const double program_cpu_start = process_cpu_s(target_pid_);
  const auto start = Clock::now();
  auto end = start;

  std::thread sender([&] {
    pin_to(cpus_.sender);
    // Short sleeps must be short: the default slack of 50 us would let
    // the program's queue run dry.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    const double cpu_start = thread_cpu_s();
    // Refill in batches of a quarter window at least: one sendmmsg per
    // batch, while the program still has the rest of the window queued.
    const uint64_t batch = std::max<uint64_t>(plan.window / 4, 1);
    uint64_t n_sent = 0;
    while (n_sent < plan.cells && !stop.load(std::memory_order_relaxed)) {
      const uint64_t room = plan.window - (n_sent - resolved.load(std::memory_order_acquire));
      const uint64_t n = std::min(room, plan.cells - n_sent);
      if (n == 0 || n < std::min(batch, plan.cells - n_sent)) {
        std::this_thread::sleep_for(kPollPeriod);
        continue;
      }
      std::string why;
      if (!send_requests(w, n_sent, n, &why)) {
        sender_tally.note(why);
        stop.store(true);
        break;
      }
      n_sent += n;
      sent.store(n_sent, std::memory_order_release);
    }
    r.sender_cpu_s = thread_cpu_s() - cpu_start;
  });

  std::thread receiver([&] {
    pin_to(cpus_.receiver);
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    const double cpu_start = thread_cpu_s();
    Tally& t = r.tally;
    auto last_progress = Clock::now();
    while (w.resolved < plan.cells && !stop.load(std::memory_order_relaxed)) {
      const uint64_t before = w.resolved;
      // Waits in poll when nothing is queued: the answers wake it. After a
      // receive that emptied the queue it lets answers gather for a
      // moment, so it takes them by the batch instead of waking for
      // every one; the window keeps the program busy meanwhile.
      const int got = receive_some(w, t, kReceiveWaitMs);
      if (got < 0) break;
      if (got > 0 && got < static_cast<int>(kReceiveBatch)) std::this_thread::sleep_for(kGatherPeriod);
      const auto now = Clock::now();
      if (w.resolved != before) {
        resolved.store(w.resolved, std::memory_order_release);
        last_progress = now;
        end = now;
      } else if (now - last_progress >= kStallBound) {
        t.note("no answer for " + std::to_string(kStallBound.count()) + " s with " +
               std::to_string(sent.load() - w.resolved) + " requests outstanding");
        break;
      }
    }
    stop.store(true);
    r.receiver_cpu_s = thread_cpu_s() - cpu_start;
  });

  sender.join();
  receiver.join();
  r.seconds = std::chrono::duration<double>(end - start).count();
  r.program_cpu_s = process_cpu_s(target_pid_) - program_cpu_start;
  r.far_end_cpu_s = r.sender_cpu_s + r.receiver_cpu_s;
  r.tally.add(sender_tally);
  r.tally.sent = sent.load();
  return r;
}

// Requests first .. first + n - 1 of the run, in sendmmsg calls of up to
// kBatch messages.
bool FarEnd::send_requests(const Outstanding& w, uint64_t first, uint64_t n, std::string* why) {
  static thread_local sim::Record out[kBatch];
  static thread_local iovec iovs[kBatch];
  static thread_local mmsghdr msgs[kBatch];
  sockaddr_nl dest = oam_netlink_address(target_);
  while (n > 0) {
    const auto k = static_cast<std::size_t>(std::min<uint64_t>(n, kBatch));
    for (std::size_t j = 0; j < k; ++j) {
      const uint64_t i = first + j;
      out[j] = w.templates[i % w.templates.size()];
      out[j][kLoopbackInd] = 1;
      put_be32(out[j].data() + kCorrTag, static_cast<uint32_t>(w.base + i));
      sim::seal(out[j]);
      lay_out_send(msgs[j], iovs[j], out[j].data(), dest);
    }
    for (std::size_t done = 0; done < k;) {
      const int sent = ::sendmmsg(port_.fd(), msgs + done, static_cast<unsigned>(k - done), 0);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0) {
        *why = errno_text("sendmmsg");
        return false;
      }
      done += static_cast<std::size_t>(sent);
    }
    first += k;
    n -= k;
  }
  return true;
}

Tally FarEnd::ping(unsigned samples, Connection conn, std::vector<uint64_t>* rtt_ns) {
  Tally t;
  Outstanding w;
  sim::Record tmpl = request(conn, 0);
  tmpl[kLoopbackInd] = 0;
  w.templates.push_back(tmpl);
  w.seen.assign(1, 0);
  for (unsigned s = 0; s < samples; ++s) {
    w.base = next_tag_++;
    w.count = 1;
    w.resolved = 0;
    w.next = 0;
    w.seen[0] = 0;
    const sim::Record req = request(conn, w.base);
    const auto deadline = Clock::now() + kStallBound;
    std::string why;
    const auto t0 = Clock::now();
    if (!send(req, &why)) {
      t.note("send: " + why);
      break;
    }
    ++t.sent;
    while (w.resolved == 0) {
      const int left = remaining_ms(deadline);
      if (left == 0 || receive_some(w, t, left) < 0) break;
    }
    const auto t1 = Clock::now();
    if (w.resolved == 0) {
      t.note("no answer to ping " + std::to_string(s) + " within " + std::to_string(kStallBound.count()) + " s");
      break;
    }
    rtt_ns->push_back(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  }
  return t;
}

Tally FarEnd::serve(std::chrono::milliseconds how_long, uint64_t test_cells) {
  Tally t;
  Outstanding w;
  const auto deadline = Clock::now() + how_long;
  for (int left; (test_cells == 0 || t.test_cells < test_cells) && (left = remaining_ms(deadline)) > 0;) {
    if (receive_some(w, t, left) < 0) break;
  }
  return t;
}

}  // namespace atmoam::bench
