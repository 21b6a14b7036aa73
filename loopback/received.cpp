#include "loopback/received.h"

#include <stdio.h>

#include <cstdio>

#include "alarm/watch.h"
#include "base/core.h"
#include "event/event.h"
#include "kernel/netlink.h"
#include "loopback/start_stop.h"
#include "protocol/report.h"
#include "report/fifo.h"

namespace atmoam {

namespace {

// Hands a far-end request back with its loopback indication cleared;
// everything else goes back as received. Nothing in the payload but byte 5
// changed since the dispatch checked it: the answer's CRC-10 can come from
// the check.
void loop_back(Core& core, VpciRecord* rec, OamRecord* cell) {
  cell->bytes[kLoopbackInd] = 0;
  ++rec->counters[kCounterFarEndRequests];
  send_oam(core, cell, CrcFill::kAnswer);
  ++rec->counters[kCounterFarEndAnswers];
}

// Time since the last transmission: the transmit timer is periodic and the
// request went out at its last expiry.
uint32_t round_trip_ms(Core& core, const VpciRecord* rec, unsigned scope) {
  itimerspec it{};
  timerPending(core, rec->tx_timer[scope], &it);
  const int64_t sec = static_cast<int64_t>(it.it_interval.tv_sec) - it.it_value.tv_sec;
  // Both within a second: the difference fits a long, and dividing it needs
  // no 64-bit division routine on a 32-bit CPU.
  const long nsec = it.it_interval.tv_nsec - it.it_value.tv_nsec;
  return static_cast<uint32_t>(sec * 1000 + nsec / 1000000);
}

// With the recovery event on, the first match after a failure event of the
// same scope runs the event script once more. It runs last, after the match
// is accounted for, so the round-trip time is not stretched by the script.
// A match ends the scope's failure event whether or not a recovery event
// is wanted, so the status report tells a scope that is down from one that
// answers again.
void recover(Core& core, VpciRecord* rec, unsigned scope, uint32_t failures) {
  const bool raised = rec->event_raised[scope] != 0;
  rec->event_raised[scope] = 0;
  if (!core.recovery_event || !raised) return;
  if (raise_lb_recover_event(core, rec, static_cast<int>(scope), failures) != 0) {
    out_line(core, "Event OAM_Fx_LB_RECOVER failed!");
  }
}

// The match in the scope's history: in time or late, and its round trip.
void note_match(Core& core, VpciRecord* rec, unsigned scope, uint32_t rtt) {
  ScopeHistory& h = rec->history[scope];
  h.last_rtt_ms = rtt;
  h.last_matched_tag = rec->corr_tag[scope];
  h.last_match_late = h.timed_out;
  h.has_match = 1;
  h.last_match_ms = core.sys.monotonic_ms();
  if (h.timed_out != 0) {
    ++h.late;
    return;
  }
  if (h.answered == 0 || rtt < h.rtt_min) h.rtt_min = rtt;
  if (rtt > h.rtt_max) h.rtt_max = rtt;
  ++h.answered;
  h.rtt_sum += rtt;
  h.rtt_sum_squares += uint64_t{rtt} * rtt;
}

void account_match(Core& core, VpciRecord* rec, const OamRecord* cell, unsigned scope, uint32_t rtt) {
  if (rec->counted == 0 || rec->remaining == 0) return;
  --rec->remaining;
  ++rec->rx_count;
  rec->rtt_sum += rtt;
  if (rtt > rec->rtt_max) rec->rtt_max = rtt;
  if (rtt < rec->rtt_min) rec->rtt_min = rtt;
  if (rec->remaining == 0) {
    update_oam_stats(core, rec);
    const CellHeader h = decode_header(*cell);
    stop_loopback(core, h.vpi, h.vci, scope);
  }
}

void handle_match(Core& core, VpciRecord* rec, const OamRecord* cell, unsigned scope) {
  timerStop(core, rec->resp_timer[scope]);
  ++rec->counters[kCounterLbMatched];
  // The recovery tells the failures in a row of its own scope.
  const uint32_t failures = rec->history[scope].failures_in_a_row;
  rec->history[scope].failures_in_a_row = 0;
  rec->fail_count = 0;
  const uint32_t rtt = round_trip_ms(core, rec, scope);
  note_match(core, rec, scope, rtt);
  account_match(core, rec, cell, scope, rtt);
  recover(core, rec, scope, failures);
  // The response crossed the path both ways: its AIS and RDI states end.
  alarm_watch_response(core, rec, scope);
}

void discard(Core& core) { out_line(core, "ERROR: Discarding packet"); }

int process_f5(Core& core, OamRecord* cell, uint32_t vpi, uint32_t vci, unsigned scope) {
  VpciRecord* rec = getVpciPtr(core, static_cast<uint8_t>(vpi), static_cast<uint16_t>(vci));
  if (rec == nullptr) return -1;
  if (cell->bytes[kOamType] == kOamLoopback) {
    mark_cell(core);
    process_loopback(core, rec, cell, scope);
  }
  return 0;
}

}  // namespace

// F4 loopback cells are accepted but neither answered nor matched.
int process_f4_ete(Core& core, OamRecord* /*cell*/, uint32_t vpi) {
  if (getVpciPtr(core, static_cast<uint8_t>(vpi), 0) == nullptr) {
    std::fputs("f4 ete", core.out);
    return -1;
  }
  return 0;
}

int process_f4_seg(Core& core, OamRecord* /*cell*/, uint32_t vpi) {
  return getVpciPtr(core, static_cast<uint8_t>(vpi), 0) == nullptr ? -1 : 0;
}

int process_f5_ete(Core& core, OamRecord* cell, uint32_t vpi, uint32_t vci) {
  return process_f5(core, cell, vpi, vci, kEndToEnd);
}

int process_f5_seg(Core& core, OamRecord* cell, uint32_t vpi, uint32_t vci) {
  return process_f5(core, cell, vpi, vci, kSegment);
}

bool is_loopback_request(const VpciRecord* rec, unsigned scope, uint8_t indication) {
  // While our own test runs, any set bit makes the cell a request.
  if (rec != nullptr && (rec->lb_state & (1u << scope)) != 0) return indication != 0;
  return (indication & 1) != 0;
}

void process_loopback(Core& core, VpciRecord* rec, OamRecord* cell, unsigned scope) {
  if (is_loopback_request(rec, scope, cell->bytes[kLoopbackInd])) {
    loop_back(core, rec, cell);
  } else if ((rec->lb_state & (1u << scope)) == 0) {
    std::fprintf(core.out, "\n we are not supposed to get it, LB_State: %d Scope:%d", rec->lb_state, scope);
    discard(core);
  } else if (corr_tag_of(*cell) == rec->corr_tag[scope] && rec->tag_matched[scope] == 0) {
    // One match per request: a second response with the same tag (a
    // duplicating far end) is discarded like one with another tag, so it
    // is neither counted nor taken for another cell of a counted test. A
    // start marks the tag of the previous test's last cell as matched: only
    // a cell the new test sent can match.
    rec->tag_matched[scope] = 1;
    handle_match(core, rec, cell, scope);
  } else {
    std::fprintf(core.out, "\n Corr Tag: %d, Scope: %d", static_cast<int>(rec->corr_tag[scope]), scope);
    discard(core);
  }
}

}  // namespace atmoam
