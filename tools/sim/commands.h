// Control command records for the daemon, and the records it writes to its
// report FIFOs, as seen from the programs that drive it.
//
// Command records (56 bytes, sent to the daemon's netlink port like a cell):
//
//   bytes 0..3  cell header with VCI 0: that makes the record a command
//   byte  4     0x18, so the record passes the daemon's type test
//   byte  5     VPI the command acts on
//   byte  6     VCI, or 255 when the VCI stands in the code's escape field
//   byte  9     command code
//   bytes 50..51 CRC-10 over bytes 4..51 (sealed; the daemon does not
//               insist on it)
//
//   code  3 start      byte 7 mode (0 end-to-end, 1 segment, 4 counted
//                      end-to-end), byte 8 interval in ms or 255, interval
//                      escape at 10..13 (BE32; counted test: cells in the
//                      upper 16 bits, period in ms in the lower 16), VCI
//                      escape at 14..17 (BE32)
//   code  4 stop       byte 7 scope (0 end-to-end, 1 segment), VCI escape
//                      at 10..13 (BE32)
//   code 10 enable_oam byte 6 taken as it is (255 is VCI 255, no escape)
//   code 11 counters report, code 12 counters reset: VCI escape at 10..11
//                      (BE16)
//   code 13 FSM timers VCI escape at 10..11 (BE16), five signed BE32
//                      millisecond values at 12..31 (values <= 0 are left
//                      alone by the daemon)
//   code 14 status     every connection record to the status FIFO; with
//                      byte 7 = 1 only the one named by byte 6 (VCI escape
//                      at 10..11, BE16)
//
// The builders pick the escape by themselves when a value does not fit its
// byte (VCI >= 255, interval >= 255); Escape::kAlways forces it, for tests
// of the escape fields with small values.
//
// Report FIFOs under the daemon's run directory (/var/run):
//   fifo_stats_<vpi>_<vci>.oam  24 bytes: six BE32 vpi, vci, responses,
//                               largest, smallest and mean round-trip time
//                               in ms (written at the end of a counted test,
//                               only to a reader that holds the FIFO open)
//   fifo_cnt_<vpi>_<vci>.oam    52 bytes: vpi byte, reserved byte, BE16 vci,
//                               twelve BE32 cell counters (written on a
//                               code 11 request once the reader opens it)
// In both names a VCI of 3 or 4 (the F4 flows of a path) becomes 0.
//   fifo_status.oam             header (version, header size, entry size,
//                               reserved byte, BE32 entry count), then one
//                               entry per connection record (written on a
//                               code 14 request once the reader opens it;
//                               layout in decode_status_report)
//
// The builders, decoders and format_fifo_path need nothing of the C++
// runtime library, so atm-oamctl uses them on the box; the std::string
// helpers (to_string, the *_fifo_path functions) live in record_text.cpp,
// for the test bed only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/sim/records.h"

