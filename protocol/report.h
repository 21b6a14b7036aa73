// The records the daemon writes to its report FIFOs, and their paths under
// the run directory (/var/run):
//   fifo_stats_<vpi>_<vci>.oam  24 bytes, written at the end of a counted
//                               test, only to a reader that holds the FIFO
//                               open
//   fifo_cnt_<vpi>_<vci>.oam    52 bytes, written on a code 11 request once
//                               the reader opens it
// In both names a VCI of 3 or 4 (the F4 flows of a path) becomes 0.
//   fifo_status.oam             header (version, header size, entry size,
//                               flags byte, BE32 entry count), then one
//                               entry per connection record (written on a
//                               code 14 request once the reader opens it);
//                               see docs/status-report.md
// The decoders need nothing of the C++ runtime library: atm-oamctl reads
// the reports with them on the box.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace atmoam {

// The statistics FIFO record: six BE32, vpi, vci, responses, largest,
// smallest and mean round-trip time in ms.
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

// The counters FIFO record: VPI byte, reserved byte, BE16 VCI, the twelve
// BE32 cell counters of the connection record.
inline constexpr std::size_t kCountersReportSize = 52;
inline constexpr int kCellCounters = 12;
// The counters that count something; the other eight stay 0.
enum CellCounter : uint8_t {
  kCounterLbSent = 0,          // loopback cells sent by the record's tests
  kCounterLbMatched = 1,       // responses matched
  kCounterFarEndRequests = 2,  // far-end loopback requests received
  kCounterFarEndAnswers = 3,   // answers sent
};
inline constexpr int kNamedCounters = 4;
struct CountersReport {
  uint8_t vpi = 0;
  uint8_t reserved = 0;
  uint16_t vci = 0;
  std::array<uint32_t, kCellCounters> counters{};
  bool operator==(const CountersReport&) const = default;
};
// nullopt unless len is exactly 52.
std::optional<CountersReport> decode_counters_report(const uint8_t* data, std::size_t len);

// FIFO paths; a VCI of 3 or 4 becomes 0. format_fifo_path writes the
// path with its terminating 0 into `out` and returns its length, or 0 when
// it does not fit.
enum class ReportFifo : uint8_t { kStats, kCounters };
inline constexpr std::size_t kFifoPathMax = 64;  // "/var/run/fifo_stats_255_65535.oam" and more
std::size_t format_fifo_path(char* out, std::size_t size, ReportFifo kind, uint32_t vpi, uint32_t vci,
                             const char* run_dir = "/var/run");
// The status FIFO, run_dir/fifo_status.oam; as format_fifo_path. Inline:
// the daemon's only caller needs no copy of its own.
inline std::size_t format_status_fifo_path(char* out, std::size_t size, const char* run_dir = "/var/run") {
  const int n = std::snprintf(out, size, "%s/fifo_status.oam", run_dir);
  return n < 0 || static_cast<std::size_t>(n) >= size ? 0 : static_cast<std::size_t>(n);
}
// The same under the daemon's run directory on the box.
constexpr char kStatusFifoPath[] = "/var/run/fifo_status.oam";

