// The status report (command code 14): the connection records and the
// state and history of their tests, to the status FIFO. Readers skip what
// lies past the sizes they know, so fields are only ever added at the end
// of the header or of an entry; version 2 adds the history of each scope
// behind version 1's 48 bytes, version 3 (with alarm surveillance on) the
// AIS/RDI state and counts of each scope behind version 2's 192.
#include "report/status.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "alarm/alarm.h"
#include "base/core.h"
#include "protocol/command.h"
#include "protocol/report.h"
#include "registry/registry.h"
#include "report/fifo_io.h"
#include "report/queue.h"
#include "timer/timer.h"

namespace atmoam {

namespace {

uint32_t age_ms(bool has, int64_t at, int64_t now) {
  if (!has) return kStatusNever;
  const int64_t age = now - at;
  if (age < 0) return 0;
  return age >= kStatusNever ? kStatusNever - 1 : static_cast<uint32_t>(age);
}

void put_history(uint8_t* out, const VpciRecord* rec, unsigned scope, int64_t now) {
  const ScopeHistory& h = rec->history[scope];
  put_be32(out + 0, rec->period[scope] * kTickMs);
  put_be32(out + 4, rec->corr_tag[scope]);
  put_be32(out + 8, h.last_matched_tag);
  put_be32(out + 12, h.has_match != 0 ? h.last_rtt_ms : kStatusNever);
  put_be32(out + 16, age_ms(h.has_match != 0, h.last_match_ms, now));
  put_be32(out + 20, age_ms(h.has_failure != 0, h.last_failure_ms, now));
  put_be32(out + 24, h.sent);
  put_be32(out + 28, h.answered);
  put_be32(out + 32, h.late);
  put_be32(out + 36, h.timeouts);
  put_be32(out + 40, h.answered != 0 ? h.rtt_min : 0);
  put_be32(out + 44, h.rtt_max);
  put_be32(out + 48, h.rtt_sum);
  put_be32(out + kHistorySquaresAt, static_cast<uint32_t>(h.rtt_sum_squares >> 32));
  put_be32(out + kHistorySquaresAt + 4, static_cast<uint32_t>(h.rtt_sum_squares));
  put_be32(out + kHistoryFailuresAt, h.failures_in_a_row);
  uint8_t flags = 0;
  if (rec->event_raised[scope] != 0) flags |= history_flag::kEventRaised;
  if (h.timed_out != 0) flags |= history_flag::kTimedOut;
  if (h.last_match_late != 0) flags |= history_flag::kLastLate;
  out[kHistoryFlagsAt] = flags;
}

void put_scope(uint8_t* s, const VpciRecord* rec, unsigned scope) {
  const bool counted = scope == kEndToEnd && rec->counted != 0;
  uint8_t flags = 0;
  if ((rec->lb_state & (1u << scope)) != 0) flags |= status_flag::kRunning;
  if (rec->lb_active[scope] != 0) flags |= status_flag::kActive;
  if (counted) flags |= status_flag::kCounted;
  if (rec->tx_timer[scope] != 0) flags |= status_flag::kTxTimer;
  if (rec->resp_timer[scope] != 0) flags |= status_flag::kRespTimer;
  s[0] = flags;
  put_be32(s + 4, rec->period[scope]);
  put_be32(s + 8, counted ? rec->remaining : 0);
}

// The alarm block of a scope; zeros for a record that never saw an
// alarm cell (it has no AlarmState).
void put_alarms(uint8_t* out, const VpciRecord* rec, unsigned scope) {
  if (rec->alarms == nullptr) return;
  const ScopeAlarms& a = rec->alarms->scope[scope];
  const DefectState& ais = a.defect[kAis];
  const DefectState& rdi = a.defect[kRdi];
  uint8_t flags = 0;
  if (ais.active != 0) flags |= alarm_flag::kInAis;
  if (rdi.active != 0) flags |= alarm_flag::kInRdi;
  out[0] = flags;
  const uint32_t counts[] = {ais.cells, ais.entered, rdi.cells, rdi.entered, ais.bad_crc + rdi.bad_crc, a.rdi_sent};
  std::size_t at = kAlarmCountsAt;
  for (uint32_t count : counts) {
    put_be32(out + at, count);
    at += 4;
  }
}

// Without alarm surveillance the report stays version 2, byte for byte.
std::size_t entry_size(bool alarms) { return alarms ? kStatusEntryAlarmsSize : kStatusEntrySize; }

// The entry as version 2 lays it out, and with alarms the alarm blocks
// behind it; entry_size bytes.
void put_status_entry(uint8_t* out, const VpciRecord* rec, int64_t now, bool alarms) {
  std::memset(out, 0, entry_size(alarms));
  put_be16(out + 0, rec->vpi);
  put_be16(out + 2, rec->vci);
  for (unsigned scope = kEndToEnd; scope <= kSegment; ++scope) {
    put_scope(out + kStatusScopeAt[scope], rec, scope);
    put_history(out + kStatusHistoryAt[scope], rec, scope, now);
  }
  put_be32(out + kStatusFailCountAt, rec->fail_count);
  for (int i = 0; i < kNamedCounters; ++i) put_be32(out + kStatusCountersAt + 4 * i, rec->counters[i]);
  if (!alarms) return;
  for (unsigned scope = kEndToEnd; scope <= kSegment; ++scope) put_alarms(out + kStatusAlarmAt[scope], rec, scope);
}

void put_status_header(uint8_t* out, uint32_t entries, bool alarms) {
  std::memset(out, 0, kStatusHeaderSize);
  out[0] = alarms ? kStatusVersionAlarms : kStatusVersion;
  out[1] = static_cast<uint8_t>(kStatusHeaderSize);
  out[2] = static_cast<uint8_t>(entry_size(alarms));
  out[3] = alarms ? status_header_flag::kAlarms : 0;
  put_be32(out + 4, entries);
}

void status_fifo_path(Core& core, char* path, std::size_t size) { format_status_fifo_path(path, size, core.run_dir); }

// The records a request covers: the one it names (none when the daemon
// holds no record of it; nothing is created), or all of them. Null when no
// memory can be had.
const VpciRecord** take_records(Core& core, const uint8_t* b, uint32_t* count) {
  const VpciRecord* one = nullptr;
  uint32_t n = 0;
  const bool select_one = b[kCmdMode] == kSelectOne;
  if (select_one) {
    const uint32_t vci = b[kCmdVci] == kCommandEscape ? get_be16(b + kCmdVci16Escape) : b[kCmdVci];
    one = findVpciPtr(core.registry, b[kCmdVpi], static_cast<uint16_t>(record_vci(vci)));
    n = one != nullptr ? 1 : 0;
  } else {
    for_each_record(core.registry, [&](const VpciRecord*) { ++n; });
  }
  // One slot at least, so an empty report is told from no memory.
  const std::size_t slots = n > 0 ? n : 1;
  auto* records = static_cast<const VpciRecord**>(core.sys.allocate(slots * sizeof(const void*)));
  if (records == nullptr) return nullptr;
  if (select_one) {
    records[0] = one;
  } else {
    uint32_t i = 0;
    for_each_record(core.registry, [&](const VpciRecord* rec) { records[i++] = rec; });
  }
  *count = n;
  return records;
}

// Encodes the header or the next entries into the chunk; false when all
// of the report has been encoded.
bool fill_chunk(Core& core, PendingStatus& st) {
  st.chunk_len = 0;
  st.chunk_off = 0;
  if (!st.header_done) {
    put_status_header(st.chunk, st.count, core.alarms);
    st.chunk_len = kStatusHeaderSize;
    st.header_done = true;
  }
  const int64_t now = core.sys.monotonic_ms();
  const std::size_t size = entry_size(core.alarms);
  while (st.next < st.count && st.chunk_len + size <= sizeof st.chunk) {
    put_status_entry(st.chunk + st.chunk_len, st.records[st.next++], now, core.alarms);
    st.chunk_len += size;
  }
  return st.chunk_len > 0;
}

enum class Pumped { kDone, kWaiting };

// Writes as much as the pipe takes without blocking. Done when the report
// is written whole, or the reader went (EPIPE) or the write failed; a full
// pipe is watched by the waits until the reader makes room.
Pumped write_pending(Core& core, PendingStatus& st) {
  st.watch = WriteWatch{};
  for (;;) {
    if (st.chunk_off == st.chunk_len && !fill_chunk(core, st)) return Pumped::kDone;
    const ssize_t n = core.sys.write(st.fd, st.chunk + st.chunk_off, st.chunk_len - st.chunk_off);
    if (n < 0 && errno == EAGAIN) {
      st.watch = WriteWatch{st.fd, false};
      return Pumped::kWaiting;
    }
    if (n <= 0) return Pumped::kDone;
    st.chunk_off += static_cast<std::size_t>(n);
  }
}

// Opens the FIFO once a reader holds it open; false while none does.
bool open_for_reader(Core& core, PendingStatus& st, bool* refused) {
  char path[256];
  status_fifo_path(core, path, sizeof path);
  const int opened = core.sys.open(path, O_WRONLY | O_NONBLOCK);
  if (opened < 0 && errno == ENXIO) return false;
  st.fd = keep_if_fifo(core, opened);
  *refused = st.fd < 0;
  return !*refused;
}

}  // namespace

void drop_pending_status(Core& core) {
  PendingStatus& st = core.reports.status;
  if (st.fd >= 0) core.sys.close(st.fd);
  if (st.records != nullptr) core.sys.release(static_cast<void*>(st.records));
  st = PendingStatus{};
}

bool pump_pending_status(Core& core, int64_t now) {
  PendingStatus& st = core.reports.status;
  if (st.records == nullptr) return true;
  bool refused = false;
  const bool open = st.fd >= 0 || open_for_reader(core, st, &refused);
  const bool done = refused || (open && write_pending(core, st) == Pumped::kDone) || now >= st.deadline_ms;
  if (done) drop_pending_status(core);
  return done;
}

void oam_status_report(Core& core, const OamRecord* request) {
  // A newer request replaces the report that still waits.
  drop_pending_status(core);
  char path[256];
  status_fifo_path(core, path, sizeof path);
  if (!make_fifo(core, path, kStatusFifoMode)) return;
  PendingStatus& st = core.reports.status;
  // Taken now, so it covers the records as the request found them; no
  // memory, no report.
  st.records = take_records(core, request->bytes, &st.count);
  if (st.records == nullptr) return;
  const int64_t now = core.sys.monotonic_ms();
  st.deadline_ms = now + kReportReaderWaitMs;
  if (!pump_pending_status(core, now)) core.reports.next_try_ms = now + kReportRetryMs;
}

}  // namespace atmoam
