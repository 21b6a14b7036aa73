// Alarm surveillance in the daemon, on a fresh core and the fake clock:
// AIS and RDI cells through the receive loop, the one timer that ends the
// states and sends the RDI cells, the lines and the event script runs, the
// matched loopback responses that end the states, and a daemon without -a
// that does with these cells exactly what it always did.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alarm/alarm.h"
#include "alarm/watch.h"
#include "tests/unit/loopback_fixture.h"

namespace atmoam::test {
namespace {

using Env = std::map<std::string, std::string>;

Env alarm_env(const char* vpi, const char* vci, const char* scope, const char* event) {
  return Env{{"OAM_VPI", vpi}, {"OAM_VCI", vci}, {"OAM_SCOPE", scope}, {"OAM_NUM_FAIL", "0"}, {"OAM_EVENT", event}};
}

// An AIS or RDI cell as a far end sends it: nothing said about the
// defect, a valid CRC-10 unless `good_crc` is false.
OamRecord alarm_cell(uint8_t type, uint32_t vpi, uint32_t vci, uint32_t pti, bool good_crc = true) {
  OamRecord r{};
  put_be32(r.bytes + kHeader, make_header(vpi, vci, pti));
  r.bytes[kOamType] = type;
  std::memset(r.bytes + kDefectType, kUnusedOctet, kAlarmFieldsSize);
  fill_crc10(&r);
  if (!good_crc) r.bytes[kCrcLow] ^= 0x01;
  return r;
}
OamRecord ais(uint32_t vpi, uint32_t vci, uint32_t pti = 5, bool good_crc = true) {
  return alarm_cell(kOamAis, vpi, vci, pti, good_crc);
}

// The CRC-10 check of I.610 done here bit by bit, apart from the daemon's
// table: the 48 bytes of a payload with its CRC-10 in place, as one
// polynomial, leave no remainder by x^10 + x^9 + x^5 + x^4 + x + 1.
bool crc10_holds(const OamRecord& r) {
  uint32_t rem = 0;
  for (std::size_t i = kPayloadOffset; i < kPayloadOffset + kPayloadSize; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      const uint32_t top = (rem >> 9) & 1;
      rem = ((rem << 1) | ((r.bytes[i] >> bit) & 1u)) & 0x3FF;
      if (top != 0) rem ^= 0x233;
    }
  }
  return rem == 0;
}

struct AlarmCore : LoopbackCore {
  explicit AlarmCore(bool send_rdi = false) {
    core.alarms = true;
    core.send_rdi = send_rdi;
  }
  std::size_t runs() const { return sys.system_calls.size(); }
  const Env& env(std::size_t run) const { return sys.system_calls.at(run).oam_env; }
  std::vector<std::string> events() const {
    std::vector<std::string> names;
    for (const auto& c : sys.system_calls)
      names.push_back(c.oam_env.at("OAM_VPI") + "/" + c.oam_env.at("OAM_VCI") + " " + c.oam_env.at("OAM_EVENT"));
    return names;
  }
  bool timer_armed() { return armed(core.alarm_watch.timer); }
  std::size_t rdi_on(uint32_t vpi, uint32_t vci) const {
    std::size_t n = 0;
    for (const auto& m : sys.sent) {
      const CellHeader h = decode_header(m.record);
      n += m.record.bytes[kOamType] == kOamRdi && h.vpi == vpi && h.vci == vci ? 1 : 0;
    }
    return n;
  }
  std::size_t rdi_sent() const {
    std::size_t n = 0;
    for (const auto& m : sys.sent) n += m.record.bytes[kOamType] == kOamRdi ? 1 : 0;
    return n;
  }
  // Steps until nothing is queued or deferred.
  void drain() {
    for (int i = 0; i < 100 && (sys.queued_messages() > 0 || core.deferred.count > 0); ++i) step();
  }
};

// Every flow and defect: the cell that opens the state, then what is
// printed and raised when it is entered and when it ends.
struct FlowCase {
  const char* name;
  uint8_t type;
  uint32_t vci;  // of the cell
  uint32_t pti;
  const char* vci_env;  // the record's: 0 for a path's F4 flows
  const char* scope;
  const char* event;
  const char* line;
  const char* line_clear;
};

const FlowCase kFlows[] = {
    {"F5 AIS ETE", kOamAis, 35, 5, "35", "ETE", "OAM_F5_AIS", "F5 AIS end to end VPI/VCI: 8/35\n",
     "F5 AIS end to end cleared VPI/VCI: 8/35\n"},
    {"F5 AIS SEG", kOamAis, 35, 4, "35", "SEG", "OAM_F5_AIS", "F5 AIS segment VPI/VCI: 8/35\n",
     "F5 AIS segment cleared VPI/VCI: 8/35\n"},
    {"F5 RDI ETE", kOamRdi, 35, 5, "35", "ETE", "OAM_F5_RDI", "F5 RDI end to end VPI/VCI: 8/35\n",
     "F5 RDI end to end cleared VPI/VCI: 8/35\n"},
    {"F5 RDI SEG", kOamRdi, 35, 4, "35", "SEG", "OAM_F5_RDI", "F5 RDI segment VPI/VCI: 8/35\n",
     "F5 RDI segment cleared VPI/VCI: 8/35\n"},
    // F4 cells go by their VCI whatever their payload type.
    {"F4 AIS ETE", kOamAis, 4, 0, "0", "ETE", "OAM_F4_AIS", "F4 AIS end to end VPI: 8\n",
     "F4 AIS end to end cleared VPI: 8\n"},
    {"F4 AIS SEG", kOamAis, 3, 5, "0", "SEG", "OAM_F4_AIS", "F4 AIS segment VPI: 8\n",
     "F4 AIS segment cleared VPI: 8\n"},
    {"F4 RDI ETE", kOamRdi, 4, 4, "0", "ETE", "OAM_F4_RDI", "F4 RDI end to end VPI: 8\n",
     "F4 RDI end to end cleared VPI: 8\n"},
    {"F4 RDI SEG", kOamRdi, 3, 0, "0", "SEG", "OAM_F4_RDI", "F4 RDI segment VPI: 8\n",
     "F4 RDI segment cleared VPI: 8\n"},
};

// ---- entering, holding, ending by time

TEST(AlarmWatch, EntersAtTheFirstCellHoldsWithOneEventAndEndsThreeSecondsAfterTheLast) {
  for (const FlowCase& c : kFlows) {
    SCOPED_TRACE(c.name);
    AlarmCore fc;
    const OamRecord cell = alarm_cell(c.type, 8, c.vci, c.pti);
    fc.advance(250ms);  // off the tick grid of the clock's start
    fc.receive(cell);
    EXPECT_EQ(fc.flushed_output(), c.line) << "printed and flushed with the record";
    ASSERT_EQ(fc.runs(), 1u);
    EXPECT_EQ(fc.env(0), alarm_env("8", c.vci_env, c.scope, c.event));
    EXPECT_EQ(fc.sys.system_calls[0].command, "oam_event.sh 2> /dev/null");
    fc.new_output();
    // A cell a second holds the state: no line, no event.
    for (int i = 0; i < 4; ++i) {
      fc.advance(1s);
      fc.receive(cell);
    }
    EXPECT_EQ(fc.new_output(), "");
    EXPECT_EQ(fc.runs(), 1u);
    // The last cell came at 4.25 s: the state ends at 7.25 s, not a
    // millisecond before.
    fc.advance(2999ms);
    EXPECT_EQ(fc.new_output(), "");
    fc.advance(1ms);
    EXPECT_EQ(fc.new_output(), c.line_clear);
    ASSERT_EQ(fc.runs(), 2u);
    EXPECT_EQ(fc.env(1), alarm_env("8", c.vci_env, c.scope, (std::string(c.event) + "_CLEAR").c_str()));
    EXPECT_TRUE(fc.sys.sent.empty()) << "no RDI without --send-rdi";
    // Idle: nothing armed, nothing wakes the daemon.
    EXPECT_FALSE(fc.timer_armed());
    EXPECT_EQ(fc.advance(60s), 0);
    EXPECT_EQ(fc.new_output(), "");
  }
}

TEST(AlarmWatch, ACellWithABadCrcIsCountedAndHoldsNothing) {
  AlarmCore fc;
  fc.receive(ais(1, 32, 5, false));
  EXPECT_EQ(fc.output(), "");
  EXPECT_EQ(fc.runs(), 0u);
  EXPECT_FALSE(fc.timer_armed());
  const VpciRecord* rec = fc.find(1, 32);
  ASSERT_NE(rec, nullptr);
  ASSERT_NE(rec->alarms, nullptr);
  EXPECT_EQ(rec->alarms->scope[kEndToEnd].defect[kAis].bad_crc, 1u);
  EXPECT_EQ(rec->alarms->scope[kEndToEnd].defect[kAis].active, 0);

  // In the state, bad cells do not keep it: it ends 3 s after the last good one.
  fc.receive(ais(1, 32));
  for (int i = 0; i < 3; ++i) {
    fc.advance(1s);
    fc.receive(ais(1, 32, 5, false));
  }
  EXPECT_EQ(fc.new_output(), "F5 AIS end to end VPI/VCI: 1/32\nF5 AIS end to end cleared VPI/VCI: 1/32\n");
  EXPECT_EQ(rec->alarms->scope[kEndToEnd].defect[kAis].bad_crc, 4u);
  EXPECT_EQ(rec->alarms->scope[kEndToEnd].defect[kAis].cells, 1u);
}

TEST(AlarmWatch, OneTimerForEveryConnectionTheEarliestFirst) {
  AlarmCore fc;
  const std::size_t timers_before = fc.sys.live_timers();
  fc.receive(ais(1, 32));
  fc.advance(500ms);
  fc.receive(alarm_cell(kOamRdi, 2, 4, 0));
  fc.advance(500ms);
  fc.receive(ais(1, 33, 4));
  EXPECT_EQ(fc.sys.live_timers(), timers_before + 1);
  fc.new_output();
  fc.advance(2s);
  EXPECT_EQ(fc.new_output(), "F5 AIS end to end cleared VPI/VCI: 1/32\n");
  fc.advance(500ms);
  EXPECT_EQ(fc.new_output(), "F4 RDI end to end cleared VPI: 2\n");
  fc.advance(500ms);
  EXPECT_EQ(fc.new_output(), "F5 AIS segment cleared VPI/VCI: 1/33\n");
  EXPECT_FALSE(fc.timer_armed());
  EXPECT_EQ(fc.events(),
            (std::vector<std::string>{"1/32 OAM_F5_AIS", "2/0 OAM_F4_RDI", "1/33 OAM_F5_AIS", "1/32 OAM_F5_AIS_CLEAR",
                                      "2/0 OAM_F4_RDI_CLEAR", "1/33 OAM_F5_AIS_CLEAR"}));
}

// ---- ending by a matched loopback response

TEST(AlarmWatch, AMatchedResponseEndsTheStatesOfTheSpanItCrossed) {
  const struct {
    const char* name;
    uint8_t test_scope;
    std::string output;  // at the response
    std::vector<std::string> left;
  } cases[] = {
      {"end to end: both scopes",
       0,
       "lF5 AIS end to end cleared VPI/VCI: 1/32\nF5 RDI end to end cleared VPI/VCI: 1/32\n"
       "F5 AIS segment cleared VPI/VCI: 1/32\n",
       {"1/32 OAM_F5_AIS_CLEAR", "1/32 OAM_F5_RDI_CLEAR", "1/32 OAM_F5_AIS_CLEAR"}},
      {"segment: the segment only", 1, "lF5 AIS segment cleared VPI/VCI: 1/32\n", {"1/32 OAM_F5_AIS_CLEAR"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AlarmCore fc;
    fc.receive(ais(1, 32, 5));
    fc.receive(alarm_cell(kOamRdi, 1, 32, 5));
    fc.receive(ais(1, 32, 4));
    fc.advance(600ms);
    fc.start(1, 32, tc.test_scope, 1000);
    fc.advance(1010ms);  // the test's first cell is out, the alarm cells 1.61 s old
    fc.new_output();
    const std::size_t before = fc.runs();
    fc.receive(make_cell(1, 32, tc.test_scope == 0 ? 5 : 4, kOamLoopback, 0, fc.find(1, 32)->corr_tag[tc.test_scope]));
    EXPECT_EQ(fc.new_output(), tc.output);
    EXPECT_EQ(fc.find(1, 32)->counters[kCounterLbMatched], 1u) << "the match is accounted for as always";
    ASSERT_EQ(fc.runs(), before + tc.left.size());
    const std::vector<std::string> all = fc.events();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), tc.left);
    EXPECT_EQ(fc.env(before).at("OAM_SCOPE"), tc.test_scope == 0 ? "ETE" : "SEG");
  }
}

// A far end that answers the daemon's test while it sends AIS once a
// second: the state is entered once and held while the cells come, each
// response matched as always; it ends at the first response 1.5 s after the
// last cell. One line and one event each way.
TEST(AlarmWatch, AisFromAFarEndThatAnswersLoopbacksDoesNotFlap) {
  AlarmCore fc;
  fc.start(1, 32, 0, 250);
  std::size_t matched = 0;
  for (int ms = 0; ms <= 16000; ms += 10) {
    if (ms > 0) fc.advance(10ms);
    if (ms % 1000 == 0 && ms < 12000) fc.receive(ais(1, 32));  // 12 cells
    // The answer to each cell of the test, 20 ms after it went out.
    if (ms % 250 == 20 && ms > 250) {
      fc.receive(make_cell(1, 32, 5, kOamLoopback, 0, fc.find(1, 32)->corr_tag[0]));
      ++matched;
    }
  }
  EXPECT_EQ(fc.find(1, 32)->counters[kCounterLbMatched], matched);
  const std::string out = fc.output();
  const auto count = [&out](const std::string& line) {
    std::size_t n = 0;
    for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("F5 AIS end to end VPI/VCI: 1/32\n"), 1u) << out;
  EXPECT_EQ(count("F5 AIS end to end cleared VPI/VCI: 1/32\n"), 1u) << out;
  EXPECT_EQ(fc.events(), (std::vector<std::string>{"1/32 OAM_F5_AIS", "1/32 OAM_F5_AIS_CLEAR"}));
  EXPECT_EQ(fc.find(1, 32)->alarms->scope[kEndToEnd].defect[kAis].entered, 1u);
}

TEST(AlarmWatch, AResponseOnAConnectionWithoutAlarmsChangesNothing) {
  AlarmCore fc;
  fc.start(1, 32, 0, 1000);
  fc.advance(1010ms);
  fc.new_output();
  fc.receive(make_cell(1, 32, 5, kOamLoopback, 0, fc.find(1, 32)->corr_tag[0]));
  EXPECT_EQ(fc.new_output(), "l");
  EXPECT_EQ(fc.find(1, 32)->alarms, nullptr);
  EXPECT_EQ(fc.runs(), 0u);
}

// ---- RDI cells back

TEST(AlarmWatch, SendRdiAnswersAisOnceASecondUntilItEnds) {
  const struct {
    const char* name;
    uint32_t vci;  // of the AIS cells, and of the RDI cells back
    uint32_t pti;
    std::vector<uint8_t> header;
  } cases[] = {
      {"F5 end to end", 32, 5, {0x00, 0x10, 0x02, 0x0A}},
      {"F5 segment", 32, 4, {0x00, 0x10, 0x02, 0x08}},
      {"F4 end to end", 4, 0, {0x00, 0x10, 0x00, 0x40}},
      {"F4 segment", 3, 0, {0x00, 0x10, 0x00, 0x30}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AlarmCore fc(true);
    // AIS cells at 0, 1, 2 and 3 s; the state ends at 6 s.
    std::vector<std::size_t> sent_at_second;
    for (int s = 0; s <= 8; ++s) {
      if (s > 0) fc.advance(1s);
      if (s <= 3) fc.receive(ais(1, tc.vci, tc.pti));
      sent_at_second.push_back(fc.sys.sent.size());
    }
    EXPECT_EQ(sent_at_second, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 6, 6, 6}))
        << "one at the first AIS cell, then one a second, none once the state has ended";
    for (const auto& m : fc.sys.sent) {
      const OamRecord& r = m.record;
      EXPECT_EQ(std::vector<uint8_t>(r.bytes, r.bytes + 4), tc.header);
      EXPECT_EQ(r.bytes[4], 0x11);
      for (std::size_t i = 5; i < 50; ++i) EXPECT_EQ(r.bytes[i], 0x6A) << "byte " << i;
      EXPECT_EQ(r.bytes[50] & 0xFC, 0) << "reserved bits";
      EXPECT_TRUE(crc10_holds(r));
      EXPECT_EQ(std::vector<uint8_t>(r.bytes + 52, r.bytes + 56), (std::vector<uint8_t>{0x00, 0x01, 0x23, 0x45}));
    }
    EXPECT_FALSE(fc.timer_armed());
  }
}

