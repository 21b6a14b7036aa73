// The simulated kernel module itself, against a plain netlink port that
// plays the daemon: what the far end and the tools build on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/process/daemon_process.h"
#include "tools/sim/atm_log.h"
#include "tools/sim/kernel_sim.h"

namespace atmoam::sim {
namespace {

using ptest::kWait;

// One message on `port`, within the fixture's bound.
::testing::AssertionResult receive_on(const NetlinkPort& port, std::vector<uint8_t>* msg) {
  pollfd p{port.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(kWait.count())) != 1) {
    return ::testing::AssertionFailure() << "no message on port " << port.port() << " within " << kWait.count()
                                         << " ms";
  }
  msg->assign(4096, 0);
  const ssize_t n = ::recv(port.fd(), msg->data(), msg->size(), 0);
  if (n < 0) return ::testing::AssertionFailure() << "recv failed";
  msg->resize(static_cast<std::size_t>(n));
  return ::testing::AssertionSuccess();
}

class KernelSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.ok()) << sim.error();
    ASSERT_TRUE(daemon.ok()) << daemon.error();
  }
  void daemon_sends(const Record& rec) {
    std::string why;
    ASSERT_TRUE(daemon.send_to(sim.port(), rec.data(), rec.size(), &why)) << why;
  }

  KernelSim sim;
  NetlinkPort daemon;
};

TEST_F(KernelSimTest, LearnsTheDaemonFromItsFirstRecordAndRecordsEverything) {
  EXPECT_FALSE(sim.send(make_command(2, 0, 0))) << "no daemon known yet";
  daemon_sends(make_loopback_request(0, 0, 0, 0));
  NetlinkPort other;
  ASSERT_TRUE(other.ok());
  const Record second = make_loopback_request(1, 32, 5, 9);
  ASSERT_TRUE(other.send_to(sim.port(), second.data(), 20));
  std::string why;
  ASSERT_TRUE(sim.sync(kWait, &why)) << why;
  const auto got = sim.records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(sim.daemon_port(), daemon.port());
  EXPECT_EQ(got[0].source_port, daemon.port());
  EXPECT_EQ(got[1].source_port, other.port());
  EXPECT_EQ(got[1].length, 20u);
  EXPECT_EQ(got[1].index, 1u);
  EXPECT_LE(got[0].at, got[1].at);
  EXPECT_TRUE(sim.errors().empty());
}

TEST_F(KernelSimTest, WaitsAreBoundedAndSayWhy) {
  std::string why;
  EXPECT_FALSE(sim.wait_for_records(1, std::chrono::milliseconds(1), &why));
  EXPECT_NE(why.find("got 0"), std::string::npos) << why;
  EXPECT_FALSE(sim.wait_for_daemon(std::chrono::milliseconds(1), &why));
}

TEST_F(KernelSimTest, HookCanAnswerAfterADelay) {
  // A far end that loops requests back with byte 5 cleared.
  sim.set_record_hook([](KernelSim& s, const ReceivedRecord& r) {
    if (r.bytes[kLoopbackInd] != 1) return;
    Record answer = r.bytes;
    answer[kLoopbackInd] = 0;
    seal(answer);
    s.send_after(std::chrono::milliseconds(5), answer);
  });
  const Record request = make_loopback_request(1, 32, 5, 0xCAFE);
  daemon_sends(request);
  std::vector<uint8_t> msg;
  ASSERT_TRUE(receive_on(daemon, &msg));
  ASSERT_EQ(msg.size(), kRecordSize);
  Record got;
  std::copy(msg.begin(), msg.end(), got.begin());
  EXPECT_EQ(got[kLoopbackInd], 0);
  EXPECT_EQ(get_be32(got.data() + kCorrTag), 0xCAFEu);
  EXPECT_TRUE(crc_valid(got));
}

TEST_F(KernelSimTest, DelayedSendsGoOutInOrderOfTheirDueTime) {
  daemon_sends(make_loopback_request(0, 0, 0, 0));
  ASSERT_TRUE(sim.wait_for_daemon(kWait));
  sim.send_after(std::chrono::milliseconds(30), make_cell(0, 32, 5, 0x18, 0, 3));
  sim.send_after(std::chrono::milliseconds(10), make_cell(0, 32, 5, 0x18, 0, 1));
  sim.send_after(std::chrono::milliseconds(20), make_cell(0, 32, 5, 0x18, 0, 2));
  for (uint32_t tag = 1; tag <= 3; ++tag) {
    std::vector<uint8_t> msg;
    ASSERT_TRUE(receive_on(daemon, &msg));
    ASSERT_EQ(msg.size(), kRecordSize);
    EXPECT_EQ(get_be32(msg.data() + kCorrTag), tag);
  }
}

TEST(AtmLog, ParsesCallsAndFields) {
  const auto calls = parse_atm_log(
      "socket domain=8 type=2 protocol=13 result=5\n"
      "setsockopt fd=5 level=264 name=0x42020054 len=2 value=01ff result=-1 errno=EINVAL\n"
      "\n"
      "bind fd=5 len=12 addr=zz result=0\n");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].call, "socket");
  EXPECT_EQ(calls[0].number("result"), 5);
  EXPECT_EQ(calls[1].number("name"), 0x42020054);
  EXPECT_EQ(calls[1].bytes("value"), (std::vector<uint8_t>{0x01, 0xFF}));
  EXPECT_EQ(calls[1].text("errno"), "EINVAL");
  EXPECT_EQ(calls[1].number("result"), -1);
  EXPECT_FALSE(calls[2].bytes("addr").has_value());
  EXPECT_FALSE(calls[2].number("vpi").has_value());
  EXPECT_TRUE(read_atm_log("/nonexistent/atm.log").empty());
}

}  // namespace
}  // namespace atmoam::sim
