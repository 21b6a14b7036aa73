// Command records (header VCI 0): decoded and handed to the part of the
// loopback engine that carries them out.
#pragma once

#include "protocol/record.h"

namespace atmoam {

struct Core;

void command(Core& core, const OamRecord* rec);

}  // namespace atmoam
