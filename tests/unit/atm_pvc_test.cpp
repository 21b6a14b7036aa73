// Switching OAM on for a PVC: the AAL0 PVC socket, its UBR QoS and address,
// and that no socket stays open whatever fails.
#include <linux/atm.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/atm_pvc.h"
#include "tests/support/fake_core.h"

namespace atmoam::test {
namespace {

using Call = FakeSys::AtmCall;

// The host's atm_qos: UBR both ways, AAL0, every other byte 0.
std::vector<uint8_t> expected_qos() {
  // Every byte starts at 0 because the test compares the whole struct, padding included, so a
  // stray value anywhere in the option that was passed fails it.
  std::vector<uint8_t> b(sizeof(atm_qos), 0);
  // The class sits in a struct nested in atm_qos, so its position is the sum of two offsets.
  b[offsetof(atm_qos, txtp) + offsetof(atm_trafprm, traffic_class)] = ATM_UBR;
  b[offsetof(atm_qos, rxtp) + offsetof(atm_trafprm, traffic_class)] = ATM_UBR;
  b[offsetof(atm_qos, aal)] = ATM_AAL0;
  return b;
}

// sockaddr_atmpvc in host order: family 8, interface 0, the VPI and VCI.
std::vector<uint8_t> expected_address(short vpi, int vci) {
  std::vector<uint8_t> b(sizeof(sockaddr_atmpvc), 0);
  const unsigned short family = AF_ATMPVC;
  std::memcpy(b.data() + offsetof(sockaddr_atmpvc, sap_family), &family, sizeof family);
  // Each copy is as wide as its parameter, so short and int must match the fields. For 8/35 the
  // VPI fills bytes 6 and 7 and the VCI bytes 8 to 11; bytes 2 and 3 are padding and stay 0.
  std::memcpy(b.data() + offsetof(sockaddr_atmpvc, sap_addr.vpi), &vpi, sizeof vpi);
  std::memcpy(b.data() + offsetof(sockaddr_atmpvc, sap_addr.vci), &vci, sizeof vci);
  return b;
}

TEST(EnableOam, BindsAnAal0UbrPvcSocketAndClosesIt) {
  // The bind length is checked below against a plain 12, which holds only while the host's struct
  // has this size.
  static_assert(sizeof(sockaddr_atmpvc) == 12);
  const struct {
    uint32_t vpi, vci;
  } cases[] = {{1, 3}, {0, 0}, {255, 255}, {8, 35}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.vpi << "/" << tc.vci);
    FakeCore fc;
    EXPECT_EQ(enable_oam(fc.core, tc.vpi, tc.vci), 0);
    EXPECT_EQ(fc.output(), "");
    const auto& calls = fc.sys.atm_calls;
    // This must stop the test on a mismatch, since the lines below index calls 0 to 3.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, Call::kSocket);
    EXPECT_EQ(calls[0].a, AF_ATMPVC);
    EXPECT_EQ(calls[0].b, SOCK_DGRAM);
    EXPECT_EQ(calls[0].c, ATM_AAL0);
    // The descriptor comes from the log, and the three later calls must carry the same one.
    const int fd = calls[0].fd;
    EXPECT_GE(fd, 0);

    EXPECT_EQ(calls[1].kind, Call::kSetsockopt);
    EXPECT_EQ(calls[1].fd, fd);
    EXPECT_EQ(calls[1].a, SOL_ATM);
    // The macro's value contains a sizeof and is therefore unsigned; the cast matches it to the
    // logged int.
    EXPECT_EQ(calls[1].b, static_cast<int>(SO_ATMQOS));
    EXPECT_EQ(calls[1].c, static_cast<int>(sizeof(atm_qos)));
    EXPECT_EQ(calls[1].data, expected_qos());

    EXPECT_EQ(calls[2].kind, Call::kBind);
    EXPECT_EQ(calls[2].fd, fd);
    EXPECT_EQ(calls[2].a, 12);
    EXPECT_EQ(calls[2].data, expected_address(static_cast<short>(tc.vpi), static_cast<int>(tc.vci)));

    EXPECT_EQ(calls[3].kind, Call::kClose);
    EXPECT_EQ(calls[3].fd, fd);
    EXPECT_EQ(fc.sys.open_atm_sockets(), 0u);
  }
}

TEST(EnableOam, FailuresPrintTheirTextAndLeaveNoSocketOpen) {
  const struct {
    const char* name;
    void (*arrange)(FakeSys&);
    const char* output;
    // The exact sequence expected: a failed socket call leaves nothing to close, while both later
    // failures must still end in a close.
    std::vector<Call::Kind> calls;
  } cases[] = {
      {"socket", [](FakeSys& s) { s.fail_atm_socket_errno = EAFNOSUPPORT; }, "error opening socket\n",
       {Call::kSocket}},
      {"setsockopt", [](FakeSys& s) { s.fail_setsockopt_errno = EINVAL; }, "setsockopt:",
       {Call::kSocket, Call::kSetsockopt, Call::kClose}},
      {"bind", [](FakeSys& s) { s.fail_atm_bind_errno = EADDRINUSE; }, "",
       {Call::kSocket, Call::kSetsockopt, Call::kBind, Call::kClose}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCore fc;
    tc.arrange(fc.sys);
    EXPECT_EQ(enable_oam(fc.core, 1, 3), -1);
    // The comparison is exact: the setsockopt text has no newline, and a failed bind prints
    // nothing.
    EXPECT_EQ(fc.output(), tc.output);
    std::vector<Call::Kind> kinds;
    for (const auto& c : fc.sys.atm_calls) kinds.push_back(c.kind);
    EXPECT_EQ(kinds, tc.calls);
    EXPECT_EQ(fc.sys.open_atm_sockets(), 0u);
    EXPECT_EQ(fc.sys.bad_closes, 0u);
  }
}

}  // namespace
}  // namespace atmoam::test
