// The statistics and counters reports, and the reports that wait for
// their reader.
#pragma once

#include <cstdint>

#include "registry/registry.h"

namespace atmoam {

struct Core;

int update_oam_stats(Core& core, VpciRecord* rec);
void oam_cell_counters_report(Core& core, uint8_t vpi, uint16_t vci);
// Writes the pending reports whose reader has come (and more of a status
// report the reader has drained) and drops those past their bound; tried
// once a tick.
void try_pending_reports(Core& core);
// Milliseconds until try_pending_reports has work, -1 when no report waits.
int pending_reports_wait_ms(Core& core);

}  // namespace atmoam
