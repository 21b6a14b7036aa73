// Test periods in ticks of 10 ms.
#pragma once

#include <cstdint>

namespace atmoam {

// Milliseconds to ticks, rounded down. Computed without the intermediate
// interval × 100, which would overflow 32 bits above 42,949,672 ms.
inline uint32_t interval_to_ticks(uint32_t interval_ms) { return interval_ms / 10; }

// The response timer expires 100 ms before the next transmission, or half
// a period after the cell (rounded up to a tick, at least one tick),
// whichever is later: max(period - 100 ms, period / 2). From 200 ms on that
// is period - 100 ms; below, the timeout never shrinks as the period grows
// (100 ms waits 50 ms, 110 ms 60 ms), a lost response is still seen before
// the next cell goes out, and the timer is never left disarmed or
// practically infinite.
inline uint32_t response_timeout_ticks(uint32_t period_ticks) {
  const uint32_t half = period_ticks / 2 + period_ticks % 2;
  const uint32_t short_of_period = period_ticks > 10 ? period_ticks - 10 : 0;
  const uint32_t ticks = short_of_period > half ? short_of_period : half;
  return ticks > 0 ? ticks : 1;
}

// FSM timer milliseconds to ticks, without the overflow of v × 100 above
// 21,474,836 ms.
inline int32_t fsm_ms_to_ticks(int32_t ms) { return ms / 10; }

}  // namespace atmoam
