// atm-oamctl counters against the shipped daemon: the status it asks first,
// the code 11 request it sends, the counters FIFO it reads, the names and
// JSON it prints, a connection the daemon holds no record of, and a
// daemon that never writes.
#include <ostream>
#include <string>
#include <vector>

#include "tests/process/ctl_fixture.h"
#include "tools/sim/commands.h"

namespace atmoam::ptest {
namespace {

const sim::Connection kFarEndConn{1, 32, sim::Flow::kEndToEnd};

class CtlCountersTest : public CtlTest {
 protected:
  // The far end sends `n` loopback requests on 1/32 and sees them answered:
  // counters 2 and 3 of 1/32 are then n.
  void far_end_requests(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      std::string why;
      ASSERT_TRUE(far_end().send_request(kFarEndConn, static_cast<uint32_t>(i + 1), &why)) << why;
    }
    std::string why;
    ASSERT_TRUE(far_end().wait_own_answers(kFarEndConn, n, kWait, &why)) << why;
  }
};

struct CountersCase {
  const char* name;
  std::string conn;  // as given to atm-oamctl
  uint8_t vpi;
  uint16_t vci;           // as requested, 3 and 4 included
  const char* fifo;       // the FIFO the daemon writes
  std::string text_head;  // first line of the text output
};
void PrintTo(const CountersCase& c, std::ostream* os) { *os << c.name; }

class CtlCountersConnTest : public CtlCountersTest, public ::testing::WithParamInterface<CountersCase> {};

TEST_P(CtlCountersConnTest, RequestsAndPrintsTheNamedCounters) {
  const CountersCase& c = GetParam();
  ToolProcess reset;  // makes the record
  ASSERT_TRUE(ctl({"reset", c.conn}, reset));
  ToolProcess p;
  ASSERT_TRUE(ctl({"counters", c.conn}, p));
  EXPECT_EQ(p.exit_status(), 0) << p.describe();
  EXPECT_EQ(p.out(), c.text_head +
                         "  loopback requests sent by tests               0\n"
                         "  loopback responses matched                    0\n"
                         "  far-end loopback requests received            0\n"
                         "  far-end loopback requests answered            0\n");
  ASSERT_TRUE(settle());
  const auto sent = client_records();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sim::hex(sent[1].bytes), sim::hex(sim::status_one_command(c.vpi, c.vci == 3 || c.vci == 4 ? 0 : c.vci)));
  EXPECT_EQ(sim::hex(sent[2].bytes), sim::hex(sim::counters_report_command(c.vpi, c.vci)));
  EXPECT_TRUE(file_exists(c.fifo));
}

INSTANTIATE_TEST_SUITE_P(Connections, CtlCountersConnTest,
                         ::testing::Values(CountersCase{"Channel", "8/35", 8, 35, "/var/run/fifo_cnt_8_35.oam",
                                                        "OAM cell counters of 8/35:\n"},
                                           CountersCase{"ItfVpiVci", "0.8.35", 8, 35, "/var/run/fifo_cnt_8_35.oam",
                                                        "OAM cell counters of 8/35:\n"},
                                           // A VCI that does not fit byte 6 travels in the escape field.
                                           CountersCase{"VciEscape", "1.300", 1, 300, "/var/run/fifo_cnt_1_300.oam",
                                                        "OAM cell counters of 1/300:\n"},
                                           // F4: the path's record, on the FIFO of VCI 0.
                                           CountersCase{"F4EndToEnd", "2/4", 2, 4, "/var/run/fifo_cnt_2_0.oam",
                                                        "OAM cell counters of 2/4 (virtual path 2):\n"}),
                         [](const ::testing::TestParamInfo<CountersCase>& i) { return std::string(i.param.name); });

