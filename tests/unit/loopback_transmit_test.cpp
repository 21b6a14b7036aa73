// Loopback transmissions and response timeouts: the cells a running test
// sends, the failure lines, the failure event at every third consecutive
// failure, and the end of a counted test that gets no response.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/loopback_fixture.h"

namespace atmoam::test {
namespace {

using Env = std::map<std::string, std::string>;

constexpr char kEteFailure132[] = "Loopback end to end failure VPI/VCI: 1/32\n";

// The variables expected in the event script's environment. OAM_NUM_FAIL is the fixed text "3",
// not the running count: the event at the sixth failure is expected to carry it too.
Env event_env(const char* vpi, const char* vci, const char* scope, const char* event) {
  return Env{{"OAM_VPI", vpi}, {"OAM_VCI", vci}, {"OAM_SCOPE", scope}, {"OAM_NUM_FAIL", "3"}, {"OAM_EVENT", event}};
}

// A response to the scope's last cell, as the receive loop hands it on.
void respond(LoopbackCore& fc, uint8_t vpi, uint16_t vci, unsigned scope, uint32_t tag) {
  // PTI 5 marks an end-to-end F5 cell and 4 a segment one. The 0 after the cell type makes this a
  // response; the requests compared against below carry 1 there. The tag must be that of the
  // scope's last sent cell to count as a match.
  OamRecord cell = as_received(make_cell(vpi, vci, scope == 0 ? 5 : 4, kOamLoopback, 0, tag), fc.core.pid);
  if (scope == 0) {
    process_f5_ete(fc.core, &cell, vpi, vci);
  } else {
    process_f5_seg(fc.core, &cell, vpi, vci);
  }
}

TEST(LoopbackTransmit, EachPeriodSendsALoopbackRequestAndArmsTheResponseTimer) {
  for (unsigned scope : {0u, 1u}) {
    SCOPED_TRACE(scope);
    LoopbackCore fc;
    // VPI and VCI have distinct, non-zero digits, so a misplaced nibble in the cell header would
    // show in the comparison below.
    fc.start(0xAB, 0x1234, static_cast<uint8_t>(scope), 1000);
    VpciRecord* rec = fc.find(0xAB, 0x1234);
    fc.advance(1s);
    ASSERT_EQ(fc.sys.sent.size(), 1u);
    // The reference record is built apart from the transmit code and then given the core's pid, so
    // the memcmp covers the whole record: header, tag 1, sender pid and filler.
    OamRecord expected = make_cell(0xAB, 0x1234, scope == 0 ? 5 : 4, kOamLoopback, 1, 1);
    put_be32(expected.bytes + kSenderPid, fc.core.pid);
    const OamRecord& got = fc.sys.sent[0].record;
    EXPECT_EQ(std::memcmp(got.bytes, expected.bytes, kRecordSize), 0);
    EXPECT_EQ(fc.sys.sent[0].length, kRecordSize);
    EXPECT_EQ(rec->counters[kCounterLbSent], 1u);
    const FakeSys::FakeTimer* resp = fc.fake_timer(rec->resp_timer[scope]);
    ASSERT_NE(resp, nullptr);
    EXPECT_TRUE(resp->armed);
    // The cell goes out at 1 s and a 1000 ms period gives 900 ms to answer, so the deadline is 1.9
    // s, 100 ms before the next cell.
    EXPECT_EQ(resp->deadline_ns, 1'900'000'000);
    EXPECT_EQ(resp->interval_ns, 0) << "the response timer is one-shot";
    EXPECT_EQ(fc.sys.live_allocations(), 4u) << "two records and two timer entries: the cell is freed after its send";
  }
}

TEST(LoopbackTransmit, ACellThatCouldNotBeBuiltOrSentIsCountedAndTimesOut) {
  const struct {
    const char* name;
    void (*arrange)(FakeSys&);
    const char* output;
  } cases[] = {
      {"no memory for the cell", [](FakeSys& s) { s.fail_allocation_at(1); }, "\n No Memory!!"},
      {"send refused", [](FakeSys& s) { s.fail_next_sends(1); }, "tx_oam"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackCore fc;
    fc.start(1, 32, 0, 1000);
    VpciRecord* rec = fc.find(1, 32);
    // Stops 1 ms short of the first cell, so that the fault armed below hits that cell's
    // allocation or send and not something done by the start.
    fc.advance(999ms);
    fc.new_output();
    tc.arrange(fc.sys);
    fc.advance(1ms);
    EXPECT_EQ(fc.new_output(), tc.output);
    EXPECT_TRUE(fc.sys.accepted_sends().empty());
    // The counter and the tag move on and the timer is armed although nothing went out, so a local
    // fault ends up reported as a loss, like a cell without an answer.
    EXPECT_EQ(rec->counters[kCounterLbSent], 1u);
    EXPECT_EQ(rec->corr_tag[0], 1u);
    EXPECT_TRUE(fc.armed(rec->resp_timer[0]));
    fc.advance(900ms);
    EXPECT_EQ(fc.new_output(), kEteFailure132);
  }
}

TEST(LoopbackTransmit, TheTagWrapsAfterItsLargestValue) {
  LoopbackCore fc;
  VpciRecord* rec = getVpciPtr(fc.core, 1, 32);
  // No start runs here, so the scope is marked active by hand before the transmit function is
  // called directly.
  rec->lb_active[1] = 1;
  rec->corr_tag[1] = 0xFFFFFFFF;
  lb_tx_seg(fc.core, rec);
  // The tag is incremented before it is put in the cell: 0xFFFFFFFF + 1 wraps to 0, and that 0 is
  // both sent and stored.
  EXPECT_EQ(fc.sent_tags(), std::vector<uint32_t>{0});
  EXPECT_EQ(rec->corr_tag[1], 0u);
}

TEST(LoopbackTimeout, FailureLinesAndTheEventByScopeAndConnection) {
  // Records with VCI 0, 3 or 4 report as F4, the others here as F5. The scope comes from the
  // callback that ran, not from the VCI. F4 lines leave the VCI out, but the event's environment
  // still carries it.
  const struct {
    uint8_t vpi;
    uint16_t vci;  // of the record
    unsigned scope;
    const char* line;
    Env env;
  } cases[] = {
      {1, 32, 0, "Loopback end to end failure VPI/VCI: 1/32\n", event_env("1", "32", "ETE", "OAM_F5_LB_FAIL")},
      {0, 35, 1, "f5 Loopback segment failure VPI/VCI:0/ 35\n", event_env("0", "35", "SEG", "OAM_F5_LB_FAIL")},
      {255, 65535, 1, "f5 Loopback segment failure VPI/VCI:255/ 65535\n",
       event_env("255", "65535", "SEG", "OAM_F5_LB_FAIL")},
      {8, 0, 0, "Loopback end to end failure VPI: 8\n", event_env("8", "0", "ETE", "OAM_F4_LB_FAIL")},
      {8, 0, 1, "f4 Loopback segment failure VPI:8\n", event_env("8", "0", "SEG", "OAM_F4_LB_FAIL")},
      {5, 3, 0, "Loopback end to end failure VPI: 5\n", event_env("5", "3", "ETE", "OAM_F4_LB_FAIL")},
      {5, 4, 1, "f4 Loopback segment failure VPI:5\n", event_env("5", "4", "SEG", "OAM_F4_LB_FAIL")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    LoopbackCore fc;
    VpciRecord* rec = getVpciPtr(fc.core, tc.vpi, tc.vci);
    rec->lb_active[tc.scope] = 1;
    // Calls the scope's timeout callback directly, without timers. The third call reaches the
    // event threshold, hence three lines but a single system call.
    for (int i = 0; i < 3; ++i) lb_timeout_callbacks[tc.scope](fc.core, rec);
    EXPECT_EQ(fc.output(), std::string(tc.line) + tc.line + tc.line);
    EXPECT_EQ(rec->fail_count, 3u);
    ASSERT_EQ(fc.sys.system_calls.size(), 1u);
    EXPECT_EQ(fc.sys.system_calls[0].command, "oam_event.sh 2> /dev/null");
    EXPECT_EQ(fc.sys.system_calls[0].oam_env, tc.env);
  }
}

TEST(LoopbackTimeout, TheEventRunsAtTheThirdAndSixthConsecutiveFailureOnly) {
  LoopbackCore fc;
  fc.start(1, 32, 0, 1000);
  VpciRecord* rec = fc.find(1, 32);
  // Puts the clock 100 ms before the first cell, so each 1 s step below ends exactly on a timeout:
  // 1.9 s, 2.9 s and so on.
  fc.advance(900ms);
  for (uint32_t failure = 1; failure <= 7; ++failure) {
    SCOPED_TRACE(failure);
    fc.new_output();
    fc.advance(1s);
    EXPECT_EQ(fc.new_output(), kEteFailure132);
    EXPECT_EQ(rec->fail_count, failure);
    // Integer division gives the events due so far: 0 for failures 1 and 2, 1 for 3 to 5, 2 for 6
    // and 7.
    EXPECT_EQ(fc.sys.system_calls.size(), failure / 3);
  }
  ASSERT_EQ(fc.sys.system_calls.size(), 2u);
  EXPECT_EQ(fc.sys.system_calls[1].oam_env, event_env("1", "32", "ETE", "OAM_F5_LB_FAIL"));
}

TEST(LoopbackTimeout, AMatchedResponseStartsTheCountAgain) {
  LoopbackCore fc;
  fc.start(1, 32, 0, 1000);
  VpciRecord* rec = fc.find(1, 32);
  // Cells 1 and 2 went out at 1 s and 2 s and timed out at 1.9 s and 2.9 s.
  fc.advance(2900ms);
  ASSERT_EQ(rec->fail_count, 2u);
  // Now at 3.05 s: cell 3 left at 3 s and its timer is still running, so the answer with tag 3
  // comes in time.
  fc.advance(150ms);
  respond(fc, 1, 32, 0, 3);
  EXPECT_EQ(rec->fail_count, 0u);
  fc.advance(2850ms);  // cells 4 and 5 lost
  EXPECT_EQ(rec->fail_count, 2u);
  EXPECT_TRUE(fc.sys.system_calls.empty());
  // Cell 6 times out at 6.9 s. It is the fifth loss in all but the third in a row, and that is
  // what triggers the event.
  fc.advance(1s);
  EXPECT_EQ(rec->fail_count, 3u);
  EXPECT_EQ(fc.sys.system_calls.size(), 1u);
}

TEST(LoopbackTimeout, AnEventWhoseEnvironmentCannotBeSetIsReportedAndStaysCounted) {
  LoopbackCore fc;
  fc.start(1, 32, 0, 1000);
  VpciRecord* rec = fc.find(1, 32);
  fc.advance(3s);  // two failures, the third cell sent
  fc.new_output();
  // Armed after the third cell was built, so the next allocation to fail is the event's and not
  // the cell's.
  fc.sys.fail_allocation_at(1);  // the first variable's buffer
  fc.advance(900ms);
  EXPECT_EQ(fc.new_output(), std::string(kEteFailure132) + "Event OAM_Fx_LB_FAIL failed!\n");
  EXPECT_TRUE(fc.sys.system_calls.empty());
  EXPECT_EQ(rec->fail_count, 3u);
  // Failures 4 and 5 pass without a second attempt at the lost event, because the count was not
  // rolled back.
  fc.advance(2s);
  EXPECT_TRUE(fc.sys.system_calls.empty());
  fc.advance(1s);
  ASSERT_EQ(fc.sys.system_calls.size(), 1u) << "the next event comes three failures later";
  EXPECT_EQ(fc.sys.system_calls[0].oam_env, event_env("1", "32", "ETE", "OAM_F5_LB_FAIL"));
  EXPECT_EQ(rec->fail_count, 6u);
}

TEST(LoopbackTimeout, ACountedTestWithoutResponsesEndsAtItsLastTimeout) {
  LoopbackCore fc;
  // The reader is opened before the test starts, so it is there when the result is written to the
  // FIFO.
  Fd reader = open_fifo_reader(fc.fifo_path("stats", 1, 32));
  ASSERT_GE(reader.get(), 0);
  // The upper 16 bits of the last argument give the number of cells, 4, and the lower 16 the
  // period in ms.
  fc.start(1, 32, 4, (4u << 16) | 1000);
  VpciRecord* rec = fc.find(1, 32);
  fc.new_output();
  // Three timeouts, at 1.9, 2.9 and 3.9 s, have taken remaining from 4 to 1; cell 4 is sent only
  // at 4 s.
  fc.advance(3900ms);
  EXPECT_EQ(rec->lb_state, 1);
  EXPECT_EQ(rec->remaining, 1u);
  EXPECT_TRUE(read_available(reader).empty());

  fc.advance(1s);
  EXPECT_EQ(fc.new_output(), std::string(kEteFailure132) + kEteFailure132 + kEteFailure132 + kEteFailure132);
  // VPI and VCI come first. The other four words are the result of a test without any response:
  // 0xFFFFFFFF in the third of them, 0 in the rest.
  EXPECT_EQ(be32_words(read_available(reader)), (std::vector<uint32_t>{1, 32, 0, 0, 0xFFFFFFFF, 0}));
  EXPECT_EQ(rec->lb_state, 0);
  EXPECT_EQ(rec->lb_active[0], 0);
  EXPECT_EQ(rec->counted, 0);
  EXPECT_EQ(rec->remaining, 0u);
  fc.advance(10ms);
  EXPECT_EQ(rec->tx_timer[0], 0u);
  EXPECT_EQ(rec->resp_timer[0], 0u);
  EXPECT_EQ(fc.sys.live_timers(), 0u);
  // Long enough for five more periods: a timer left behind would show as a fifth cell or another
  // failure line.
  fc.advance(5s);
  EXPECT_EQ(fc.sys.sent.size(), 4u);
  EXPECT_EQ(fc.new_output(), "");
}

TEST(LoopbackTimeout, ACountedTestOfNoCellsNeverEndsByItself) {
  LoopbackCore fc;
  Fd reader = open_fifo_reader(fc.fifo_path("stats", 1, 32));
  fc.start(1, 32, 4, 1000);  // upper half 0: no cells
  VpciRecord* rec = fc.find(1, 32);
  fc.advance(5900ms);
  EXPECT_EQ(rec->fail_count, 5u);
  // Five timeouts leave remaining at 0. It is not decremented past zero, which would wrap the
  // unsigned count.
  EXPECT_EQ(rec->remaining, 0u);
  EXPECT_EQ(rec->counted, 1);
  EXPECT_EQ(rec->lb_state, 1);
  EXPECT_TRUE(read_available(reader).empty());
}

TEST(LoopbackTimeout, TheSegmentTimeoutNeverEndsACountedTest) {
  LoopbackCore fc;
  VpciRecord* rec = getVpciPtr(fc.core, 1, 32);
  rec->lb_active[1] = 1;
  rec->counted = 1;
  // One cell left is the state in which an end-to-end timeout would finish the test; the segment
  // callback must leave it alone.
  rec->remaining = 1;
  lb_timeout_seg(fc.core, rec);
  EXPECT_EQ(rec->remaining, 1u);
  EXPECT_EQ(rec->counted, 1);
}

TEST(LoopbackScopes, TheTwoScopesShareTheCellCounterAndTheFailureCount) {
  LoopbackCore fc;
  fc.start(1, 32, 0, 1000);
  fc.start(1, 32, 1, 1000);
  VpciRecord* rec = fc.find(1, 32);
  fc.new_output();
  fc.advance(1s);
  ASSERT_EQ(fc.sys.sent.size(), 2u);
  EXPECT_EQ(rec->counters[kCounterLbSent], 2u);
  fc.advance(900ms);
  EXPECT_EQ(fc.new_output(), std::string(kEteFailure132) + "f5 Loopback segment failure VPI/VCI:1/ 32\n");
  EXPECT_EQ(rec->fail_count, 2u);
  // Both timers expire at the same moments, end-to-end first. With one shared count the third
  // failure falls to that scope and the sixth to the segment, so the events alternate although
  // neither scope lost three cells by then at the first event.
  fc.advance(1s);  // failures 3 (end-to-end) and 4 (segment)
  ASSERT_EQ(fc.sys.system_calls.size(), 1u);
  EXPECT_EQ(fc.sys.system_calls[0].oam_env.at("OAM_SCOPE"), "ETE");
  fc.advance(1s);  // failures 5 (end-to-end) and 6 (segment)
  ASSERT_EQ(fc.sys.system_calls.size(), 2u);
  EXPECT_EQ(fc.sys.system_calls[1].oam_env.at("OAM_SCOPE"), "SEG");
  EXPECT_EQ(rec->fail_count, 6u);
  EXPECT_EQ(rec->counters[kCounterLbSent], 6u);
  // Separate tags per scope.
  std::vector<uint32_t> ete, seg;
  // Sorts the sent cells by the PTI in their header, 5 being end-to-end, and keeps their sending
  // order.
  for (const auto& m : fc.sys.sent) (decode_header(m.record).pti == 5 ? ete : seg).push_back(corr_tag_of(m.record));
  EXPECT_EQ(ete, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(seg, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(LoopbackScopes, AStartOnOneScopeSetsTheResponseTimeoutOfBoth) {
  LoopbackCore fc;
  fc.start(1, 32, 0, 1000);
  fc.start(1, 32, 1, 5000);
  VpciRecord* rec = fc.find(1, 32);
  // Counted in units of 10 ms: the 5000 ms period less 100 ms is 4900 ms. The second start
  // replaced the value set by the first.
  EXPECT_EQ(rec->resp_timeout, 490u);
  fc.new_output();
  // Segment cells leave at 5, 10, 15 and 20 s; the first three time out at 9.9, 14.9 and 19.9 s,
  // and the fourth is still waiting. End-to-end cells leave every second, well inside 4.9 s.
  fc.advance(20s);
  // The end-to-end response timer is pushed back at every cell and never
  // runs out; only the segment test reports its losses.
  const std::string seg = "f5 Loopback segment failure VPI/VCI:1/ 32\n";
  EXPECT_EQ(fc.new_output(), seg + seg + seg);
  EXPECT_EQ(rec->counters[kCounterLbSent], 20u + 4u);
}

}  // namespace
}  // namespace atmoam::test
