#include "protocol/report.h"

#include <cstdio>

#include "protocol/bytes.h"

namespace atmoam {

std::optional<StatsReport> decode_stats_report(const uint8_t* data, std::size_t len) {
  if (len != kStatsReportSize) return std::nullopt;
  StatsReport r;
  r.vpi = get_be32(data + 0);
  r.vci = get_be32(data + 4);
  r.responses = get_be32(data + 8);
  r.rtt_max = get_be32(data + 12);
  r.rtt_min = get_be32(data + 16);
  r.rtt_mean = get_be32(data + 20);
  return r;
}

std::optional<CountersReport> decode_counters_report(const uint8_t* data, std::size_t len) {
  if (len != kCountersReportSize) return std::nullopt;
  CountersReport r;
  r.vpi = data[0];
  r.reserved = data[1];
  r.vci = get_be16(data + 2);
  for (int i = 0; i < kCellCounters; ++i) r.counters[i] = get_be32(data + 4 + 4 * i);
  return r;
}

std::size_t format_fifo_path(char* out, std::size_t size, ReportFifo kind, uint32_t vpi, uint32_t vci,
                             const char* run_dir) {
  const char* name = kind == ReportFifo::kStats ? "stats" : "cnt";
  const uint32_t report_vci = vci == 3 || vci == 4 ? 0 : vci;
  const int n = std::snprintf(out, size, "%s/fifo_%s_%u_%u.oam", run_dir, name, static_cast<unsigned>(vpi),
                              static_cast<unsigned>(report_vci));
  return n < 0 || static_cast<std::size_t>(n) >= size ? 0 : static_cast<std::size_t>(n);
}

bool decode_status_header(const uint8_t* data, std::size_t len, StatusHeader* out) {
  if (len < kStatusHeaderSize) return false;
  StatusHeader h;
  h.version = data[0];
  h.header_size = data[1];
  h.entry_size = data[2];
  h.flags = data[3];
  h.count = get_be32(data + 4);
  if (h.version < 1 || h.header_size < kStatusHeaderSize || h.entry_size < kStatusEntryV1Size) return false;
  *out = h;
  return true;
}

namespace {

// The 32-bit fields of a history block, in their order from byte 0; the
// sum of squares (bytes 52..59) and the flags (byte 64) are read apart.
constexpr uint32_t StatusHistory::*kHistoryWords[] = {
    &StatusHistory::period_ms,   &StatusHistory::last_tag_sent,  &StatusHistory::last_tag_matched,
    &StatusHistory::last_rtt_ms, &StatusHistory::since_match_ms, &StatusHistory::since_failure_ms,
    &StatusHistory::sent,        &StatusHistory::answered,       &StatusHistory::late,
    &StatusHistory::timeouts,    &StatusHistory::rtt_min,        &StatusHistory::rtt_max,
    &StatusHistory::rtt_sum,
};

StatusHistory decode_history(const uint8_t* b) {
  StatusHistory s;
  std::size_t at = 0;
  for (uint32_t StatusHistory::*field : kHistoryWords) {
    s.*field = get_be32(b + at);
    at += 4;
  }
  s.rtt_sum_squares = (uint64_t{get_be32(b + kHistorySquaresAt)} << 32) | get_be32(b + kHistorySquaresAt + 4);
  s.failures_in_a_row = get_be32(b + kHistoryFailuresAt);
  s.flags = b[kHistoryFlagsAt];
  return s;
}

// The six counts of an alarm block, in their order from kAlarmCountsAt.
constexpr uint32_t StatusAlarms::*kAlarmWords[] = {
    &StatusAlarms::ais_cells,   &StatusAlarms::ais_entered, &StatusAlarms::rdi_cells,
    &StatusAlarms::rdi_entered, &StatusAlarms::bad_crc,     &StatusAlarms::rdi_sent,
};

StatusAlarms decode_alarms(const uint8_t* b) {
  StatusAlarms a;
  a.flags = b[0];
  std::size_t at = kAlarmCountsAt;
  for (uint32_t StatusAlarms::*field : kAlarmWords) {
    a.*field = get_be32(b + at);
    at += 4;
  }
  return a;
}

}  // namespace

StatusEntry decode_status_entry_bytes(const uint8_t* b, const StatusHeader& h) {
  StatusEntry e;
  e.vpi = get_be16(b + 0);
  e.vci = get_be16(b + 2);
  for (std::size_t s = 0; s < 2; ++s) {
    const uint8_t* sb = b + kStatusScopeAt[0] + 12 * s;
    e.scope[s].flags = sb[0];
    e.scope[s].period_ticks = get_be32(sb + 4);
    e.scope[s].remaining = get_be32(sb + 8);
  }
  e.fail_count = get_be32(b + kStatusFailCountAt);
  for (std::size_t c = 0; c < 4; ++c) e.counters[c] = get_be32(b + kStatusCountersAt + 4 * c);
  if (h.has_history()) {
    for (std::size_t s = 0; s < 2; ++s) e.history[s] = decode_history(b + kStatusHistoryAt[s]);
  }
  if (h.has_alarms()) {
    for (std::size_t s = 0; s < 2; ++s) e.alarms[s] = decode_alarms(b + kStatusAlarmAt[s]);
  }
  return e;
}

StatusEntry decode_status_entry(const uint8_t* report, const StatusHeader& h, uint32_t index) {
  return decode_status_entry_bytes(report + h.header_size + std::size_t{h.entry_size} * index, h);
}

}  // namespace atmoam
