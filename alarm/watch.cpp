#include "alarm/watch.h"

#include <cstdio>
#include <cstring>

#include "base/core.h"
#include "event/event.h"
#include "kernel/netlink.h"
#include "registry/registry.h"

namespace atmoam {

namespace {

// The record's alarm state, allocated and put on the list at its first
// alarm cell; null, after a line, when memory runs out.
AlarmState* state_of(Core& core, VpciRecord* rec) {
  if (rec->alarms != nullptr) return rec->alarms;
  auto* node = static_cast<AlarmNode*>(core.sys.allocate(sizeof(AlarmNode)));
  if (node == nullptr) {
    std::fprintf(core.out, "oam: no memory for the alarm state of VPI/VCI: %u/%u\n", unsigned{rec->vpi},
                 unsigned{rec->vci});
    return nullptr;
  }
  std::memset(node, 0, sizeof *node);
  node->rec = rec;
  AlarmNode** at = &core.alarm_watch.head;
  while (*at != nullptr) at = &(*at)->next;
  *at = node;
  rec->alarms = &node->state;
  return rec->alarms;
}

// The time a state is judged at: when the cell or expiry came.
int64_t judged_now(Core& core) {
  const int64_t at = core.alarm_watch.judged_at_ms;
  return at >= 0 ? at : core.sys.monotonic_ms();
}

// Whether the state's end has come by now_ms, judged or not.
bool ended_by(const DefectState& d, int64_t now_ms) { return now_ms - d.last_cell_ms >= kDefectClearMs; }

// While in AIS, one RDI cell a second goes back on each scope, on the
// connection and with the payload type of the AIS cells. The pacing runs
// on the clock (now), whenever the state is judged; none goes once the
// state's end has come.
void send_due_rdi(Core& core, const VpciRecord* rec, AlarmState& st) {
  if (!core.send_rdi) return;
  const int64_t now_ms = core.sys.monotonic_ms();
  for (unsigned scope = kEndToEnd; scope <= kSegment; ++scope) {
    if (ended_by(st.scope[scope].defect[kAis], now_ms)) continue;
    if (!alarm_take_rdi(st, scope, now_ms)) continue;
    OamRecord cell{};
    build_rdi(&cell, rec->vpi, alarm_cell_vci(rec->vci, scope), st.scope[scope].pti, core.pid);
    send_oam(core, &cell);
  }
}

// Each change: its line, then the event script, which runs while far-end
// requests are still answered.
void announce_changes(Core& core, VpciRecord* rec, const AlarmTransition* t, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    char line[64];
    alarm_line(line, sizeof line, rec->vpi, rec->vci, t[i]);
    std::fputs(line, core.out);
    const char* event = alarm_event_name(is_f4_vci(rec->vci), t[i]);
    if (raise_alarm_event(core, rec, t[i].scope, event) != 0) std::fprintf(core.out, "Event %s failed!\n", event);
  }
}

bool earliest_due(const Core& core, int64_t now_ms, int64_t* due_ms) {
  bool any = false;
  for (const AlarmNode* n = core.alarm_watch.head; n != nullptr; n = n->next) {
    int64_t due = 0;
    // While the ends are judged later, an end already passed is not
    // waited for (its judgement waits), nor an RDI of a state whose end
    // has passed.
    const bool has = alarm_next_due(n->state, core.send_rdi, &due, core.alarm_watch.judging_later ? &now_ms : nullptr);
    if (has && (!any || due < *due_ms)) {
      *due_ms = due;
      any = true;
    }
  }
  return any;
}

void alarm_timer_expired(Core& core, void* arg);

// The timer runs to the earliest thing due. A later one waits for it: a
// cell that holds a state moves its end later, and the timer, expiring
// early, arms itself again. Nothing due: nothing armed.
void arm(Core& core) {
  const int64_t now_ms = core.sys.monotonic_ms();
  AlarmWatch& w = core.alarm_watch;
  int64_t due = 0;
  if (!earliest_due(core, now_ms, &due)) {
    if (w.armed) timerStop(core, w.timer);
    w.armed = false;
    return;
  }
  if (w.armed && due >= w.armed_due_ms) return;
  if (w.timer == 0) w.timer = timerCreate(core, 0, alarm_timer_expired, nullptr);
  if (w.timer == 0) return;  // timerCreate said why; the next change tries again
  // Due within a few seconds: 32 bits, no 64-bit division. Rounded up to
  // a tick, and at least one, so the timer never runs before its time.
  const uint32_t ms = due > now_ms ? static_cast<uint32_t>(due - now_ms) : 0;
  const uint32_t ticks = ms == 0 ? 1 : (ms + kTickMs - 1) / kTickMs;
  timerStart(core, w.timer, ticks, 0);
  w.armed = true;
  w.armed_due_ms = due;
}

void alarm_timer_expired(Core& core, void* /*arg*/) { alarm_watch_expire(core); }

// The state of the cell's kind in the record's alarm state; null when
// there is none yet.
DefectState* defect_in(const VpciRecord* rec, const OamRecord& cell, unsigned scope) {
  if (rec == nullptr || rec->alarms == nullptr || !is_alarm_cell(cell) || scope > kSegment) return nullptr;
  return &rec->alarms->scope[scope].defect[cell.bytes[kOamType] == kOamAis ? kAis : kRdi];
}

}  // namespace

