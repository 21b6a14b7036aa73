// The opt-in recovery event: with it, the first response matched after a
// failure event runs the event script again, told how many failures in a
// row the connection had reached; without it, a match runs nothing.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "event/event.h"
#include "tests/unit/loopback_fixture.h"

namespace atmoam::test {
namespace {

using Env = std::map<std::string, std::string>;

Env env_of(const char* vpi, const char* vci, const char* scope, const std::string& num_fail, const char* event) {
  return Env{
      {"OAM_VPI", vpi}, {"OAM_VCI", vci}, {"OAM_SCOPE", scope}, {"OAM_NUM_FAIL", num_fail}, {"OAM_EVENT", event}};
}

// A test of 1/32 on one scope with a period of 1 s, driven by virtual
// time: each lose() lets one cell go unanswered, answer() answers the next
// cell. Between calls the clock stands 100 ms before a cell goes out.
// The far end's answer to the cell `scope` of 1/32 sent last.
void respond_to_last_cell(Core& core, const VpciRecord* rec, unsigned scope) {
  OamRecord cell = as_received(make_cell(1, 32, scope == 0 ? 5 : 4, kOamLoopback, 0, rec->corr_tag[scope]), core.pid);
  if (scope == 0) {
    process_f5_ete(core, &cell, 1, 32);
  } else {
    process_f5_seg(core, &cell, 1, 32);
  }
}

struct RecoveryCore : LoopbackCore {
  RecoveryCore(bool option, unsigned test_scope) : scope(test_scope) {
    core.recovery_event = option;
    start(1, 32, static_cast<uint8_t>(scope), 1000);
    rec = find(1, 32);
    advance(std::chrono::milliseconds(900));
  }

  void lose(int cells) {
    for (int i = 0; i < cells; ++i) advance(std::chrono::seconds(1));
  }

  void answer() {
    advance(std::chrono::milliseconds(150));  // the cell is out
    respond();
    advance(std::chrono::milliseconds(850));
  }

  // The response to the cell last sent.
  void respond() { respond_to_last_cell(core, rec, scope); }

  std::size_t runs() const { return sys.system_calls.size(); }
  const Env& env(std::size_t run) const { return sys.system_calls.at(run).oam_env; }

