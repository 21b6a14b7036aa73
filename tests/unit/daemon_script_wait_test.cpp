// The wait while the event script runs, on a fresh core: far-end requests
// are answered then, every other record is kept in arrival order for the
// loop, and what does not fit is dropped with one line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/script_wait.h"
#include "tests/unit/loopback_fixture.h"

namespace atmoam::test {
namespace {

OamRecord stop_record(uint8_t vpi, uint8_t vci) {
  OamRecord r{};
  put_be32(r.bytes + kHeader, make_header(0, 0, 0));
  r.bytes[4] = kOamLoopback;
  r.bytes[5] = vpi;
  r.bytes[6] = vci;
  r.bytes[9] = 4;  // stop
  return with_crc(r);
}

struct ScriptCore : LoopbackCore {
  ScriptCore() { sys.script_waits = 3; }
};

TEST(ScriptWait, RequestsAreAnsweredAtOnceTheRestWaitsInOrder) {
  ScriptCore fc;
  fc.start(1, 32, 0, 1000);
  fc.advance(1000ms);  // the test's first cell, tag 1, is out
  const OamRecord request = make_cell(1, 40, 5, kOamLoopback, 1, 9);
  const OamRecord segment_request = make_cell(1, 40, 4, kOamLoopback, 1, 10);
  const OamRecord response = make_cell(1, 32, 5, kOamLoopback, 0, 1);  // the test's own tag 1
  const OamRecord stop = stop_record(1, 32);
  int waits = 0;
  fc.sys.on_wait = [&] {
    if (++waits != 1) return;
    fc.sys.inject(response);
    fc.sys.inject(request);
    fc.sys.inject(stop);
    fc.sys.inject(segment_request);
  };
  fc.new_output();
  const std::size_t sent_before = fc.sys.sent.size();
  answer_while_script_runs(fc.core, fc.sys.spawn_shell("script"));
  // Both requests went back during the script, as at any other time.
  ASSERT_EQ(fc.sys.sent.size(), sent_before + 2);
  OamRecord answer = request;
  answer.bytes[kLoopbackInd] = 0;
  put_be32(answer.bytes + kSenderPid, static_cast<uint32_t>(FakeSys::kDefaultPid));
  fill_crc10(&answer);
  EXPECT_EQ(std::memcmp(fc.sys.sent[sent_before].record.bytes, answer.bytes, kRecordSize), 0);
  EXPECT_EQ(fc.find(1, 40)->counters[2], 2u);
  EXPECT_EQ(fc.find(1, 40)->counters[3], 2u);
  EXPECT_EQ(fc.new_output(), "ll");
  // The response and the stop wait, in arrival order.
  ASSERT_EQ(fc.core.deferred.count, 2u);
  EXPECT_EQ(fc.find(1, 32)->lb_state, 1u) << "the stop was handled during the script";
  fc.step();
  EXPECT_EQ(fc.find(1, 32)->counters[1], 1u) << "the response was matched after the script";
  fc.step();
  EXPECT_EQ(fc.find(1, 32)->lb_state, 0u);
  EXPECT_EQ(fc.core.deferred.count, 0u);
  EXPECT_EQ(fc.new_output(), "l");
}

TEST(ScriptWait, WhatDoesNotFitIsDroppedWithOneLine) {
  ScriptCore fc;
  fc.sys.on_wait = [&] {
    for (std::size_t i = 0; i < kDeferredRecords + 5; ++i) fc.sys.inject(stop_record(1, 32));
    fc.sys.on_wait = nullptr;
  };
  answer_while_script_runs(fc.core, fc.sys.spawn_shell("script"));
  EXPECT_EQ(fc.core.deferred.count, kDeferredRecords);
  EXPECT_EQ(fc.output(), "oam: 5 records dropped while the event script ran\n");
}

TEST(ScriptWait, RecordsOfStrangersAndShortMessagesAreNeitherAnsweredNorKept) {
  ScriptCore fc;
  fc.sys.on_wait = [&] {
    fc.sys.inject(make_cell(1, 40, 5), 777);  // not root
    fc.sys.inject_bytes(std::vector<uint8_t>(20, 0x18));
    fc.sys.on_wait = nullptr;
  };
  answer_while_script_runs(fc.core, fc.sys.spawn_shell("script"));
  EXPECT_TRUE(fc.sys.sent.empty());
  EXPECT_EQ(fc.core.deferred.count, 0u);
  EXPECT_EQ(fc.output(), "");
}

TEST(ScriptWait, ATerminationSignalEndsTheScriptThenTheDaemon) {
  ScriptCore fc;
  fc.sys.script_waits = 1000;
  fc.sys.on_wait = [&] { fc.sys.termination = SIGTERM; };
  answer_while_script_runs(fc.core, fc.sys.spawn_shell("script"));
  // The shell ends at SIGTERM; what may be left of its group gets SIGKILL.
  ASSERT_EQ(fc.sys.group_signals.size(), 2u);
  EXPECT_EQ(fc.sys.group_signals[0].pgid, FakeSys::kScriptPid);
  EXPECT_EQ(fc.sys.group_signals[0].signo, SIGTERM);
  EXPECT_EQ(fc.sys.group_signals[1].signo, SIGKILL);
  EXPECT_LE(fc.sys.script_waits_log.size(), 2u);
  EXPECT_EQ(fc.output(), "") << "a termination is no script timeout";
  fc.step();
  EXPECT_EQ(fc.sys.ended_by, std::vector<int>{SIGTERM});
}

}  // namespace
}  // namespace atmoam::test
