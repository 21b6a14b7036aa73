// AIS/RDI surveillance at a connection end point, as ITU-T I.610 has it:
// a connection enters the AIS (or RDI) state of a scope at the first such
// cell and leaves it when none has come for kDefectClearMs, or at a
// matched loopback response of the connection once those cells have
// stopped coming (the response shows the path carries cells both ways;
// cells still coming say the defect lasts). One AlarmState holds the F5
// flows of a channel or the F4 flows (VCI 4 end to end, VCI 3 segment) of
// a path.
//
// Nothing here calls the system or knows the daemon's core: time comes in
// as milliseconds of a monotonic clock, cells as records, and what changed
// goes out as AlarmTransition values for the caller to print, to raise as
// events and to answer with RDI cells.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/record.h"

namespace atmoam {

// Byte 4 of fault management cells (OAM type 1): function 0 AIS, 1 RDI.
inline constexpr uint8_t kOamAis = 0x10;
inline constexpr uint8_t kOamRdi = 0x11;

// The function-specific fields of AIS and RDI cells, after byte 4: the
// defect type, the defect location, then unused octets up to the CRC.
inline constexpr std::size_t kDefectType = 5;
inline constexpr std::size_t kDefectLocation = 6;  // 16 bytes
inline constexpr std::size_t kDefectLocationSize = 16;
inline constexpr std::size_t kAlarmUnused = 22;  // 28 bytes, up to byte 49
inline constexpr std::size_t kAlarmFieldsSize = 45;
// The coding of an octet that carries nothing.
inline constexpr uint8_t kUnusedOctet = 0x6A;

// I.610 gives 2.5 +/- 0.5 s without a cell; the upper bound is taken so
// that a far end sending once a second may miss two cells.
inline constexpr int64_t kDefectClearMs = 3000;
// RDI cells go back once a second while the AIS state lasts.
inline constexpr int64_t kRdiPeriodMs = 1000;
// AIS and RDI cells come once a second while a defect lasts. A matched
// loopback response ends a state only when the last cell of it is this
// old: the cell due a second after it is half a second late. Sooner, the
// cells still come, and a far end that answers loopbacks while it sends
// AIS would make the state flap with every cell.
inline constexpr int64_t kDefectCellsStoppedMs = 1500;

enum Defect : unsigned { kAis = 0, kRdi = 1 };

// One defect state of one scope, and its counts.
struct DefectState {
  int64_t last_cell_ms;  // time of the last good cell of this defect
  uint32_t cells;        // good cells received
  uint32_t entered;      // times the state was entered
  uint32_t bad_crc;      // cells dropped for their CRC-10
  uint8_t active;        // 1 while in the state
};

struct ScopeAlarms {
  DefectState defect[2];  // by Defect
  int64_t next_rdi_ms;    // while in AIS: when the next RDI cell is due
  uint32_t rdi_sent;      // RDI cells handed out for sending
  uint8_t pti;            // payload type of the last AIS cell; the RDI goes back with it
};

// The alarm state of one connection: by Scope (0 end to end, 1 segment).
struct AlarmState {
  ScopeAlarms scope[2];
};

// What changed: a state entered or left.
struct AlarmTransition {
  uint8_t defect;  // Defect
  uint8_t scope;   // Scope
  bool entered;    // true: entered; false: cleared
};

// At most every state of a connection changes at once.
inline constexpr std::size_t kMaxAlarmTransitions = 4;

// Byte 4 says AIS or RDI.
inline bool is_alarm_cell(const OamRecord& cell) {
  return cell.bytes[kOamType] == kOamAis || cell.bytes[kOamType] == kOamRdi;
}

// A received AIS or RDI cell of the given scope, with the verdict of its
// CRC-10 check (checkCRC10, taken before the check cleared the field). A
// bad cell is counted and changes nothing else. Returns the number of
// transitions written to out (0 or 1): 1 only for the cell that enters a
// state, not for the ones that hold it. Other cells are ignored.
std::size_t alarm_cell(AlarmState& st, unsigned scope, const OamRecord& cell, bool crc_ok, int64_t now_ms,
                       AlarmTransition* out);

// Leaves every state whose last cell is kDefectClearMs old or older.
// Returns the number of transitions written to out (at most
// kMaxAlarmTransitions).
std::size_t alarm_expire(AlarmState& st, int64_t now_ms, AlarmTransition* out);

// A loopback response matched on the scope at now_ms: the span it crossed
// carries cells both ways. An end-to-end response crosses every segment of
// the connection and ends the states of both scopes, a segment response
// those of the segment scope; of these, it ends each state whose last cell
// is kDefectCellsStoppedMs old or older, and holds the others. Returns the
// number of transitions written to out.
std::size_t alarm_response_matched(AlarmState& st, unsigned scope, int64_t now_ms, AlarmTransition* out);

// Whether an RDI cell is due on the scope now (in AIS, its time reached).
// When it is, it is counted and the next one is due a period later, or a
// period from now when the caller came late, so a late caller never
// sends a burst.
bool alarm_take_rdi(AlarmState& st, unsigned scope, int64_t now_ms);

// The earliest time at which alarm_expire, or alarm_take_rdi when RDI
// cells are sent, has something to do; false when nothing is pending.
// Given ended_by_ms, a state whose end has come by then counts for
// nothing: neither its end nor its RDI cells are waited for.
bool alarm_next_due(const AlarmState& st, bool send_rdi, int64_t* due_ms, const int64_t* ended_by_ms = nullptr);

// An RDI cell into out: the given header (GFC and CLP 0), byte 4 0x11,
// defect type, defect location and the unused octets all 0x6A (nothing
// said about the defect), the CRC-10 filled in, and pid in bytes 52..55.
void build_rdi(OamRecord* out, uint32_t vpi, uint32_t vci, uint32_t pti, uint32_t pid);

// The VCI an RDI cell of the scope goes out on: a channel's own, or for
// the F4 flows held in a path's record (VCI 0), 4 end to end, 3 segment.
uint16_t alarm_cell_vci(uint16_t record_vci, unsigned scope);

// The event script's OAM_EVENT for a transition: OAM_F5_AIS,
// OAM_F5_AIS_CLEAR, OAM_F5_RDI, OAM_F5_RDI_CLEAR, and the same with F4.
const char* alarm_event_name(bool f4, const AlarmTransition& t);

// The line printed for a transition of the connection vpi/vci (the record's
// VCI, 0 or 3 or 4 for a path's F4 flows), newline included, for example
// "F5 AIS end to end VPI/VCI: 8/35" or "F4 RDI segment cleared VPI: 8".
// Returns what snprintf returns.
int alarm_line(char* out, std::size_t size, uint8_t vpi, uint16_t vci, const AlarmTransition& t);

}  // namespace atmoam
