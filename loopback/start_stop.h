// Starting and stopping loopback tests.
#pragma once

#include <cstdint>

namespace atmoam {

struct Core;

// Start modes; 0 and 1 are also the scope of the test.
enum LoopbackMode : uint8_t { kModeEndToEnd = 0, kModeSegment = 1, kModeCounted = 4 };

void start_loopback(Core& core, uint8_t vpi, uint32_t vci, uint8_t mode, uint32_t interval);
int stop_loopback(Core& core, uint32_t vpi, uint32_t vci, uint32_t scope);

}  // namespace atmoam
