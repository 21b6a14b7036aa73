// The dispatch of a received record: the type test, then the handler its
// cell header names (by VCI, then payload type), then, with alarm
// surveillance on, the alarm watch.
#pragma once

#include "protocol/record.h"

namespace atmoam {

struct Core;

// Checks, stamps and dispatches one received 56-byte record; standard
// output is flushed when the record was handed on.
void handle_record(Core& core, OamRecord* rec);

// Whether the record is a far-end loopback request that handle_record
// would answer now: a loopback cell for an F5 handler that the request
// test of process_loopback sends back. Reads the record only.
bool is_far_end_request(const Core& core, const OamRecord& rec);

// The scope an AIS or RDI cell with this header goes to by the dispatch
// (VCI 4 or PTI 5 end to end, VCI 3 or PTI 4 segment), or -1 for none.
int alarm_cell_scope(const CellHeader& h);

}  // namespace atmoam
