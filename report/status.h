// The status report (command code 14): the connection records and the
// state and history of their tests, to the status FIFO.
#pragma once

#include <cstdint>

#include "protocol/record.h"

namespace atmoam {

struct Core;

// Every record, or the one the request names (byte 7 set: VPI in byte 5,
// VCI in byte 6 or, when that is 255, in bytes 10..11).
void oam_status_report(Core& core, const OamRecord* request);
// The pending report's next step, true once it is done with (written
// whole, refused or past its bound); and dropping it.
bool pump_pending_status(Core& core, int64_t now);
void drop_pending_status(Core& core);

}  // namespace atmoam
