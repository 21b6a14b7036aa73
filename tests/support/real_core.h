// The core for the tests that drive the timer service on real POSIX timers
// and real signals, through the plain atmoam::Sys and the daemon's waits.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sys.h"
#include "daemon/core_states.h"
#include "daemon/script_wait.h"
#include "event/event.h"
#include "tests/support/fake_core.h"
#include "timer/timer.h"

namespace atmoam::test {

using namespace std::chrono_literals;

// The signal handler's state is process-wide: each test starts with no
// expiry noted and no wake-up byte left over from an earlier test, and
// ends with every timer it made deleted.
inline void drop_noted_expiries(Sys& sys) {
  while (sys.take_expiry() != 0) {
  }
  sys.wait_readable(-1, 0);  // empties the wake pipe
}

// A daemon core on the real system calls; out and err are memory streams.
class RealCore {
 public:
  RealCore() : core(sys, out_.file(), err_.file(), states_) {
    core.loop.slots = &slots_;
    register_script_wait(core, answer_while_script_runs);  // as daemon_main does
    drop_noted_expiries(sys);
  }
  ~RealCore() {
    for (TimerId id = 1; id < static_cast<TimerId>(kTimerSlots); ++id) {
      if (core.timers.timerTable[id] != nullptr) timerDelete(core, id);
    }
    drop_noted_expiries(sys);
  }
  RealCore(const RealCore&) = delete;
  RealCore& operator=(const RealCore&) = delete;

  std::string output() { return out_.all(); }
  std::string errors() { return err_.all(); }

  Sys sys;

 private:
  MemStream out_;
  MemStream err_;
  RecordSlots slots_;
  CoreStates states_;

 public:
  Core core;
};

// True only while a test is inside one of the daemon's waits (or calls
// run_timer_expiries itself, as the waits do). A callback that runs while
// it is false ran outside the waits: a breach of the concurrency rule.
inline bool g_at_wait = false;

class AtWait {
 public:
  AtWait() { g_at_wait = true; }
  ~AtWait() { g_at_wait = false; }
  AtWait(const AtWait&) = delete;
  AtWait& operator=(const AtWait&) = delete;
};

inline int run_expiries(Core& core) {
  AtWait at_wait;
  return run_timer_expiries(core);
}

// The argument of the counting callback.
struct Probe {
  int runs = 0;
  int runs_outside_waits = 0;
  std::string name;
  std::vector<std::string>* log = nullptr;
};

inline void count_run(Core& /*core*/, void* arg) {
  auto* p = static_cast<Probe*>(arg);
  ++p->runs;
  if (!g_at_wait) ++p->runs_outside_waits;
  if (p->log != nullptr) p->log->push_back(p->name);
}

inline int64_t to_ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

inline itimerspec pending(Core& core, TimerId id) {
  itimerspec v{};
  timerPending(core, id, &v);
  return v;
}

// Waits until the one-shot timer `id` has expired. The kernel reports a
// time left of zero only once the expiry signal has been taken, and this
// thread is the only one that takes timer signals, so when this returns
// the handler has run.
inline ::testing::AssertionResult expired_within(Core& core, TimerId id, std::chrono::milliseconds bound = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const itimerspec v = pending(core, id);
    if (v.it_interval.tv_sec != 0 || v.it_interval.tv_nsec != 0) {
      return ::testing::AssertionFailure() << "timer " << id << " is periodic; its expiry cannot be seen";
    }
    if (to_ns(v.it_value) == 0) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "timer " << id << " did not expire within " << bound.count() << " ms";
    }
    sched_yield();
  }
}

// Number of open descriptors of this process.
inline int open_descriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// A helper thread with every signal blocked, so timer signals reach the
// test's main thread only, as in the one-threaded daemon.
class QuietThread {
 public:
  template <typename F>
  explicit QuietThread(F&& body) {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    thread_ = std::thread(std::forward<F>(body));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~QuietThread() { join(); }
  QuietThread(const QuietThread&) = delete;
  QuietThread& operator=(const QuietThread&) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace atmoam::test
