// Switches OAM on for an ATM PVC by binding an AAL0 PVC socket to it.
#pragma once

#include <cstdint>

namespace atmoam {

struct Core;

// 0 when the PVC socket was bound, -1 otherwise; no socket stays open.
int enable_oam(Core& core, uint32_t vpi, uint32_t vci);

}  // namespace atmoam
