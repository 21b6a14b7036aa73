#include "timer/timer.h"

#include "base/core.h"

namespace atmoam {

int getSigno(TimerService& timers) {
  timers.timerArr[0] |= 1u;  // slot 0 means "no timer"
  for (int w = 0; w < kTimerWords; ++w) {
    for (int b = 0; b < 31; ++b) {  // bit 31 of a word is never used
      const uint32_t bit = 1u << b;
      if ((timers.timerArr[w] & bit) == 0) {
        timers.timerArr[w] |= bit;
        return 32 * w + b;
      }
    }
  }
  return -1;
}

int setSigno(TimerService& timers, int slot) {
  timers.timerArr[slot / 32] &= ~(1u << (slot % 32));
  return 0;
}

static TimerEntry* entry_of(Core& core, TimerId id) { return id < kTimerSlots ? core.timers.timerTable[id] : nullptr; }

TimerId timerCreate(Core& core, uint8_t kind, TimerCallback callback, void* arg, uint32_t connection) {
  const int slot = getSigno(core.timers);
  const int rt_min = core.sys.rt_min();
  const int rt_max = core.sys.rt_max();
  // A slot beyond the real-time signals stays marked: it can never be used.
  if (slot < 0 || slot >= rt_max - rt_min) return 0;
  const int signo = rt_min + kSignalOffset + slot;
  if (slot >= kTimerSlots || signo > rt_max) {
    out_line(core, "Timers Not available ");
    return 0;
  }

  auto* entry = static_cast<TimerEntry*>(core.sys.allocate(sizeof(TimerEntry)));
  if (entry == nullptr) {
    setSigno(core.timers, slot);  // a usable slot must not leak
    return 0;
  }
  entry->callback = callback;
  entry->arg = arg;
  entry->kind = kind;
  entry->connection = connection;
  entry->armed_ms = 0;
  entry->first_ms = 0;
  entry->period_ms = 0;
  entry->last_taken_ms = -1;

  sigset_t mask{};  // defined even when emptying it fails
  if (core.sys.empty_signal_set(&mask) != 0) err_perror(core, "sigemptyset");
  if (core.sys.install_timer_signal(signo, mask) != 0) err_perror(core, "sigaction");

  if (core.sys.timer_create(signo, &entry->timer) != 0) {
    err_perror(core, "timer_create");
    core.sys.release(entry);
    setSigno(core.timers, slot);
    return 0;
  }
  core.timers.timerTable[slot] = entry;
  ++core.timers.generation[slot];
  return static_cast<TimerId>(slot);
}

itimerspec ticks_to_itimerspec(uint32_t ticks, bool periodic) {
  itimerspec v{};
  v.it_value.tv_sec = static_cast<time_t>(ticks / 100);
  v.it_value.tv_nsec = static_cast<long>(ticks % 100) * 10000000L;
  if (periodic) v.it_interval = v.it_value;
  return v;
}

int timerStart(Core& core, TimerId id, uint32_t ticks, uint8_t periodic) {
  if (id == 0) return 0;
  TimerEntry* e = entry_of(core, id);
  if (e == nullptr) return -1;
  ++core.timers.generation[id];
  e->armed_ms = core.sys.monotonic_ms();
  e->first_ms = ticks * kTickMs;
  e->period_ms = periodic != 0 ? ticks * kTickMs : 0;
  e->last_taken_ms = -1;
  const itimerspec v = ticks_to_itimerspec(ticks, periodic != 0);
  return core.sys.timer_settime(e->timer, &v);
}

// The same operation under the name the stop of a test uses.
int timerReset(Core& core, TimerId id, uint32_t ticks, uint8_t periodic) {
  return timerStart(core, id, ticks, periodic);
}

int timerStop(Core& core, TimerId id) {
  if (id == 0) return 0;
  TimerEntry* e = entry_of(core, id);
  if (e == nullptr) return -1;
  ++core.timers.generation[id];
  const itimerspec zero{};
  return core.sys.timer_settime(e->timer, &zero);
}

int timerPending(Core& core, TimerId id, itimerspec* out) {
  if (id == 0) return 0;
  TimerEntry* e = entry_of(core, id);
  if (e == nullptr) return -1;
  return core.sys.timer_gettime(e->timer, out);
}

int timerDelete(Core& core, TimerId id) {
  if (id == 0) return 0;
  TimerEntry* e = entry_of(core, id);
  if (e == nullptr) return -1;
  setSigno(core.timers, static_cast<int>(id));
  core.timers.timerTable[id] = nullptr;
  ++core.timers.generation[id];
  const timer_t t = e->timer;
  core.sys.release(e);
  return core.sys.timer_delete(t);
}

void run_timer_callback(Core& core, int signo) {
  const int slot = signo - core.sys.rt_min() - kSignalOffset;
  if (slot < 1 || slot >= kTimerSlots) return;
  TimerEntry* e = core.timers.timerTable[slot];
  if (e == nullptr) return;
  // Nothing of the entry is used after the call: the callback may delete it.
  const uint32_t outer = core.timers.running_connection;
  core.timers.running_connection = e->connection;
  e->callback(core, e->arg);
  core.timers.running_connection = outer;
}

TimerId timer_of_signal(Core& core, int signo) {
  const int slot = signo - core.sys.rt_min() - kSignalOffset;
  if (slot < 1 || slot >= kTimerSlots || core.timers.timerTable[slot] == nullptr) return 0;
  return static_cast<TimerId>(slot);
}

uint32_t timer_connection(Core& core, int signo) {
  const TimerId id = timer_of_signal(core, signo);
  return id == 0 ? kNoConnection : core.timers.timerTable[id]->connection;
}

uint32_t timer_generation(const Core& core, TimerId id) { return id < kTimerSlots ? core.timers.generation[id] : 0; }

std::span<const int> waiting_expiries(const Core& core) {
  const NotedExpiries& q = core.timers.noted;
  return {q.signo + q.next, static_cast<std::size_t>(q.count - q.next)};
}

namespace {

// How late the expiry of e, taken now, is; it counts as taken.
int64_t take_lateness(TimerEntry& e, int64_t now) {
  const int64_t due =
      e.last_taken_ms >= 0 && e.period_ms != 0 ? e.last_taken_ms + e.period_ms : e.armed_ms + e.first_ms;
  e.last_taken_ms = now;
  return now > due ? now - due : 0;
}

}  // namespace

int take_noted_expiries(Core& core) {
  NotedExpiries& q = core.timers.noted;
  // Expiries still waiting keep their lateness with the ones noted now.
  if (q.next == q.count) {
    q.next = q.count = 0;
    q.late_ms = 0;
  }
  // The clock is read once an expiry is taken: a look that finds none (at
  // every record) costs no clock read.
  int64_t now = -1;
  for (int signo; q.count < kMaxNotedExpiries && (signo = core.sys.take_expiry()) != 0;) {
    if (now < 0) now = core.sys.monotonic_ms();
    q.signo[q.count++] = signo;
    if (TimerEntry* e = entry_of(core, timer_of_signal(core, signo)); e != nullptr) {
      const int64_t late = take_lateness(*e, now);
      if (late > q.late_ms) q.late_ms = late;
    }
  }
  return q.count - q.next;
}

int64_t noted_expiries_late_ms(const Core& core) { return core.timers.noted.late_ms; }

void timer_expiry_taken(Core& core, int signo) {
  if (TimerEntry* e = entry_of(core, timer_of_signal(core, signo)); e != nullptr) {
    take_lateness(*e, core.sys.monotonic_ms());
  }
}

int run_noted_expiries(Core& core) {
  NotedExpiries& q = core.timers.noted;
  int ran = 0;
  while (q.next < q.count) {
    run_timer_callback(core, q.signo[q.next++]);
    ++ran;
  }
  q.next = q.count = 0;
  return ran;
}

int run_timer_expiries(Core& core) {
  // Only the expiries noted when the wait ended run now; those noted while
  // the callbacks run wait for the next wait, so a callback slower than its
  // period cannot keep the loop from the next record.
  take_noted_expiries(core);
  return run_noted_expiries(core);
}

}  // namespace atmoam
