// The order the receive loop keeps, on a fresh core and the fake clock:
// an expiry noted while a record is handled runs before the next record of
// its batch; while the event script runs, expiries take their place among
// the deferred records and everything replays in arrival order afterwards;
// a far-end cell read by the test state waits behind what is deferred on
// its connection, a request is answered at once; and
// the script is ended when it runs past its bound.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/script_wait.h"
#include "tests/unit/loopback_fixture.h"

namespace atmoam::test {
namespace {

constexpr char kFailure132[] = "Loopback end to end failure VPI/VCI: 1/32\n";

OamRecord command_record(uint8_t code, uint8_t vpi, uint8_t vci, uint8_t mode = 0) {
  OamRecord r{};
  put_be32(r.bytes + kHeader, make_header(0, 0, 0));
  r.bytes[kOamType] = kOamLoopback;
  r.bytes[5] = vpi;
  r.bytes[6] = vci;
  r.bytes[7] = mode;
  r.bytes[9] = code;
  return with_crc(r);
}
OamRecord stop_record(uint8_t vpi, uint8_t vci) { return command_record(4, vpi, vci, 0); }
OamRecord reset_record(uint8_t vpi, uint8_t vci) { return command_record(12, vpi, vci); }

OamRecord response(uint8_t vpi, uint16_t vci, uint32_t tag) { return make_cell(vpi, vci, 5, kOamLoopback, 0, tag); }
OamRecord request(uint8_t vpi, uint16_t vci, uint32_t tag, uint8_t indication = 1) {
  return make_cell(vpi, vci, 5, kOamLoopback, indication, tag);
}

// An end-to-end test on 1/32 with a period of 1 s (response timeout
// 900 ms) whose first cell, tag 1, went out at 1 s.
struct TestRunning : LoopbackCore {
  TestRunning() {
    start(1, 32, 0, 1000);
    advance(1000ms);
    rec = find(1, 32);
    new_output();
  }
  void drain() {
    for (int i = 0; i < 100 && (sys.queued_messages() > 0 || core.deferred.count > 0); ++i) step();
  }
  // The wait while a script runs that lasts `waits` waits, each running
  // `at_wait` with its number (1, 2, ...).
  void run_script(int waits, std::function<void(int)> at_wait) {
    sys.script_waits = waits;
    int n = 0;
    sys.on_wait = [&] { at_wait(++n); };
    answer_while_script_runs(core, sys.spawn_shell("script"));
    sys.on_wait = nullptr;
  }
  VpciRecord* rec = nullptr;
};

// ---- between the records of a batch

TEST(LoopOrder, AnExpiryNotedWhileARecordIsHandledRunsBeforeTheNextRecord) {
  for (const auto& m : kReceiveModes) {
    SCOPED_TRACE(m.name);
    TestRunning fc;
    fc.use(m);
    fc.advance(899ms);  // 1 ms before the response timer runs out
    // A far-end request, then the response to tag 1, queued together; the
    // request's handling takes 2 ms, during which the response timer runs
    // out.
    fc.sys.inject(request(1, 40, 9));
    fc.sys.inject(response(1, 32, 1));
    int looks = 0;
    fc.sys.on_take_expiry = [&] {
      if (++looks == 2) fc.sys.advance(2ms);
    };
    fc.drain();
    // The failure comes before the response, which is then late: it still
    // matches (its cell is the last one sent) and clears the failure count.
    EXPECT_EQ(fc.new_output(), std::string("l") + kFailure132 + "l");
    EXPECT_EQ(fc.rec->counters[1], 1u);
    EXPECT_EQ(fc.rec->fail_count, 0u);
    ASSERT_EQ(fc.sys.sent.size(), 2u);  // tag 1, then the answer to the request
    EXPECT_EQ(corr_tag_of(fc.sys.sent[1].record), 9u);
  }
}

TEST(LoopOrder, AnExpiryAfterTheLastRecordOfABatchRunsAtTheNextTurn) {
  TestRunning fc;
  fc.advance(899ms);
  fc.sys.inject(request(1, 40, 9));
  fc.sys.inject(request(1, 41, 9));
  int looks = 0;
  fc.sys.on_take_expiry = [&] {
    if (++looks == 2) fc.sys.advance(2ms);  // while the first request is handled
  };
  fc.step();
  EXPECT_EQ(fc.new_output(), std::string("l") + kFailure132 + "l");
  EXPECT_EQ(fc.sys.noted_expiries(), 0u);
}

TEST(LoopOrder, AnExpiryTakenLateInABatchGoesBehindWhatWasReceivedAndQueued) {
  // The process does not run for 300 ms while the first record of three is
  // handled (stopped): the response timer falls due meanwhile and is taken
  // late. The response received with it, and the one still queued, came
  // before the expiry was seen: the first matches tag 1, and the expiry,
  // stale by then, is no failure.
  for (const auto& m : kReceiveModes) {
    SCOPED_TRACE(m.name);
    TestRunning fc;
    fc.use(m);
    fc.advance(800ms);
    fc.sys.inject(request(1, 40, 9));
    fc.sys.inject(response(1, 32, 1));
    fc.sys.inject(request(1, 41, 9));
    int looks = 0;
    fc.sys.on_take_expiry = [&] {
      if (++looks == 2) fc.sys.advance(300ms);
    };
    fc.drain();
    EXPECT_EQ(fc.new_output(), "lll");
    EXPECT_EQ(fc.rec->counters[1], 1u) << "the response matched";
    EXPECT_EQ(fc.rec->fail_count, 0u);
    EXPECT_EQ(fc.sent_tags(), (std::vector<uint32_t>{1, 9, 9, 2})) << "tag 1, the two answers, tag 2 (due at 2 s)";
  }
}

// ---- the deferred sequence after the event script

TEST(LoopOrder, AfterTheScriptResponsesAndExpiriesReplayInArrivalOrder) {
  const struct {
    const char* name;
    bool response_first;
    std::string output;
    uint32_t fail_count_after_replay;
  } cases[] = {
      // Handled when it came, the response would have stopped the timer.
      {"response before its timeout", true, "l", 0},
      // A response after its timeout is late, as at any other time.
      {"response after its timeout", false, std::string(kFailure132) + "l", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestRunning fc;
    fc.run_script(3, [&](int wait) {
      if (wait > 2) return;
      const bool respond = wait == (tc.response_first ? 1 : 2);
      if (respond) fc.sys.inject(response(1, 32, 1));
      if (!respond) fc.sys.advance(950ms);  // past the response timer, before the next cell
    });
    EXPECT_EQ(fc.new_output(), "") << "something was handled while the script ran";
    EXPECT_EQ(fc.core.deferred.count, 2u);
    fc.drain();
    EXPECT_EQ(fc.new_output(), tc.output);
    EXPECT_EQ(fc.rec->counters[1], 1u);
    EXPECT_EQ(fc.rec->fail_count, tc.fail_count_after_replay);
    fc.advance(50ms);  // the next cell goes out as planned
    EXPECT_EQ(fc.sent_tags(), (std::vector<uint32_t>{1, 2}));
  }
}

TEST(LoopOrder, ATimerTakesOnePlaceHoweverOftenItExpiresDuringTheScript) {
  TestRunning fc;
  fc.run_script(5, [&](int) { fc.sys.advance(1s); });  // four periods pass
  EXPECT_EQ(fc.core.deferred.count, 2u) << "the response timer once, the transmit timer once";
  fc.drain();
  EXPECT_EQ(fc.new_output(), kFailure132);
  EXPECT_EQ(fc.sent_tags(), (std::vector<uint32_t>{1, 2}));
}

TEST(LoopOrder, ATimerArmedAgainAfterTheScriptRunsTheExpiryOfItsNewArming) {
  // Both timers expire during the script; right after it (a counted test
  // that ends at the expiry that ran the script) the stop arms them again
  // for one tick, which makes their deferred expiries stale. The expiries
  // of that tick still run, and release the timers.
  TestRunning fc;
  fc.run_script(2, [&](int wait) {
    if (wait == 1) fc.sys.advance(1s);
  });
  ASSERT_EQ(fc.core.deferred.count, 2u);
  ASSERT_EQ(stop_loopback(fc.core, 1, 32, 0), 0);
  fc.sys.advance(10ms);
  fc.drain();
  fc.step();
  EXPECT_EQ(fc.rec->tx_timer[0], 0u) << "the transmit timer's expiry after the stop was lost";
  EXPECT_EQ(fc.rec->resp_timer[0], 0u) << "the response timer's expiry after the stop was lost";
  EXPECT_EQ(fc.core.deferred.count, 0u);
}

TEST(LoopOrder, TheExpiryOfANewArmingComesBehindWhatWasDeferredBeforeIt) {
  // Both timers' expiries wait from the script's time, and a far-end
  // cell on the same connection that only the test state makes a request
  // waits behind them. Then the stop arms the timers again: their new
  // expiries are the last things that happened, so the cell comes first,
  // one per turn (no test runs by then: it is no request).
  TestRunning fc;
  fc.run_script(3, [&](int wait) {
    if (wait == 1) fc.sys.advance(1s);
    if (wait == 2) fc.sys.inject(request(1, 32, 77, 2));
  });
  ASSERT_EQ(fc.core.deferred.count, 3u);
  ASSERT_EQ(stop_loopback(fc.core, 1, 32, 0), 0);
  fc.sys.advance(10ms);
  fc.step();
  EXPECT_EQ(fc.new_output(), "l\n we are not supposed to get it, LB_State: 0 Scope:0ERROR: Discarding packet\n")
      << "the new arming's expiry ran ahead of the cell";
  EXPECT_NE(fc.rec->resp_timer[0], 0u) << "the response timer was released before the cell was handled";
  fc.drain();
  EXPECT_EQ(fc.rec->tx_timer[0], 0u);
  EXPECT_EQ(fc.rec->resp_timer[0], 0u);
  EXPECT_EQ(fc.core.deferred.count, 0u);
}

TEST(LoopOrder, ExpiriesNotedBeforeTheScriptRunWhenItsCallbackReturns) {
  // Two tests whose response timers run out at the same instant: the
  // first one's event script runs while the second's expiry waits; it runs
  // once the script's callback has returned, before anything deferred.
  LoopbackCore fc;
  fc.start(1, 32, 0, 1000);
  fc.start(1, 33, 0, 1000);
  fc.advance(1000ms);
  VpciRecord* a = fc.find(1, 32);
  a->fail_count = 2;  // the next failure raises the event
  fc.sys.script_waits = 2;
  fc.sys.on_wait = [&] {
    fc.sys.inject(response(1, 33, 1));
    fc.sys.on_wait = nullptr;
  };
  fc.new_output();
  fc.advance(900ms);
  EXPECT_EQ(fc.sys.system_calls.size(), 1u);
  EXPECT_EQ(fc.new_output(), std::string(kFailure132) + "Loopback end to end failure VPI/VCI: 1/33\n");
  ASSERT_EQ(fc.core.deferred.count, 1u);
  fc.step();
  EXPECT_EQ(fc.new_output(), "l") << "the late response to 1/33 after its failure";
  EXPECT_EQ(fc.find(1, 33)->fail_count, 0u);
}

TEST(LoopOrder, ARecordOfTheBatchBehindTheScriptWaitsBehindNothingThatCameLater) {
  // The event runs between the records of a batch: the rest of the batch
  // came first and is handled first after the script.
  TestRunning fc;
  fc.rec->fail_count = 2;
  fc.advance(899ms);
  fc.sys.inject(request(1, 40, 1));
  fc.sys.inject(reset_record(1, 41));  // waits: a command
  fc.sys.inject(request(1, 41, 2));    // answered: the reset is handled without it
  int looks = 0;
  fc.sys.on_take_expiry = [&] {
    if (++looks == 2) fc.sys.advance(2ms);  // the event, after the first record
  };
  fc.sys.script_waits = 2;
  fc.sys.on_wait = [&] {
    fc.sys.inject(request(1, 41, 3));  // during the script: after the rest of the batch
    fc.sys.on_wait = nullptr;
  };
  fc.step();
  EXPECT_EQ(fc.sys.system_calls.size(), 1u);
  EXPECT_EQ(fc.new_output(), std::string("l") + kFailure132 + "ll");
  EXPECT_EQ(fc.core.deferred.count, 1u);
  fc.drain();
  EXPECT_EQ(fc.new_output(), "");
  EXPECT_EQ(fc.find(1, 41)->counters[2], 2u) << "both requests counted after the reset";
  const std::vector<uint32_t> tags = fc.sent_tags();
  EXPECT_EQ(tags, (std::vector<uint32_t>{1, 1, 2, 3}));
}

TEST(LoopOrder, AScriptEndedAtOnceLeavesTheRestOfTheBatchAsOneRecordAtATime) {
  // The event runs after the first record of a batch and its script has
  // ended at the first look; the test's next cell falls due once the
  // second record is handled. It goes out before the answer to the third
  // record, as it does when that record still waits on the socket.
  for (const auto& m : kReceiveModes) {
    SCOPED_TRACE(m.name);
    TestRunning fc;
    fc.use(m);
    fc.rec->fail_count = 2;
    fc.advance(899ms);
    fc.sys.inject(request(1, 40, 1));
    fc.sys.inject(request(1, 41, 2));
    fc.sys.inject(request(1, 42, 3));
    int looks = 0;
    bool cell_due = false;
    fc.sys.on_take_expiry = [&] {
      if (++looks == 2) fc.sys.advance(2ms);  // the event, after the first record
      const VpciRecord* second = fc.find(1, 41);
      if (!cell_due && second != nullptr && second->counters[2] == 1) {
        cell_due = true;
        fc.sys.advance(100ms);  // to the test's next cell, tag 2, at 2 s
      }
    };
    fc.sys.script_waits = 0;
    fc.drain();
    fc.step();
    EXPECT_EQ(fc.sys.system_calls.size(), 1u);
    EXPECT_TRUE(cell_due);
    EXPECT_EQ(fc.sent_tags(), (std::vector<uint32_t>{1, 1, 2, 2, 3}));
  }
}

// ---- a request waits behind what is deferred on its connection

OamRecord status_record() { return command_record(14, 0, 0); }

TEST(LoopOrder, ARequestDuringTheScriptIsAnsweredAtOnceUnlessItsReadingWaitsOnItsConnection) {
  // A cell whose byte 5 says "request" is one whatever the test state: it
  // is answered at once, and a reset deferred before it is handled without
  // it. A cell that only a running test makes a request waits behind what
  // is deferred on its connection; the status report concerns none.
  struct Case {
    const char* name;
    std::vector<OamRecord> first;  // deferred
    OamRecord cell;                // then this cell of the far end
    bool at_once;
    std::string output_after;
    uint32_t answers;  // to `cell`
  };
  const Case cases[] = {
      {"counters reset, then a request", {reset_record(1, 32)}, request(1, 32, 7), true, "", 1},
      {"own response, then a request", {response(1, 32, 1)}, request(1, 32, 7), true, "l", 1},
      // Once the test is stopped, a cell with byte 5 = 2 is no request.
      {"stop, then a cell that was a request only while the test ran",
       {stop_record(1, 32)},
       request(1, 32, 7, 2),
       false,
       "l\n we are not supposed to get it, LB_State: 0 Scope:0ERROR: Discarding packet\n",
       0},
      {"status report, then a cell read by the test state", {status_record()}, request(1, 32, 7, 2), true, "", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestRunning fc;
    const std::size_t sent_before = fc.sys.sent.size();
    fc.run_script(2, [&](int wait) {
      if (wait != 1) return;
      for (const OamRecord& r : tc.first) fc.sys.inject(r);
      fc.sys.inject(tc.cell);
      fc.sys.inject(request(1, 33, 8));  // another channel: answered at once
    });
    ASSERT_EQ(fc.sys.sent.size(), sent_before + 1 + (tc.at_once ? 1 : 0));
    EXPECT_EQ(corr_tag_of(fc.sys.sent.back().record), 8u);
    EXPECT_EQ(fc.new_output(), tc.at_once ? "ll" : "l");
    fc.drain();
    EXPECT_EQ(fc.new_output(), tc.output_after);
    EXPECT_EQ(fc.sys.sent.size(), sent_before + 1 + tc.answers);
    EXPECT_EQ(fc.rec->counters[2], tc.answers) << "counted, and kept by a reset that came before it";
  }
}

TEST(LoopOrder, TheCallbackThatRunsTheScriptConcernsItsConnection) {
  // A counted test of one cell whose timeout is its third failure: the
  // callback ends the test and runs the event script. A cell that the
  // running test would take for a request is read after the callback.
  LoopbackCore fc;
  fc.start(1, 32, kModeCounted, (1u << 16) | 1000);
  fc.advance(1000ms);
  fc.find(1, 32)->fail_count = 2;
  fc.new_output();
  const std::size_t sent_before = fc.sys.sent.size();
  fc.sys.script_waits = 2;
  fc.sys.on_wait = [&] {
    fc.sys.inject(request(1, 32, 7, 2));
    fc.sys.on_wait = nullptr;
  };
  fc.advance(900ms);
  EXPECT_EQ(fc.sys.system_calls.size(), 1u);
  EXPECT_EQ(fc.sys.sent.size(), sent_before) << "answered while the callback that ends the test ran";
  for (int i = 0; i < 10 && fc.core.deferred.count > 0; ++i) fc.step();
  const std::string out = fc.new_output();
  EXPECT_NE(out.find("l\n we are not supposed to get it, LB_State: 0 Scope:0ERROR: Discarding packet\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(fc.sys.sent.size(), sent_before);
}

TEST(LoopOrder, ARequestWaitsBehindADeferredExpiryOfItsConnection) {
  TestRunning fc;
  fc.run_script(3, [&](int wait) {
    if (wait == 1) fc.sys.advance(1000ms);               // the response and transmit timers of 1/32
    if (wait == 2) fc.sys.inject(request(1, 32, 7, 2));  // a request while the test runs
  });
  EXPECT_EQ(fc.sys.sent.size(), 1u) << "answered ahead of the expiries of its connection";
  fc.drain();
  // The failure, the next cell (tag 2), then the answer.
  EXPECT_EQ(fc.new_output(), std::string(kFailure132) + "l");
  EXPECT_EQ(fc.sent_tags(), (std::vector<uint32_t>{1, 2, 7}));
}

// ---- a process that was stopped (SIGSTOP, then SIGCONT)

TEST(LoopOrder, AfterAStopTheRecordsThatWaitedGoBeforeTheExpiriesThatFellDue) {
  // Cell 1 went out at 1 s; its answer arrives 20 ms later, while the
  // process is stopped for 10 s, during which the response timer (1.9 s)
  // and the transmit timer fell due. The answer is handled first: it
  // matches in time, and the response expiry it stopped does not run.
  for (const auto& m : kReceiveModes) {
    SCOPED_TRACE(m.name);
    TestRunning fc;
    fc.use(m);
    fc.sys.advance(20ms);
    fc.sys.inject(response(1, 32, 1));
    fc.sys.inject(request(1, 40, 5));
    fc.sys.advance(10s);
    fc.step();
    EXPECT_EQ(fc.sent_tags(), (std::vector<uint32_t>{1, 5})) << "the request was not answered first";
    fc.drain();
    EXPECT_EQ(fc.new_output(), "ll") << "a false failure, or the answer taken for late";
    EXPECT_EQ(fc.rec->counters[1], 1u);
    EXPECT_EQ(fc.rec->history[0].answered, 1u);
    EXPECT_EQ(fc.rec->history[0].timeouts, 0u);
    EXPECT_EQ(fc.sent_tags().back(), 2u) << "the transmit expiry still sent the next cell";
  }
}

TEST(LoopOrder, ExpiriesOnTimeRunBeforeTheRecordsQueuedWithThem) {
  // Not stopped: a record that comes with the response expiry at the same
  // wake-up is taken after it, as ever.
  TestRunning fc;
  fc.sys.advance(900ms);
  fc.sys.inject(response(1, 32, 1));
  fc.step();
  EXPECT_EQ(fc.new_output(), kFailure132);
  fc.drain();
  EXPECT_EQ(fc.rec->history[0].late, 1u);
}

// ---- the bound of the script

TEST(ScriptBound, AScriptPastItsTimeIsEndedWithOneLineAndTheLoopGoesOn) {
  // Waits of 100 ms each. The rest of the group may outlive a shell ended
  // by SIGTERM (its script's trap runs): it gets the rest of the second
  // and SIGKILL only if something of it is left then.
  const struct {
    const char* name;
    bool ignores_sigterm;
    int group_outlives;        // waits, -1: until SIGKILL
    bool killed;               // SIGKILL a second after SIGTERM
    int64_t returns_after_ms;  // the wait returns this long after SIGTERM, at least
  } cases[] = {
      {"ends at SIGTERM", false, 0, false, 0},
      {"the rest of its group ends 300 ms after its shell", false, 3, false, 300},
      {"the rest of its group stays", false, -1, true, 1000},
      {"ignores SIGTERM", true, 0, true, 1000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestRunning fc;
    fc.core.script_timeout_s = 2;
    fc.sys.script_ignores_sigterm = tc.ignores_sigterm;
    fc.sys.script_group_outlives = tc.group_outlives;
    fc.sys.script_waits = 1000;
    fc.sys.on_wait = [&] { fc.sys.advance(100ms); };
    const int64_t start = fc.sys.now_ns();
    answer_while_script_runs(fc.core, fc.sys.spawn_shell("sleep 100"));
    fc.sys.on_wait = nullptr;
    const int64_t returned = fc.sys.now_ns();
    EXPECT_EQ(fc.new_output(), "oam: event script still running after 2 s: ended\n");
    ASSERT_EQ(fc.sys.group_signals.size(), tc.killed ? 2u : 1u);
    const auto& term = fc.sys.group_signals[0];
    EXPECT_EQ(term.pgid, FakeSys::kScriptPid);
    EXPECT_EQ(term.signo, SIGTERM);
    EXPECT_GE(term.at_ns - start, 2000000000);
    EXPECT_LT(term.at_ns - start, 2200000000);
    EXPECT_GE(returned - term.at_ns, tc.returns_after_ms * 1000000);
    EXPECT_LT(returned - term.at_ns, (tc.returns_after_ms + 200) * 1000000);
    if (tc.killed) {
      const auto& kill = fc.sys.group_signals[1];
      EXPECT_EQ(kill.signo, SIGKILL);
      EXPECT_GE(kill.at_ns - term.at_ns, 1000000000);
      EXPECT_LT(kill.at_ns - term.at_ns, 1200000000);
    }
    // As after any script: the deferred expiries of the test run.
    fc.drain();
    EXPECT_EQ(fc.new_output(), kFailure132);
  }
}

TEST(ScriptBound, TheScriptWaitNeverWaitsPastTheNextThingItMustDo) {
  TestRunning fc;
  fc.core.script_timeout_s = 1;
  fc.sys.script_ignores_sigterm = true;
  fc.sys.script_waits = 40;
  fc.sys.script_wait_step = 100ms;
  answer_while_script_runs(fc.core, fc.sys.spawn_shell("script"));
  ASSERT_EQ(fc.sys.group_signals.size(), 2u);
  // Until SIGKILL each wait ends by the next step of the bound at the
  // latest; after it, the shell's end (SIGCHLD) ends the wait.
  const int64_t killed_at = fc.sys.group_signals[1].at_ns;
  ASSERT_FALSE(fc.sys.script_waits_log.empty());
  EXPECT_EQ(fc.sys.script_waits_log[0].timeout_ms, 1000);
  for (const auto& w : fc.sys.script_waits_log) {
    if (w.at_ns > killed_at) break;
    EXPECT_GE(w.timeout_ms, 0) << "an unbounded wait while the script's bound pends";
    EXPECT_LE(w.timeout_ms, 1000);
  }
}

TEST(ScriptBound, AScriptWithinItsTimeIsLeftAlone) {
  TestRunning fc;
  fc.core.script_timeout_s = 60;
  fc.sys.script_waits = 5;
  fc.sys.script_wait_step = 1s;
  answer_while_script_runs(fc.core, fc.sys.spawn_shell("script"));
  EXPECT_TRUE(fc.sys.group_signals.empty());
  EXPECT_EQ(fc.new_output(), "");
}

// ---- the per-cell mark

TEST(CellMarks, WithoutThemOnlyTheLInIsLeftOut) {
  const OamRecord cells[] = {request(1, 32, 5), response(1, 33, 5), make_cell(1, 6, 5)};
  for (const bool marks : {true, false}) {
    SCOPED_TRACE(marks ? "marks" : "no marks");
    LoopbackCore fc;
    fc.core.cell_marks = marks;
    for (const OamRecord& c : cells) fc.receive(c);
    const std::string rest =
        "\n we are not supposed to get it, LB_State: 0 Scope:0ERROR: Discarding packet\n"
        "Invalid Cell received\n";
    EXPECT_EQ(fc.flushed_output(), marks ? "ll" + rest : rest);
    EXPECT_EQ(fc.sys.sent.size(), 1u);
  }
}

}  // namespace
}  // namespace atmoam::test
