// One-shot and periodic timers in ticks of 10 ms. Each live timer is a
// POSIX timer with its own real-time signal: slot s signals
// SIGRTMIN + 3 + s. Callbacks run only at the receive loop's turn: the
// signal handler merely notes an expiry, and daemon_step, or the wait
// while the event script runs, takes the noted ones and runs their
// callbacks one at a time.
#pragma once

#include <signal.h>
#include <time.h>

#include <cstdint>
#include <span>

#include "protocol/connection.h"

namespace atmoam {

struct Core;

using TimerId = uint32_t;  // slot number, 1..49; 0 = no timer
using TimerCallback = void (*)(Core& core, void* arg);

inline constexpr int kTimerSlots = 50;
inline constexpr int kTimerWords = 10;
inline constexpr int kSignalOffset = 3;  // slot s uses SIGRTMIN + 3 + s
inline constexpr uint32_t kTickMs = 10;

struct TimerEntry {
  TimerCallback callback;
  void* arg;
  uint8_t kind;         // 1 transmit, 0 response: a label for a reader of the table only
  uint32_t connection;  // the key of the connection whose test it serves, or kNoConnection
  timer_t timer;
  // When it falls due, to tell an expiry taken late (the process was
  // stopped): armed at armed_ms for first_ms, then every period_ms (0: once).
  int64_t armed_ms;
  uint32_t first_ms;
  uint32_t period_ms;
  int64_t last_taken_ms;  // its last expiry taken, -1 none since the arming
};

// At most one noted expiry per timer signal is waiting at a time.
inline constexpr int kMaxNotedExpiries = 2 * kTimerSlots;

// Expiries taken from the waits and not yet run, oldest first: [next, count).
struct NotedExpiries {
  int signo[kMaxNotedExpiries] = {};
  int next = 0;
  int count = 0;
  // How late the latest of those waiting was when taken, in ms.
  int64_t late_ms = 0;
};

struct TimerService {
  TimerEntry* timerTable[kTimerSlots] = {};
  uint32_t timerArr[kTimerWords] = {};  // bitmap of slots in use
  // Advanced at every creation, arming, disarming and deletion of the
  // slot's timer: an expiry kept from before is stale once it changed.
  uint32_t generation[kTimerSlots] = {};
  NotedExpiries noted;
  // The connection whose timer's callback is running (kNoConnection when
  // none is, or its timer serves none): a callback that runs the event
  // script still concerns its connection while the script runs.
  uint32_t running_connection = kNoConnection;
};

int getSigno(TimerService& timers);
int setSigno(TimerService& timers, int slot);

// A timer of a connection's test carries the connection's key from here
// on (protocol/connection.h), so the receive loop can tell which
// connection an expiry concerns without knowing the callbacks.
TimerId timerCreate(Core& core, uint8_t kind, TimerCallback callback, void* arg, uint32_t connection = kNoConnection);
int timerStart(Core& core, TimerId id, uint32_t ticks, uint8_t periodic);
int timerReset(Core& core, TimerId id, uint32_t ticks, uint8_t periodic);
int timerStop(Core& core, TimerId id);
int timerPending(Core& core, TimerId id, itimerspec* out);
int timerDelete(Core& core, TimerId id);

// Runs the callback of the timer whose signal is signo, if it has one.
void run_timer_callback(Core& core, int signo);

// Runs the callback of every expiry noted so far, one at a time; returns
// how many ran. Called only by the receive loop's turn. It is take_noted_expiries
// then run_noted_expiries.
int run_timer_expiries(Core& core);
// Takes the expiries the waits noted into core.timers.noted, behind those
// still there; returns how many wait there now.
int take_noted_expiries(Core& core);
// How long after its time the latest expiry waiting (taken by
// take_noted_expiries and not run yet) was when taken. A one-shot timer
// fell due when its time was up; a periodic one, a period after its last
// expiry taken (or its first time): a stopped process sees a pending
// signal once, however many periods it missed.
int64_t noted_expiries_late_ms(const Core& core);
// An expiry of signo taken elsewhere than take_noted_expiries (into the
// deferred sequence): it counts as taken now.
void timer_expiry_taken(Core& core, int signo);
// Runs the waiting expiries in order, one at a time, until none is left;
// returns how many ran.
int run_noted_expiries(Core& core);

// The slot of the timer that signals signo, or 0.
TimerId timer_of_signal(Core& core, int signo);
// The connection key of the timer that signals signo; kNoConnection when
// it serves no connection or there is no such timer.
uint32_t timer_connection(Core& core, int signo);
// Advanced at every creation, arming, disarming and deletion of the slot.
uint32_t timer_generation(const Core& core, TimerId id);
// The signals of the expiries taken and not run yet, oldest first.
std::span<const int> waiting_expiries(const Core& core);

itimerspec ticks_to_itimerspec(uint32_t ticks, bool periodic);

}  // namespace atmoam
