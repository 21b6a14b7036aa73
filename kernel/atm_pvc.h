// Switches OAM on for an ATM PVC by binding an AAL0 PVC socket to it.
#pragma once

#include <cstdint>

namespace atmoam {

struct Core;
struct AtmQosChoice;

// 0 when the PVC socket was bound, -1 otherwise; no socket stays open. The
// QoS goes out in the layouts the build chose (built_atm_qos).
int enable_oam(Core& core, uint32_t vpi, uint32_t vci);

// The same with the layouts given.
int enable_oam(Core& core, uint32_t vpi, uint32_t vci, const AtmQosChoice& layouts);

}  // namespace atmoam
