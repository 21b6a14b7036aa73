// The loopback engine: starting and stopping loopback tests, their
// transmit and response timers, the processing of received loopback cells,
// the control commands and the report FIFOs.
#pragma once

#include <cstdint>

#include "kernel/oam_record.h"
#include "registry/registry.h"
#include "timer/timer.h"

namespace atmoam {

struct Core;

// Start modes; 0 and 1 are also the scope of the test.
enum LoopbackMode : uint8_t { kModeEndToEnd = 0, kModeSegment = 1, kModeCounted = 4 };

// Starting and stopping tests.
void start_loopback(Core& core, uint8_t vpi, uint32_t vci, uint8_t mode, uint32_t interval);
int stop_loopback(Core& core, uint32_t vpi, uint32_t vci, uint32_t scope);

// Timer callbacks; the argument is the test's VpciRecord.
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

// Received cells.
int process_f4_ete(Core& core, OamRecord* cell, uint32_t vpi);
int process_f4_seg(Core& core, OamRecord* cell, uint32_t vpi);
int process_f5_ete(Core& core, OamRecord* cell, uint32_t vpi, uint32_t vci);
int process_f5_seg(Core& core, OamRecord* cell, uint32_t vpi, uint32_t vci);
void process_loopback(Core& core, VpciRecord* rec, OamRecord* cell, unsigned scope);
// Whether a loopback cell with this indication byte is a request to hand
// back: while the record's test of that scope runs any set bit, otherwise
// bit 0. A record that does not exist yet runs no test.
bool is_loopback_request(const VpciRecord* rec, unsigned scope, uint8_t indication);

// Command records (header VCI 0).
void command(Core& core, const OamRecord* rec);

// Report FIFOs.
int update_oam_stats(Core& core, VpciRecord* rec);
void oam_cell_counters_report(Core& core, uint8_t vpi, uint16_t vci);
// The connection records and the state of their tests, to the status FIFO:
// every record, or the one the request names (byte 7 set: VPI in byte 5,
// VCI in byte 6 or, when that is 255, in bytes 10..11).
void oam_status_report(Core& core, const OamRecord* request);
// Writes the pending reports whose reader has come (and more of a status
// report the reader has drained) and drops those past their bound; tried
// once a tick.
void try_pending_reports(Core& core);
// Milliseconds until try_pending_reports has work, -1 when no report waits.
int pending_reports_wait_ms(Core& core);

}  // namespace atmoam