TEST_F(CtlCountersTest, ShowsFarEndRequestsAnswered) {
  far_end_requests(2);
  ToolProcess text;
  ASSERT_TRUE(ctl({"counters", "1/32"}, text));
  EXPECT_EQ(text.exit_status(), 0) << text.describe();
  EXPECT_EQ(text.out(),
            "OAM cell counters of 1/32:\n"
            "  loopback requests sent by tests               0\n"
            "  loopback responses matched                    0\n"
            "  far-end loopback requests received            2\n"
            "  far-end loopback requests answered            2\n");

  ToolProcess json;
  ASSERT_TRUE(ctl({"counters", "1/32", "--json"}, json));
  EXPECT_EQ(json.exit_status(), 0) << json.describe();
  EXPECT_EQ(json.out(),
            "{\"status\":\"ok\",\"connection\":\"1/"
            "32\",\"vpi\":1,\"vci\":32,\"lb_requests_sent\":0,\"lb_responses_matched\":0,"
            "\"far_end_requests_received\":2,\"far_end_responses_sent\":2,\"reserved\":[0,0,0,0,0,0,0,0]}\n");
}

TEST_F(CtlCountersTest, ResetClearsWhatCountersShows) {
  far_end_requests(1);
  ToolProcess reset;
  ASSERT_TRUE(ctl({"reset", "1/32"}, reset));
  EXPECT_EQ(reset.exit_status(), 0) << reset.describe();
  EXPECT_EQ(reset.out(), "reset: cell counters of 1/32 (sent)\n");
  ToolProcess p;
  ASSERT_TRUE(ctl({"counters", "1/32", "-j"}, p));
  EXPECT_NE(p.out().find("\"far_end_requests_received\":0,\"far_end_responses_sent\":0"), std::string::npos)
      << p.describe();
}

TEST_F(CtlCountersTest, AConnectionTheDaemonHoldsNoRecordOfIsToldAndNotMade) {
  ToolProcess p;
  ASSERT_TRUE(ctl({"counters", "8/99"}, p));
  EXPECT_EQ(p.exit_status(), 2) << p.describe();
  EXPECT_EQ(p.out(), "");
  EXPECT_EQ(p.err(),
            "atm-oamctl: counters 8/99: the daemon holds no record of 8/99; nothing was asked of it, so none was "
            "made\n");
  ToolProcess json;
  ASSERT_TRUE(ctl({"counters", "8/99", "--json"}, json));
  EXPECT_EQ(json.exit_status(), 2) << json.describe();
  EXPECT_EQ(json.out(),
            "{\"status\":\"no-record\",\"command\":\"counters\",\"connection\":\"8/99\",\"vpi\":8,\"vci\":99,"
            "\"error\":\"the daemon holds no record of 8/99; nothing was asked of it, so none was made\"}\n");
  ASSERT_TRUE(settle());
  EXPECT_EQ(client_codes(), (std::vector<int>{14, 14})) << "no counters request";
  EXPECT_FALSE(file_exists("/var/run/fifo_cnt_8_99.oam"));
  ToolProcess status;
  ASSERT_TRUE(ctl({"status", "8/99"}, status));
  EXPECT_EQ(status.exit_status(), 2) << "still no record\n" << status.describe();
}

TEST_F(CtlCountersTest, DaemonThatNeverAnswersEndsInStatus2AndJson) {
  set_relay(false);
  ToolProcess p;
  ASSERT_TRUE(ctl({"counters", "8/35", "-W", "0.2"}, p));
  EXPECT_EQ(p.exit_status(), 2) << p.describe();
  EXPECT_EQ(p.out(), "");
  EXPECT_NE(p.err().find("counters 8/35: no status report from the daemon within 0.2 s"), std::string::npos)
      << p.describe();
  ToolProcess json;
  ASSERT_TRUE(ctl({"counters", "8/35", "-W", "0.2", "--json"}, json));
  EXPECT_EQ(json.exit_status(), 2) << json.describe();
  EXPECT_EQ(json.out().rfind("{\"status\":\"no-report\",\"command\":\"counters\",\"connection\":\"8/35\",", 0), 0u)
      << json.out();
}

TEST_F(CtlCountersTest, DaemonThatNeverWritesTheCountersEndsInStatus2) {
  far_end_requests(1);
  drop_command(11);  // the status comes, the counters request is lost
  ToolProcess p;
  ASSERT_TRUE(ctl({"counters", "1/32", "-W", "0.2"}, p));
  EXPECT_EQ(p.exit_status(), 2) << p.describe();
  EXPECT_EQ(p.out(), "");
  EXPECT_NE(p.err().find("counters 1/32: no counters from the daemon within 0.2 s"), std::string::npos) << p.describe();
}

}  // namespace
}  // namespace atmoam::ptest
