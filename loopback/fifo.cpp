#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "daemon/core.h"
#include "loopback/loopback.h"

namespace atmoam {

namespace {

constexpr mode_t kFifoMode = 0644;
constexpr std::size_t kStatsRecordSize = 24;
constexpr std::size_t kCountersRecordSize = 52;

// How long a counters report waits for its requester to open the FIFO.
// Without a bound a requester that never reads would stall the daemon, and
// far-end loopback requests would go unanswered meanwhile.
constexpr int kCountersReaderWaitSeconds = 5;

bool is_fifo(const struct stat& st) { return S_ISFIFO(st.st_mode); }

// Creates the FIFO unless it is there; false when the path cannot be, or
// is not, a FIFO: a report is written into nothing else.
bool make_fifo(Core& core, const char* path) {
  if (core.sys.mkfifo(path, kFifoMode) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return core.sys.stat(path, &st) == 0 && is_fifo(st);
}

// The descriptor stays only when it is a FIFO (the path may have been
// swapped between the check and the open).
int keep_if_fifo(Core& core, int fd) {
  struct stat st {};
  if (fd >= 0 && (core.sys.fstat(fd, &st) != 0 || !is_fifo(st))) {
    core.sys.close(fd);
    return -1;
  }
  return fd;
}

void fifo_path(Core& core, char* path, std::size_t size, const char* kind, uint32_t vpi, uint32_t vci) {
  std::snprintf(path, size, "%s/fifo_%s_%d_%d.oam", core.run_dir, kind, static_cast<int>(vpi),
                static_cast<int>(record_vci(vci)));
}

}  // namespace

int update_oam_stats(Core& core, VpciRecord* rec) {
  rec->rtt_sum = rec->rx_count == 0 ? 0 : rec->rtt_sum / rec->rx_count;

  char path[256];
  fifo_path(core, path, sizeof path, "stats", rec->vpi, rec->vci);
  if (!make_fifo(core, path)) return -1;
  // Published only to a reader that already holds the FIFO open.
  const int fd = keep_if_fifo(core, core.sys.open(path, O_WRONLY | O_NONBLOCK));
  if (fd < 0) return -1;

  uint8_t out[kStatsRecordSize];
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
  uint8_t out[kCountersRecordSize] = {};
  VpciRecord* rec = getVpciPtr(core, vpi, static_cast<uint16_t>(record_vci(vci)));
  if (rec == nullptr) {
    std::fputs("oam: oam_cell_counters_report", core.out);
    return;
  }
  out[0] = vpi;
  put_be16(out + 2, vci);
  for (int i = 0; i < kCounterCount; ++i) put_be32(out + 4 + 4 * i, rec->counters[i]);

  char path[256];
  fifo_path(core, path, sizeof path, "cnt", vpi, vci);
  if (!make_fifo(core, path)) return;
  // The open is one of the daemon's waits: an expiry ends it, and the
  // noted callbacks run here.
  const int fd = keep_if_fifo(core, core.sys.open_fifo_writer(path, kCountersReaderWaitSeconds));
  if (fd < 0) {
    run_timer_expiries(core);
    return;
  }
  core.sys.write(fd, out, sizeof out);
  core.sys.close(fd);
}

}  // namespace atmoam
