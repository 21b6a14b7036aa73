#include "tools/ctl/session.h"

#include <poll.h>
#include <time.h>

#include <cstdio>

namespace atmoam::ctl {

volatile sig_atomic_t g_stop = 0;

namespace {

void note_stop(int) { g_stop = 1; }

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// One tick of the daemon's timers.
constexpr long kTickNs = 10L * 1000 * 1000;

// Refuses a channel a ping holds, or where a test started by start runs
// (the lock file's word), naming who holds it.
bool busy_message(const Connection& conn, unsigned scope, const ChannelLock& lock, bool force_hint, Message* why) {
  const char* scope_text = scope_name(scope);
  if (lock.mark() == ChannelLock::Mark::kStart) {
    return fail(why, "a continuous %s loopback test started by atm-oamctl start (pid %d) runs on %s; %s", scope_text,
                static_cast<int>(lock.holder_pid()), conn.text().s,
                force_hint ? "--force ends it for the ping" : "atm-oamctl stop ends it, or --force takes it over");
  }
  return fail(why, "%s is busy: a ping (pid %d) runs its %s loopback test; --wait waits for it", conn.text().s,
              static_cast<int>(lock.holder_pid()), scope_text);
}

}  // namespace

void block_stop_signals(sigset_t* wait_mask) {
  struct sigaction sa {};
  sa.sa_handler = note_stop;
  sigemptyset(&sa.sa_mask);
  sigset_t block;
  sigemptyset(&block);
  for (int s : kStopSignals) {
    sigaction(s, &sa, nullptr);
    sigaddset(&block, s);
  }
  sigprocmask(SIG_BLOCK, &block, wait_mask);
  for (int s : kStopSignals) sigdelset(wait_mask, s);
}

bool send_record(OamSocket& sock, const Record& rec, Message* why) { return sock.send(rec.data(), why); }

Seconds seconds_text(uint64_t ms) {
  Seconds t;
  std::snprintf(t.s, sizeof t.s, "%.3g", static_cast<double>(ms) / 1000.0);
  return t;
}

ChannelState channel_state(const Request& r, OamSocket& sock, const StopSignals& signals,
                           const volatile sig_atomic_t* stop, Message* why) {
  ChannelState st;
  StatusView view;
  Message ignored;
  const StatusQuery q{true, r.conn};
  st.result = read_status(q, r.wait_ms, sock, signals.wait_mask, stop, &view, why != nullptr ? why : &ignored);
  if (st.result != FifoReader::Result::kRecord) return st;
  st.reported = true;
  st.has_record = view.find(r.conn, &st.entry);
  return st;
}

bool wait_timers_released(const Request& r, unsigned scope, OamSocket& sock, const StopSignals& signals, Message* why) {
  const uint64_t deadline = now_ms() + r.wait_ms;
  for (;;) {
    const ChannelState st = channel_state(r, sock, signals, nullptr, why);
    if (!st.reported) return false;
    if (!st.has_record || !holds_timers(st.entry, scope)) return true;
    if (now_ms() >= deadline) {
      return fail(why, "the stopped test's timers on %s were not released within %s s", r.conn.text().s,
                  seconds_text(r.wait_ms).s);
    }
    const timespec tick{0, kTickNs};
    ::ppoll(nullptr, 0, &tick, &signals.wait_mask);
  }
}

bool test_on_channel(const ChannelState& st, unsigned scope, const ChannelLock& lock) {
  if (st.reported) return st.has_record && test_runs(st.entry, scope);
  return lock.mark() == ChannelLock::Mark::kStart;
}

bool running_message(const Request& r, unsigned scope, const ChannelState& st, const ChannelLock& lock, Message* why) {
  const bool ping = r.action == Action::kPing;
  const bool started_by_start = lock.mark() == ChannelLock::Mark::kStart &&
                                (!st.reported || (st.entry.scope[scope].flags & status_flag::kCounted) == 0);
  if (started_by_start) return busy_message(r.conn, scope, lock, ping, why);
  Message what;
  describe_test(st.entry, scope, &what);
  return fail(why, "%s runs on %s; %s", what.text, r.conn.text().s,
              ping ? "--force ends it for the ping" : "atm-oamctl stop ends it, or --force takes it over");
}

bool take_over(const Request& r, const char* name, unsigned scope, const ChannelState& st, const ChannelLock& lock,
               OamSocket& sock, const StopSignals& signals, Message* why) {
  const Connection& conn = r.conn;
  if (lock.mark() == ChannelLock::Mark::kStart) {
    std::fprintf(stderr, "atm-oamctl: %s %s: --force: the continuous test started by pid %d ends\n", name,
                 conn.text().s, static_cast<int>(lock.holder_pid()));
  } else {
    Message what;
    describe_test(st.entry, scope, &what);
    std::fprintf(stderr, "atm-oamctl: %s %s: --force: %s ends\n", name, conn.text().s, what.text);
  }
  const uint8_t stop_scope = scope == kScopeSeg ? kScopeSegment : kScopeEndToEnd;
  return send_record(sock, stop_command(conn.vpi, conn.vci, stop_scope), why) &&
         wait_timers_released(r, scope, sock, signals, why);
}

void warn_missing_timers(const Request& r, const char* name, unsigned scope, const ChannelState& st) {
  if (!st.reported) {
    std::fprintf(stderr, "atm-oamctl: %s %s: no status report within %s s: its timers are not known\n", name,
                 r.conn.text().s, seconds_text(r.wait_ms).s);
    return;
  }
  Message warning;
  if (st.has_record && timer_warning(st.entry, scope, &warning)) std::fprintf(stderr, "atm-oamctl: %s\n", warning.text);
}

bool lock_channel(const Request& r, unsigned scope, ChannelLock& lock, const StopSignals& signals, bool* interrupted,
                  Message* why) {
  Message problem;
  const auto got = lock.acquire(r.conn, scope, r.wait_lock, signals.wait_mask, &g_stop, &problem);
  if (got == ChannelLock::Result::kLocked) return true;
  if (got == ChannelLock::Result::kInterrupted) {
    *interrupted = true;
    return fail(why, "interrupted while waiting for %s", r.conn.text().s);
  }
  if (got == ChannelLock::Result::kError) return fail(why, "%s", problem.text);
  return busy_message(r.conn, scope, lock, r.action == Action::kPing, why);
}

}  // namespace atmoam::ctl