TEST(AlarmWatch, SendRdiStopsAtAMatchedResponseAndForRdiCells) {
  AlarmCore fc(true);
  fc.receive(alarm_cell(kOamRdi, 1, 32, 5));
  fc.advance(2s);
  EXPECT_TRUE(fc.sys.sent.empty()) << "RDI answers AIS, not RDI";
  fc.start(1, 32, 0, 1500);
  fc.receive(ais(1, 32));
  ASSERT_EQ(fc.rdi_sent(), 1u);
  fc.advance(1510ms);  // an RDI a second later, and the test's first cell
  ASSERT_EQ(fc.rdi_sent(), 2u);
  ASSERT_EQ(fc.sys.sent.size(), 3u);
  fc.receive(make_cell(1, 32, 5, kOamLoopback, 0, fc.find(1, 32)->corr_tag[0]));
  fc.advance(5s);
  EXPECT_EQ(fc.rdi_sent(), 2u) << "no RDI after the response ended the AIS state";
}

// ---- the event script

TEST(AlarmWatch, WhileTheScriptRunsRequestsAreAnsweredAndAlarmsWaitInOrder) {
  AlarmCore fc;
  fc.receive(ais(1, 32));  // ends at 3 s
  fc.advance(2900ms);
  // The script of the next AIS lasts three waits of 100 ms: the state of
  // 1/32 falls due meanwhile. At the second wait a far-end request and an
  // AIS cell of 1/34 come in.
  fc.sys.script_waits = 3;
  int waits = 0;
  std::size_t answered_in_script = 0;
  fc.sys.on_wait = [&] {
    ++waits;
    fc.sys.advance(100ms);
    if (waits == 2) {
      fc.sys.inject(make_cell(1, 40, 5, kOamLoopback, 1, 7));
      fc.sys.inject(ais(1, 34));
    }
    if (waits == 3) answered_in_script = fc.sys.sent.size();
  };
  fc.new_output();
  fc.receive(ais(1, 33));
  fc.sys.on_wait = nullptr;
  fc.sys.script_waits = 0;
  EXPECT_EQ(answered_in_script, 1u) << "the far-end request is answered while the script runs";
  EXPECT_EQ(fc.new_output(), "F5 AIS end to end VPI/VCI: 1/33\nl");
  fc.drain();
  EXPECT_EQ(fc.new_output(), "F5 AIS end to end cleared VPI/VCI: 1/32\nF5 AIS end to end VPI/VCI: 1/34\n");
  EXPECT_EQ(fc.events(), (std::vector<std::string>{"1/32 OAM_F5_AIS", "1/33 OAM_F5_AIS", "1/32 OAM_F5_AIS_CLEAR",
                                                   "1/34 OAM_F5_AIS"}));
  // The two left still end 3 s after their cells.
  fc.advance(2800ms);
  EXPECT_EQ(fc.new_output(), "F5 AIS end to end cleared VPI/VCI: 1/33\n");
  fc.advance(300ms);
  EXPECT_EQ(fc.new_output(), "F5 AIS end to end cleared VPI/VCI: 1/34\n");
}

