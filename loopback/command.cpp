#include "loopback/command.h"

#include <cstdio>
#include <cstring>

#include "daemon/core.h"
#include "kernel/atm_pvc.h"
#include "loopback/fifo.h"
#include "loopback/periods.h"
#include "loopback/start_stop.h"
#include "loopback/status.h"

namespace atmoam {

namespace {

enum CommandCode : uint8_t {
  kStartLoopback = 3,
  kStopLoopback = 4,
  kEnableOam = 10,
  kCountersReport = 11,
  kCountersReset = 12,
  kFsmTimerConfigSet = 13,
  kStatusReport = 14,
};

// Command field offsets.
enum CommandOffset : std::size_t {
  kCmdVpi = 5,
  kCmdVci = 6,
  kCmdMode = 7,  // start: mode; stop: scope
  kCmdInterval = 8,
  kCmdCode = 9,
  kCmdIntervalEscape = 10,  // start, 32 bits
  kCmdStartVciEscape = 14,  // start, 32 bits
  kCmdStopVciEscape = 10,   // stop, 32 bits
  kCmdVci16Escape = 10,     // codes 11 to 13, 16 bits
  kCmdFsmTimers = 12,       // code 13, five signed 32-bit values
};

constexpr uint8_t kEscape = 255;

bool is_known_code(uint8_t code) {
  return code == kStartLoopback || code == kStopLoopback || (code >= 10 && code <= 14);
}

uint32_t vci_of(const uint8_t* b, std::size_t escape_at, bool wide) {
  if (b[kCmdVci] != kEscape) return b[kCmdVci];
  return wide ? get_be32(b + escape_at) : get_be16(b + escape_at);
}

VpciRecord* connection_record(Core& core, uint8_t vpi, uint32_t vci) {
  return getVpciPtr(core, vpi, static_cast<uint16_t>(record_vci(vci)));
}

void start(Core& core, const uint8_t* b) {
  const uint32_t interval = b[kCmdInterval] == kEscape ? get_be32(b + kCmdIntervalEscape) : b[kCmdInterval];
  start_loopback(core, b[kCmdVpi], vci_of(b, kCmdStartVciEscape, true), b[kCmdMode], interval);
}

void reset_counters(Core& core, uint8_t vpi, uint32_t vci) {
  VpciRecord* rec = connection_record(core, vpi, vci);
  if (rec == nullptr) {
    std::fputs("oam: oam_cell_counters_report", core.out);
    return;
  }
  std::memset(rec->counters, 0, sizeof rec->counters);
}

void set_fsm_timers(Core& core, const uint8_t* b, uint8_t vpi, uint32_t vci) {
  VpciRecord* rec = connection_record(core, vpi, vci);
  if (rec == nullptr) {
    std::fputs("oam: oam_fsm_timer_config_set", core.out);
    return;
  }
  for (int i = 0; i < kFsmTimerCount; ++i) {
    const auto v = static_cast<int32_t>(get_be32(b + kCmdFsmTimers + 4 * i));
    if (v > 0) rec->fsm_timer[i] = fsm_ms_to_ticks(v);
  }
}

}  // namespace

void command(Core& core, const OamRecord* rec) {
  const uint8_t* b = rec->bytes;
  const uint8_t code = b[kCmdCode];
  if (!is_known_code(code)) {
    out_line(core, "ERROR: Bad command");
    return;
  }
  const uint8_t vpi = b[kCmdVpi];
  switch (code) {
    case kStartLoopback:
      start(core, b);
      break;
    case kStopLoopback:
      stop_loopback(core, vpi, vci_of(b, kCmdStopVciEscape, true), b[kCmdMode]);
      break;
    case kEnableOam:
      enable_oam(core, vpi, b[kCmdVci]);  // no escape: 255 is VCI 255
      break;
    case kCountersReport:
      oam_cell_counters_report(core, vpi, static_cast<uint16_t>(vci_of(b, kCmdVci16Escape, false)));
      break;
    case kCountersReset:
      reset_counters(core, vpi, vci_of(b, kCmdVci16Escape, false));
      break;
    case kStatusReport:
      oam_status_report(core, rec);
      break;
    default:
      set_fsm_timers(core, b, vpi, vci_of(b, kCmdVci16Escape, false));
      break;
  }
}

}  // namespace atmoam
