#include "loopback/start_stop.h"

#include <cstdio>
#include <cstring>

#include "base/core.h"
#include "kernel/atm_pvc.h"
#include "loopback/transmit.h"
#include "protocol/periods.h"
#include "registry/registry.h"
#include "timer/timer.h"

namespace atmoam {

namespace {

bool is_known_mode(uint8_t mode) { return mode == kModeEndToEnd || mode == kModeSegment || mode == kModeCounted; }

// Records hold 16-bit VCIs; only the 32-bit escapes of the start and stop
// commands can carry more.
bool refuse_wide_vci(Core& core, uint32_t vci) {
  if (vci <= kMaxVci) return false;
  std::fprintf(core.out, "Error: Loopback VCI %u out of range\n", vci);
  return true;
}

// VCI 0 marks command records, and the receive loop hands cells on VCI 6
// and 7 to no F5 handler: a test there would send cells whose answers
// never match (on VCI 0 they would even be read as commands).
bool refuse_channel_vci(Core& core, uint32_t vci) {
  if (vci != 0 && vci != 6 && vci != 7) return false;
  std::fprintf(core.out, "Error: Loopback VCI %u not supported\n", vci);
  return true;
}

void clear_counted_stats(VpciRecord* rec) {
  rec->rx_count = 0;
  rec->rtt_max = 0;
  rec->rtt_min = 0xFFFFFFFF;
  rec->rtt_sum = 0;
}

// A new test starts with a history of its own: the cell the previous test
// left outstanding can no longer match (its tag counts as matched), and a
// failure event of the previous test is not recovered by this one.
void forget_previous_test(VpciRecord* rec, unsigned scope) {
  rec->tag_matched[scope] = 1;
  rec->event_raised[scope] = 0;
  std::memset(&rec->history[scope], 0, sizeof rec->history[scope]);
}

}  // namespace

void start_loopback(Core& core, uint8_t vpi, uint32_t vci, uint8_t mode, uint32_t interval) {
  std::fprintf(core.out, "%s called with vpi = %d vci = %d\n", "start_loopback", vpi, static_cast<int>(vci));
  if (interval == 0) {
    out_line(core, "Error: Loopback frequency ");
    return;
  }
  // The mode indexes the per-scope fields: anything but 0, 1 and 4 is refused
  // before a record is made.
  if (!is_known_mode(mode)) {
    std::fprintf(core.out, "Error: Loopback mode %u not supported\n", mode);
    return;
  }
  if (refuse_wide_vci(core, vci) || refuse_channel_vci(core, vci)) return;

  const bool f4 = (vci == 3 || vci == 4);
  VpciRecord* rec = getVpciPtr(core, vpi, static_cast<uint16_t>(record_vci(vci)));
  if (f4) enable_oam(core, vpi, vci);
  if (rec == nullptr) {
    std::fputs("oam: tx_loopback", core.out);
    return;
  }

  unsigned scope = mode;
  if (mode == kModeCounted) {
    rec->remaining = interval >> 16;
    interval &= 0xFFFF;
    clear_counted_stats(rec);
    rec->counted = 1;
    scope = kEndToEnd;
  }
  rec->lb_active[scope] = 1;
  rec->fail_count = 0;
  const uint32_t ticks = interval_to_ticks(interval);
  rec->resp_timeout = response_timeout_ticks(ticks);

  // A test that runs keeps its timers, its period and its outstanding
  // cell: the answer to that cell still matches. Only a stopped test is
  // forgotten.
  const unsigned bit = 1u << scope;
  if (rec->lb_state & bit) return;
  forget_previous_test(rec, scope);
  rec->lb_state = static_cast<uint8_t>(rec->lb_state | bit);
  if (rec->lb_state == 3) out_line(core, "ERROR: state cant be 3");

  // The timers tell the receive loop whose they are.
  const uint32_t conn = connection_key(rec->vpi, rec->vci);
  if (rec->tx_timer[scope] == 0) {
    rec->tx_timer[scope] = timerCreate(core, 1, lb_tx_callbacks[(f4 ? 0 : 2) + scope], rec, conn);
  }
  if (rec->resp_timer[scope] == 0) {
    rec->resp_timer[scope] = timerCreate(core, 0, lb_timeout_callbacks[scope], rec, conn);
  }
  rec->period[scope] = ticks;
  timerStart(core, rec->tx_timer[scope], ticks, 1);
}

int stop_loopback(Core& core, uint32_t vpi, uint32_t vci, uint32_t scope) {
  vpi &= 0xFF;
  scope &= 0xFF;
  if (refuse_wide_vci(core, vci)) return -1;
  VpciRecord* rec = getVpciPtr(core, static_cast<uint8_t>(vpi), static_cast<uint16_t>(record_vci(vci)));
  if (rec == nullptr) {
    std::fputs("tx_loopback", core.out);
    return -1;
  }
  clear_counted_stats(rec);
  rec->counted = 0;
  if (scope > kSegment || (rec->lb_state & (1u << scope)) == 0) {
    out_line(core, "Not in Loopback state ");
    return -1;
  }
  // Each timer fires once more; its callback finds the test unwanted and
  // releases itself.
  timerReset(core, rec->tx_timer[scope], 1, 0);
  timerReset(core, rec->resp_timer[scope], 1, 0);
  rec->lb_active[scope] = 0;
  rec->lb_state = static_cast<uint8_t>(rec->lb_state & ~(1u << scope));
  return 0;
}

}  // namespace atmoam
