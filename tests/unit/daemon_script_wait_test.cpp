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

// What the script wait keeps: every command, growing the sequence as it
// must; cells up to their bound; when memory runs out, a cell goes before
// a command. The line names what was dropped.
struct KeepCase {
  const char* name;
  std::size_t commands;   // stop commands, then
  std::size_t responses;  // loopback responses of no test, then
  std::size_t ais;        // AIS cells, then
  std::size_t commands_after;
  bool no_memory;  // every allocation fails: the sequence cannot grow
  std::size_t kept;
  std::string line;
};

class ScriptWaitKeeps : public ::testing::TestWithParam<KeepCase> {};

TEST_P(ScriptWaitKeeps, CommandsAlwaysCellsUpToTheirBound) {
  const KeepCase& c = GetParam();
  ScriptCore fc;
  const std::size_t live_before = fc.sys.live_bytes();
  if (c.no_memory) fc.sys.fail_allocation_if = [](std::size_t) { return true; };
  fc.sys.on_wait = [&] {
    for (std::size_t i = 0; i < c.commands; ++i) fc.sys.inject(stop_record(1, 32));
    for (std::size_t i = 0; i < c.responses; ++i) fc.sys.inject(make_cell(1, 32, 5, kOamLoopback, 0, 7));
    for (std::size_t i = 0; i < c.ais; ++i) fc.sys.inject(make_cell(1, 33, 5, 0x10, 0, 0));
    for (std::size_t i = 0; i < c.commands_after; ++i) fc.sys.inject(stop_record(1, 34));
    fc.sys.on_wait = nullptr;
  };
  answer_while_script_runs(fc.core, fc.sys.spawn_shell("script"));
  EXPECT_EQ(fc.core.deferred.count, c.kept);
  EXPECT_EQ(fc.output(), c.line);
  // Everything kept is handled, one per turn, and the sequence's memory
  // goes once it is empty.
  fc.sys.fail_allocation_if = nullptr;
  for (std::size_t i = 0; i < c.kept; ++i) fc.step();
  EXPECT_EQ(fc.core.deferred.count, 0u);
  EXPECT_EQ(fc.core.deferred.grown, nullptr);
  EXPECT_LT(fc.sys.live_bytes() - live_before, 4 * sizeof(VpciRecord)) << "the connection records alone";
}

INSTANTIATE_TEST_SUITE_P(
    ScriptWait, ScriptWaitKeeps,
    ::testing::Values(
        KeepCase{"ManyCommandsGrowTheSequence", 5000, 0, 0, 0, false, 5000, ""},
        KeepCase{"CellsPastTheirBoundAreDroppedCommandsAfterThemKept", 0, kDeferredCells, 7, 3, false,
                 kDeferredCells + 3,
                 "oam: 7 cells dropped while the event script ran (at most 16384 wait): 0 loopback, 7 AIS/RDI, 0 "
                 "other\n"},
        // Without memory, cells leave room for 64 commands (and the
        // expiries' room stays free); only then is a command refused.
        KeepCase{"NoMemoryCellsGoFirstThenCommandsTakeTheRoomLeft", 0, 400, 0, 100, true, 256,
                 "oam: 208 cells dropped while the event script ran (at most 16384 wait): 208 loopback, 0 AIS/RDI, 0 "
                 "other\noam: 36 commands dropped while the event script ran: no memory to keep them\n"}),
    [](const auto& p) { return std::string(p.param.name); });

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
  // The shell ends at SIGTERM, and its group with it: nothing is left for
  // SIGKILL.
  ASSERT_EQ(fc.sys.group_signals.size(), 1u);
  EXPECT_EQ(fc.sys.group_signals[0].pgid, FakeSys::kScriptPid);
  EXPECT_EQ(fc.sys.group_signals[0].signo, SIGTERM);
  EXPECT_LE(fc.sys.script_waits_log.size(), 2u);
  EXPECT_EQ(fc.output(), "") << "a termination is no script timeout";
  fc.step();
  EXPECT_EQ(fc.sys.ended_by, std::vector<int>{SIGTERM});
}

}  // namespace
}  // namespace atmoam::test
