// Command records and report FIFO records as the simulator and the test
// bed see them: the wire's own builders and decoders (protocol/), and the
// forms that need the C++ runtime library (a whole status report as a
// vector, text forms, paths as std::string), which atm-oamctl does not
// link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/command.h"
#include "protocol/report.h"
#include "tools/sim/records.h"

namespace atmoam {

// Text forms of the reports, beside the reports' own namespace so that an
// unqualified to_string finds them.
std::string to_string(const StatsReport& r);
std::string to_string(const CountersReport& r);
std::string to_string(const StatusEntry& e);

}  // namespace atmoam

namespace atmoam::sim {

struct StatusReport {
  uint8_t version = 0;
  std::vector<StatusEntry> entries;
};
// nullopt when the sizes are smaller than version 1's, or the length is
// not header size + count × entry size.
std::optional<StatusReport> decode_status_report(const uint8_t* data, std::size_t len);
// FIFO paths; a VCI of 3 or 4 becomes 0.
std::string stats_fifo_path(uint32_t vpi, uint32_t vci, const std::string& run_dir = "/var/run");
std::string counters_fifo_path(uint32_t vpi, uint32_t vci, const std::string& run_dir = "/var/run");
std::string status_fifo_path(const std::string& run_dir = "/var/run");

}  // namespace atmoam::sim
