// The report FIFOs' file handling, shared by the counters, statistics and
// status reports.
#pragma once

#include <cstdint>

#include "timer/timer.h"

namespace atmoam {

struct Core;

// How long a report waits for its requester to open the FIFO and, for the
// status report, to read it whole; the report is dropped after that.
inline constexpr int64_t kReportReaderWaitMs = 5000;
// How often a pending report looks for its reader: once a tick.
inline constexpr int64_t kReportRetryMs = kTickMs;

// The modes the FIFOs are made with: the statistics and counters FIFOs as
// they always were; the status FIFO only for root, since a reader that
// opens it takes part of a report meant for another.
inline constexpr unsigned kReportFifoMode = 0644;
inline constexpr unsigned kStatusFifoMode = 0600;

// Creates the FIFO unless it is there; false when the path cannot be, or
// is not, a FIFO.
bool make_fifo(Core& core, const char* path, unsigned mode = kReportFifoMode);
// fd when it is a FIFO; otherwise it is closed and -1 returned.
int keep_if_fifo(Core& core, int fd);

}  // namespace atmoam
