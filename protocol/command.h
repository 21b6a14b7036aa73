// Command records: an OamRecord whose header VCI is 0, read as a control
// command by the daemon and built by the programs that drive it.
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
// of the escape fields with small values. Nothing here needs the C++
// runtime library: atm-oamctl builds its records with it on the box.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/record_value.h"

namespace atmoam {

namespace command_code {
inline constexpr uint8_t kStartLoopback = 3;
inline constexpr uint8_t kStopLoopback = 4;
inline constexpr uint8_t kEnableOam = 10;
inline constexpr uint8_t kCountersReport = 11;
inline constexpr uint8_t kCountersReset = 12;
inline constexpr uint8_t kFsmTimerConfigSet = 13;
inline constexpr uint8_t kStatusReport = 14;
}  // namespace command_code

// Command field offsets.
enum CommandOffset : std::size_t {
  kCmdVpi = 5,
  kCmdVci = 6,
  kCmdMode = 7,  // start: mode; stop: scope; status: kSelectOne
  kCmdInterval = 8,
  kCmdCode = 9,
  kCmdIntervalEscape = 10,  // start, 32 bits
  kCmdStartVciEscape = 14,  // start, 32 bits
  kCmdStopVciEscape = 10,   // stop, 32 bits
  kCmdVci16Escape = 10,     // codes 11 to 14, 16 bits
  kCmdFsmTimers = 12,       // code 13, five signed 32-bit values
};

// Byte 6 (VCI) or byte 8 (interval) when the value stands in the escape
// field.
inline constexpr uint8_t kCommandEscape = 255;
// What the fields carry: a VPI in one byte, a VCI in 16 bits (32 in the
// start and stop escapes, of which the daemon takes 16), code 10's VCI in
// one byte, a counted test's cells and period in 16 bits each.
inline constexpr uint32_t kMaxVpi = 255;
inline constexpr uint32_t kMaxVci = 65535;
inline constexpr uint32_t kMaxEnableVci = 255;
inline constexpr uint32_t kMaxCountedCells = 65535;
inline constexpr uint32_t kMaxCountedPeriodMs = 65535;
// Byte 7 of a status request that names one connection.
inline constexpr uint8_t kSelectOne = 1;
inline constexpr int kFsmTimerValues = 5;

// Start modes (byte 7 of code 3); 0 and 1 are also the scope of the test.
enum LoopbackMode : uint8_t { kModeEndToEnd = 0, kModeSegment = 1, kModeCounted = 4 };
// Stop scopes (byte 7 of code 4).
inline constexpr uint8_t kScopeEndToEnd = 0;
inline constexpr uint8_t kScopeSegment = 1;

enum class Escape : uint8_t {
  kWhenNeeded,  // only when the value does not fit its byte
  kAlways,      // byte 255 and the value in the escape field
};

// A command record: header VCI 0, byte 4 `type` (must pass the daemon's
// type test), VPI in byte 5, VCI in byte 6, code in byte 9, everything else
// 0; CRC-10 filled in. Set further fields with put_be16/put_be32 on
// data() and call seal() again.
Record make_command(uint8_t code, uint8_t vpi, uint8_t vci, uint8_t type = kOamLoopback);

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

// Code 14: the whole report; with status_one_command, one connection
// (byte 7 = 1, the VCI as for codes 11 and 12; VCI 3 and 4, and 0, name the
// path's record). A connection the daemon holds no record of gives a
// report of no entries.
Record status_report_command();
Record status_one_command(uint8_t vpi, uint16_t vci, Escape vci_escape = Escape::kWhenNeeded);

}  // namespace atmoam
