// Switching OAM on for a PVC (command code 10) in the shipped daemon, seen
// through the ATM PVC stand-in of the preload library and its call log.
#include <linux/atm.h>
#include <sys/socket.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/process/fixture.h"
#include "tools/sim/atm_log.h"

namespace atmoam::ptest {
namespace {

constexpr uint8_t kEnableOam = 10;

// The host header's atm_qos with the daemon's setting: UBR both ways, AAL0.
std::vector<uint8_t> expected_host_qos() {
  atm_qos qos;
  std::memset(&qos, 0, sizeof qos);
  qos.rxtp.traffic_class = ATM_UBR;
  qos.txtp = qos.rxtp;
  qos.aal = ATM_AAL0;
  std::vector<uint8_t> bytes(sizeof qos);
  std::memcpy(bytes.data(), &qos, sizeof qos);
  return bytes;
}

// The atm_qos the daemon was built to hand over first: the modem kernel's
// 108 bytes (ATMOAM_ATM_LAYOUT=target or both) or the host header's
// structure. The stand-in takes it, so a build of both layouts hands the
// mainline one (the host header's) only after the stand-in refused.
#if defined(ATMOAM_ATM_LAYOUT_TARGET) || defined(ATMOAM_ATM_LAYOUT_BOTH)
constexpr long long kQosOption = 0x4202006c;
constexpr std::size_t kQosSize = 108;
std::vector<uint8_t> expected_qos() {
  std::vector<uint8_t> bytes(kQosSize, 0);
  bytes[0] = ATM_UBR;   // txtp.traffic_class
  bytes[52] = ATM_UBR;  // rxtp.traffic_class
  bytes[104] = ATM_AAL0;
  return bytes;
}
#else
constexpr long long kQosOption = SO_ATMQOS;
constexpr std::size_t kQosSize = sizeof(atm_qos);
std::vector<uint8_t> expected_qos() { return expected_host_qos(); }
#endif
#if defined(ATMOAM_ATM_LAYOUT_BOTH)
const std::vector<std::string> kQosRefusedCalls{"socket", "setsockopt", "setsockopt", "close"};
#else
const std::vector<std::string> kQosRefusedCalls{"socket", "setsockopt", "close"};
#endif

std::vector<uint8_t> expected_address(int vpi, int vci) {
  sockaddr_atmpvc addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sap_family = AF_ATMPVC;
  addr.sap_addr.itf = 0;
  addr.sap_addr.vpi = static_cast<short>(vpi);
  addr.sap_addr.vci = vci;
  std::vector<uint8_t> bytes(sizeof addr);
  std::memcpy(bytes.data(), &addr, sizeof addr);
  return bytes;
}

std::string calls_text(const std::vector<sim::AtmCall>& calls) {
  std::string s;
  for (const auto& c : calls) s += "\n  " + c.line;
  return s;
}

struct EnableCase {
  const char* name;
  const char* fail;  // ATMOAM_ATM_FAIL
  std::vector<std::string> calls;
  std::string out;
};
// Test names and messages show the case by its name.
void PrintTo(const EnableCase& c, std::ostream* os) { *os << c.name; }

class EnableOamTest : public ProcessTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(EnableOamTest, OpensSetsBindsAndClosesAPvcSocket) {
  const EnableCase& c = GetParam();
  DaemonOptions o = options();
  o.atm_fail = c.fail;
  ASSERT_TRUE(start_registered(o));
  ASSERT_TRUE(send(sim::make_command(kEnableOam, 1, 32)));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), c.out));
  EXPECT_TRUE(answers().empty());

  const std::vector<sim::AtmCall> calls = sim::read_atm_log(kAtmLog);
  std::vector<std::string> names;
  for (const auto& call : calls) names.push_back(call.call);
  ASSERT_EQ(names, c.calls) << calls_text(calls);

  const sim::AtmCall& open = calls[0];
  EXPECT_EQ(open.number("domain"), AF_ATMPVC) << open.line;
  EXPECT_EQ(open.number("type"), SOCK_DGRAM) << open.line;
  EXPECT_EQ(open.number("protocol"), ATM_AAL0) << open.line;
  const auto fd = open.number("result");
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].number("fd"), fd) << "not the PVC socket: " << calls[i].line;
  }
  std::size_t setsockopts = 0;
  for (const auto& call : calls) {
    if (call.call == c.fail) {
      EXPECT_EQ(call.number("result"), -1) << call.line;
    } else {
      EXPECT_EQ(call.number("result"), call.call == "socket" ? fd : 0) << call.line;
      EXPECT_GE(call.number("result").value_or(-1), 0) << call.line;
    }
    if (call.call == "setsockopt") {
      const bool fallback = setsockopts++ > 0;
      EXPECT_EQ(call.number("level"), SOL_ATM) << call.line;
      EXPECT_EQ(call.number("name"), fallback ? SO_ATMQOS : kQosOption) << call.line;
      EXPECT_EQ(call.number("len"), static_cast<long long>(fallback ? sizeof(atm_qos) : kQosSize)) << call.line;
      EXPECT_EQ(call.bytes("value"), fallback ? expected_host_qos() : expected_qos()) << call.line;
    } else if (call.call == "bind") {
      EXPECT_EQ(call.number("len"), static_cast<long long>(sizeof(sockaddr_atmpvc))) << call.line;
      EXPECT_EQ(call.bytes("addr"), expected_address(1, 32)) << call.line;
      EXPECT_EQ(call.number("itf"), 0) << call.line;
      EXPECT_EQ(call.number("vpi"), 1) << call.line;
      EXPECT_EQ(call.number("vci"), 32) << call.line;
    }
  }
  // Whatever the outcome, the daemon holds no ATM socket afterwards: only
  // its OAM socket is left.
  EXPECT_EQ(daemon.socket_inodes().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    EnableOam, EnableOamTest,
    ::testing::Values(EnableCase{"AllSucceed", "", {"socket", "setsockopt", "bind", "close"}, ""},
                      EnableCase{"SocketFails", "socket", {"socket"}, "error opening socket\n"},
                      EnableCase{"SetsockoptFails", "setsockopt", kQosRefusedCalls, "setsockopt:"},
                      EnableCase{"BindFails", "bind", {"socket", "setsockopt", "bind", "close"}, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ProcessTest, EnableOamPassesVciByteUnchanged) {
  ASSERT_TRUE(start_registered());
  ASSERT_TRUE(send(sim::make_command(kEnableOam, 0, 255)));
  ASSERT_TRUE(send(sim::make_command(kEnableOam, 255, 0)));
  ASSERT_TRUE(settle());
  std::vector<std::string> binds;
  for (const auto& call : sim::read_atm_log(kAtmLog)) {
    if (call.call == "bind") binds.push_back(call.text("vpi") + "/" + call.text("vci") + " " + call.text("addr"));
  }
  auto hex_of = [](const std::vector<uint8_t>& b) { return sim::hex(b.data(), b.size()); };
  EXPECT_EQ(binds, (std::vector<std::string>{"0/255 " + hex_of(expected_address(0, 255)),
                                             "255/0 " + hex_of(expected_address(255, 0))}));
}

}  // namespace
}  // namespace atmoam::ptest
