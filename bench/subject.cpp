#include "bench/subject.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace atmoam::bench {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::vector<std::string> child_environment(const SubjectPlan& plan, uint32_t sim_port) {
  std::vector<std::string> env = testbed::inherited_environment();
  std::string preload = plan.shim;
  if (!plan.preload.empty()) preload += (preload.empty() ? "" : ":") + plan.preload;
  if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
  env.push_back("ATMOAM_SIM_PORT=" + std::to_string(sim_port));
  env.insert(env.end(), plan.env.begin(), plan.env.end());
  return env;
}

// A pipe of 1 MiB holds the output of more than a second of flooding.
constexpr int kPipeSize = 1 << 20;
constexpr auto kDrainPeriod = std::chrono::milliseconds(1);
constexpr auto kTermGrace = std::chrono::seconds(10);
constexpr auto kSettleBound = std::chrono::seconds(10);

// Empties the pipe every millisecond rather than waiting in read(): a
// reader blocked in read() would be woken by every "l" the program writes,
// and those wake-ups, not the program, would dominate the measurement.
// It can also stop reading (paused) or close the pipe and go (close), as
// the reader of a daemon's output may.
struct DrainCounts {
  std::atomic<uint64_t>* bytes;
  std::atomic<uint64_t>* lines;
  std::atomic<uint64_t>* emptied;
  const std::atomic<bool>* paused;
  const std::atomic<bool>* close;
};

void drain(int fd, DrainCounts counts) {
  static thread_local char buf[1 << 16];
  for (;;) {
    if (counts.close->load()) break;
    if (counts.paused->load()) {
      std::this_thread::sleep_for(kDrainPeriod);
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      counts.lines->fetch_add(static_cast<uint64_t>(std::count(buf, buf + n, '\n')));
      counts.bytes->fetch_add(static_cast<uint64_t>(n));
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      counts.emptied->fetch_add(1);
      std::this_thread::sleep_for(kDrainPeriod);
      continue;
    }
    if (n == 0 || errno != EINTR) break;  // the end of the output, or a broken pipe
  }
  ::close(fd);
}

}  // namespace

const char* sink_name(Sink sink) { return sink == Sink::kPipe ? "a drained pipe" : "/dev/null"; }

bool Subject::start(const SubjectPlan& plan, uint32_t sim_port, Sink sink, std::string* why) {
  label_ = plan.label;
  if (::access(plan.path.c_str(), X_OK) != 0) {
    *why = errno_text(plan.path);
    return false;
  }
  for (const std::string* lib : {&plan.preload, &plan.shim}) {
    if (!lib->empty() && ::access(lib->c_str(), R_OK) != 0) {
      *why = errno_text(*lib);
      return false;
    }
  }
  testbed::ChildSetup setup;
  setup.path = plan.path;
  setup.argv = {plan.path};
  setup.argv.insert(setup.argv.end(), plan.args.begin(), plan.args.end());
  setup.env = child_environment(plan, sim_port);
  setup.die_with_parent = true;

  err_ = testbed::Fd(::memfd_create("subject-stderr", MFD_CLOEXEC));
  testbed::Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  int out[2] = {-1, -1};
  if (!err_.ok() || !null_fd.ok()) {
    *why = errno_text("memfd_create or /dev/null");
    return false;
  }
  if (sink == Sink::kPipe && ::pipe2(out, O_CLOEXEC) != 0) {
    *why = errno_text("pipe2");
    return false;
  }
  testbed::Fd out_read(out[0]);
  testbed::Fd out_write(out[1]);
  if (out_read.ok()) {
    if (!plan.default_pipe) ::fcntl(out_read.get(), F_SETPIPE_SZ, kPipeSize);
    ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  }
  setup.std_fds[0] = null_fd.get();
  setup.std_fds[1] = sink == Sink::kPipe ? out_write.get() : null_fd.get();
  setup.std_fds[2] = err_.get();
  if (!child_.start(setup, why)) return false;
  out_bytes_.store(0);
  out_lines_.store(0);
  drain_paused_.store(false);
  drain_close_.store(false);
  out_write.reset();
  if (out_read.ok()) {
    const int fd = out_read.release();
    const DrainCounts counts{&out_bytes_, &out_lines_, &drain_emptied_, &drain_paused_, &drain_close_};
    drain_ = std::thread([fd, counts] { drain(fd, counts); });
  }
  return true;
}

bool Subject::output_settled() {
  if (!drain_.joinable()) return true;
  // Once the drain has found the pipe empty twice more, its read that
  // began after this call has returned: every byte written before the
  // call is counted.
  const uint64_t start = drain_emptied_.load();
  const auto deadline = std::chrono::steady_clock::now() + kSettleBound;
  while (drain_emptied_.load() < start + 2) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kDrainPeriod);
  }
  return true;
}

bool Subject::running() { return !child_.reap(false) && child_.started(); }

void Subject::stop() {
  // SIGTERM first, so a profiler the program runs under can write its
  // results; SIGKILL when it is not gone after kTermGrace.
  child_.stop(kTermGrace);
  // A child of the program (an event script) may still hold the pipe: the
  // reader goes rather than waiting for its end.
  drain_close_.store(true);
  if (drain_.joinable()) drain_.join();
}

bool Subject::killed_by_signal(int* signo) {
  if (!child_.reap(false) || !WIFSIGNALED(child_.wait_status())) return false;
  *signo = WTERMSIG(child_.wait_status());
  return true;
}

std::string Subject::describe() {
  child_.reap(false);
  std::string s = label_ + " (pid " + std::to_string(child_.pid()) + ") " + child_.status_text();
  if (err_.ok()) {
    char buf[2048];
    const ssize_t n = ::pread(err_.get(), buf, sizeof buf - 1, 0);
    if (n > 0) s += "; stderr: " + std::string(buf, static_cast<std::size_t>(n));
  }
  return s;
}

}  // namespace atmoam::bench