// A long script (ten waits of a second) while AIS cells keep coming on
// 1/32, once a second. Whether they are handled at once (they only hold
// the state) or wait behind a loopback cell of 1/32 (merged into one),
// the alarm timer's expiries are judged at their turn: no clear while the
// cells come, and the state ends 3 s after the last one.
TEST(AlarmWatch, ThroughALongScriptTheStateHoldsWhileCellsComeAndRdiGoesOnceASecond) {
  for (const bool behind_a_cell : {false, true}) {
    SCOPED_TRACE(behind_a_cell ? "behind a loopback cell of the connection" : "handled at once");
    AlarmCore fc(true);
    fc.receive(ais(1, 32));  // entered at 0 s, the first RDI
    fc.advance(500ms);
    fc.sys.script_waits = 10;
    int waits = 0;
    std::size_t rdi_in_script = 0;
    std::size_t deferred_in_script = 0;
    const std::size_t rdi_before = fc.rdi_on(1, 32);
    fc.sys.on_wait = [&] {
      ++waits;
      if (waits == 1 && behind_a_cell) fc.sys.inject(make_cell(1, 32, 5, kOamLoopback, 0, 9));  // no test: waits
      fc.sys.advance(1s);
      fc.sys.inject(ais(1, 32));
      if (waits == 10) {
        rdi_in_script = fc.rdi_on(1, 32) - rdi_before;
        deferred_in_script = fc.core.deferred.count;
      }
    };
    fc.new_output();
    fc.receive(ais(1, 33));  // its event runs the script
    fc.sys.on_wait = nullptr;
    fc.sys.script_waits = 0;
    if (behind_a_cell) {
      // Whether the state holds is known once the loopback cell is
      // handled (a matched response would end it): until then RDI cells
      // go only up to the end the state had.
      EXPECT_LE(deferred_in_script, 4u) << "the AIS cells of 1/32 each took a place of their own";
      EXPECT_LE(rdi_in_script, 3u);
    } else {
      EXPECT_EQ(fc.find(1, 32)->alarms->scope[0].defect[kAis].cells, 10u) << "not handled at once";
      // Due at 1 s .. 10 s; the tenth is taken after this wait.
      EXPECT_EQ(rdi_in_script, 9u) << "not one RDI cell a second while the script ran";
    }
    fc.drain();
    std::string out = fc.new_output();
    EXPECT_EQ(out.find("cleared VPI/VCI: 1/32"), std::string::npos) << out;
    EXPECT_EQ(fc.find(1, 32)->alarms->scope[0].defect[kAis].cells, 11u);
    EXPECT_EQ(fc.find(1, 32)->alarms->scope[0].defect[kAis].entered, 1u);
    fc.advance(2900ms);
    EXPECT_EQ(fc.new_output().find("cleared VPI/VCI: 1/32"), std::string::npos) << "ended before 3 s";
    fc.advance(200ms);
    EXPECT_NE(fc.new_output().find("F5 AIS end to end cleared VPI/VCI: 1/32\n"), std::string::npos);
  }
}

