// AIS/RDI surveillance of a connection end point: entering, holding and
// leaving the defect states, the bad cells, the RDI cells sent back and
// what the daemon prints and raises for each change.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alarm/alarm.h"

namespace atmoam::test {
namespace {

// An AIS or RDI cell as a far end sends it: nothing said about the
// defect, CRC-10 filled in.
OamRecord alarm_cell_of(uint8_t type, uint32_t vpi, uint32_t vci, uint32_t pti) {
  OamRecord r{};
  put_be32(r.bytes + kHeader, make_header(vpi, vci, pti));
  r.bytes[kOamType] = type;
  std::memset(r.bytes + kDefectType, kUnusedOctet, kAlarmFieldsSize);
  fill_crc10(&r);
  return r;
}

// A connection end point as the daemon drives it: each cell is checked as
// the receive loop checks every record, then handed on with the verdict.
struct EndPoint {
  AlarmState st{};
  AlarmTransition out[kMaxAlarmTransitions]{};

  std::size_t receive(OamRecord cell, unsigned scope, int64_t now) {
    const bool crc_ok = checkCRC10(&cell) == 1;
    return alarm_cell(st, scope, cell, crc_ok, now, out);
  }
  std::size_t expire(int64_t now) { return alarm_expire(st, now, out); }
  const DefectState& state(unsigned scope, unsigned defect) const { return st.scope[scope].defect[defect]; }
};

void expect_transition(const AlarmTransition& t, unsigned defect, unsigned scope, bool entered) {
  EXPECT_EQ(unsigned{t.defect}, defect);
  EXPECT_EQ(unsigned{t.scope}, scope);
  EXPECT_EQ(t.entered, entered);
}

// Every flow and defect: the cell that opens the state, what is raised and
// printed when it is entered and when it is left.
struct FlowCase {
  const char* name;
  uint8_t type;
  uint32_t vci;      // of the cell
  uint32_t pti;      // of the cell
  uint16_t rec_vci;  // of the record that holds the flow
  unsigned scope;
  unsigned defect;
  const char* event;  // entered
  const char* event_clear;
  const char* line;  // entered
  const char* line_clear;
};

const FlowCase kFlows[] = {
    {"F5 AIS ETE", kOamAis, 35, 5, 35, 0, kAis, "OAM_F5_AIS", "OAM_F5_AIS_CLEAR", "F5 AIS end to end VPI/VCI: 8/35\n",
     "F5 AIS end to end cleared VPI/VCI: 8/35\n"},
    {"F5 AIS SEG", kOamAis, 35, 4, 35, 1, kAis, "OAM_F5_AIS", "OAM_F5_AIS_CLEAR", "F5 AIS segment VPI/VCI: 8/35\n",
     "F5 AIS segment cleared VPI/VCI: 8/35\n"},
    {"F5 RDI ETE", kOamRdi, 35, 5, 35, 0, kRdi, "OAM_F5_RDI", "OAM_F5_RDI_CLEAR", "F5 RDI end to end VPI/VCI: 8/35\n",
     "F5 RDI end to end cleared VPI/VCI: 8/35\n"},
    {"F5 RDI SEG", kOamRdi, 35, 4, 35, 1, kRdi, "OAM_F5_RDI", "OAM_F5_RDI_CLEAR", "F5 RDI segment VPI/VCI: 8/35\n",
     "F5 RDI segment cleared VPI/VCI: 8/35\n"},
    {"F4 AIS ETE", kOamAis, 4, 0, 0, 0, kAis, "OAM_F4_AIS", "OAM_F4_AIS_CLEAR", "F4 AIS end to end VPI: 8\n",
     "F4 AIS end to end cleared VPI: 8\n"},
    {"F4 AIS SEG", kOamAis, 3, 0, 0, 1, kAis, "OAM_F4_AIS", "OAM_F4_AIS_CLEAR", "F4 AIS segment VPI: 8\n",
     "F4 AIS segment cleared VPI: 8\n"},
    {"F4 RDI ETE", kOamRdi, 4, 0, 0, 0, kRdi, "OAM_F4_RDI", "OAM_F4_RDI_CLEAR", "F4 RDI end to end VPI: 8\n",
     "F4 RDI end to end cleared VPI: 8\n"},
    {"F4 RDI SEG", kOamRdi, 3, 0, 0, 1, kRdi, "OAM_F4_RDI", "OAM_F4_RDI_CLEAR", "F4 RDI segment VPI: 8\n",
     "F4 RDI segment cleared VPI: 8\n"},
};

std::string line_of(uint16_t rec_vci, const AlarmTransition& t) {
  char buf[80];
  alarm_line(buf, sizeof buf, 8, rec_vci, t);
  return buf;
}

TEST(AlarmState, FirstCellEntersOnlyItsOwnStateAndNamesIt) {
  for (const FlowCase& c : kFlows) {
    SCOPED_TRACE(c.name);
    EndPoint ep;
    ASSERT_EQ(ep.receive(alarm_cell_of(c.type, 8, c.vci, c.pti), c.scope, 1000), 1u);
    expect_transition(ep.out[0], c.defect, c.scope, true);
    const bool f4 = c.rec_vci == 0;
    EXPECT_STREQ(alarm_event_name(f4, ep.out[0]), c.event);
    EXPECT_EQ(line_of(c.rec_vci, ep.out[0]), c.line);
    for (unsigned scope = 0; scope < 2; ++scope) {
      for (unsigned defect = 0; defect < 2; ++defect) {
        const DefectState& d = ep.state(scope, defect);
        const bool mine = scope == c.scope && defect == c.defect;
        EXPECT_EQ(d.active, mine ? 1 : 0) << scope << "/" << defect;
        EXPECT_EQ(d.cells, mine ? 1u : 0u);
        EXPECT_EQ(d.entered, mine ? 1u : 0u);
      }
    }

    ASSERT_EQ(ep.expire(1000 + kDefectClearMs), 1u);
    expect_transition(ep.out[0], c.defect, c.scope, false);
    EXPECT_STREQ(alarm_event_name(f4, ep.out[0]), c.event_clear);
    EXPECT_EQ(line_of(c.rec_vci, ep.out[0]), c.line_clear);
  }
}

TEST(AlarmState, CellsOnceASecondHoldTheStateWithOneTransition) {
  EndPoint ep;
  const OamRecord ais = alarm_cell_of(kOamAis, 8, 35, 5);
  std::size_t transitions = 0;
  for (int64_t t = 0; t <= 20000; t += 1000) {
    transitions += ep.receive(ais, 0, t);
    transitions += ep.expire(t + 999);
  }
  EXPECT_EQ(transitions, 1u);
  EXPECT_EQ(ep.state(0, kAis).active, 1);
  EXPECT_EQ(ep.state(0, kAis).cells, 21u);
  EXPECT_EQ(ep.state(0, kAis).entered, 1u);
}

TEST(AlarmState, LeftAtThreeSecondsAfterTheLastCellNotBefore) {
  EndPoint ep;
  const OamRecord rdi = alarm_cell_of(kOamRdi, 8, 35, 4);
  ep.receive(rdi, 1, 10000);
  ep.receive(rdi, 1, 12000);  // holds the state: the 3 s count from here
  EXPECT_EQ(ep.expire(13000), 0u);
  EXPECT_EQ(ep.expire(14999), 0u);
  EXPECT_EQ(ep.state(1, kRdi).active, 1);
  ASSERT_EQ(ep.expire(15000), 1u);
  expect_transition(ep.out[0], kRdi, 1, false);
  EXPECT_EQ(ep.expire(20000), 0u) << "left once";

  // A later cell enters it again.
  ASSERT_EQ(ep.receive(rdi, 1, 30000), 1u);
  expect_transition(ep.out[0], kRdi, 1, true);
  EXPECT_EQ(ep.state(1, kRdi).entered, 2u);
  EXPECT_EQ(ep.state(1, kRdi).cells, 3u);
}

TEST(AlarmState, StatesOfBothScopesLeaveTogetherWhenTheirTimeComes) {
  EndPoint ep;
  ep.receive(alarm_cell_of(kOamAis, 8, 35, 5), 0, 0);
  ep.receive(alarm_cell_of(kOamRdi, 8, 35, 5), 0, 0);
  ep.receive(alarm_cell_of(kOamAis, 8, 35, 4), 1, 0);
  ep.receive(alarm_cell_of(kOamRdi, 8, 35, 4), 1, 500);
  ASSERT_EQ(ep.expire(3000), 3u);
  ASSERT_EQ(ep.expire(3500), 1u);
  expect_transition(ep.out[0], kRdi, 1, false);
}

// What a matched loopback response clears, by the scope it matched on,
// once the cells have stopped.
TEST(AlarmState, MatchedResponseClearsTheSpanItCrossed) {
  struct Case {
    const char* name;
    unsigned matched_scope;
    bool ete_left;
    bool seg_left;
  };
  const Case cases[] = {
      {"end to end crosses every segment", 0, true, true},
      {"segment clears the segment only", 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndPoint ep;
    ep.receive(alarm_cell_of(kOamAis, 8, 35, 5), 0, 0);
    ep.receive(alarm_cell_of(kOamRdi, 8, 35, 4), 1, 0);
    const std::size_t n = alarm_response_matched(ep.st, c.matched_scope, kDefectCellsStoppedMs, ep.out);
    EXPECT_EQ(n, (c.ete_left ? 1u : 0u) + (c.seg_left ? 1u : 0u));
    for (std::size_t i = 0; i < n; ++i) EXPECT_FALSE(ep.out[i].entered);
    EXPECT_EQ(ep.state(0, kAis).active, c.ete_left ? 0 : 1);
    EXPECT_EQ(ep.state(1, kRdi).active, c.seg_left ? 0 : 1);
    EXPECT_EQ(alarm_response_matched(ep.st, c.matched_scope, kDefectCellsStoppedMs, ep.out), 0u)
        << "nothing left to clear";
    // Cells coming again enter the state again.
    EXPECT_EQ(ep.receive(alarm_cell_of(kOamRdi, 8, 35, 4), 1, 2000), c.seg_left ? 1u : 0u);
  }
}

// A response ends a state only once its cells have stopped: the last one
// 1.5 s old, the one due after it half a second late.
TEST(AlarmState, MatchedResponseHoldsAStateWhoseCellsStillCome) {
  struct Case {
    int64_t since_last_cell_ms;
    bool left;
  };
  const Case cases[] = {
      {0, false}, {20, false}, {999, false}, {1499, false}, {1500, true}, {2999, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since_last_cell_ms);
    EndPoint ep;
    ep.receive(alarm_cell_of(kOamAis, 8, 35, 5), 0, 10000);
    ep.receive(alarm_cell_of(kOamAis, 8, 35, 5), 0, 11000);
    const std::size_t n = alarm_response_matched(ep.st, 0, 11000 + c.since_last_cell_ms, ep.out);
    ASSERT_EQ(n, c.left ? 1u : 0u);
    if (c.left) expect_transition(ep.out[0], kAis, 0, false);
    EXPECT_EQ(ep.state(0, kAis).active, c.left ? 0 : 1);
    EXPECT_EQ(ep.state(0, kAis).entered, 1u);
  }
}

// Each state by its own cells: AIS still coming, RDI stopped; of both
// scopes, the response ends only the RDI.
TEST(AlarmState, MatchedResponseEndsOnlyTheStatesWhoseCellsStopped) {
  EndPoint ep;
  ep.receive(alarm_cell_of(kOamRdi, 8, 35, 5), 0, 0);
  ep.receive(alarm_cell_of(kOamRdi, 8, 35, 4), 1, 0);
  ep.receive(alarm_cell_of(kOamAis, 8, 35, 5), 0, 0);
  ep.receive(alarm_cell_of(kOamAis, 8, 35, 5), 0, 1000);
  ep.receive(alarm_cell_of(kOamAis, 8, 35, 4), 1, 1000);
  ASSERT_EQ(alarm_response_matched(ep.st, 0, 2000, ep.out), 2u);
  expect_transition(ep.out[0], kRdi, 0, false);
  expect_transition(ep.out[1], kRdi, 1, false);
  EXPECT_EQ(ep.state(0, kAis).active, 1);
  EXPECT_EQ(ep.state(1, kAis).active, 1);
}

// A far end that answers every loopback cell while it sends AIS once a
// second: one entry while the cells come, one clear after they stop, at
// the first response 1.5 s after the last cell (before the 3 s expiry).
TEST(AlarmState, AisWhileResponsesMatchEntersOnceAndClearsOnce) {
  EndPoint ep;
  const OamRecord ais = alarm_cell_of(kOamAis, 8, 35, 5);
  std::size_t entered = 0;
  std::vector<int64_t> cleared_at;
  for (int64_t t = 0; t <= 16000; t += 10) {
    if (t % 1000 == 0 && t <= 11000) entered += ep.receive(ais, 0, t);  // 12 cells
    std::size_t n = 0;
    if (t % 250 == 30) n += alarm_response_matched(ep.st, 0, t, ep.out);
    n += ep.expire(t);
    if (n > 0) cleared_at.push_back(t);
  }
  EXPECT_EQ(entered, 1u);
  EXPECT_EQ(ep.state(0, kAis).entered, 1u);
  EXPECT_EQ(ep.state(0, kAis).cells, 12u);
  EXPECT_EQ(cleared_at, std::vector<int64_t>{12530});
}

TEST(AlarmState, BadCrcIsCountedAndChangesNothingElse) {
  EndPoint ep;
  OamRecord bad = alarm_cell_of(kOamAis, 8, 35, 5);
  bad.bytes[30] ^= 0x01;  // one payload bit flipped on the line
  EXPECT_EQ(ep.receive(bad, 0, 0), 0u);
  EXPECT_EQ(ep.state(0, kAis).active, 0);
  EXPECT_EQ(ep.state(0, kAis).bad_crc, 1u);
  EXPECT_EQ(ep.state(0, kAis).cells, 0u);

  // Reserved bits of byte 50 covered by the sender's CRC fail as well.
  OamRecord reserved = alarm_cell_of(kOamRdi, 8, 35, 5);
  reserved.bytes[kCrcHigh] = 0x80;
  reserved.bytes[kCrcLow] = 0;
  const uint16_t c = crc10_calc(reserved.bytes + kPayloadOffset);
  reserved.bytes[kCrcHigh] |= static_cast<uint8_t>(c >> 8);
  reserved.bytes[kCrcLow] = static_cast<uint8_t>(c);
  EXPECT_EQ(ep.receive(reserved, 0, 0), 0u);
  EXPECT_EQ(ep.state(0, kRdi).bad_crc, 1u);

  // A bad cell does not hold a state either: it leaves 3 s after the last good one.
  ASSERT_EQ(ep.receive(alarm_cell_of(kOamAis, 8, 35, 5), 0, 1000), 1u);
  ep.receive(bad, 0, 3000);
  EXPECT_EQ(ep.state(0, kAis).bad_crc, 2u);
  EXPECT_EQ(ep.expire(4000), 1u);
}

TEST(AlarmState, OtherCellsAreIgnored) {
  EndPoint ep;
  const uint8_t types[] = {kOamLoopback, 0x14 /* continuity check */, 0x12, 0x01};
  for (uint8_t type : types) {
    SCOPED_TRACE(static_cast<int>(type));
    EXPECT_EQ(ep.receive(alarm_cell_of(type, 8, 35, 5), 0, 0), 0u);
  }
  for (const ScopeAlarms& s : ep.st.scope) {
    for (const DefectState& d : s.defect) {
      EXPECT_EQ(d.cells + d.bad_crc + d.entered + d.active, 0u);
    }
  }
}

TEST(AlarmRdi, OneCellASecondWhileInAisFromItsFirstCell) {
  EndPoint ep;
  EXPECT_FALSE(alarm_take_rdi(ep.st, 0, 0)) << "no AIS, no RDI";
  ep.receive(alarm_cell_of(kOamRdi, 8, 35, 5), 0, 0);
  EXPECT_FALSE(alarm_take_rdi(ep.st, 0, 0)) << "an RDI received is not answered";

  ep.receive(alarm_cell_of(kOamAis, 8, 35, 5), 0, 1000);
  EXPECT_TRUE(alarm_take_rdi(ep.st, 0, 1000)) << "the first answers the AIS at once";
  EXPECT_FALSE(alarm_take_rdi(ep.st, 0, 1000));
  EXPECT_FALSE(alarm_take_rdi(ep.st, 0, 1999));
  EXPECT_FALSE(alarm_take_rdi(ep.st, 1, 1999)) << "the segment scope is not in AIS";
  ep.receive(alarm_cell_of(kOamAis, 8, 35, 5), 0, 1900);
  EXPECT_TRUE(alarm_take_rdi(ep.st, 0, 2000));
  // A caller held up for 2.7 s sends one cell, not a burst, and keeps the pace from then.
  ep.receive(alarm_cell_of(kOamAis, 8, 35, 5), 0, 4500);
  EXPECT_TRUE(alarm_take_rdi(ep.st, 0, 4700));
  EXPECT_FALSE(alarm_take_rdi(ep.st, 0, 4700));
  EXPECT_FALSE(alarm_take_rdi(ep.st, 0, 5699));
  EXPECT_TRUE(alarm_take_rdi(ep.st, 0, 5700));
  EXPECT_EQ(ep.st.scope[0].rdi_sent, 4u);

  ASSERT_EQ(ep.expire(7500), 2u);  // AIS left, and the RDI received long before
  EXPECT_FALSE(alarm_take_rdi(ep.st, 0, 8000)) << "no RDI after the AIS state";
}

TEST(AlarmRdi, NextDueIsTheEarliestClearOrRdi) {
  EndPoint ep;
  int64_t due = -1;
  EXPECT_FALSE(alarm_next_due(ep.st, true, &due));
  EXPECT_EQ(due, -1) << "untouched when nothing is pending";

  ep.receive(alarm_cell_of(kOamAis, 8, 35, 4), 1, 1000);
  ASSERT_TRUE(alarm_next_due(ep.st, true, &due));
  EXPECT_EQ(due, 1000) << "the first RDI";
  ASSERT_TRUE(alarm_next_due(ep.st, false, &due));
  EXPECT_EQ(due, 4000) << "without RDI sending: the clear";
  ASSERT_TRUE(alarm_take_rdi(ep.st, 1, 1000));
  ASSERT_TRUE(alarm_next_due(ep.st, true, &due));
  EXPECT_EQ(due, 2000);

  ep.receive(alarm_cell_of(kOamRdi, 8, 35, 5), 0, 1200);
  ASSERT_TRUE(alarm_next_due(ep.st, false, &due));
  EXPECT_EQ(due, 4000) << "AIS of the segment before RDI end to end";
  ep.expire(4000);
  ASSERT_TRUE(alarm_next_due(ep.st, true, &due));
  EXPECT_EQ(due, 4200);
  ep.expire(4200);
  EXPECT_FALSE(alarm_next_due(ep.st, true, &due));
}

TEST(AlarmRdi, NextDueWhileEndsWaitPassesOverTheStatesEndedBy) {
  EndPoint ep;
  ep.receive(alarm_cell_of(kOamAis, 8, 35, 4), 1, 1000);  // AIS, segment: ends at 4000
  ep.receive(alarm_cell_of(kOamRdi, 8, 35, 5), 0, 2000);  // RDI, end to end: ends at 5000
  ASSERT_TRUE(alarm_take_rdi(ep.st, 1, 1000));            // the next RDI at 2000
  int64_t due = -1;
  const int64_t before_any_end = 3999;
  ASSERT_TRUE(alarm_next_due(ep.st, true, &due, &before_any_end));
  EXPECT_EQ(due, 2000) << "nothing ended yet: as without a time";
  const int64_t after_ais_end = 4000;
  ASSERT_TRUE(alarm_next_due(ep.st, true, &due, &after_ais_end));
  EXPECT_EQ(due, 5000) << "the AIS state's end and its RDI cells passed over; the RDI state's end is left";
  ASSERT_TRUE(alarm_next_due(ep.st, true, &due));
  EXPECT_EQ(due, 2000) << "without a time nothing is passed over";
  const int64_t after_both = 5000;
  due = -1;
  EXPECT_FALSE(alarm_next_due(ep.st, true, &due, &after_both));
  EXPECT_EQ(due, -1) << "untouched when nothing is left";
}

// The RDI cell of I.610: header, OAM type 1 (fault management) and
// function 1 (RDI), a defect type octet and 16 octets of defect location,
// 28 unused octets, 6 reserved bits and the CRC-10. Nothing is said about
// the defect, so every function-specific octet is 0x6A. The CRC-10 of that
// payload is 0x0AF, worked out by long division of the 384 payload bits by
// x^10 + x^9 + x^5 + x^4 + x + 1.
TEST(AlarmRdi, CellBytesAsI610LaysThemOut) {
  struct Case {
    const char* name;
    uint32_t vpi, vci, pti;
    uint8_t header[4];
  };
  const Case cases[] = {
      {"F5 end to end 8/35", 8, 35, 5, {0x00, 0x80, 0x02, 0x3A}},
      {"F5 segment 8/35", 8, 35, 4, {0x00, 0x80, 0x02, 0x38}},
      {"F4 end to end 8", 8, 4, 0, {0x00, 0x80, 0x00, 0x40}},
      {"F4 segment 255", 255, 3, 0, {0x0F, 0xF0, 0x00, 0x30}},
      {"F5 end to end 0/65535", 0, 65535, 5, {0x00, 0x0F, 0xFF, 0xFA}},
  };
  // clang-format off
  const uint8_t payload_and_pid[52] = {
      0x11,                                            // byte 4: fault management, RDI
      0x6A,                                            // byte 5: defect type
      0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A,  // bytes 6..21: defect location
      0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A,
      0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A,  // bytes 22..49: unused
      0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A,
      0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A,
      0x6A, 0x6A, 0x6A, 0x6A,
      0x00, 0xAF,                                      // bytes 50..51: reserved 0, CRC-10 0x0AF
      0x00, 0x00, 0x12, 0x34,                          // bytes 52..55: the daemon's pid
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OamRecord r;
    std::memset(r.bytes, 0xEE, sizeof r.bytes);  // every byte is written
    build_rdi(&r, c.vpi, c.vci, c.pti, 0x1234);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(r.bytes[i], c.header[i]) << "byte " << i;
    for (std::size_t i = 4; i < kRecordSize; ++i) EXPECT_EQ(r.bytes[i], payload_and_pid[i - 4]) << "byte " << i;
    OamRecord received = r;
    EXPECT_EQ(checkCRC10(&received), 1) << "a far end accepts it";
  }
}

TEST(AlarmRdi, GoesBackOnTheFlowTheAisCameOn) {
  struct Case {
    const char* name;
    uint16_t rec_vci;
    uint32_t cell_vci, cell_pti;
    unsigned scope;
    uint16_t rdi_vci;
  };
  const Case cases[] = {
      {"F5 end to end", 35, 35, 5, 0, 35},
      {"F5 segment", 35, 35, 4, 1, 35},
      {"F4 end to end", 0, 4, 0, 0, 4},
      {"F4 segment, its payload type kept", 0, 3, 2, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndPoint ep;
    ep.receive(alarm_cell_of(kOamAis, 8, c.cell_vci, c.cell_pti), c.scope, 0);
    EXPECT_EQ(alarm_cell_vci(c.rec_vci, c.scope), c.rdi_vci);
    EXPECT_EQ(uint32_t{ep.st.scope[c.scope].pti}, c.cell_pti);
  }
}

}  // namespace
}  // namespace atmoam::test
