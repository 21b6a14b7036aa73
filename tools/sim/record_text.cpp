// The test bed's text forms of records and reports: hex dumps, readable
// reports and FIFO paths as std::string. Kept out of the records library
// that atm-oamctl links, which needs nothing of the C++ runtime library.
#include <string>

#include "kernel/bytes.h"
#include "tools/sim/commands.h"
#include "tools/sim/records.h"

namespace atmoam::sim {

std::string hex(const uint8_t* data, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 15]);
  }
  return s;
}

std::string to_string(const StatsReport& r) {
  return "vpi " + std::to_string(r.vpi) + " vci " + std::to_string(r.vci) + " responses " +
         std::to_string(r.responses) + " rtt max " + std::to_string(r.rtt_max) + " min " + std::to_string(r.rtt_min) +
         " mean " + std::to_string(r.rtt_mean);
}

std::string to_string(const CountersReport& r) {
  std::string s = "vpi " + std::to_string(r.vpi) + " reserved " + std::to_string(r.reserved) + " vci " +
                  std::to_string(r.vci) + " counters";
  for (uint32_t c : r.counters) s += " " + std::to_string(c);
  return s;
}

namespace {

std::string fifo_path(ReportFifo kind, uint32_t vpi, uint32_t vci, const std::string& run_dir) {
  char buf[kFifoPathMax + 256];
  if (run_dir.size() > 256 || format_fifo_path(buf, sizeof buf, kind, vpi, vci, run_dir.c_str()) == 0) return {};
  return buf;
}

}  // namespace

std::string stats_fifo_path(uint32_t vpi, uint32_t vci, const std::string& run_dir) {
  return fifo_path(ReportFifo::kStats, vpi, vci, run_dir);
}

std::string counters_fifo_path(uint32_t vpi, uint32_t vci, const std::string& run_dir) {
  return fifo_path(ReportFifo::kCounters, vpi, vci, run_dir);
}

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

std::string status_fifo_path(const std::string& run_dir) { return run_dir + "/fifo_status.oam"; }

}  // namespace atmoam::sim