// Many connections enter AIS while the script runs: each waits once, its
// next cells merged into it, and each is entered and counted in full.
TEST(AlarmWatch, AlarmCellsThatWaitTakeOnePlacePerConnectionAndScope) {
  AlarmCore fc;
  constexpr int kConnections = 50;
  constexpr int kSeconds = 6;
  fc.sys.script_waits = kSeconds;
  std::size_t deferred_at_end = 0;
  int waits = 0;
  fc.sys.on_wait = [&] {
    ++waits;
    for (int c = 0; c < kConnections; ++c) fc.sys.inject(ais(2, static_cast<uint32_t>(40 + c)));
    fc.sys.advance(1s);
    if (waits == kSeconds) deferred_at_end = fc.core.deferred.count;
  };
  fc.receive(ais(1, 32));
  fc.sys.on_wait = nullptr;
  fc.sys.script_waits = 0;
  // A judgement may sit between the cells of one second and the next.
  EXPECT_LE(deferred_at_end, static_cast<std::size_t>(kConnections + kSeconds));
  for (int i = 0; i < 200 && fc.core.deferred.count > 0; ++i) fc.step();
  for (int c = 0; c < kConnections; ++c) {
    const VpciRecord* rec = fc.find(2, static_cast<uint16_t>(40 + c));
    ASSERT_NE(rec, nullptr);
    ASSERT_NE(rec->alarms, nullptr);
    EXPECT_EQ(rec->alarms->scope[0].defect[kAis].cells, static_cast<uint32_t>(kSeconds));
    EXPECT_EQ(rec->alarms->scope[0].defect[kAis].entered, 1u);
    EXPECT_EQ(rec->alarms->scope[0].defect[kAis].active, 1u);
  }
}

