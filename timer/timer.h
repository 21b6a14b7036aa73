// One-shot and periodic timers in ticks of 10 ms. Each live timer is a
// POSIX timer with its own real-time signal: slot s signals
// SIGRTMIN + 3 + s. Callbacks run only at the daemon's waits: the signal
// handler merely notes an expiry, and run_timer_expiries, called by the
// waits, runs the noted callbacks one at a time.
#pragma once

#include <signal.h>
#include <time.h>

#include <cstdint>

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
  uint8_t kind;  // 1 transmit, 0 response; stored, never acted on
  timer_t timer;
};

struct TimerService {
  TimerEntry* timerTable[kTimerSlots] = {};
  uint32_t timerArr[kTimerWords] = {};  // bitmap of slots in use
};

int getSigno(TimerService& timers);
int setSigno(TimerService& timers, int slot);

TimerId timerCreate(Core& core, uint8_t kind, TimerCallback callback, void* arg);
int timerStart(Core& core, TimerId id, uint32_t ticks, uint8_t periodic);
int timerReset(Core& core, TimerId id, uint32_t ticks, uint8_t periodic);
int timerStop(Core& core, TimerId id);
int timerPending(Core& core, TimerId id, itimerspec* out);
int timerDelete(Core& core, TimerId id);

// Runs the callback of the timer whose signal is signo, if it has one.
void timer_handler(Core& core, int signo, siginfo_t* info, void* context);

// Runs the callback of every expiry noted so far, one at a time; returns
// how many ran. Called only at the receive wait.
int run_timer_expiries(Core& core);

itimerspec ticks_to_itimerspec(uint32_t ticks, bool periodic);

}  // namespace atmoam
