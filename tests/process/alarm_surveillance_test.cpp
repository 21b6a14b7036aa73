// Alarm surveillance in the shipped daemon, with a real event script: an
// AIS cell from the simulated kernel enters the state (a line, the event),
// the state ends 3 s later (a line, the event); a far end that answers the
// daemon's loopback test while it sends AIS does not make the state flap;
// --send-rdi answers with RDI cells once a second, exactly as laid out; and
// the event script of an alarm holds neither the answers to far-end
// requests nor the order of what waits for it.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "alarm/alarm.h"
#include "tests/process/loopback_process.h"

namespace atmoam::ptest {
namespace {

using Clock = std::chrono::steady_clock;

// An AIS or RDI cell as a far end sends it (nothing said about the
// defect), or as the daemon sends it back with its pid.
sim::Record alarm_cell(uint8_t type, uint32_t vpi, uint32_t vci, uint32_t pti, uint32_t pid = 0) {
  sim::Record r{};
  put_be32(r.data() + kHeader, make_header(vpi, vci, pti));
  r[kOamType] = type;
  std::memset(r.data() + kDefectType, kUnusedOctet, kAlarmFieldsSize);
  sim::seal(r);
  put_be32(r.data() + kSenderPid, pid);
  return r;
}

std::string alarm_event(int vpi, int vci, const char* scope, const char* event) {
  return "OAM_VPI=" + std::to_string(vpi) + " OAM_VCI=" + std::to_string(vci) + " OAM_SCOPE=" + scope +
         " OAM_NUM_FAIL=0 OAM_EVENT=" + event;
}

std::string ais_line(int vci, bool cleared = false) {
  return std::string("F5 AIS end to end") + (cleared ? " cleared" : "") + " VPI/VCI: 1/" + std::to_string(vci) + "\n";
}

class AlarmProcessTest : public LoopbackProcessTest {
 protected:
  DaemonOptions alarm_options(const char* option) {
    DaemonOptions o = script_options();
    o.args.push_back(option);
    return o;
  }
  std::vector<sim::ReceivedRecord> rdi_cells() const {
    std::vector<sim::ReceivedRecord> rdi;
    for (const auto& r : answers()) {
      if (r.bytes[kOamType] == kOamRdi) rdi.push_back(r);
    }
    return rdi;
  }
};

TEST_F(AlarmProcessTest, AnAisCellEntersTheStateWhichEndsThreeSecondsLater) {
  ASSERT_TRUE(start_daemon(alarm_options("-a")));
  const auto sent_at = Clock::now();
  ASSERT_TRUE(send(alarm_cell(kOamAis, 1, 32, 5)));
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events()[0], alarm_event(1, 32, "ETE", "OAM_F5_AIS"));
  ASSERT_TRUE(wait_events(2));
  EXPECT_GE(Clock::now() - sent_at, std::chrono::milliseconds(kDefectClearMs)) << "the state ended too soon";
  EXPECT_EQ(events()[1], alarm_event(1, 32, "ETE", "OAM_F5_AIS_CLEAR"));
  ASSERT_TRUE(flush());
  EXPECT_EQ(out_after_banner(), ais_line(32) + ais_line(32, true));
  EXPECT_TRUE(answers().empty()) << "no RDI without --send-rdi";
  EXPECT_EQ(daemon.err(), "");
}

// Five AIS cells, one a second, while every cell of a continuous test is
// answered in 20 ms: the state is entered at the first cell and held while
// they come, the responses notwithstanding; it ends once they stopped. One
// line and one event each way.
TEST_F(AlarmProcessTest, AisFromAFarEndThatAnswersTheTestDoesNotFlap) {
  ASSERT_TRUE(start_daemon(alarm_options("-a")));
  far().answer(ete(1, 32), sim::AnswerPolicy{std::chrono::milliseconds(20)});
  ASSERT_TRUE(send(sim::start_command(1, 32, sim::kModeEndToEnd, 200)));
  ASSERT_TRUE(wait_answered(ete(1, 32), 2)) << "the test runs and is answered";
  far().send_alarms(ete(1, 32), sim::Alarm::kAis, sim::Clock::now(), std::chrono::milliseconds(4500));
  std::string why;
  ASSERT_TRUE(far().wait_alarms_sent(ete(1, 32), sim::Alarm::kAis, 5, std::chrono::milliseconds(15000), &why)) << why;
  ASSERT_TRUE(wait_events(2, std::chrono::milliseconds(15000))) << "the state entered and ended";
  const auto last_cell = far().alarm_cells(ete(1, 32)).back().sent_at;
  EXPECT_GE(Clock::now() - last_cell, std::chrono::milliseconds(kDefectCellsStoppedMs))
      << "ended before the cells had stopped";
  ASSERT_TRUE(flush());
  EXPECT_EQ(events(), (std::vector<std::string>{alarm_event(1, 32, "ETE", "OAM_F5_AIS"),
                                                alarm_event(1, 32, "ETE", "OAM_F5_AIS_CLEAR")}));
  const std::string out = out_after_banner();
  EXPECT_EQ(count_of(out, ais_line(32)), 1u) << out;
  EXPECT_EQ(count_of(out, ais_line(32, true)), 1u) << out;
  EXPECT_LT(out.find(ais_line(32)), out.find(ais_line(32, true))) << out;
  EXPECT_GE(far().counts(ete(1, 32)).answered, 20u) << "answered throughout";
}

TEST_F(AlarmProcessTest, SendRdiAnswersAisOnceASecondWithTheCellLaidOut) {
  ASSERT_TRUE(start_daemon(alarm_options("--send-rdi")));
  ASSERT_TRUE(send(alarm_cell(kOamAis, 1, 32, 5)));
  ASSERT_TRUE(wait_events(2)) << "the AIS state entered and ended";
  ASSERT_TRUE(sync());
  const std::vector<sim::ReceivedRecord> rdi = rdi_cells();
  // At once, then at 1 and 2 s; the state ends at 3 s, before a fourth.
  ASSERT_EQ(rdi.size(), 3u);
  const sim::Record want = alarm_cell(kOamRdi, 1, 32, 5, static_cast<uint32_t>(daemon.pid()));
  for (const auto& r : rdi) EXPECT_EQ(sim::hex(r.bytes), sim::hex(want));
  EXPECT_GE(rdi[1].at - rdi[0].at, std::chrono::milliseconds(900));
  EXPECT_GE(rdi[2].at - rdi[1].at, std::chrono::milliseconds(900));
  EXPECT_EQ(answers().size(), rdi.size()) << "nothing else is sent";
}

TEST_F(AlarmProcessTest, RequestsAreAnsweredWhileAnAlarmEventRunsAndAlarmsWaitInOrder) {
  ASSERT_TRUE(hold_events());
  ASSERT_TRUE(start_daemon(alarm_options("-a")));
  ASSERT_TRUE(send(alarm_cell(kOamAis, 1, 32, 5)));
  ASSERT_TRUE(wait_events(1));
  // The script of 1/32 is held: a far-end request is answered meanwhile;
  // the AIS cell of 1/33 waits.
  ASSERT_TRUE(send(alarm_cell(kOamAis, 1, 33, 5)));
  ASSERT_TRUE(far().send_request(ete(1, 40), 1));
  ASSERT_TRUE(wait_own_answers(ete(1, 40), 1));
  EXPECT_EQ(events().size(), 1u);
  // No script waits at the gate from now on.
  ASSERT_EQ(::unlink(kEventGate), 0);
  ASSERT_TRUE(release_event());
  ASSERT_TRUE(wait_events(4));
  EXPECT_EQ(events(),
            (std::vector<std::string>{alarm_event(1, 32, "ETE", "OAM_F5_AIS"), alarm_event(1, 33, "ETE", "OAM_F5_AIS"),
                                      alarm_event(1, 32, "ETE", "OAM_F5_AIS_CLEAR"),
                                      alarm_event(1, 33, "ETE", "OAM_F5_AIS_CLEAR")}));
  ASSERT_TRUE(flush());
  EXPECT_EQ(out_after_banner(), ais_line(32) + "l" + ais_line(33) + ais_line(32, true) + ais_line(33, true));
  EXPECT_EQ(daemon.err(), "");
}

}  // namespace
}  // namespace atmoam::ptest
