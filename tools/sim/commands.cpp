#include "tools/sim/commands.h"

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

uint32_t report_vci(uint32_t vci) { return vci == 3 || vci == 4 ? 0 : vci; }

std::string fifo_path(const std::string& run_dir, const char* kind, uint32_t vpi, uint32_t vci) {
  return run_dir + "/fifo_" + kind + "_" + std::to_string(vpi) + "_" + std::to_string(report_vci(vci)) + ".oam";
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

std::string to_string(const StatsReport& r) {
  return "vpi " + std::to_string(r.vpi) + " vci " + std::to_string(r.vci) + " responses " +
         std::to_string(r.responses) + " rtt max " + std::to_string(r.rtt_max) + " min " + std::to_string(r.rtt_min) +
         " mean " + std::to_string(r.rtt_mean);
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

std::string to_string(const CountersReport& r) {
  std::string s = "vpi " + std::to_string(r.vpi) + " reserved " + std::to_string(r.reserved) + " vci " +
                  std::to_string(r.vci) + " counters";
  for (uint32_t c : r.counters) s += " " + std::to_string(c);
  return s;
}

Record status_report_command() { return make_command(command_code::kStatusReport, 0, 0); }

std::optional<StatusReport> decode_status_report(const uint8_t* data, std::size_t len) {
  if (len < kStatusHeaderSize) return std::nullopt;
  const std::size_t header = data[1];
  const std::size_t entry = data[2];
  if (data[0] < 1 || header < kStatusHeaderSize || entry < kStatusEntrySize || len < header) return std::nullopt;
  const uint32_t count = get_be32(data + 4);
  if ((len - header) % entry != 0 || (len - header) / entry != count) return std::nullopt;
  StatusReport r;
  r.version = data[0];
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* b = data + header + entry * i;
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
    r.entries.push_back(e);
  }
  return r;
}

std::string to_string(const StatusEntry& e) {
  std::string s = std::to_string(e.vpi) + "/" + std::to_string(e.vci);
  for (std::size_t i = 0; i < 2; ++i) {
    s += std::string(i == 0 ? " ete" : " seg") + " flags " + std::to_string(e.scope[i].flags) + " period " +
         std::to_string(e.scope[i].period_ticks) + " remaining " + std::to_string(e.scope[i].remaining);
  }
  s += " fail " + std::to_string(e.fail_count) + " counters";
  for (uint32_t c : e.counters) s += " " + std::to_string(c);
  return s;
}

std::string stats_fifo_path(uint32_t vpi, uint32_t vci, const std::string& run_dir) {
  return fifo_path(run_dir, "stats", vpi, vci);
}

std::string counters_fifo_path(uint32_t vpi, uint32_t vci, const std::string& run_dir) {
  return fifo_path(run_dir, "cnt", vpi, vci);
}

std::string status_fifo_path(const std::string& run_dir) { return run_dir + "/fifo_status.oam"; }

}  // namespace atmoam::sim
