#include "daemon/deferred.h"

#include <cstdio>
#include <cstring>

#include "alarm/alarm.h"
#include "alarm/watch.h"
#include "base/core.h"
#include "daemon/dispatch.h"
#include "daemon/loop.h"
#include "protocol/command.h"
#include "protocol/connection.h"
#include "protocol/report.h"
#include "registry/registry.h"

namespace atmoam {

namespace {

// ---- which connection something concerns, as a key (protocol/connection.h)

bool is_command(const OamRecord& rec) { return decode_header(rec).vci == 0; }

// The VCI a command names, read as the command decoder reads it: the
// 32-bit escapes of start and stop, the 16-bit one of codes 11 to 14, none
// for code 10.
uint32_t command_vci(const uint8_t* b) {
  if (b[kCmdVci] != kCommandEscape) return b[kCmdVci];
  switch (b[kCmdCode]) {
    case command_code::kStartLoopback:
      return get_be32(b + kCmdStartVciEscape);
    case command_code::kStopLoopback:
      return get_be32(b + kCmdStopVciEscape);
    case command_code::kEnableOam:
      return kCommandEscape;
    default:
      return get_be16(b + kCmdVci16Escape);
  }
}

bool is_counters_command(const uint8_t* b) {
  return b[kCmdCode] == command_code::kCountersReport || b[kCmdCode] == command_code::kCountersReset;
}

bool concerns(uint32_t conn, uint32_t key) { return conn != kNoConnection && conn == key; }

// ---- the sequence's storage

DeferredEntry* storage(DeferredRecords& d) { return d.grown != nullptr ? d.grown : d.first; }

DeferredEntry& deferred_at(DeferredRecords& d, std::size_t i) {
  const std::size_t at = d.head + i;
  return storage(d)[at < d.capacity ? at : at - d.capacity];
}

// Twice the room, in order from the start of a new allocation; false when
// the bound is reached or there is no memory.
bool grow(Core& core, DeferredRecords& d) {
  if (d.capacity >= kDeferredMaxEntries) return false;
  const std::size_t capacity = d.capacity * 2 < kDeferredMaxEntries ? d.capacity * 2 : kDeferredMaxEntries;
  auto* to = static_cast<DeferredEntry*>(core.sys.allocate(capacity * sizeof(DeferredEntry)));
  if (to == nullptr) return false;
  for (std::size_t i = 0; i < d.count; ++i) std::memcpy(&to[i], &deferred_at(d, i), sizeof(DeferredEntry));
  if (d.grown != nullptr) core.sys.release(d.grown);
  d.grown = to;
  d.capacity = capacity;
  d.head = 0;
  return true;
}

// Room for one more entry with `keep` entries left free after it.
bool make_room(Core& core, DeferredRecords& d, std::size_t keep) {
  while (d.count + keep >= d.capacity) {
    if (!grow(core, d)) return false;
  }
  return true;
}

// Back to the room beside the loop once nothing waits.
void shrink_if_empty(Core& core, DeferredRecords& d) {
  if (d.count != 0) return;
  if (d.merge != nullptr) {
    core.sys.release(d.merge);
    d.merge = nullptr;
    d.merge_used = 0;
  }
  if (d.grown == nullptr) return;
  core.sys.release(d.grown);
  d.grown = nullptr;
  d.capacity = kDeferredFirst;
  d.head = 0;
}

// Something takes its place at the end: a record (signo 0), an expiry or
// a judgement of the alarm states, at the time it came.
DeferredEntry& defer(Core& core, DeferredRecords& d, int signo, uint32_t conn) {
  DeferredEntry& e = deferred_at(d, d.count++);
  e.signo = signo;
  e.conn = conn;
  e.far_end_after = 0;
  e.more_cells = 0;
  e.at_ms = e.last_ms = core.sys.monotonic_ms();
  return e;
}

// ---- alarm cells that only hold a state: merged into the one before

inline constexpr uint32_t kNoMerge = 0xFFFFFFFF;

// The slot of the key (found, or free for it); null when the table is
// full of other keys.
AlarmMergeSlot* merge_slot(DeferredRecords& d, uint32_t key) {
  std::size_t at = (key * 2654435761u) % kAlarmMergeSlots;
  for (std::size_t probes = 0; probes < kAlarmMergeSlots; ++probes) {
    AlarmMergeSlot& s = d.merge[at];
    if (s.key == key || s.key == 0) return &s;
    at = at + 1 < kAlarmMergeSlots ? at + 1 : 0;
  }
  return nullptr;
}

uint32_t merge_key(uint32_t conn, unsigned scope, unsigned defect) {
  return ((conn & 0xFFFFFF) << 2 | scope << 1 | defect) + 1;
}

// The key of an AIS or RDI cell of a known scope; 0 (no key) otherwise.
uint32_t alarm_merge_key(const OamRecord& cell, uint32_t conn) {
  const int scope = alarm_cell_scope(decode_header(cell));
  if (scope < 0) return 0;
  return merge_key(conn, static_cast<unsigned>(scope), cell.bytes[kOamType] == kOamAis ? kAis : kRdi);
}

// A good AIS or RDI cell merges into the deferred cell of its kind, scope
// and connection when nothing of that connection that changes its alarm
// state (a loopback cell, which may be a matching response) came between,
// and the two came less than an alarm's end apart: no end can be judged
// between them, so the newest says all the older one would.
bool merge_alarm_cell(Core& core, DeferredRecords& d, const OamRecord& rec, uint32_t conn) {
  if (d.merge == nullptr || !is_alarm_cell(rec)) return false;
  const uint32_t key = alarm_merge_key(rec, conn);
  if (key == 0) return false;
  AlarmMergeSlot* slot = merge_slot(d, key);
  if (slot == nullptr || slot->key == 0 || slot->seq == kNoMerge) return false;
  const uint32_t at = slot->seq - d.head_seq;
  if (at >= d.count) return false;
  DeferredEntry& e = deferred_at(d, at);
  const int64_t now = core.sys.monotonic_ms();
  if (e.signo != 0 || e.conn != conn || std::memcmp(e.rec.bytes, rec.bytes, kOamType + 1) != 0 ||
      now - e.last_ms >= kDefectClearMs || !crc10_good(rec)) {
    return false;
  }
  ++e.more_cells;
  e.last_ms = now;
  return true;
}

// The deferred cell just placed is the one the next cells of its kind
// merge into; a loopback cell of the connection ends every merge of it.
void note_for_merges(Core& core, DeferredRecords& d, const OamRecord& rec, uint32_t conn) {
  const bool alarm = is_alarm_cell(rec);
  if (!alarm && rec.bytes[kOamType] != kOamLoopback) return;
  if (d.merge == nullptr) {
    if (!alarm) return;  // nothing to end
    d.merge = static_cast<AlarmMergeSlot*>(core.sys.allocate(kAlarmMergeSlots * sizeof(AlarmMergeSlot)));
    if (d.merge == nullptr) return;
    std::memset(d.merge, 0, kAlarmMergeSlots * sizeof(AlarmMergeSlot));
  }
  if (!alarm) {
    for (unsigned key = merge_key(conn, 0, 0); key < merge_key(conn, 0, 0) + 4; ++key) {
      AlarmMergeSlot* s = merge_slot(d, key);
      if (s != nullptr && s->key == key) s->seq = kNoMerge;
    }
    return;
  }
  const uint32_t key = alarm_merge_key(rec, conn);
  if (key == 0 || !crc10_good(rec)) return;
  AlarmMergeSlot* s = merge_slot(d, key);
  if (s == nullptr) return;
  if (s->key == 0) {
    // Kept well below full, so every probe ends.
    if (d.merge_used >= kAlarmMergeSlots * 3 / 4) return;
    ++d.merge_used;
    s->key = key;
  }
  s->seq = d.head_seq + static_cast<uint32_t>(d.count - 1);
}

// ---- the judgements of the alarm states

// The alarm timer's expiry while the records before it wait: its RDI
// cells go now and the ends of the states are judged in turn, at the
// time it came. A judgement right behind another takes its place (nothing
// came between them).
void defer_alarm_judgement(Core& core, DeferredRecords& d) {
  alarm_watch_pace(core);
  if (d.count > 0) {
    DeferredEntry& last = deferred_at(d, d.count - 1);
    if (last.signo == kAlarmJudgement) {
      last.at_ms = core.sys.monotonic_ms();
      return;
    }
  }
  // Beside the expiries' room; without room, the ends are judged at the
  // timer's next expiry.
  if (make_room(core, d, kTimerSlots)) defer(core, d, kAlarmJudgement, kNoConnection);
}

void run_alarm_judgement(Core& core, const DeferredEntry& e) {
  core.alarm_watch.judged_at_ms = e.at_ms;
  alarm_watch_expire(core);
  core.alarm_watch.judged_at_ms = -1;
  std::fflush(core.out);
}

void count_drop(DeferredDrops& dropped, const OamRecord& rec, bool command) {
  if (command) {
    ++dropped.commands;
  } else if (rec.bytes[kOamType] == kOamLoopback) {
    ++dropped.loopback;
  } else if (is_alarm_cell(rec)) {
    ++dropped.alarm;
  } else {
    ++dropped.other;
  }
}

// An expiry takes its place at the end once: a timer whose expiry waits
// already (here, or noted before the script and not run yet) keeps the
// place it has, as a pending signal stays pending once. An entry of a
// timer armed again since it took its place stands for no expiry (it will
// not run): it leaves the sequence, and the expiry of the new arming takes
// its place at the end, behind what came before it (the old entry stays,
// dead, so that every entry keeps its place). So there is still one live
// entry per timer, which always finds its room. The alarm timer is
// judged in turn instead (defer_alarm_judgement).
void defer_expiry(Core& core, int signo) {
  const TimerId id = timer_of_signal(core, signo);
  DeferredRecords& d = core.deferred;
  if (is_alarm_timer(core, id)) {
    defer_alarm_judgement(core, d);
    return;
  }
  const uint32_t generation = timer_generation(core, id);
  for (std::size_t i = 0; i < d.count; ++i) {
    DeferredEntry& e = deferred_at(d, i);
    if (e.signo != signo) continue;
    if (e.generation == generation) return;
    e.signo = kDeadEntry;
    e.conn = kNoConnection;
    break;
  }
  for (const int noted : waiting_expiries(core)) {
    if (noted == signo) return;
  }
  if (!make_room(core, d, 0)) return;  // cannot happen: the cells leave the expiries' room
  defer(core, d, signo, timer_connection(core, signo)).generation = generation;
}

// A deferred expiry runs unless its timer has been armed, disarmed or
// deleted since it took its place: a response replayed before it that
// stopped the response timer makes it stale, as that response, had it been
// handled when it came, would have kept the timer from expiring.
void run_deferred_expiry(Core& core, const DeferredEntry& e) {
  const TimerId id = timer_of_signal(core, e.signo);
  if (id == 0 || timer_generation(core, id) != e.generation) return;
  run_timer_callback(core, e.signo);
  std::fflush(core.out);
}

// A deferred record, handled in the loop's first slot. A counters report
// or reset is handled without the far-end requests answered after it: the
// report gives the counts at its place, and a reset leaves those answers
// counted.
void run_deferred_record(Core& core, const DeferredEntry& e) {
  LoopState& loop = core.loop;
  OamRecord& rec = loop.slots->rec[0];
  rec = e.rec;
  VpciRecord* vc = nullptr;
  if (e.far_end_after != 0) {
    const uint8_t* b = e.rec.bytes;
    // Held already: the answers it carries were counted in it.
    vc = getVpciPtr(core, b[kCmdVpi], static_cast<uint16_t>(record_vci(command_vci(b))));
  }
  if (vc != nullptr) {
    vc->counters[kCounterFarEndRequests] -= e.far_end_after;
    vc->counters[kCounterFarEndAnswers] -= e.far_end_after;
  }
  loop.current = 0;
  core.alarm_watch.judged_at_ms = e.at_ms;
  handle_record(core, &rec);
  if (e.more_cells != 0) {
    const CellHeader h = decode_header(e.rec);
    core.alarm_watch.judged_at_ms = e.last_ms;
    alarm_watch_count_cells(core, e.rec, h.vpi, h.vci, static_cast<unsigned>(alarm_cell_scope(h)), e.more_cells);
  }
  core.alarm_watch.judged_at_ms = -1;
  loop.current = -1;
  if (vc != nullptr) {
    vc->counters[kCounterFarEndRequests] += e.far_end_after;
    vc->counters[kCounterFarEndAnswers] += e.far_end_after;
  }
}

}  // namespace

// A cell concerns its header's connection, a command the connection its
// fields name (a VCI the decoder refuses, none). The status report
// concerns none: it changes nothing a far-end cell is read by, and the
// counts it gives are those when it is written.
uint32_t record_connection(const OamRecord& rec) {
  const CellHeader h = decode_header(rec);
  if (h.vci != 0) return connection_key(h.vpi, h.vci);
  const uint8_t* b = rec.bytes;
  if (b[kCmdCode] == command_code::kStatusReport) return kNoConnection;
  const uint32_t vci = command_vci(b);
  return vci > kMaxVci ? kNoConnection : connection_key(b[kCmdVpi], vci);
}

void defer_record(Core& core, const OamRecord& rec) {
  DeferredRecords& d = core.deferred;
  const bool command = is_command(rec);
  const uint32_t conn = record_connection(rec);
  if (!command && merge_alarm_cell(core, d, rec, conn)) return;
  const bool room =
      command ? make_room(core, d, kTimerSlots) : d.cells < kDeferredCells && make_room(core, d, kDeferredCellRoom);
  if (!room) {
    count_drop(d.dropped, rec, command);
    return;
  }
  ++d.records;
  if (!command) ++d.cells;
  if (command && is_counters_command(rec.bytes)) ++d.counters;
  defer(core, d, 0, conn).rec = rec;
  if (!command) note_for_merges(core, d, rec, conn);
}

void defer_noted_expiries(Core& core) {
  for (int signo; (signo = core.sys.take_expiry()) != 0;) {
    timer_expiry_taken(core, signo);
    defer_expiry(core, signo);
  }
}

void defer_waiting_expiries(Core& core) {
  NotedExpiries& q = core.timers.noted;
  int signo[kMaxNotedExpiries];
  const int n = q.count - q.next;
  for (int i = 0; i < n; ++i) signo[i] = q.signo[q.next + i];
  q.next = q.count = 0;
  for (int i = 0; i < n; ++i) defer_expiry(core, signo[i]);
}

bool deferred_concerns(Core& core, uint32_t vpi, uint32_t vci, Concern what) {
  const uint32_t key = connection_key(vpi, vci);
  if (concerns(core.loop.script_concerns, key)) return true;
  const bool cells_only = what == Concern::kCells;
  if (!cells_only) {
    for (const int signo : waiting_expiries(core)) {
      if (concerns(timer_connection(core, signo), key)) return true;
    }
  }
  DeferredRecords& d = core.deferred;
  for (std::size_t i = 0; i < d.count; ++i) {
    const DeferredEntry& e = deferred_at(d, i);
    if (cells_only ? e.signo == 0 && e.conn == key && !is_command(e.rec) : concerns(e.conn, key)) return true;
  }
  return false;
}

void note_far_end_answer(Core& core, uint32_t vpi, uint32_t vci) {
  DeferredRecords& d = core.deferred;
  // Most answers meet no counters report waiting: no walk over a backlog.
  if (d.counters == 0) return;
  const uint32_t key = connection_key(vpi, vci);
  for (std::size_t i = 0; i < d.count; ++i) {
    DeferredEntry& e = deferred_at(d, i);
    if (e.signo == 0 && e.conn == key && is_command(e.rec) && is_counters_command(e.rec.bytes)) ++e.far_end_after;
  }
}

void flush_deferred_drops(Core& core) {
  DeferredDrops& n = core.deferred.dropped;
  const uint32_t cells = n.loopback + n.alarm + n.other;
  if (cells != 0) {
    std::fprintf(core.out,
                 "oam: %u cells dropped while the event script ran (at most %u wait): %u loopback, %u AIS/RDI, %u "
                 "other\n",
                 static_cast<unsigned>(cells), static_cast<unsigned>(kDeferredCells), static_cast<unsigned>(n.loopback),
                 static_cast<unsigned>(n.alarm), static_cast<unsigned>(n.other));
  }
  if (n.commands != 0) {
    std::fprintf(core.out, "oam: %u commands dropped while the event script ran: no memory to keep them\n",
                 static_cast<unsigned>(n.commands));
  }
  n = DeferredDrops{};
}

namespace {

// The oldest entry leaves the sequence.
void drop_oldest(DeferredRecords& d) {
  d.head = d.head + 1 < d.capacity ? d.head + 1 : 0;
  ++d.head_seq;
  --d.count;
}

DeferredEntry take_oldest(DeferredRecords& d) {
  DeferredEntry e = deferred_at(d, 0);
  drop_oldest(d);
  return e;
}

}  // namespace

void handle_deferred(Core& core) {
  DeferredRecords& d = core.deferred;
  // Dead entries take no turn (the last one left is taken all the same).
  while (d.count > 1 && deferred_at(d, 0).signo == kDeadEntry) drop_oldest(d);
  const DeferredEntry e = take_oldest(d);
  if (e.signo == 0) {
    --d.records;
    if (!is_command(e.rec)) --d.cells;
    if (is_command(e.rec) && is_counters_command(e.rec.bytes)) --d.counters;
  }
  shrink_if_empty(core, d);
  if (e.signo == 0) {
    run_deferred_record(core, e);
  } else if (e.signo == kAlarmJudgement) {
    run_alarm_judgement(core, e);
  } else if (e.signo != kDeadEntry) {
    run_deferred_expiry(core, e);
  }
}

}  // namespace atmoam
