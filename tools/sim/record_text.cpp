// The test bed's text forms of records and reports: hex dumps, readable
// reports and FIFO paths as std::string. Kept out of protocol/, which
// atm-oamctl links and which needs nothing of the C++ runtime library.
#include <string>

#include "protocol/bytes.h"
#include "tools/sim/commands.h"
#include "tools/sim/records.h"

namespace atmoam::sim {

namespace detail {

// " N" per counter, appended piece by piece: GCC 12 at -O2 and above
// reports a false -Wrestrict inside `" " + std::to_string(c)` (its
// operator+ inserts the literal in front of the temporary).
template <typename Counters>
void append_counters(std::string& s, const Counters& counters) {
  for (uint32_t c : counters) {
    s += ' ';
    s += std::to_string(c);
  }
}

}  // namespace detail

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
  StatusHeader h;
  if (!decode_status_header(data, len, &h) || len != status_report_size(h)) return std::nullopt;
  StatusReport r;
  r.version = h.version;
  for (uint32_t i = 0; i < h.count; ++i) r.entries.push_back(decode_status_entry(data, h, i));
  return r;
}

std::string status_fifo_path(const std::string& run_dir) { return run_dir + "/fifo_status.oam"; }

}  // namespace atmoam::sim

namespace atmoam {

std::string to_string(const StatsReport& r) {
  return "vpi " + std::to_string(r.vpi) + " vci " + std::to_string(r.vci) + " responses " +
         std::to_string(r.responses) + " rtt max " + std::to_string(r.rtt_max) + " min " + std::to_string(r.rtt_min) +
         " mean " + std::to_string(r.rtt_mean);
}

std::string to_string(const CountersReport& r) {
  std::string s = "vpi " + std::to_string(r.vpi) + " reserved " + std::to_string(r.reserved) + " vci " +
                  std::to_string(r.vci) + " counters";
  sim::detail::append_counters(s, r.counters);
  return s;
}

std::string to_string(const StatusEntry& e) {
  std::string s = std::to_string(e.vpi) + "/" + std::to_string(e.vci);
  for (std::size_t i = 0; i < 2; ++i) {
    s += std::string(i == 0 ? " ete" : " seg") + " flags " + std::to_string(e.scope[i].flags) + " period " +
         std::to_string(e.scope[i].period_ticks) + " remaining " + std::to_string(e.scope[i].remaining);
  }
  s += " fail " + std::to_string(e.fail_count) + " counters";
  sim::detail::append_counters(s, e.counters);
  return s;
}

}  // namespace atmoam
