// Test periods in ticks of 10 ms.
#pragma once

#include <cstdint>

namespace atmoam {

// Milliseconds to ticks, rounded down. Computed without the intermediate
// interval × 100, which would overflow 32 bits above 42,949,672 ms.
inline uint32_t interval_to_ticks(uint32_t interval_ms) { return interval_ms / 10; }

// The response timer expires 100 ms before the next transmission. Periods
// of 100 ms or less have no room for that: their response timeout is half
// the period, rounded up and at least one tick, so a lost response is
// still seen before the next cell goes out and the timer is never left
// disarmed or practically infinite.
inline uint32_t response_timeout_ticks(uint32_t period_ticks) {
  if (period_ticks > 10) return period_ticks - 10;
  const uint32_t half = (period_ticks + 1) / 2;
  return half > 0 ? half : 1;
}

// FSM timer milliseconds to ticks, without the overflow of v × 100 above
// 21,474,836 ms.
inline int32_t fsm_ms_to_ticks(int32_t ms) { return ms / 10; }

}  // namespace atmoam