namespace atmoam::sim {

namespace command_code {
inline constexpr uint8_t kStartLoopback = 3;
inline constexpr uint8_t kStopLoopback = 4;
inline constexpr uint8_t kEnableOam = 10;
inline constexpr uint8_t kCountersReport = 11;
inline constexpr uint8_t kCountersReset = 12;
inline constexpr uint8_t kFsmTimerConfigSet = 13;
inline constexpr uint8_t kStatusReport = 14;
}  // namespace command_code

// Start modes (byte 7 of code 3) and stop scopes (byte 7 of code 4).
inline constexpr uint8_t kModeEndToEnd = 0;
inline constexpr uint8_t kModeSegment = 1;
inline constexpr uint8_t kModeCounted = 4;
inline constexpr uint8_t kScopeEndToEnd = 0;
inline constexpr uint8_t kScopeSegment = 1;

inline constexpr uint8_t kCommandEscape = 255;
inline constexpr int kFsmTimerValues = 5;

enum class Escape : uint8_t {
  kWhenNeeded,  // only when the value does not fit its byte
  kAlways,      // byte 255 and the value in the escape field
};

// Code 3. interval_ms is the whole 32-bit interval (see counted_interval).
Record start_command(uint8_t vpi, uint32_t vci, uint8_t mode, uint32_t interval_ms,
                     Escape vci_escape = Escape::kWhenNeeded, Escape interval_escape = Escape::kWhenNeeded);
// The interval of a counted test: cells in the upper 16 bits, period in ms
// in the lower 16.
constexpr uint32_t counted_interval(uint16_t cells, uint16_t period_ms) { return (uint32_t{cells} << 16) | period_ms; }
// Code 3, mode 4, the interval always in its escape field.
Record counted_start_command(uint8_t vpi, uint32_t vci, uint16_t cells, uint16_t period_ms);

// Code 4.
Record stop_command(uint8_t vpi, uint32_t vci, uint8_t scope, Escape vci_escape = Escape::kWhenNeeded);

// Code 10: byte 6 is the VCI as it is.
Record enable_oam_command(uint8_t vpi, uint8_t vci);

// Codes 11 and 12.
Record counters_report_command(uint8_t vpi, uint16_t vci, Escape vci_escape = Escape::kWhenNeeded);
Record counters_reset_command(uint8_t vpi, uint16_t vci, Escape vci_escape = Escape::kWhenNeeded);

// Code 13: five millisecond values.
Record fsm_timer_config_command(uint8_t vpi, uint16_t vci, const std::array<int32_t, kFsmTimerValues>& ms,
                                Escape vci_escape = Escape::kWhenNeeded);

// The statistics FIFO record.
inline constexpr std::size_t kStatsReportSize = 24;
struct StatsReport {
  uint32_t vpi = 0;
  uint32_t vci = 0;
  uint32_t responses = 0;
  uint32_t rtt_max = 0;
  uint32_t rtt_min = 0;
  uint32_t rtt_mean = 0;
  bool operator==(const StatsReport&) const = default;
};
// nullopt unless len is exactly 24.
std::optional<StatsReport> decode_stats_report(const uint8_t* data, std::size_t len);
std::string to_string(const StatsReport& r);

// The counters FIFO record.
inline constexpr std::size_t kCountersReportSize = 52;
inline constexpr int kCellCounters = 12;
struct CountersReport {
  uint8_t vpi = 0;
  uint8_t reserved = 0;
  uint16_t vci = 0;
  std::array<uint32_t, kCellCounters> counters{};
  bool operator==(const CountersReport&) const = default;
};
// nullopt unless len is exactly 52.
std::optional<CountersReport> decode_counters_report(const uint8_t* data, std::size_t len);
std::string to_string(const CountersReport& r);

// FIFO paths; a VCI of 3 or 4 becomes 0. format_fifo_path writes the
// path with its terminating 0 into `out` and returns its length, or 0 when
// it does not fit.
enum class ReportFifo : uint8_t { kStats, kCounters };
inline constexpr std::size_t kFifoPathMax = 64;  // "/var/run/fifo_stats_255_65535.oam" and more
std::size_t format_fifo_path(char* out, std::size_t size, ReportFifo kind, uint32_t vpi, uint32_t vci,
                             const char* run_dir = "/var/run");

// Code 14: the whole report; with status_one_command, one connection
// (byte 7 = 1, the VCI as for codes 11 and 12; VCI 3 and 4, and 0, name the
// path's record). A connection the daemon holds no record of gives a
// report of no entries.
Record status_report_command();
Record status_one_command(uint8_t vpi, uint16_t vci, Escape vci_escape = Escape::kWhenNeeded);

// The status FIFO record. Header: byte 0 version, byte 1 header size,
// byte 2 entry size, byte 3 reserved, bytes 4..7 entry count. Entry
// (version 1 part, 48 bytes): VPI (BE16), VCI (BE16), per scope
// (end-to-end at 4, segment at 16) a flags byte, 3 reserved bytes, the
// period in ticks (BE32) and the cells remaining of a counted test (BE32),
// then fail_count at 28 and counters 0 to 3 at 32..47. Version 2 adds a
// 72-byte history block per scope (end-to-end at 48, segment at 120); see
// docs/status-report.md. Sizes larger than these are of later versions:
// the fields past them are skipped.
inline constexpr std::size_t kStatusHeaderSize = 8;
inline constexpr std::size_t kStatusEntryV1Size = 48;
inline constexpr std::size_t kStatusEntrySize = 192;
inline constexpr uint8_t kStatusVersion = 2;
inline constexpr uint32_t kStatusNever = 0xFFFFFFFF;  // no such event yet
namespace status_flag {
inline constexpr uint8_t kRunning = 1;     // lb_state bit of the scope
inline constexpr uint8_t kActive = 2;      // the test is wanted
inline constexpr uint8_t kCounted = 4;     // a counted test (end-to-end only)
inline constexpr uint8_t kTxTimer = 8;     // the transmit timer exists
inline constexpr uint8_t kRespTimer = 16;  // the response timer exists
}  // namespace status_flag
namespace history_flag {
inline constexpr uint8_t kEventRaised = 1;  // a failure event ran, nothing of the scope matched since
inline constexpr uint8_t kTimedOut = 2;     // the last cell sent is past its response timeout
inline constexpr uint8_t kLastLate = 4;     // the last match came after its timeout
}  // namespace history_flag
struct StatusScope {
  uint8_t flags = 0;
  uint32_t period_ticks = 0;
  uint32_t remaining = 0;
  bool operator==(const StatusScope&) const = default;
};
// What the scope's last test has seen (version 2); cleared at its start.
struct StatusHistory {
  uint32_t period_ms = 0;
  uint32_t last_tag_sent = 0;
  uint32_t last_tag_matched = 0;
  uint32_t last_rtt_ms = kStatusNever;
  uint32_t since_match_ms = kStatusNever;
  uint32_t since_failure_ms = kStatusNever;
  uint32_t sent = 0;
  uint32_t answered = 0;  // within the response timeout
  uint32_t late = 0;      // after it
  uint32_t timeouts = 0;  // response timeouts, a late cell's included
  uint32_t rtt_min = 0;   // over the answers within the timeout
  uint32_t rtt_max = 0;
  uint32_t rtt_sum = 0;
  uint64_t rtt_sum_squares = 0;
  uint32_t failures_in_a_row = 0;
  uint8_t flags = 0;  // history_flag
  bool operator==(const StatusHistory&) const = default;
};
struct StatusEntry {
  uint16_t vpi = 0;
  uint16_t vci = 0;
  std::array<StatusScope, 2> scope{};  // end-to-end, segment
  uint32_t fail_count = 0;
  std::array<uint32_t, 4> counters{};
  std::array<StatusHistory, 2> history{};  // end-to-end, segment
  bool operator==(const StatusEntry&) const = default;
};
// The header, and one entry at a time from the bytes of a whole report,
// with nothing of the C++ runtime library (atm-oamctl's decoder).
// decode_status_header is false when the header is shorter or its sizes
// smaller than version 1's; status_report_size is the length the header
// announces, header and entries. has_history: version 2 or later.
struct StatusHeader {
  uint8_t version = 0;
  uint8_t header_size = 0;
  uint8_t entry_size = 0;
  uint32_t count = 0;
  bool has_history() const { return version >= 2 && entry_size >= kStatusEntrySize; }
};
bool decode_status_header(const uint8_t* data, std::size_t len, StatusHeader* out);
inline uint64_t status_report_size(const StatusHeader& h) { return h.header_size + uint64_t{h.entry_size} * h.count; }
// Entry `index` of a report of at least status_report_size(h) bytes; the
// history stays at its defaults below version 2.
StatusEntry decode_status_entry(const uint8_t* report, const StatusHeader& h, uint32_t index);
// An entry from its own bytes (entry_size of them).
StatusEntry decode_status_entry_bytes(const uint8_t* entry, const StatusHeader& h);

struct StatusReport {
  uint8_t version = 0;
  std::vector<StatusEntry> entries;
};
// nullopt when the sizes are smaller than version 1's, or the length is
// not header size + count × entry size.
std::optional<StatusReport> decode_status_report(const uint8_t* data, std::size_t len);
std::string to_string(const StatusEntry& e);

// FIFO paths; a VCI of 3 or 4 becomes 0.
std::string stats_fifo_path(uint32_t vpi, uint32_t vci, const std::string& run_dir = "/var/run");
std::string counters_fifo_path(uint32_t vpi, uint32_t vci, const std::string& run_dir = "/var/run");
std::string status_fifo_path(const std::string& run_dir = "/var/run");

}  // namespace atmoam::sim
