#include "loopback/command.h"

#include <cstdio>
#include <cstring>

#include "base/core.h"
#include "kernel/atm_pvc.h"
#include "loopback/start_stop.h"
#include "protocol/command.h"
#include "protocol/periods.h"
#include "report/fifo.h"
#include "report/status.h"

namespace atmoam {

static_assert(kFsmTimerValues == kFsmTimerCount, "code 13 carries a value for every FSM timer");

namespace {

bool is_known_code(uint8_t code) {
  return code == command_code::kStartLoopback || code == command_code::kStopLoopback || (code >= 10 && code <= 14);
}

uint32_t vci_of(const uint8_t* b, std::size_t escape_at, bool wide) {
  if (b[kCmdVci] != kCommandEscape) return b[kCmdVci];
  return wide ? get_be32(b + escape_at) : get_be16(b + escape_at);
}

VpciRecord* connection_record(Core& core, uint8_t vpi, uint32_t vci) {
  return getVpciPtr(core, vpi, static_cast<uint16_t>(record_vci(vci)));
}

void start(Core& core, const uint8_t* b) {
  const uint32_t interval = b[kCmdInterval] == kCommandEscape ? get_be32(b + kCmdIntervalEscape) : b[kCmdInterval];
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
    case command_code::kStartLoopback:
      start(core, b);
      break;
    case command_code::kStopLoopback:
      stop_loopback(core, vpi, vci_of(b, kCmdStopVciEscape, true), b[kCmdMode]);
      break;
    case command_code::kEnableOam:
      enable_oam(core, vpi, b[kCmdVci]);  // no escape: 255 is VCI 255
      break;
    case command_code::kCountersReport:
      oam_cell_counters_report(core, vpi, static_cast<uint16_t>(vci_of(b, kCmdVci16Escape, false)));
      break;
    case command_code::kCountersReset:
      reset_counters(core, vpi, vci_of(b, kCmdVci16Escape, false));
      break;
    case command_code::kStatusReport:
      oam_status_report(core, rec);
      break;
    default:
      set_fsm_timers(core, b, vpi, vci_of(b, kCmdVci16Escape, false));
      break;
  }
}

}  // namespace atmoam
