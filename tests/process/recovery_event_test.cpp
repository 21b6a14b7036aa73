// The recovery event in the shipped daemon with a real event script: four
// cells lost (the failure event at the third), the fifth answered (the
// recovery event, with four failures, only with -r), then three more lost
// (the failure event again); and a segment answer after an end-to-end
// failure event, which recovers nothing.
#include <optional>
#include <string>
#include <vector>

#include "tests/process/loopback_process.h"

namespace atmoam::ptest {
namespace {

std::string script_line(const char* num_fail, const char* event) {
  return std::string("OAM_VPI=1 OAM_VCI=32 OAM_SCOPE=ETE OAM_NUM_FAIL=") + num_fail + " OAM_EVENT=" + event;
}

class RecoveryEventTest : public LoopbackProcessTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecoveryEventTest, FailRecoverFailAgain) {
  const bool option = GetParam();
  far().answer_with(ete(1, 32), [](const sim::DaemonRequest& r) -> std::optional<milliseconds> {
    if (r.seq == 4) return milliseconds(5);
    return std::nullopt;
  });
  ASSERT_TRUE(hold_events());
  DaemonOptions o = script_options();
  if (option) o.args.push_back("-r");
  ASSERT_TRUE(start_daemon(o));
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeEndToEnd, kPeriodMs)));

  const std::vector<std::string> want =
      option ? std::vector<std::string>{script_line("3", "OAM_F5_LB_FAIL"), script_line("4", "OAM_F5_LB_RECOVER"),
                                        script_line("3", "OAM_F5_LB_FAIL")}
             : std::vector<std::string>{script_line("3", "OAM_F5_LB_FAIL"), script_line("3", "OAM_F5_LB_FAIL")};
  for (std::size_t run = 1; run <= want.size(); ++run) {
    ASSERT_TRUE(wait_events(run));
    // The last failure event holds the daemon while the stop arrives.
    if (run == want.size()) {
      ASSERT_TRUE(sync());
      EXPECT_EQ(far().counts(ete(1, 32)).requests, 8u);
      ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeEndToEnd)));
    }
    ASSERT_TRUE(release_event());
  }
  ASSERT_TRUE(settle_after_scripts());
  EXPECT_EQ(events(), want);
  EXPECT_TRUE(is_banner_then(daemon.out(),
                             start_line(1, 32) + repeat(ete_failure(1, 32), 4) + "l" + repeat(ete_failure(1, 32), 3)));
  EXPECT_EQ(daemon.err(), "");
}

// An end-to-end test fails (the failure event) and is stopped; a segment
// test on the same channel is answered: that is no recovery of the
// end-to-end failure, and no event runs for it.
class RecoveryScopeTest : public LoopbackProcessTest {};

TEST_F(RecoveryScopeTest, ASegmentAnswerDoesNotRecoverAnEndToEndFailure) {
  far().answer(seg(1, 32), sim::AnswerPolicy{milliseconds(5), milliseconds(0), 0.0, false});
  ASSERT_TRUE(hold_events());
  DaemonOptions o = script_options();
  o.args.push_back("-r");
  ASSERT_TRUE(start_daemon(o));
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeEndToEnd, kPeriodMs)));
  ASSERT_TRUE(wait_events(1));
  ASSERT_TRUE(send(sim::stop_command(1, 32, sim::kScopeEndToEnd)));
  ASSERT_TRUE(release_event());
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeSegment, kPeriodMs)));
  ASSERT_TRUE(wait_answered(seg(1, 32), 2));
  ASSERT_TRUE(sync());
  ASSERT_TRUE(flush());
  EXPECT_EQ(events(), (std::vector<std::string>{script_line("3", "OAM_F5_LB_FAIL")}))
      << "no recovery event for the segment scope";
  EXPECT_EQ(daemon.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Loopback, RecoveryEventTest, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "WithOption" : "WithoutOption"); });

}  // namespace
}  // namespace atmoam::ptest
