#include "tools/sim/commands.h"

#include <cstdio>

#include "kernel/bytes.h"

namespace atmoam::sim {

namespace {

constexpr std::size_t kModeOrScope = 7;
constexpr std::size_t kInterval = 8;
constexpr std::size_t kWideEscape10 = 10;  // start interval, stop VCI, 16-bit VCI of 11..13
constexpr std::size_t kStartVciEscape = 14;
constexpr std::size_t kFsmTimers = 12;

bool escaped(uint32_t value, Escape rule) { return rule == Escape::kAlways || value >= kCommandEscape; }

// A command with its VCI in byte 6, or 255 there and the VCI written by
// `put_escape` into the code's escape field.
template <typename PutEscape>
Record command_with_vci(uint8_t code, uint8_t vpi, uint32_t vci, Escape rule, PutEscape put_escape) {
  const bool esc = escaped(vci, rule);
  Record r = make_command(code, vpi, esc ? kCommandEscape : static_cast<uint8_t>(vci));
  if (esc) put_escape(r.data());
  return r;
}

Record vci16_command(uint8_t code, uint8_t vpi, uint16_t vci, Escape rule) {
  return command_with_vci(code, vpi, vci, rule, [vci](uint8_t* b) { put_be16(b + kWideEscape10, vci); });
}

}  // namespace

Record start_command(uint8_t vpi, uint32_t vci, uint8_t mode, uint32_t interval_ms, Escape vci_escape,
                     Escape interval_escape) {
  Record r = command_with_vci(command_code::kStartLoopback, vpi, vci, vci_escape,
                              [vci](uint8_t* b) { put_be32(b + kStartVciEscape, vci); });
  r[kModeOrScope] = mode;
  if (escaped(interval_ms, interval_escape)) {
    r[kInterval] = kCommandEscape;
    put_be32(r.data() + kWideEscape10, interval_ms);
  } else {
    r[kInterval] = static_cast<uint8_t>(interval_ms);
  }
  seal(r);
  return r;
}

Record counted_start_command(uint8_t vpi, uint32_t vci, uint16_t cells, uint16_t period_ms) {
  return start_command(vpi, vci, kModeCounted, counted_interval(cells, period_ms), Escape::kWhenNeeded,
                       Escape::kAlways);
}

Record stop_command(uint8_t vpi, uint32_t vci, uint8_t scope, Escape vci_escape) {
  Record r = command_with_vci(command_code::kStopLoopback, vpi, vci, vci_escape,
                              [vci](uint8_t* b) { put_be32(b + kWideEscape10, vci); });
  r[kModeOrScope] = scope;
  seal(r);
  return r;
}

Record enable_oam_command(uint8_t vpi, uint8_t vci) { return make_command(command_code::kEnableOam, vpi, vci); }

Record counters_report_command(uint8_t vpi, uint16_t vci, Escape vci_escape) {
  Record r = vci16_command(command_code::kCountersReport, vpi, vci, vci_escape);
  seal(r);
  return r;
}

Record counters_reset_command(uint8_t vpi, uint16_t vci, Escape vci_escape) {
  Record r = vci16_command(command_code::kCountersReset, vpi, vci, vci_escape);
  seal(r);
  return r;
}

Record fsm_timer_config_command(uint8_t vpi, uint16_t vci, const std::array<int32_t, kFsmTimerValues>& ms,
                                Escape vci_escape) {
  Record r = vci16_command(command_code::kFsmTimerConfigSet, vpi, vci, vci_escape);
  for (int i = 0; i < kFsmTimerValues; ++i) {
    put_be32(r.data() + kFsmTimers + 4 * i, static_cast<uint32_t>(ms[i]));
  }
  seal(r);
  return r;
}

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

Record status_report_command() { return make_command(command_code::kStatusReport, 0, 0); }

Record status_one_command(uint8_t vpi, uint16_t vci, Escape vci_escape) {
  Record r = vci16_command(command_code::kStatusReport, vpi, vci, vci_escape);
  r[kModeOrScope] = 1;
  seal(r);
  return r;
}

bool decode_status_header(const uint8_t* data, std::size_t len, StatusHeader* out) {
  if (len < kStatusHeaderSize) return false;
  StatusHeader h;
  h.version = data[0];
  h.header_size = data[1];
  h.entry_size = data[2];
  h.count = get_be32(data + 4);
  if (h.version < 1 || h.header_size < kStatusHeaderSize || h.entry_size < kStatusEntryV1Size) return false;
  *out = h;
  return true;
}

namespace {

constexpr std::size_t kHistoryAt[2] = {48, 120};

// The 32-bit fields of a history block, in their order from byte 0; the
// sum of squares (bytes 52..59) and the flags (byte 64) are read apart.
constexpr uint32_t StatusHistory::*kHistoryWords[] = {
    &StatusHistory::period_ms,   &StatusHistory::last_tag_sent,  &StatusHistory::last_tag_matched,
    &StatusHistory::last_rtt_ms, &StatusHistory::since_match_ms, &StatusHistory::since_failure_ms,
    &StatusHistory::sent,        &StatusHistory::answered,       &StatusHistory::late,
    &StatusHistory::timeouts,    &StatusHistory::rtt_min,        &StatusHistory::rtt_max,
    &StatusHistory::rtt_sum,
};
constexpr std::size_t kHistorySquaresAt = 52;
constexpr std::size_t kHistoryFailuresAt = 60;
constexpr std::size_t kHistoryFlagsAt = 64;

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

}  // namespace

StatusEntry decode_status_entry_bytes(const uint8_t* b, const StatusHeader& h) {
  StatusEntry e;
  e.vpi = get_be16(b + 0);
  e.vci = get_be16(b + 2);
  for (std::size_t s = 0; s < 2; ++s) {
    const uint8_t* sb = b + 4 + 12 * s;
    e.scope[s].flags = sb[0];
    e.scope[s].period_ticks = get_be32(sb + 4);
    e.scope[s].remaining = get_be32(sb + 8);
  }
  e.fail_count = get_be32(b + 28);
  for (std::size_t c = 0; c < 4; ++c) e.counters[c] = get_be32(b + 32 + 4 * c);
  if (h.has_history()) {
    for (std::size_t s = 0; s < 2; ++s) e.history[s] = decode_history(b + kHistoryAt[s]);
  }
  return e;
}

StatusEntry decode_status_entry(const uint8_t* report, const StatusHeader& h, uint32_t index) {
  return decode_status_entry_bytes(report + h.header_size + std::size_t{h.entry_size} * index, h);
}

}  // namespace atmoam::sim
