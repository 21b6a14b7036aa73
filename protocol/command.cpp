#include "protocol/command.h"

namespace atmoam {

// Out of line: the builders below share one copy of it.
[[gnu::noinline]] Record make_command(uint8_t code, uint8_t vpi, uint8_t vci, uint8_t type) {
  Record r{};
  r[kOamType] = type;
  r[kCmdVpi] = vpi;
  r[kCmdVci] = vci;
  r[kCmdCode] = code;
  seal(r);
  return r;
}

namespace {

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
  return command_with_vci(code, vpi, vci, rule, [vci](uint8_t* b) { put_be16(b + kCmdVci16Escape, vci); });
}

}  // namespace

Record start_command(uint8_t vpi, uint32_t vci, uint8_t mode, uint32_t interval_ms, Escape vci_escape,
                     Escape interval_escape) {
  Record r = command_with_vci(command_code::kStartLoopback, vpi, vci, vci_escape,
                              [vci](uint8_t* b) { put_be32(b + kCmdStartVciEscape, vci); });
  r[kCmdMode] = mode;
  if (escaped(interval_ms, interval_escape)) {
    r[kCmdInterval] = kCommandEscape;
    put_be32(r.data() + kCmdIntervalEscape, interval_ms);
  } else {
    r[kCmdInterval] = static_cast<uint8_t>(interval_ms);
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
                              [vci](uint8_t* b) { put_be32(b + kCmdStopVciEscape, vci); });
  r[kCmdMode] = scope;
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
    put_be32(r.data() + kCmdFsmTimers + 4 * i, static_cast<uint32_t>(ms[i]));
  }
  seal(r);
  return r;
}

Record status_report_command() { return make_command(command_code::kStatusReport, 0, 0); }

Record status_one_command(uint8_t vpi, uint16_t vci, Escape vci_escape) {
  Record r = vci16_command(command_code::kStatusReport, vpi, vci, vci_escape);
  r[kCmdMode] = kSelectOne;
  seal(r);
  return r;
}

}  // namespace atmoam