// The daemon is stopped for 10 s while AIS cells of 1/32 keep coming once
// a second: they wait on the socket, and the alarm timer fell due
// meanwhile. They are taken before its late expiry: the state holds.
TEST(AlarmWatch, AfterAStopTheCellsThatWaitedHoldTheStateBeforeTheLateExpiry) {
  AlarmCore fc(true);
  fc.receive(ais(1, 32));
  fc.new_output();
  for (int s = 0; s < 10; ++s) {
    fc.sys.advance(1s);  // expiries noted, none run: the process is stopped
    fc.sys.inject(ais(1, 32));
  }
  fc.drain();
  EXPECT_EQ(fc.new_output(), "") << "the state was cleared and entered again";
  EXPECT_EQ(fc.find(1, 32)->alarms->scope[0].defect[kAis].entered, 1u);
  EXPECT_EQ(fc.find(1, 32)->alarms->scope[0].defect[kAis].cells, 11u);
  EXPECT_EQ(fc.events(), (std::vector<std::string>{"1/32 OAM_F5_AIS"}));
  fc.advance(3100ms);
  EXPECT_EQ(fc.new_output(), "F5 AIS end to end cleared VPI/VCI: 1/32\n");
}

TEST(AlarmWatch, AnEventWhoseVariablesCannotBeSetIsReported) {
  AlarmCore fc;
  getVpciPtr(fc.core, 1, 32);
  // The buffer of the first variable, OAM_VPI.
  fc.sys.fail_allocation_if = [](std::size_t size) { return size == std::strlen("OAM_VPI") + kEnvValueMax + 2; };
  fc.receive(ais(1, 32));
  fc.sys.fail_allocation_if = nullptr;
  EXPECT_EQ(fc.output(), "F5 AIS end to end VPI/VCI: 1/32\nEvent OAM_F5_AIS failed!\n");
  EXPECT_EQ(fc.runs(), 0u);
  EXPECT_TRUE(fc.timer_armed()) << "the state is entered all the same";
}

