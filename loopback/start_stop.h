// Starting and stopping loopback tests.
#pragma once

#include <cstdint>

#include "protocol/command.h"  // the start modes

namespace atmoam {

struct Core;

void start_loopback(Core& core, uint8_t vpi, uint32_t vci, uint8_t mode, uint32_t interval);
int stop_loopback(Core& core, uint32_t vpi, uint32_t vci, uint32_t scope);

}  // namespace atmoam