void alarm_watch_cell(Core& core, const OamRecord& cell, bool crc_ok, uint32_t vpi, uint32_t vci, unsigned scope) {
  // The handler of the cell has found or made the record already.
  VpciRecord* rec = getVpciPtr(core, static_cast<uint8_t>(vpi), static_cast<uint16_t>(record_vci(vci)));
  if (rec == nullptr) return;
  AlarmState* st = state_of(core, rec);
  if (st == nullptr) return;
  const int64_t now = judged_now(core);
  AlarmTransition t[1];
  if (alarm_cell(*st, scope, cell, crc_ok, now, t) == 0) return;
  // The first RDI answers the AIS at once.
  send_due_rdi(core, rec, *st);
  arm(core);
  announce_changes(core, rec, t, 1);
}

void alarm_watch_response(Core& core, VpciRecord* rec, unsigned scope) {
  if (rec->alarms == nullptr) return;
  AlarmTransition t[kMaxAlarmTransitions];
  const int64_t now = judged_now(core);
  const std::size_t n = alarm_response_matched(*rec->alarms, scope, now, t);
  if (n == 0) return;
  arm(core);
  announce_changes(core, rec, t, n);
}

bool is_alarm_timer(const Core& core, TimerId timer) { return timer != 0 && timer == core.alarm_watch.timer; }

bool alarm_cell_only_holds(const Core& core, const OamRecord& cell, uint32_t vpi, uint32_t vci, unsigned scope) {
  const VpciRecord* rec = findVpciPtr(core.registry, static_cast<uint8_t>(vpi), static_cast<uint16_t>(record_vci(vci)));
  const DefectState* d = defect_in(rec, cell, scope);
  if (d == nullptr || d->active == 0 || ended_by(*d, core.sys.monotonic_ms())) return false;
  // Only a good cell holds a state.
  return crc10_good(cell);
}

void alarm_watch_pace(Core& core) {
  AlarmWatch& w = core.alarm_watch;
  w.armed = false;
  w.judging_later = true;
  for (AlarmNode* n = w.head; n != nullptr; n = n->next) send_due_rdi(core, n->rec, n->state);
  arm(core);
}

void alarm_watch_expire(Core& core) {
  AlarmWatch& w = core.alarm_watch;
  w.armed = false;
  w.judging_later = false;
  const int64_t now = judged_now(core);
  for (AlarmNode* n = w.head; n != nullptr; n = n->next) {
    AlarmTransition t[kMaxAlarmTransitions];
    const std::size_t count = alarm_expire(n->state, now, t);
    send_due_rdi(core, n->rec, n->state);
    announce_changes(core, n->rec, t, count);
  }
  arm(core);
}

void alarm_watch_count_cells(Core& core, const OamRecord& cell, uint32_t vpi, uint32_t vci, unsigned scope,
                             uint32_t cells) {
  VpciRecord* rec = getVpciPtr(core, static_cast<uint8_t>(vpi), static_cast<uint16_t>(record_vci(vci)));
  DefectState* d = defect_in(rec, cell, scope);
  if (d == nullptr || d->active == 0) return;
  d->cells += cells;
  d->last_cell_ms = judged_now(core);
}

}  // namespace atmoam