  unsigned scope;
  VpciRecord* rec = nullptr;
};

TEST(RecoveryEvent, TheFirstMatchAfterAnEventRunsTheScriptWithTheFailuresReached) {
  const struct {
    unsigned scope;
    int lost;
    const char* scope_name;
  } cases[] = {
      {0, 3, "ETE"}, {0, 4, "ETE"}, {0, 5, "ETE"}, {1, 3, "SEG"}, {1, 7, "SEG"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.scope_name << ", " << tc.lost << " lost");
    RecoveryCore fc(true, tc.scope);
    fc.lose(tc.lost);
    const std::size_t events = static_cast<std::size_t>(tc.lost / 3);
    ASSERT_EQ(fc.runs(), events);
    EXPECT_EQ(fc.env(events - 1), env_of("1", "32", tc.scope_name, "3", "OAM_F5_LB_FAIL"));
    fc.new_output();
    fc.answer();
    EXPECT_EQ(fc.new_output(), "l") << "the recovery prints nothing of its own";
    ASSERT_EQ(fc.runs(), events + 1);
    EXPECT_EQ(fc.sys.system_calls[events].command, "oam_event.sh 2> /dev/null");
    EXPECT_EQ(fc.env(events), env_of("1", "32", tc.scope_name, std::to_string(tc.lost), "OAM_F5_LB_RECOVER"));
    EXPECT_EQ(fc.rec->fail_count, 0u);
    EXPECT_EQ(fc.rec->event_raised[tc.scope], 0);
  }
}

TEST(RecoveryEvent, RunsOncePerEventAndAgainAfterTheNextEvent) {
  RecoveryCore fc(true, 0);
  fc.lose(3);
  fc.answer();
  fc.answer();
  ASSERT_EQ(fc.runs(), 2u) << "a second match in a row runs nothing";
  fc.lose(2);
  fc.answer();
  EXPECT_EQ(fc.runs(), 2u) << "two failures raise no event, so their end is no recovery";
  fc.lose(3);
  fc.answer();
  ASSERT_EQ(fc.runs(), 4u);
  EXPECT_EQ(fc.env(2).at("OAM_EVENT"), "OAM_F5_LB_FAIL");
  EXPECT_EQ(fc.env(3), env_of("1", "32", "ETE", "3", "OAM_F5_LB_RECOVER"));
}

TEST(RecoveryEvent, WithoutTheOptionAMatchRunsNothing) {
  RecoveryCore fc(false, 0);
  fc.lose(4);
  ASSERT_EQ(fc.runs(), 1u);
  fc.new_output();
  fc.answer();
  EXPECT_EQ(fc.new_output(), "l");
  EXPECT_EQ(fc.runs(), 1u);
  fc.lose(3);
  EXPECT_EQ(fc.runs(), 2u) << "the failure events go on as before";
}

TEST(RecoveryEvent, AFailureEventThatCouldNotRunHasNoRecovery) {
  RecoveryCore fc(true, 0);
  fc.lose(2);
  fc.advance(std::chrono::milliseconds(150));  // the third cell is out
  fc.sys.fail_allocation_at(1);                // the first variable's buffer
  fc.advance(std::chrono::milliseconds(850));
  EXPECT_EQ(fc.rec->fail_count, 3u);
  ASSERT_EQ(fc.runs(), 0u);
  fc.answer();
  EXPECT_EQ(fc.runs(), 0u);
}

TEST(RecoveryEvent, AVariableThatCannotBeSetIsReportedAndTheRecoveryIsNotTriedAgain) {
  RecoveryCore fc(true, 0);
  // As after an event whose variables were never set: the recovery's
  // first variable needs a buffer.
  fc.rec->event_raised[0] = 1;
  fc.advance(std::chrono::milliseconds(150));
  fc.sys.fail_allocation_at(1);
  fc.new_output();
  fc.respond();
  EXPECT_EQ(fc.new_output(), "lEvent OAM_Fx_LB_RECOVER failed!\n");
  EXPECT_EQ(fc.runs(), 0u);
  fc.advance(std::chrono::milliseconds(850));
  fc.answer();
  EXPECT_EQ(fc.runs(), 0u);
}

// Both scopes of 1/32 with periods of 1 s, the segment test started half a
// period after the end-to-end one.
struct TwoScopeCore : LoopbackCore {
  TwoScopeCore() { core.recovery_event = true; }
  void respond(unsigned scope) { respond_to_last_cell(core, find(1, 32), scope); }
  std::size_t runs() const { return sys.system_calls.size(); }
};

TEST(RecoveryEvent, FollowsTheScopeOfItsFailureEvent) {
  TwoScopeCore fc;
  fc.start(1, 32, 0, 1000);
  fc.advance(std::chrono::milliseconds(3950));  // three end-to-end cells lost
  ASSERT_EQ(fc.runs(), 1u);
  EXPECT_EQ(fc.sys.system_calls[0].oam_env.at("OAM_SCOPE"), "ETE");
  fc.start(1, 32, 1, 1000);                     // the segment test joins
  fc.advance(std::chrono::milliseconds(1010));  // a segment cell is out (and an end-to-end one lost)
  fc.respond(1);
  EXPECT_EQ(fc.runs(), 1u) << "a segment match does not recover the end-to-end failure event";
  EXPECT_EQ(fc.find(1, 32)->event_raised[0], 1);
  fc.advance(std::chrono::milliseconds(100));
  fc.respond(0);
  ASSERT_EQ(fc.runs(), 2u);
  EXPECT_EQ(fc.sys.system_calls[1].oam_env.at("OAM_EVENT"), "OAM_F5_LB_RECOVER");
  EXPECT_EQ(fc.sys.system_calls[1].oam_env.at("OAM_SCOPE"), "ETE");
  EXPECT_EQ(fc.sys.system_calls[1].oam_env.at("OAM_NUM_FAIL"), "4") << "the end-to-end failures in a row";
}

TEST(RecoveryEvent, AStartClearsThePendingRecoveryOfItsScope) {
  TwoScopeCore fc;
  fc.start(1, 32, 0, 1000);
  fc.advance(std::chrono::milliseconds(3950));
  ASSERT_EQ(fc.runs(), 1u);
  stop_loopback(fc.core, 1, 32, 0);
  fc.advance(std::chrono::milliseconds(100));  // the stopped test's timers go
  fc.start(1, 32, 0, 1000);
  EXPECT_EQ(fc.find(1, 32)->event_raised[0], 0);
  fc.advance(std::chrono::milliseconds(1050));
  fc.respond(0);
  EXPECT_EQ(fc.runs(), 1u) << "the new test's first answer recovers nothing of the old test";
}

TEST(RaiseLbRecoverEvent, NamesTheF4OrF5EventByTheRecord) {
  const struct {
    uint8_t vpi;
    uint16_t vci;
    int seg;
    uint32_t num_fail;
    Env env;
  } cases[] = {
      {0, 35, 1, 4, env_of("0", "35", "SEG", "4", "OAM_F5_LB_RECOVER")},
      {8, 0, 0, 3, env_of("8", "0", "ETE", "3", "OAM_F4_LB_RECOVER")},
      {2, 3, 1, 12, env_of("2", "3", "SEG", "12", "OAM_F4_LB_RECOVER")},
      {2, 4, 0, 3, env_of("2", "4", "ETE", "3", "OAM_F4_LB_RECOVER")},
      {255, 65535, 0, 4294967295u, env_of("255", "65535", "ETE", "4294967295", "OAM_F5_LB_RECOVER")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << int{tc.vpi} << "/" << tc.vci);
    LoopbackCore fc;
    VpciRecord* rec = getVpciPtr(fc.core, tc.vpi, tc.vci);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(raise_lb_recover_event(fc.core, rec, tc.seg, tc.num_fail), 0);
    ASSERT_EQ(fc.sys.system_calls.size(), 1u);
    EXPECT_EQ(fc.sys.system_calls[0].oam_env, tc.env);
  }
}

}  // namespace
}  // namespace atmoam::test
