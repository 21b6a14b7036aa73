#include "loopback/transmit.h"

#include <cstdio>

#include "base/core.h"
#include "event/event.h"
#include "kernel/netlink.h"
#include "loopback/start_stop.h"
#include "protocol/report.h"
#include "report/fifo.h"

namespace atmoam {

namespace {

constexpr uint32_t kPtiEndToEnd = 5;
constexpr uint32_t kPtiSegment = 4;

// A stopped test's callbacks release their own timer at the expiry the
// stop arranged.
void release_timer(Core& core, TimerId& id) {
  if (id != 0) {
    timerStop(core, id);
    timerDelete(core, id);
  }
  id = 0;
}

void transmit(Core& core, VpciRecord* rec, unsigned scope, uint32_t pti) {
  if (rec->lb_active[scope] == 0) {
    release_timer(core, rec->tx_timer[scope]);
    return;
  }
  const uint32_t tag = ++rec->corr_tag[scope];
  rec->tag_matched[scope] = 0;  // the new tag may match once
  ++rec->history[scope].sent;
  rec->history[scope].timed_out = 0;
  OamRecord* cell = create_lb(core, rec->vpi, rec->vci, pti, tag);
  send_oam(core, cell);
  // A cell that could not be built or sent is counted all the same, and
  // its response timer reports it as lost.
  ++rec->counters[kCounterLbSent];
  timerStart(core, rec->resp_timer[scope], rec->resp_timeout, 0);
  free_record(core, cell);
}

void print_failure(Core& core, const VpciRecord* rec, unsigned scope) {
  const bool f4 = is_f4_vci(rec->vci);
  if (scope == kEndToEnd) {
    if (f4) {
      std::fprintf(core.out, "Loopback end to end failure VPI: %d\n", rec->vpi);
    } else {
      std::fprintf(core.out, "Loopback end to end failure VPI/VCI: %d/%d\n", rec->vpi, rec->vci);
    }
  } else if (f4) {
    std::fprintf(core.out, "f4 Loopback segment failure VPI:%d\n", rec->vpi);
  } else {
    std::fprintf(core.out, "f5 Loopback segment failure VPI/VCI:%d/ %d\n", rec->vpi, rec->vci);
  }
}

// The loss of the last cell sent, in the scope's history. An expiry before
// the test sent its first cell (a start within the tick after a stop meets
// the expiry the stop arranged) belongs to no cell of this test.
void note_timeout(Core& core, ScopeHistory& h) {
  h.has_failure = 1;
  h.last_failure_ms = core.sys.monotonic_ms();
  ++h.failures_in_a_row;
  if (h.sent == 0 || h.timed_out != 0) return;
  h.timed_out = 1;
  ++h.timeouts;
}

void time_out(Core& core, VpciRecord* rec, unsigned scope) {
  if (rec->lb_active[scope] == 0) {
    release_timer(core, rec->resp_timer[scope]);
    return;
  }
  print_failure(core, rec, scope);
  note_timeout(core, rec->history[scope]);
  if (++rec->fail_count % 3 == 0) {
    if (raise_lb_fail_event(core, rec, static_cast<int>(scope)) == 0) {
      rec->event_raised[scope] = 1;
    } else {
      out_line(core, "Event OAM_Fx_LB_FAIL failed!");
    }
  }
  // A lost cell of a counted test is used up like an answered one.
  if (scope == kEndToEnd && rec->counted != 0 && rec->remaining != 0 && --rec->remaining == 0) {
    update_oam_stats(core, rec);
    stop_loopback(core, rec->vpi, rec->vci, kEndToEnd);
  }
}

VpciRecord* record_of(void* arg) { return static_cast<VpciRecord*>(arg); }

}  // namespace

void lb_tx_ete(Core& core, void* arg) { transmit(core, record_of(arg), kEndToEnd, kPtiEndToEnd); }
void lb_tx_seg(Core& core, void* arg) { transmit(core, record_of(arg), kSegment, kPtiSegment); }

// F4 loopback cells are never originated.
void lb_tx_f4_ete(Core& core, void* /*arg*/) { std::fputs("\n Should not be here !!!", core.out); }
void lb_tx_f4_seg(Core& core, void* /*arg*/) { std::fputs("\n Should not be here !!!", core.out); }

void lb_timeout_ete(Core& core, void* arg) { time_out(core, record_of(arg), kEndToEnd); }
void lb_timeout_seg(Core& core, void* arg) { time_out(core, record_of(arg), kSegment); }

const TimerCallback lb_tx_callbacks[4] = {lb_tx_f4_ete, lb_tx_f4_seg, lb_tx_ete, lb_tx_seg};
const TimerCallback lb_timeout_callbacks[2] = {lb_timeout_ete, lb_timeout_seg};

}  // namespace atmoam