// The status FIFO record. Header: byte 0 version, byte 1 header size,
// byte 2 entry size, byte 3 flags (0 below version 3), bytes 4..7 entry
// count. Entry
// (version 1 part, 48 bytes): VPI (BE16), VCI (BE16), per scope
// (end-to-end at 4, segment at 16) a flags byte, 3 reserved bytes, the
// period in ticks (BE32) and the cells remaining of a counted test (BE32),
// then fail_count at 28 and counters 0 to 3 at 32..47. Version 2 adds a
// 72-byte history block per scope (end-to-end at 48, segment at 120); see
// docs/status-report.md. Version 3, only from a daemon that watches AIS
// and RDI cells (header byte 3 bit 0 says so), adds a 28-byte alarm block
// per scope (end-to-end at 192, segment at 220). Sizes larger than these
// are of later versions: the fields past them are skipped.
inline constexpr std::size_t kStatusHeaderSize = 8;
inline constexpr std::size_t kStatusEntryV1Size = 48;
inline constexpr std::size_t kStatusEntrySize = 192;
inline constexpr uint8_t kStatusVersion = 2;
inline constexpr std::size_t kStatusEntryAlarmsSize = 248;
inline constexpr uint8_t kStatusVersionAlarms = 3;
// Header byte 3.
namespace status_header_flag {
inline constexpr uint8_t kAlarms = 1;  // alarm surveillance on: entries carry alarm blocks
}  // namespace status_header_flag
// The arrays below are constexpr without inline on purpose: each file
// that uses one keeps its own copy, reached without a GOT entry of its own
// on the MIPS build.
// Entry offsets: each scope's 12 bytes, the failures, counters 0 to 3
// (kNamedCounters), and (version 2) each scope's history block.
constexpr std::size_t kStatusScopeAt[2] = {4, 16};
inline constexpr std::size_t kStatusFailCountAt = 28;
inline constexpr std::size_t kStatusCountersAt = 32;
constexpr std::size_t kStatusHistoryAt[2] = {48, 120};
// History block offsets: thirteen BE32 from byte 0 in the order of
// StatusHistory's fields up to rtt_sum, then these.
inline constexpr std::size_t kHistorySquaresAt = 52;  // BE64
inline constexpr std::size_t kHistoryFailuresAt = 60;
inline constexpr std::size_t kHistoryFlagsAt = 64;
inline constexpr uint32_t kStatusNever = 0xFFFFFFFF;  // no such event yet
// Alarm block (version 3): byte 0 the alarm flags, 1..3 reserved, then
// six BE32 from kAlarmCountsAt in the order of StatusAlarms' counts.
constexpr std::size_t kStatusAlarmAt[2] = {192, 220};
inline constexpr std::size_t kAlarmCountsAt = 4;
namespace alarm_flag {
inline constexpr uint8_t kInAis = 1;  // the scope is in the AIS state
inline constexpr uint8_t kInRdi = 2;  // the scope is in the RDI state
}  // namespace alarm_flag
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
// The AIS/RDI state of a scope and its counts (version 3).
struct StatusAlarms {
  uint8_t flags = 0;         // alarm_flag
  uint32_t ais_cells = 0;    // AIS cells received with a good CRC-10
  uint32_t ais_entered = 0;  // times the AIS state was entered
  uint32_t rdi_cells = 0;
  uint32_t rdi_entered = 0;
  uint32_t bad_crc = 0;   // AIS and RDI cells dropped for their CRC-10
  uint32_t rdi_sent = 0;  // RDI cells sent back while in AIS
  bool operator==(const StatusAlarms&) const = default;
};
struct StatusEntry {
  uint16_t vpi = 0;
  uint16_t vci = 0;
  std::array<StatusScope, 2> scope{};  // end-to-end, segment
  uint32_t fail_count = 0;
  std::array<uint32_t, kNamedCounters> counters{};
  std::array<StatusHistory, 2> history{};  // end-to-end, segment
  std::array<StatusAlarms, 2> alarms{};    // end-to-end, segment
  bool operator==(const StatusEntry&) const = default;
};
// The header, and one entry at a time from the bytes of a whole report,
// with nothing of the C++ runtime library (atm-oamctl's decoder).
// decode_status_header is false when the header is shorter or its sizes
// smaller than version 1's; status_report_size is the length the header
// announces, header and entries. has_history: version 2 or later;
// has_alarms: version 3 or later from a daemon that watches AIS and RDI.
struct StatusHeader {
  uint8_t version = 0;
  uint8_t header_size = 0;
  uint8_t entry_size = 0;
  uint8_t flags = 0;  // status_header_flag
  uint32_t count = 0;
  bool has_history() const { return version >= 2 && entry_size >= kStatusEntrySize; }
  bool has_alarms() const {
    return version >= kStatusVersionAlarms && entry_size >= kStatusEntryAlarmsSize &&
           (flags & status_header_flag::kAlarms) != 0;
  }
};
bool decode_status_header(const uint8_t* data, std::size_t len, StatusHeader* out);
inline uint64_t status_report_size(const StatusHeader& h) { return h.header_size + uint64_t{h.entry_size} * h.count; }
// Entry `index` of a report of at least status_report_size(h) bytes; the
// history stays at its defaults below version 2, the alarms without
// has_alarms.
StatusEntry decode_status_entry(const uint8_t* report, const StatusHeader& h, uint32_t index);
// An entry from its own bytes (entry_size of them).
StatusEntry decode_status_entry_bytes(const uint8_t* entry, const StatusHeader& h);

}  // namespace atmoam
