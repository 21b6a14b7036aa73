// Received loopback cells: far-end requests answered, responses matched to
// our own tests by tag, round-trip times of counted tests, and the cells
// that are dropped.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/loopback_fixture.h"

namespace atmoam::test {
namespace {

// Feeds loopback cells to the receive handlers and checks the answer sent, the match with a
// running test, or the discard. Most tests start a loopback test, move the virtual clock until a
// cell is out, build the far end's response with cell_for() and pass it to the F5 handler of its
// scope. The tag of the cell last sent and whether it is still outstanding together decide a
// match. Order matters: a response handed over before the clock has reached the transmission has
// nothing to match.
constexpr char kDiscard[] = "ERROR: Discarding packet\n";

// Scope 0 is end to end and uses payload type 5; scope 1 is segment and uses 4. The cell comes out
// in the state after the CRC check, so it can go straight to a handler without passing through
// receive().
OamRecord cell_for(const LoopbackCore& fc, uint8_t vpi, uint16_t vci, unsigned scope, uint8_t indication,
                   uint32_t tag) {
  return as_received(make_cell(vpi, vci, scope == 0 ? 5 : 4, kOamLoopback, indication, tag), fc.core.pid);
}

void hand_on(LoopbackCore& fc, OamRecord& cell, uint8_t vpi, uint16_t vci, unsigned scope) {
  if (scope == 0) {
    process_f5_ete(fc.core, &cell, vpi, vci);
  } else {
    process_f5_seg(fc.core, &cell, vpi, vci);
  }
}

void core_recovery_on(LoopbackCore& fc) { fc.core.recovery_event = true; }

// The record is taken by value so that the check works on a copy and the sent cell under test
// stays untouched.
bool crc_ok(OamRecord rec) { return checkCRC10(&rec) == 1; }

TEST(ProcessF5, AFarEndRequestOnANewConnectionGoesBackWithOnlyItsIndicationCleared) {
  for (uint32_t pti : {5u, 4u}) {
    SCOPED_TRACE(pti);
    LoopbackCore fc;
    OamRecord in = make_cell(1, 32, pti, kOamLoopback, 1, 0xCAFEBABE);
    // GFC and CLP set, distinct location and source IDs: all of it must go
    // back as received, not rebuilt.
    put_be32(in.bytes, header_word(in) | 0xF0000001);
    // Byte i holds the value i, so a byte moved or rebuilt on the way shows up in the comparison.
    for (std::size_t i = kLocationId; i < kFiller; ++i) in.bytes[i] = static_cast<uint8_t>(i);
    // A foreign pid in the incoming record proves that the answer carries the daemon's own.
    put_be32(in.bytes + kSenderPid, 0x0BADF00D);
    in = with_crc(in);
    fc.receive(in);

    EXPECT_EQ(fc.output(), "l");
    ASSERT_EQ(fc.sys.sent.size(), 1u);
    const OamRecord& out = fc.sys.sent[0].record;
    OamRecord expected = in;
    expected.bytes[kLoopbackInd] = 0;
    // The comparison stops before the CRC, which must differ because the indication changed; CRC
    // and pid are checked separately below.
    EXPECT_EQ(std::memcmp(out.bytes, expected.bytes, kCrcHigh), 0);
    EXPECT_EQ(out.bytes[kLoopbackInd], 0);
    EXPECT_TRUE(crc_ok(out));
    // The CRC-10 fills the low 10 bits of the last two payload bytes, which leaves the upper six
    // bits of the first one reserved.
    EXPECT_EQ(out.bytes[kCrcHigh] & 0xFC, 0) << "reserved bits go out as 0";
    EXPECT_EQ(get_be32(out.bytes + kSenderPid), static_cast<uint32_t>(FakeSys::kDefaultPid));

    VpciRecord* rec = fc.find(1, 32);
    ASSERT_NE(rec, nullptr);
    EXPECT_NE(fc.find(1, 0), nullptr);
    // Answering the far end must not touch the counters of our own tests.
    EXPECT_EQ(rec->counters[kCounterLbSent], 0u);
    EXPECT_EQ(rec->counters[kCounterLbMatched], 0u);
    EXPECT_EQ(rec->counters[kCounterFarEndRequests], 1u);
    EXPECT_EQ(rec->counters[kCounterFarEndAnswers], 1u);
  }
}

TEST(ProcessF5, TheLIsFlushedBeforeTheCellIsProcessed) {
  LoopbackCore fc;
  OamRecord cell = cell_for(fc, 1, 32, 0, 1, 9);
  fc.sys.fail_sends = true;
  process_f5_ete(fc.core, &cell, 1, 32);
  // The send error text is printed after the "l" and is not flushed yet, so finding just the "l"
  // here shows that the flush came before the processing.
  EXPECT_EQ(fc.flushed_output(), "l");
  // A refused answer is counted all the same.
  EXPECT_EQ(fc.output(), "ltx_oam");
  VpciRecord* rec = fc.find(1, 32);
  EXPECT_EQ(rec->counters[kCounterFarEndRequests], 1u);
  EXPECT_EQ(rec->counters[kCounterFarEndAnswers], 1u);
}

TEST(ProcessF5, AnAnswerOfACellChangedSinceItsCheckGetsItsOwnCrc) {
  // The cell checked last, then changed beyond byte 5 by someone else than
  // the dispatch: its answer's CRC-10 covers the payload as it is now, in
  // whatever byte the change was.
  for (std::size_t at : {std::size_t{kCorrTag}, std::size_t{kLocationId}, std::size_t{kFiller}, kCrcHigh - 1}) {
    SCOPED_TRACE(at);
    LoopbackCore fc;
    OamRecord cell = cell_for(fc, 1, 32, 0, 1, 0x01020304);
    // Makes this cell the one checked last. An answer whose CRC was derived from that check,
    // adjusted for the indication alone, would be wrong after the change below.
    checkCRC10(&cell);
    // A CRC detects any single flipped bit, so crc_ok() fails if the answer's CRC covers the old
    // payload.
    cell.bytes[at] ^= 0x40;
    process_f5_ete(fc.core, &cell, 1, 32);
    ASSERT_EQ(fc.sys.sent.size(), 1u);
    const OamRecord& out = fc.sys.sent[0].record;
    EXPECT_EQ(std::memcmp(out.bytes, cell.bytes, kCrcHigh), 0);
    EXPECT_TRUE(crc_ok(out));
  }
}

// The indication is 1, so a handler that ignored the type would answer. Not even the "l" is
// printed for these types.
TEST(ProcessF5, ACellOfAnotherOamTypeOnlyCreatesTheRecord) {
  for (uint8_t type : {0x10, 0x11, 0x19, 0x28, 0x08}) {
    for (unsigned scope : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "type " << int{type} << " scope " << scope);
      LoopbackCore fc;
      OamRecord cell = as_received(make_cell(1, 32, scope == 0 ? 5 : 4, type, 1, 1), fc.core.pid);
      hand_on(fc, cell, 1, 32, scope);
      EXPECT_EQ(fc.output(), "");
      EXPECT_TRUE(fc.sys.sent.empty());
      ASSERT_NE(fc.find(1, 32), nullptr);
      EXPECT_EQ(fc.find(1, 32)->counters[kCounterFarEndRequests], 0u);
    }
  }
}

// VCI 4 is the end-to-end F4 flow and VCI 3 the segment one; both end up in the single record 2/0.
// The same indication on F5 would be answered.
TEST(ProcessF4, F4CellsAreNeitherAnsweredNorMatched) {
  for (uint32_t vci : {4u, 3u}) {
    SCOPED_TRACE(vci);
    LoopbackCore fc;
    OamRecord cell = as_received(make_cell(2, vci, 0, kOamLoopback, 1, 5), fc.core.pid);
    if (vci == 4) {
      EXPECT_EQ(process_f4_ete(fc.core, &cell, 2), 0);
    } else {
      EXPECT_EQ(process_f4_seg(fc.core, &cell, 2), 0);
    }
    EXPECT_EQ(fc.output(), "");
    EXPECT_TRUE(fc.sys.sent.empty());
    EXPECT_EQ(fc.record_count(), 1u);
    ASSERT_NE(fc.find(2, 0), nullptr);
    EXPECT_EQ(fc.find(2, 0)->counters[kCounterFarEndRequests], 0u);
  }
}

TEST(ProcessF4, OnlyTheEndToEndHandlerAddsItsOwnOutOfMemoryText) {
  const struct {
    int (*handler)(Core&, OamRecord*, uint32_t);
    const char* output;
  } cases[] = {{process_f4_ete, "\n No Memory!!f4 ete"}, {process_f4_seg, "\n No Memory!!"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.output);
    LoopbackCore fc;
    OamRecord cell = make_cell(2, 4, 0);
    // Making the record is the first allocation, so its failure has to reach the caller as -1.
    fc.sys.fail_allocation_at(1);
    EXPECT_EQ(tc.handler(fc.core, &cell, 2), -1);
    EXPECT_EQ(fc.output(), tc.output);
  }
}

// On an idle scope bit 0 of the indication decides: 1 and 3 are requests, while 2 and 0x80 are
// discarded. On a running scope any nonzero indication is a request. A test on the other scope
// does not count as running, which the last two rows show. The message prints the whole lb_state
// mask, so 2 stands for segment alone.
TEST(ProcessLoopback, RequestOrDiscardByIndicationAndScopeState) {
  const struct {
    const char* name;
    uint8_t running;  // lb_state before the cell
    unsigned scope;
    uint8_t indication;
    bool answered;
    const char* message;  // after the "l" when discarded
  } cases[] = {
      {"idle, request", 0, 0, 1, true, ""},
      {"idle, bit 0 among others", 0, 1, 3, true, ""},
      {"idle, bit 1 only", 0, 0, 2, false, "\n we are not supposed to get it, LB_State: 0 Scope:0"},
      {"idle, bit 7 only", 0, 1, 0x80, false, "\n we are not supposed to get it, LB_State: 0 Scope:1"},
      {"idle, response", 0, 1, 0, false, "\n we are not supposed to get it, LB_State: 0 Scope:1"},
      {"running, bit 1 only", 1, 0, 2, true, ""},
      {"running, bit 7 only", 2, 1, 0x80, true, ""},
      {"running, request", 3, 1, 1, true, ""},
      {"only segment runs, end-to-end response", 2, 0, 0, false,
       "\n we are not supposed to get it, LB_State: 2 Scope:0"},
      {"only end-to-end runs, segment bit 1", 1, 1, 2, false, "\n we are not supposed to get it, LB_State: 1 Scope:1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackCore fc;
    for (unsigned s : {0u, 1u}) {
      // Bit s of the mask starts scope s, so 3 starts both tests on one record.
      if (tc.running & (1u << s)) fc.start(1, 32, static_cast<uint8_t>(s), 1000);
    }
    // The idle rows have no record yet, so it is made here; find() would return null.
    VpciRecord* rec = getVpciPtr(fc.core, 1, 32);
    fc.new_output();
    OamRecord cell = cell_for(fc, 1, 32, tc.scope, tc.indication, 77);
    hand_on(fc, cell, 1, 32, tc.scope);
    if (tc.answered) {
      EXPECT_EQ(fc.new_output(), "l");
      ASSERT_EQ(fc.sys.sent.size(), 1u);
      EXPECT_EQ(fc.sys.sent[0].record.bytes[kLoopbackInd], 0);
      EXPECT_EQ(corr_tag_of(fc.sys.sent[0].record), 77u);
      EXPECT_EQ(rec->counters[kCounterFarEndRequests], 1u);
      EXPECT_EQ(rec->counters[kCounterFarEndAnswers], 1u);
    } else {
      EXPECT_EQ(fc.new_output(), std::string("l") + tc.message + kDiscard);
      EXPECT_TRUE(fc.sys.sent.empty());
      EXPECT_EQ(rec->counters[kCounterFarEndRequests], 0u);
      EXPECT_EQ(rec->counters[kCounterFarEndAnswers], 0u);
    }
    EXPECT_EQ(rec->counters[kCounterLbMatched], 0u);
    EXPECT_EQ(rec->lb_state, tc.running);
  }
}

TEST(ProcessLoopback, AMatchingResponseStopsTheResponseTimerAndClearsTheFailures) {
  for (unsigned scope : {0u, 1u}) {
    SCOPED_TRACE(scope);
    LoopbackCore fc;
    fc.start(1, 32, static_cast<uint8_t>(scope), 1000);
    VpciRecord* rec = fc.find(1, 32);
    // Cell 1 goes out at 1000 ms and its response timer would expire 900 ms later.
    fc.advance(1050ms);
    ASSERT_EQ(fc.sys.sent.size(), 1u);
    ASSERT_TRUE(fc.armed(rec->resp_timer[scope]));
    // Preset to show that a match clears earlier failures and does not merely leave the count
    // alone.
    rec->fail_count = 2;
    fc.new_output();
    OamRecord cell = cell_for(fc, 1, 32, scope, 0, 1);
    hand_on(fc, cell, 1, 32, scope);
    EXPECT_EQ(fc.new_output(), "l");
    EXPECT_FALSE(fc.armed(rec->resp_timer[scope]));
    EXPECT_EQ(rec->counters[kCounterLbMatched], 1u);
    EXPECT_EQ(rec->fail_count, 0u);
    EXPECT_EQ(fc.sys.sent.size(), 1u) << "a response is not looped back";
    EXPECT_EQ(rec->counters[kCounterFarEndRequests], 0u);
    // The clock reaches 1999 ms: past the timeout at 1900 ms, but just short of cell 2 at 2000 ms,
    // whose sending would confuse the check.
    fc.advance(949ms);
    EXPECT_EQ(fc.new_output(), "") << "no failure for an answered cell";
    EXPECT_EQ(rec->lb_state, 1u << scope);
    EXPECT_EQ(rec->rx_count, 0u) << "an ordinary test keeps no statistics";
  }
}

// The tag goes up by one before a cell is sent, so 0x7FFFFFFF becomes 0x80000000, printed as a
// signed number: -2147483648. A mismatch must neither stop the response timer nor change the
// failure count, so the timeout still arrives and raises the count from 1 to 2.
TEST(ProcessLoopback, AResponseWithAnotherTagPrintsTheExpectedTagAndKeepsWaiting) {
  const struct {
    unsigned scope;
    uint32_t tag_before;  // corr_tag before the first cell
    uint32_t received;
    const char* message;
    const char* failure;
  } cases[] = {
      {0, 0, 7, "\n Corr Tag: 1, Scope: 0", "Loopback end to end failure VPI/VCI: 1/32\n"},
      {1, 0, 0, "\n Corr Tag: 1, Scope: 1", "f5 Loopback segment failure VPI/VCI:1/ 32\n"},
      {1, 0x7FFFFFFF, 1, "\n Corr Tag: -2147483648, Scope: 1", "f5 Loopback segment failure VPI/VCI:1/ 32\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    LoopbackCore fc;
    fc.start(1, 32, static_cast<uint8_t>(tc.scope), 1000);
    VpciRecord* rec = fc.find(1, 32);
    rec->corr_tag[tc.scope] = tc.tag_before;
    fc.advance(1s);
    rec->fail_count = 1;
    fc.new_output();
    OamRecord cell = cell_for(fc, 1, 32, tc.scope, 0, tc.received);
    hand_on(fc, cell, 1, 32, tc.scope);
    EXPECT_EQ(fc.new_output(), std::string("l") + tc.message + kDiscard);
    EXPECT_TRUE(fc.armed(rec->resp_timer[tc.scope]));
    EXPECT_EQ(rec->fail_count, 1u);
    EXPECT_EQ(rec->counters[kCounterLbSent], 1u);
    // Index 0 is the sent counter checked just above; the rest must still be 0.
    for (int i = 1; i < kCounterCount; ++i) EXPECT_EQ(rec->counters[i], 0u) << i;
    fc.advance(900ms);
    EXPECT_EQ(fc.new_output(), tc.failure);
    EXPECT_EQ(rec->fail_count, 2u);
  }
}

TEST(ProcessLoopback, ASecondResponseWithAMatchedTagIsDiscardedUntilTheNextCell) {
  for (unsigned scope : {0u, 1u}) {
    SCOPED_TRACE(scope);
    LoopbackCore fc;
    Fd reader = open_fifo_reader(fc.fifo_path("stats", 1, 32));
    ASSERT_GE(reader.get(), 0);
    // Scope 0 runs a counted test of three cells: a duplicate must not
    // take another cell of it.
    fc.start(1, 32, static_cast<uint8_t>(scope == 0 ? 4 : 1), scope == 0 ? (3u << 16) | 1000 : 1000);
    VpciRecord* rec = fc.find(1, 32);
    fc.advance(1010ms);
    OamRecord first = cell_for(fc, 1, 32, scope, 0, 1);
    hand_on(fc, first, 1, 32, scope);
    fc.new_output();
    OamRecord again = cell_for(fc, 1, 32, scope, 0, 1);
    hand_on(fc, again, 1, 32, scope);
    // The expected tag printed equals the one received: the tag alone does not make a match, the
    // cell must also still be unanswered.
    EXPECT_EQ(fc.new_output(), std::string("l\n Corr Tag: 1, Scope: ") + (scope == 0 ? "0" : "1") + kDiscard);
    EXPECT_EQ(rec->counters[kCounterLbMatched], 1u);
    if (scope == 0) {
      // One of three cells is used up; a duplicate that counted would leave 1.
      EXPECT_EQ(rec->remaining, 2u);
      EXPECT_EQ(rec->rx_count, 1u);
    }
    // The next cell's tag matches once again.
    fc.advance(1000ms);
    // Cell 2 went out at 2000 ms with tag 2, which makes a match possible again.
    OamRecord next = cell_for(fc, 1, 32, scope, 0, 2);
    hand_on(fc, next, 1, 32, scope);
    EXPECT_EQ(rec->counters[kCounterLbMatched], 2u);
    EXPECT_EQ(fc.new_output(), "l");
  }
}

TEST(ProcessLoopback, ALateResponseStillMatchesAndIsCountedTwiceInACountedTest) {
  LoopbackCore fc;
  Fd reader = open_fifo_reader(fc.fifo_path("stats", 1, 32));
  ASSERT_GE(reader.get(), 0);
  fc.start(1, 32, 4, (2u << 16) | 1000);
  VpciRecord* rec = fc.find(1, 32);
  fc.new_output();
  // Cell 1 left at 1000 ms and timed out at 1900 ms, which used up one of the two cells.
  fc.advance(1900ms);
  EXPECT_EQ(fc.new_output(), "Loopback end to end failure VPI/VCI: 1/32\n");
  EXPECT_EQ(rec->remaining, 1u);
  fc.advance(50ms);
  OamRecord cell = cell_for(fc, 1, 32, 0, 0, 1);
  // The answer comes 950 ms after the transmission, before cell 2 is due, so tag 1 is still the
  // current one.
  process_f5_ete(fc.core, &cell, 1, 32);
  EXPECT_EQ(fc.new_output(), "l");
  EXPECT_EQ(rec->fail_count, 0u);
  EXPECT_EQ(rec->counters[kCounterLbMatched], 1u);
  // The lost cell and its late answer used up both cells: the test is over.
  EXPECT_EQ(be32_words(read_available(reader)), (std::vector<uint32_t>{1, 32, 1, 950, 950, 950}));
  EXPECT_EQ(rec->lb_state, 0);
  EXPECT_EQ(rec->counted, 0);
}

TEST(ProcessLoopback, ACountedTestOfOneCellMeasuresItsRoundTripFromTheTransmitTimer) {
  // 37.5 ms after the transmission: 1 s - 0.9625 s left gives 1000 - 962;
  // 1.5 s - 1.4625 s gives 0 + 37, the nanoseconds truncated on their own.
  const struct {
    uint32_t period_ms;
    uint32_t rtt;
  } cases[] = {{1000, 38}, {1500, 37}, {250, 37}, {2000, 38}};
  // Seconds and nanoseconds are subtracted separately and the nanosecond part is truncated toward
  // zero. For 2000 ms, 2 s minus 1.9625 s is 1000 - 962 = 38; for 250 ms, 250 - 212.5 gives 37. A
  // negative nanosecond part thus rounds the result up.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.period_ms);
    LoopbackCore fc;
    // The reader is opened before the test ends so that the statistics can be written at once and
    // read back below.
    Fd reader = open_fifo_reader(fc.fifo_path("stats", 1, 32));
    ASSERT_GE(reader.get(), 0);
    fc.start(1, 32, 4, (1u << 16) | tc.period_ms);
    VpciRecord* rec = fc.find(1, 32);
    fc.advance(std::chrono::milliseconds(tc.period_ms));
    ASSERT_EQ(fc.sys.sent.size(), 1u);
    fc.advance(37500us);
    fc.new_output();
    OamRecord cell = cell_for(fc, 1, 32, 0, 0, 1);
    process_f5_ete(fc.core, &cell, 1, 32);
    EXPECT_EQ(fc.new_output(), "l");
    EXPECT_EQ(be32_words(read_available(reader)), (std::vector<uint32_t>{1, 32, 1, tc.rtt, tc.rtt, tc.rtt}));
    // Published, then stopped: the stop clears the statistics.
    EXPECT_EQ(rec->lb_state, 0);
    EXPECT_EQ(rec->lb_active[0], 0);
    EXPECT_EQ(rec->counted, 0);
    EXPECT_EQ(rec->rx_count, 0u);
    // The minimum goes back to the largest value, so that the first sample of a later test
    // replaces it.
    EXPECT_EQ(rec->rtt_min, 0xFFFFFFFFu);
    // The timers of a stopped test are not gone at once; one more tick lets them go.
    fc.advance(10ms);
    EXPECT_EQ(fc.sys.live_timers(), 0u);
    EXPECT_EQ(fc.new_output(), "");
  }
}

// With remaining at 0 the match is still counted for the connection, but it must not take a cell,
// record a round trip or end the test.
TEST(ProcessLoopback, ACountedTestWithNoCellsLeftKeepsNoStatistics) {
  LoopbackCore fc;
  fc.start(1, 32, 4, 1000);  // one-byte interval: 0 cells
  VpciRecord* rec = fc.find(1, 32);
  fc.advance(1010ms);
  OamRecord cell = cell_for(fc, 1, 32, 0, 0, 1);
  process_f5_ete(fc.core, &cell, 1, 32);
  EXPECT_EQ(rec->counters[kCounterLbMatched], 1u);
  EXPECT_EQ(rec->rx_count, 0u);
  EXPECT_EQ(rec->rtt_min, 0xFFFFFFFFu);
  EXPECT_EQ(rec->lb_state, 1);
}

TEST(ProcessLoopback, AStartForgetsTheCellAStoppedTestLeftOutstanding) {
  // Stopped and started again (right away, or after its timers went): the
  // answer to the old test's last cell arrives before the new test sent
  // anything, and again after its first cell.
  for (const bool timers_gone : {true, false}) {
    SCOPED_TRACE(timers_gone ? "after its timers went" : "right after the stop");
    LoopbackCore fc;
    core_recovery_on(fc);
    fc.start(1, 32, 0, 1000);
    VpciRecord* rec = fc.find(1, 32);
    fc.advance(1050ms);
    ASSERT_EQ(fc.sys.sent.size(), 1u);
    stop_loopback(fc.core, 1, 32, 0);
    if (timers_gone) fc.advance(20ms);
    fc.start(1, 32, 4, (2u << 16) | 1000);
    fc.new_output();
    // The tag is still 1 after the restart, so comparing tags would accept this cell. It is
    // refused because the start dropped the outstanding cell.
    OamRecord stale = cell_for(fc, 1, 32, 0, 0, 1);
    process_f5_ete(fc.core, &stale, 1, 32);
    EXPECT_EQ(fc.new_output(), std::string("l\n Corr Tag: 1, Scope: 0") + kDiscard);
    EXPECT_EQ(rec->counters[kCounterLbMatched], 0u);
    EXPECT_EQ(rec->rx_count, 0u);
    EXPECT_EQ(rec->remaining, 2u);
    EXPECT_EQ(rec->history[0].answered + rec->history[0].late, 0u);
    // The tag goes on from the old test instead of starting again at 1, which keeps old answers
    // apart from the new cells.
    fc.advance(1010ms);  // the new test's first cell, tag 2, is out
    ASSERT_EQ(fc.sent_tags().back(), 2u);
    OamRecord again = cell_for(fc, 1, 32, 0, 0, 1);
    process_f5_ete(fc.core, &again, 1, 32);
    EXPECT_EQ(rec->counters[kCounterLbMatched], 0u) << "tag 1 was never sent by this test";
    OamRecord answer = cell_for(fc, 1, 32, 0, 0, 2);
    process_f5_ete(fc.core, &answer, 1, 32);
    EXPECT_EQ(rec->counters[kCounterLbMatched], 1u);
    EXPECT_EQ(rec->history[0].answered, 1u);
    EXPECT_EQ(fc.sys.system_calls.size(), 0u) << "no event, and no recovery from a stale cell";
  }
}

TEST(ProcessLoopback, AStartOverARunningTestLeavesItsOutstandingCellAndTimers) {
  // A counted start of two cells over a running test whose cell 1 is out:
  // the answer to cell 1 in time still matches and counts for it, and the
  // next cell goes out on the running test's period.
  LoopbackCore fc;
  fc.start(1, 32, 0, 1000);
  VpciRecord* rec = fc.find(1, 32);
  fc.advance(1050ms);
  ASSERT_EQ(fc.sent_tags().back(), 1u);
  const TimerId tx = rec->tx_timer[0];
  const TimerId resp = rec->resp_timer[0];
  // A timer's generation changes when it is armed again, so equal values before and after the
  // start prove that the timers were left alone.
  const uint32_t tx_generation = timer_generation(fc.core, tx);
  const uint32_t resp_generation = timer_generation(fc.core, resp);
  fc.start(1, 32, 4, (2u << 16) | 1000);
  EXPECT_EQ(timer_generation(fc.core, tx), tx_generation) << "the transmit timer was armed again";
  EXPECT_EQ(timer_generation(fc.core, resp), resp_generation) << "the response timer was armed again";
  EXPECT_EQ(rec->history[0].sent, 1u) << "the running test's history was forgotten";
  fc.new_output();
  OamRecord first = cell_for(fc, 1, 32, 0, 0, 1);
  process_f5_ete(fc.core, &first, 1, 32);
  EXPECT_EQ(fc.new_output(), "l");
  EXPECT_EQ(rec->counters[kCounterLbMatched], 1u);
  EXPECT_EQ(rec->rx_count, 1u);
  EXPECT_EQ(rec->remaining, 1u);
  // The clock stands at 2010 ms. A transmit timer armed again by the second start at 1050 ms would
  // not send before 2050 ms.
  fc.advance(960ms);  // cell 2 at 2 s, the running test's period
  ASSERT_EQ(fc.sent_tags().back(), 2u);
  OamRecord second = cell_for(fc, 1, 32, 0, 0, 2);
  process_f5_ete(fc.core, &second, 1, 32);
  EXPECT_EQ(rec->counters[kCounterLbMatched], 2u);
  EXPECT_EQ(rec->lb_state, 0) << "the counted test ended after its two cells";
  EXPECT_EQ(fc.new_output(), "l") << "no failure";
}

TEST(ProcessLoopback, AResponseBeforeTheFirstCellOfANewRecordMatchesNothing) {
  LoopbackCore fc;
  fc.start(1, 32, 0, 1000);
  fc.new_output();
  // The tags agree, 0 and 0, yet nothing is outstanding, so the response is discarded.
  OamRecord cell = cell_for(fc, 1, 32, 0, 0, 0);  // the tag of a record that sent nothing yet
  process_f5_ete(fc.core, &cell, 1, 32);
  EXPECT_EQ(fc.new_output(), std::string("l\n Corr Tag: 0, Scope: 0") + kDiscard);
  EXPECT_EQ(fc.find(1, 32)->counters[kCounterLbMatched], 0u);
}

TEST(ProcessLoopback, TheScopeHistoryCountsAnswersInTimeLateAnswersAndLosses) {
  // Period 1 s, response timeout 900 ms. Cell 1 answered after 20 ms, cell
  // 2 lost, cell 3 answered late (950 ms), cell 4 answered after 40 ms.
  LoopbackCore fc;
  fc.start(1, 32, 1, 1000);
  VpciRecord* rec = fc.find(1, 32);
  // The reference stays useful across the restarts below, since a start clears the history in
  // place.
  const ScopeHistory& h = rec->history[1];
  auto answer = [&](uint32_t tag) {
    OamRecord cell = cell_for(fc, 1, 32, 1, 0, tag);
    process_f5_seg(fc.core, &cell, 1, 32);
  };
  fc.advance(1020ms);
  answer(1);
  EXPECT_EQ(h.answered, 1u);
  EXPECT_EQ(h.last_rtt_ms, 20u);
  EXPECT_EQ(h.last_matched_tag, 1u);
  EXPECT_EQ(h.has_failure, 0);
  // The clock reaches 3000 ms: cell 2 timed out at 2900 ms, and sending cell 3 cleared the
  // timed_out mark again.
  fc.advance(1980ms);  // cell 2 lost, cell 3 out
  EXPECT_EQ(h.timeouts, 1u);
  EXPECT_EQ(h.timed_out, 0) << "a new cell is out";
  fc.advance(950ms);
  EXPECT_EQ(h.timed_out, 1);
  // Now at 3950 ms, 50 ms after cell 3 timed out. The answer counts as late and sets the last
  // round trip, but it stays out of minimum, maximum and sums.
  answer(3);
  EXPECT_EQ(h.late, 1u);
  EXPECT_EQ(h.last_match_late, 1);
  EXPECT_EQ(h.last_rtt_ms, 950u);
  fc.advance(90ms);  // cell 4 out 40 ms ago
  answer(4);
  EXPECT_EQ(h.sent, 4u);
  EXPECT_EQ(h.answered, 2u);
  EXPECT_EQ(h.late, 1u);
  // Cells 2 and 3 both count as timeouts; the late answer does not take the second one back.
  EXPECT_EQ(h.timeouts, 2u);
  EXPECT_EQ(h.rtt_min, 20u);
  EXPECT_EQ(h.rtt_max, 40u);
  EXPECT_EQ(h.rtt_sum, 60u);
  // Built from the two answers in time: 20 * 20 + 40 * 40 = 2000.
  EXPECT_EQ(h.rtt_sum_squares, 2000u);
  EXPECT_EQ(h.last_match_late, 0);
  EXPECT_EQ(rec->history[0].sent, 0u) << "the other scope's history is its own";
  // A start over the running test keeps it; a start after a stop clears it.
  fc.start(1, 32, 1, 1000);
  EXPECT_EQ(h.sent, 4u);
  stop_loopback(fc.core, 1, 32, 1);
  fc.start(1, 32, 1, 1000);
  EXPECT_EQ(h.sent, 0u);
  EXPECT_EQ(h.has_match, 0);
}

}  // namespace
}  // namespace atmoam::test
