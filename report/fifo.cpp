#include "report/fifo.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/core.h"
#include "protocol/report.h"
#include "registry/registry.h"
#include "report/fifo_io.h"
#include "report/queue.h"
#include "report/status.h"

namespace atmoam {

namespace {

enum class WriteResult { kDone, kNoReader };

// One report into a FIFO, never blocking: a FIFO without a reader waits
// for one; a pipe without room, or a path that is no FIFO, drops it.
WriteResult write_report(Core& core, const char* path, const uint8_t* data, std::size_t len) {
  const int opened = core.sys.open(path, O_WRONLY | O_NONBLOCK);
  if (opened < 0 && errno == ENXIO) return WriteResult::kNoReader;
  const int fd = keep_if_fifo(core, opened);
  if (fd < 0) return WriteResult::kDone;
  core.sys.write(fd, data, len);
  core.sys.close(fd);
  return WriteResult::kDone;
}

void free_slot(ReportQueue& q, PendingReport& r) {
  r.path[0] = '\0';
  --q.count;
}

// The slot for path: its own if a report for it waits (a newer request
// replaces the older), else a free one, else the oldest.
PendingReport& slot_for(ReportQueue& q, const char* path) {
  PendingReport* oldest = &q.slot[0];
  PendingReport* free = nullptr;
  for (PendingReport& r : q.slot) {
    if (r.path[0] != '\0' && std::strcmp(r.path, path) == 0) return r;
    if (r.path[0] == '\0' && free == nullptr) free = &r;
    if (r.path[0] != '\0' && r.deadline_ms < oldest->deadline_ms) oldest = &r;
  }
  if (free != nullptr) {
    ++q.count;
    return *free;
  }
  return *oldest;
}

void queue_report(Core& core, const char* path, const uint8_t* data, std::size_t len, int64_t bound_ms) {
  if (std::strlen(path) >= kReportPathMax || len > kReportBytesMax) return;
  ReportQueue& q = core.reports;
  PendingReport& r = slot_for(q, path);
  std::memcpy(r.path, path, std::strlen(path) + 1);
  std::memcpy(r.data, data, len);
  r.len = len;
  const int64_t now = core.sys.monotonic_ms();
  r.deadline_ms = now + bound_ms;
  q.next_try_ms = now + kReportRetryMs;
}

bool any_pending(const ReportQueue& q) { return q.count != 0 || q.status.records != nullptr; }

// Writes a waiting report if its reader has come; true when it is done
// with, written or past its bound.
bool settle_pending(Core& core, const char* path, const uint8_t* data, std::size_t len, int64_t deadline_ms,
                    int64_t now) {
  return write_report(core, path, data, len) == WriteResult::kDone || now >= deadline_ms;
}

void fifo_path(Core& core, char* path, std::size_t size, ReportFifo kind, uint32_t vpi, uint32_t vci) {
  format_fifo_path(path, size, kind, vpi, vci, core.run_dir);
}

}  // namespace

int update_oam_stats(Core& core, VpciRecord* rec) {
  rec->rtt_sum = rec->rx_count == 0 ? 0 : rec->rtt_sum / rec->rx_count;

  char path[256];
  fifo_path(core, path, sizeof path, ReportFifo::kStats, rec->vpi, rec->vci);
  if (!make_fifo(core, path)) return -1;
  // Published only to a reader that already holds the FIFO open.
  const int fd = keep_if_fifo(core, core.sys.open(path, O_WRONLY | O_NONBLOCK));
  if (fd < 0) return -1;

  uint8_t out[kStatsReportSize];
  put_be32(out + 0, rec->vpi);
  put_be32(out + 4, rec->vci);
  put_be32(out + 8, rec->rx_count);
  put_be32(out + 12, rec->rtt_max);
  put_be32(out + 16, rec->rtt_min);
  put_be32(out + 20, rec->rtt_sum);
  const ssize_t n = core.sys.write(fd, out, sizeof out);
  core.sys.close(fd);
  return n == static_cast<ssize_t>(sizeof out) ? 0 : -1;
}

void oam_cell_counters_report(Core& core, uint8_t vpi, uint16_t vci) {
  uint8_t out[kCountersReportSize] = {};
  VpciRecord* rec = getVpciPtr(core, vpi, static_cast<uint16_t>(record_vci(vci)));
  if (rec == nullptr) {
    std::fputs("oam: oam_cell_counters_report", core.out);
    return;
  }
  out[0] = vpi;
  put_be16(out + 2, vci);
  static_assert(kCellCounters == kCounterCount);
  for (int i = 0; i < kCellCounters; ++i) put_be32(out + 4 + 4 * i, rec->counters[i]);

  char path[256];
  fifo_path(core, path, sizeof path, ReportFifo::kCounters, vpi, vci);
  if (!make_fifo(core, path)) return;
  // The counters are taken now; a requester that has not opened the FIFO
  // yet gets them once it does, while the daemon goes on.
  if (write_report(core, path, out, sizeof out) == WriteResult::kNoReader) {
    queue_report(core, path, out, sizeof out, kReportReaderWaitMs);
  }
}

void try_pending_reports(Core& core) {
  ReportQueue& q = core.reports;
  if (!any_pending(q)) return;
  const int64_t now = core.sys.monotonic_ms();
  if (now < q.next_try_ms) return;
  for (PendingReport& r : q.slot) {
    if (r.path[0] != '\0' && settle_pending(core, r.path, r.data, r.len, r.deadline_ms, now)) free_slot(q, r);
  }
  pump_pending_status(core, now);
  q.next_try_ms = now + kReportRetryMs;
}

int pending_reports_wait_ms(Core& core) {
  const ReportQueue& q = core.reports;
  if (!any_pending(q)) return -1;
  const int64_t left = q.next_try_ms - core.sys.monotonic_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace atmoam
