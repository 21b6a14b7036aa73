// The far end as a switch downstream of a lost path: the AIS and RDI cells
// it sends (their bytes, their number and their times), the RDI cells of
// the daemon it counts, and how the simulated line sums them up. A
// stand-in port plays the daemon.
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/process/fixture.h"
#include "tests/process/stand_in.h"
#include "tools/oamsim/line.h"

namespace atmoam::ptest {
namespace {

using sim::Alarm;
using sim::Flow;
using std::chrono::milliseconds;

constexpr sim::Connection ete(uint8_t vpi, uint16_t vci) { return {vpi, vci, Flow::kEndToEnd}; }
constexpr sim::Connection seg(uint8_t vpi, uint16_t vci) { return {vpi, vci, Flow::kSegment}; }

// The header, byte 4, then the defect type, 16 octets of defect location
// and 28 unused octets (45 octets that say nothing), the CRC-10, pid 0.
std::string alarm_hex(const char* header, const char* type, const char* crc) {
  std::string fields;
  for (int i = 0; i < 45; ++i) fields += "6a";
  return std::string(header) + type + fields + crc + "00000000";
}

TEST(FarEndAlarmTest, CellsAreLaidOutByteByByte) {
  struct Case {
    sim::Connection conn;
    Alarm alarm;
    std::string hex;
  };
  // Header: GFC 0, VPI, VCI, payload type (F4: 0), CLP 0. The CRC-10 of
  // the payload, as tshark checks it: 0x3b9 for AIS, 0x0af for RDI.
  const Case cases[] = {
      {ete(8, 35), Alarm::kAis, alarm_hex("0080023a", "10", "03b9")},
      {seg(8, 35), Alarm::kRdi, alarm_hex("00800238", "11", "00af")},
      {sim::f4_flow(8, 4), Alarm::kAis, alarm_hex("00800040", "10", "03b9")},
      {sim::f4_flow(8, 3), Alarm::kRdi, alarm_hex("00800030", "11", "00af")},
      {ete(255, 65535), Alarm::kAis, alarm_hex("0ffffffa", "10", "03b9")},
  };
  StandIn s;
  ASSERT_TRUE(s.kernel.ok()) << s.kernel.error();
  ASSERT_TRUE(s.register_daemon());
  sim::FarEnd far(s.kernel);
  for (const Case& c : cases) {
    const std::string what = sim::to_string(c.conn) + " " + sim::to_string(c.alarm);
    EXPECT_EQ(sim::hex(sim::make_alarm_cell(c.conn, c.alarm)), c.hex) << what;
    // And so it reaches the daemon.
    far.send_alarms(c.conn, c.alarm, sim::Clock::now(), milliseconds(1));
    sim::Record got;
    ASSERT_TRUE(s.receive(&got)) << what;
    EXPECT_EQ(sim::hex(got), c.hex) << what;
    // The far end notes the cell once its send returned, which may be
    // after the stand-in took it.
    std::string why;
    ASSERT_TRUE(far.wait_alarms_sent(c.conn, c.alarm, 1, milliseconds(2000), &why)) << what << ": " << why;
    const std::vector<sim::AlarmCell> sent = far.alarm_cells(c.conn);
    ASSERT_EQ(sent.size(), 1u) << what;
    EXPECT_EQ(sent[0].alarm, c.alarm) << what;
    EXPECT_EQ(sim::hex(sent[0].bytes), c.hex) << what;
  }
  EXPECT_EQ(sim::f4_flow(8, 4), ete(8, 4));
  EXPECT_EQ(sim::f4_flow(8, 3), seg(8, 3));
}

// The cells of a run leave at first, first + period, ... and stop before
// first + duration; the stand-in gets exactly those.
TEST(FarEndAlarmTest, CellsLeaveOncePerPeriodForTheDuration) {
  struct Case {
    sim::Connection conn;
    Alarm alarm;
    milliseconds duration;
    std::size_t cells;
  };
  constexpr milliseconds kPeriod{20};
  const Case cases[] = {
      {ete(1, 40), Alarm::kAis, milliseconds(100), 5},
      {seg(1, 40), Alarm::kRdi, milliseconds(101), 6},
      {ete(1, 41), Alarm::kRdi, milliseconds(1), 1},
      {sim::f4_flow(1, 4), Alarm::kAis, milliseconds(40), 2},
  };
  StandIn s;
  ASSERT_TRUE(s.kernel.ok()) << s.kernel.error();
  ASSERT_TRUE(s.register_daemon());
  sim::FarEnd far(s.kernel);
  const sim::Clock::time_point first = sim::Clock::now() + milliseconds(50);
  for (const Case& c : cases) far.send_alarms(c.conn, c.alarm, first, c.duration, kPeriod);
  std::size_t total = 0;
  for (const Case& c : cases) {
    const std::string what = sim::to_string(c.conn) + " " + sim::to_string(c.alarm);
    std::string why;
    ASSERT_TRUE(far.wait_alarms_sent(c.conn, c.alarm, c.cells, kWait, &why)) << why;
    // The run is over once its last cell is counted.
    EXPECT_FALSE(far.alarming(c.conn, c.alarm)) << what;
    const sim::FarEndCounts n = far.counts(c.conn);
    EXPECT_EQ(c.alarm == Alarm::kAis ? n.ais_sent : n.rdi_sent, c.cells) << what;
    EXPECT_EQ(c.alarm == Alarm::kAis ? n.rdi_sent : n.ais_sent, 0u) << what;
    const std::vector<sim::AlarmCell> sent = far.alarm_cells(c.conn);
    ASSERT_EQ(sent.size(), c.cells) << what;
    for (std::size_t k = 0; k < sent.size(); ++k) {
      EXPECT_GE(sent[k].sent_at, first + k * kPeriod) << what << " cell " << k;
      EXPECT_EQ(sim::hex(sent[k].bytes), sim::hex(sim::make_alarm_cell(c.conn, c.alarm))) << what << " cell " << k;
    }
    total += c.cells;
  }
  std::size_t received = 0;
  for (sim::Record r{}; ::recv(s.daemon.fd(), r.data(), r.size(), MSG_DONTWAIT) > 0;) ++received;
  EXPECT_EQ(received, total);
  EXPECT_EQ(far.total().ais_sent + far.total().rdi_sent, total);
}

TEST(FarEndAlarmTest, ARunCanBeStoppedAndReplaced) {
  StandIn s;
  ASSERT_TRUE(s.kernel.ok()) << s.kernel.error();
  ASSERT_TRUE(s.register_daemon());
  sim::FarEnd far(s.kernel);
  const sim::Connection c = ete(2, 50);
  far.send_alarms(c, Alarm::kAis, sim::Clock::now(), std::chrono::hours(1), milliseconds(10));
  std::string why;
  ASSERT_TRUE(far.wait_alarms_sent(c, Alarm::kAis, 2, kWait, &why)) << why;
  far.stop_alarms(c, Alarm::kAis);
  EXPECT_FALSE(far.alarming(c, Alarm::kAis));
  // A run far in the future replaces the next one: nothing more is due.
  far.send_alarms(c, Alarm::kRdi, sim::Clock::now(), std::chrono::hours(1), milliseconds(10));
  far.send_alarms(c, Alarm::kRdi, sim::Clock::now() + std::chrono::hours(1), milliseconds(1));
  EXPECT_TRUE(far.alarming(c, Alarm::kRdi));
  far.send_alarms(c, Alarm::kRdi, sim::Clock::now(), milliseconds(0));
  EXPECT_FALSE(far.alarming(c, Alarm::kRdi)) << "a run of no time sends nothing";
}

sim::Record with(sim::Record r, std::size_t at, uint8_t value, bool reseal) {
  r[at] = value;
  if (reseal) sim::seal(r);
  return r;
}

TEST(FarEndAlarmTest, CountsTheDaemonsRdiCellsPerConnection) {
  const sim::Record rdi_ete = sim::make_alarm_cell(ete(8, 35), Alarm::kRdi);
  const sim::Record rdi_seg = sim::make_alarm_cell(seg(8, 35), Alarm::kRdi);
  const sim::Record rdi_f4 = sim::make_alarm_cell(sim::f4_flow(8, 4), Alarm::kRdi);
  // F4 cells are F4 by their VCI, whatever their payload type.
  sim::Record rdi_f4_pti5 = rdi_f4;
  rdi_f4_pti5[3] = static_cast<uint8_t>(rdi_f4_pti5[3] | 0x0A);
  sim::seal(rdi_f4_pti5);
  const sim::Record sent[] = {
      rdi_ete,
      rdi_ete,
      with(rdi_ete, kCrcLow, rdi_ete[kCrcLow] ^ 1, false),  // bad CRC-10
      with(rdi_ete, kDefectType, 0x01, true),               // a defect type the far end does not expect
      rdi_seg,
      rdi_f4,
      rdi_f4_pti5,
      sim::make_alarm_cell(ete(8, 36), Alarm::kAis),  // not an RDI cell
      sim::make_alarm_cell(ete(8, 37), Alarm::kRdi),
  };
  struct Want {
    sim::Connection conn;
    uint64_t received;
    uint64_t malformed;
  };
  const Want wants[] = {
      {ete(8, 35), 4, 2}, {seg(8, 35), 1, 0}, {ete(8, 4), 2, 0}, {ete(8, 36), 0, 0}, {ete(8, 37), 1, 0},
  };
  StandIn s;
  ASSERT_TRUE(s.kernel.ok()) << s.kernel.error();
  ASSERT_TRUE(s.register_daemon());
  sim::FarEnd far(s.kernel);
  for (const sim::Record& r : sent) ASSERT_TRUE(s.send(r));
  std::string why;
  ASSERT_TRUE(far.wait_rdi_received(ete(8, 37), 1, kWait, &why)) << why;
  ASSERT_TRUE(s.kernel.sync(kWait, &why)) << why;
  for (const Want& w : wants) {
    const sim::FarEndCounts n = far.counts(w.conn);
    EXPECT_EQ(n.rdi_received, w.received) << sim::to_string(w.conn);
    EXPECT_EQ(n.rdi_malformed, w.malformed) << sim::to_string(w.conn);
    EXPECT_EQ(n.requests + n.own_answered + n.own_unmatched, 0u) << sim::to_string(w.conn) << ": taken for loopback";
  }
  EXPECT_EQ(far.total().rdi_received, 8u);
  EXPECT_FALSE(far.wait_rdi_received(ete(8, 36), 1, milliseconds(1), &why));
  EXPECT_EQ(why, "far end 8/36 ete: waited for 1 RDI cell(s) from the daemon, got 0 after 1 ms");
}

// The simulated line of atm-oamsim: alarms from its channel settings, and
// the summary lines that show them.
class LineAlarmTest : public ProcessTest {};

TEST_F(LineAlarmTest, SummariesShowTheAlarmsSentAndTheRdiCellsBack) {
  oamsim::LineConfig config;
  config.capture_path = "/run/alarms.pcap";
  auto channel = [](uint16_t vci, Alarm alarm, Flow flow) {
    oamsim::ChannelSetup c;
    c.vpi = 8;
    c.vci = vci;
    c.alarms = {{alarm, flow, milliseconds(0), milliseconds(500)}};
    return c;
  };
  config.channels = {channel(35, Alarm::kAis, Flow::kEndToEnd), channel(36, Alarm::kAis, Flow::kSegment),
                     channel(4, Alarm::kRdi, Flow::kEndToEnd)};
  oamsim::SimulatedLine line(config);
  ASSERT_TRUE(line.ok()) << line.error();
  sim::NetlinkPort stand_in;  // plays the daemon
  auto daemon_sends = [&](const sim::Record& r) {
    std::string why;
    return stand_in.send_to(line.port(), r.data(), r.size(), &why) ? ::testing::AssertionSuccess()
                                                                   : ::testing::AssertionFailure() << why;
  };
  ASSERT_TRUE(daemon_sends(sim::make_cell(0, 0, 0, 0, 0, 0)));  // registration
  std::string why;
  ASSERT_TRUE(line.kernel().wait_for_daemon(kWait, &why)) << why;
  line.start_requests();
  for (const auto& [conn, alarm] :
       {std::pair{ete(8, 35), Alarm::kAis}, std::pair{seg(8, 36), Alarm::kAis}, std::pair{ete(8, 4), Alarm::kRdi}}) {
    ASSERT_TRUE(line.far_end().wait_alarms_sent(conn, alarm, 1, kWait, &why)) << why;
  }
  // The daemon: two RDI cells back on 8/35, one on 8/37 that nobody asked
  // for, and a loopback request answered by the default policy.
  const sim::Record rdi = sim::make_alarm_cell(ete(8, 35), Alarm::kRdi);
  ASSERT_TRUE(daemon_sends(rdi));
  ASSERT_TRUE(daemon_sends(rdi));
  ASSERT_TRUE(daemon_sends(sim::make_alarm_cell(ete(8, 37), Alarm::kRdi)));
  ASSERT_TRUE(daemon_sends(sim::make_loopback_request(8, 35, 5, 1)));
  ASSERT_TRUE(line.far_end().wait_answered(ete(8, 35), 1, kWait, &why)) << why;
  ASSERT_TRUE(line.kernel().sync(kWait, &why)) << why;

  EXPECT_EQ(line.summary_line(),
            "line: 4 cells out, 4 in; 0 commands relayed"
            " | 8/4 ete: far end sent 1 RDI"
            " | 8/35 ete: 1 requests, 1 answered, 0 lost; far end sent 1 AIS, daemon sent back 2 RDI"
            " | 8/36 seg: far end sent 1 AIS, daemon sent back 0 RDI"
            " | 8/37 ete: daemon sent 1 RDI");
  line.finish();
  EXPECT_EQ(line.final_summary(),
            "  line: 4 cells from the daemon, 4 to it; 0 client records relayed to the daemon\n"
            "  8/4 ete: far end sent 1 RDI\n"
            "  8/35 ete: 1 requests, 1 answered, 0 lost; far end sent 1 AIS, daemon sent back 2 RDI\n"
            "  8/36 seg: far end sent 1 AIS, daemon sent back 0 RDI\n"
            "  8/37 ete: daemon sent 1 RDI\n"
            "  capture: 8 cells in /run/alarms.pcap\n");
}

}  // namespace
}  // namespace atmoam::ptest
