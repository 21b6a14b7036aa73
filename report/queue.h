// Reports that wait for their reader. A counters or status report is taken
// when it is asked for and written, without blocking, once a reader holds its FIFO
// open, until a bound passes; the daemon goes on answering meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

namespace atmoam {

struct VpciRecord;

inline constexpr int kPendingReports = 8;
inline constexpr std::size_t kReportPathMax = 128;
inline constexpr std::size_t kReportBytesMax = 64;
// Status report bytes encoded ahead of a write: the header and a few
// entries at a time.
inline constexpr std::size_t kStatusChunkBytes = 2048;

struct PendingReport {
  char path[kReportPathMax];  // empty when the slot is free
  uint8_t data[kReportBytesMax];
  std::size_t len;
  int64_t deadline_ms;  // monotonic; dropped when it passes unread
};

// The status report grows with the registry and may be larger than a pipe
// holds. The records it covers are taken when it is asked for (records are
// never freed, so the pointers stay valid) and their entries are encoded a
// chunk at a time as the reader drains the FIFO: one report waits, its
// header's count always what follows.
struct PendingStatus {
  const VpciRecord** records = nullptr;  // null when none waits
  uint32_t count = 0;                    // entries announced
  uint32_t next = 0;                     // next entry to encode
  bool header_done = false;
  int fd = -1;  // the FIFO, once its reader came
  uint8_t chunk[kStatusChunkBytes] = {};
  std::size_t chunk_len = 0;  // bytes encoded in chunk
  std::size_t chunk_off = 0;  // of which written
  int64_t deadline_ms = 0;
};

struct ReportQueue {
  PendingReport slot[kPendingReports] = {};
  int count = 0;
  int64_t next_try_ms = 0;
  PendingStatus status;
};

}  // namespace atmoam
