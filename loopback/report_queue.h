// Reports that wait for their reader. A counters or status report is taken
// when it is asked for and written, without blocking, once a reader holds its FIFO
// open, until a bound passes; the daemon goes on answering meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

namespace atmoam {

inline constexpr int kPendingReports = 8;
inline constexpr std::size_t kReportPathMax = 128;
inline constexpr std::size_t kReportBytesMax = 64;

struct PendingReport {
  char path[kReportPathMax];  // empty when the slot is free
  uint8_t data[kReportBytesMax];
  std::size_t len;
  int64_t deadline_ms;  // monotonic; dropped when it passes unread
};

// The status report grows with the registry: one may wait, in a buffer of
// its own, allocated when it is taken and released when it is written or
// dropped.
struct PendingStatus {
  uint8_t* data = nullptr;  // null when none waits
  std::size_t len = 0;
  int64_t deadline_ms = 0;
};

struct ReportQueue {
  PendingReport slot[kPendingReports] = {};
  int count = 0;
  int64_t next_try_ms = 0;
  PendingStatus status;
};

}  // namespace atmoam
