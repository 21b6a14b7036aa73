// The timer callbacks of a loopback test: the periodic transmission of its
// cells and the response timeout.
#pragma once

#include "timer/timer.h"

namespace atmoam {

struct Core;

// The argument is the test's VpciRecord.
void lb_tx_f4_ete(Core& core, void* arg);
void lb_tx_f4_seg(Core& core, void* arg);
void lb_tx_ete(Core& core, void* arg);
void lb_tx_seg(Core& core, void* arg);
void lb_timeout_ete(Core& core, void* arg);
void lb_timeout_seg(Core& core, void* arg);

// Index: (0 for an F4 test, 2 for an F5 test) + scope.
extern const TimerCallback lb_tx_callbacks[4];
// Index: scope.
extern const TimerCallback lb_timeout_callbacks[2];

}  // namespace atmoam