TEST(AlarmWatch, NoMemoryForTheStateDropsTheCellWithALine) {
  AlarmCore fc;
  getVpciPtr(fc.core, 1, 32);
  fc.sys.fail_allocation_at(1);
  fc.receive(ais(1, 32));
  EXPECT_EQ(fc.new_output(), "oam: no memory for the alarm state of VPI/VCI: 1/32\n");
  EXPECT_EQ(fc.find(1, 32)->alarms, nullptr);
  EXPECT_EQ(fc.runs(), 0u);
  fc.receive(ais(1, 32));
  EXPECT_EQ(fc.new_output(), "F5 AIS end to end VPI/VCI: 1/32\n") << "the next cell has the memory";
  EXPECT_NE(fc.find(1, 32)->alarms, nullptr);
}

TEST(AlarmWatch, NoMemoryForTheRecordPrintsTheRegistrysLineOnce) {
  AlarmCore fc;
  fc.sys.fail_allocation_at(1);
  fc.receive(ais(1, 32));
  const std::string out = fc.output();
  EXPECT_EQ(out.find("No Memory"), out.rfind("No Memory")) << out;
  EXPECT_EQ(fc.find(1, 32), nullptr);
}

// ---- without -a

TEST(AlarmWatch, WithoutTheOptionAlarmCellsDoWhatTheyAlwaysDid) {
  const OamRecord cells[] = {
      ais(1, 32, 5),       ais(1, 32, 4), alarm_cell(kOamRdi, 1, 32, 5), ais(2, 4, 0), alarm_cell(kOamRdi, 2, 3, 0),
      ais(1, 33, 5, false)};
  for (const bool send_rdi : {false, true}) {
    SCOPED_TRACE(send_rdi ? "--send-rdi set in the core alone" : "nothing");
    LoopbackCore fc;
    fc.core.send_rdi = send_rdi;
    for (const OamRecord& c : cells) fc.receive(c);
    fc.advance(10s);
    EXPECT_EQ(fc.output(), "");
    EXPECT_TRUE(fc.sys.sent.empty());
    EXPECT_TRUE(fc.sys.system_calls.empty());
    EXPECT_EQ(fc.sys.live_timers(), 0u);
    for (const auto& [vpi, vci] : {std::pair{1, 32}, std::pair{1, 33}, std::pair{2, 0}}) {
      const VpciRecord* rec = fc.find(static_cast<uint8_t>(vpi), static_cast<uint16_t>(vci));
      ASSERT_NE(rec, nullptr) << "the handlers make the record as always";
      EXPECT_EQ(rec->alarms, nullptr);
    }
  }
}

}  // namespace
}  // namespace atmoam::test
