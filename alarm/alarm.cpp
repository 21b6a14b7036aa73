#include "alarm/alarm.h"

#include <cstdio>
#include <cstring>

#include "protocol/connection.h"

namespace atmoam {

namespace {

AlarmTransition transition(unsigned defect, unsigned scope, bool entered) {
  return AlarmTransition{static_cast<uint8_t>(defect), static_cast<uint8_t>(scope), entered};
}

// Leaves the state if it is active; true when it was.
bool leave(DefectState& d) {
  if (d.active == 0) return false;
  d.active = 0;
  return true;
}

// The states of the scope whose cells have stopped coming, left.
std::size_t clear_scope(ScopeAlarms& s, unsigned scope, int64_t now_ms, AlarmTransition* out) {
  std::size_t n = 0;
  for (unsigned defect = kAis; defect <= kRdi; ++defect) {
    DefectState& d = s.defect[defect];
    if (now_ms - d.last_cell_ms < kDefectCellsStoppedMs) continue;
    if (leave(d)) out[n++] = transition(defect, scope, false);
  }
  return n;
}

void take_earlier(int64_t t, bool* any, int64_t* due) {
  if (!*any || t < *due) *due = t;
  *any = true;
}

}  // namespace

std::size_t alarm_cell(AlarmState& st, unsigned scope, const OamRecord& cell, bool crc_ok, int64_t now_ms,
                       AlarmTransition* out) {
  if (!is_alarm_cell(cell) || scope > kSegment) return 0;
  const unsigned defect = cell.bytes[kOamType] == kOamAis ? kAis : kRdi;
  ScopeAlarms& s = st.scope[scope];
  DefectState& d = s.defect[defect];
  if (!crc_ok) {
    ++d.bad_crc;
    return 0;
  }
  ++d.cells;
  d.last_cell_ms = now_ms;
  if (defect == kAis) s.pti = static_cast<uint8_t>(decode_header(cell).pti);
  if (d.active != 0) return 0;
  d.active = 1;
  ++d.entered;
  // The first RDI answers the AIS at once, then one a period.
  if (defect == kAis) s.next_rdi_ms = now_ms;
  out[0] = transition(defect, scope, true);
  return 1;
}

std::size_t alarm_expire(AlarmState& st, int64_t now_ms, AlarmTransition* out) {
  std::size_t n = 0;
  for (unsigned scope = kEndToEnd; scope <= kSegment; ++scope) {
    for (unsigned defect = kAis; defect <= kRdi; ++defect) {
      DefectState& d = st.scope[scope].defect[defect];
      if (d.active != 0 && now_ms - d.last_cell_ms >= kDefectClearMs && leave(d)) {
        out[n++] = transition(defect, scope, false);
      }
    }
  }
  return n;
}

std::size_t alarm_response_matched(AlarmState& st, unsigned scope, int64_t now_ms, AlarmTransition* out) {
  if (scope > kSegment) return 0;
  std::size_t n = clear_scope(st.scope[scope], scope, now_ms, out);
  if (scope == kEndToEnd) n += clear_scope(st.scope[kSegment], kSegment, now_ms, out + n);
  return n;
}

bool alarm_take_rdi(AlarmState& st, unsigned scope, int64_t now_ms) {
  if (scope > kSegment) return false;
  ScopeAlarms& s = st.scope[scope];
  if (s.defect[kAis].active == 0 || now_ms < s.next_rdi_ms) return false;
  s.next_rdi_ms += kRdiPeriodMs;
  if (s.next_rdi_ms <= now_ms) s.next_rdi_ms = now_ms + kRdiPeriodMs;
  ++s.rdi_sent;
  return true;
}

bool alarm_next_due(const AlarmState& st, bool send_rdi, int64_t* due_ms, const int64_t* ended_by_ms) {
  auto pending = [ended_by_ms](const DefectState& d) {
    return d.active != 0 && (ended_by_ms == nullptr || *ended_by_ms - d.last_cell_ms < kDefectClearMs);
  };
  bool any = false;
  int64_t due = 0;
  for (const ScopeAlarms& s : st.scope) {
    for (const DefectState& d : s.defect) {
      if (pending(d)) take_earlier(d.last_cell_ms + kDefectClearMs, &any, &due);
    }
    if (send_rdi && pending(s.defect[kAis])) take_earlier(s.next_rdi_ms, &any, &due);
  }
  if (any) *due_ms = due;
  return any;
}

void build_rdi(OamRecord* out, uint32_t vpi, uint32_t vci, uint32_t pti, uint32_t pid) {
  uint8_t* b = out->bytes;
  put_be32(b + kHeader, make_header(vpi, vci, pti));
  b[kOamType] = kOamRdi;
  // Defect type, defect location and the unused octets: nothing to say.
  std::memset(b + kDefectType, kUnusedOctet, kAlarmFieldsSize);
  fill_crc10(out);
  put_be32(b + kSenderPid, pid);
}

uint16_t alarm_cell_vci(uint16_t record_vci, unsigned scope) {
  if (record_vci != 0) return record_vci;
  return scope == kEndToEnd ? 4 : 3;
}

const char* alarm_event_name(bool f4, const AlarmTransition& t) {
  // By flow, defect and entered/cleared.
  static const char* const kNames[2][2][2] = {
      {{"OAM_F5_AIS_CLEAR", "OAM_F5_AIS"}, {"OAM_F5_RDI_CLEAR", "OAM_F5_RDI"}},
      {{"OAM_F4_AIS_CLEAR", "OAM_F4_AIS"}, {"OAM_F4_RDI_CLEAR", "OAM_F4_RDI"}},
  };
  return kNames[f4 ? 1 : 0][t.defect == kAis ? 0 : 1][t.entered ? 1 : 0];
}

int alarm_line(char* out, std::size_t size, uint8_t vpi, uint16_t vci, const AlarmTransition& t) {
  const char* defect = t.defect == kAis ? "AIS" : "RDI";
  const char* scope = t.scope == kEndToEnd ? "end to end" : "segment";
  const char* change = t.entered ? "" : " cleared";
  if (is_f4_vci(vci)) return std::snprintf(out, size, "F4 %s %s%s VPI: %u\n", defect, scope, change, unsigned{vpi});
  return std::snprintf(out, size, "F5 %s %s%s VPI/VCI: %u/%u\n", defect, scope, change, unsigned{vpi}, unsigned{vci});
}

}  // namespace atmoam
