// Switching OAM on for a PVC: the AAL0 PVC socket, its UBR QoS and address,
// and that no socket stays open whatever fails.
#include <linux/atm.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/atm_pvc.h"
#include "kernel/atm_qos.h"
#include "tests/support/fake_core.h"

namespace atmoam::test {
namespace {

using Call = FakeSys::AtmCall;

// The two atm_qos layouts, written down from their numbers rather than
// taken from a header: the modem kernel's and the mainline kernel's, which
// is that of the generic <linux/atm.h> of the build machine and of the mips
// cross headers.
struct PinnedLayout {
  const char* name;
  std::size_t size;
  int option;
  std::size_t block, txtp, rxtp, aal, traffic_class, max_sdu;
};
constexpr PinnedLayout kPinnedTarget{"target", 108, 0x4202006c, 52, 0, 52, 104, 0, 20};
constexpr PinnedLayout kPinnedMainline{"mainline", 84, 0x42020054, 40, 0, 40, 80, 0, 20};
// The layout a build hands first: the target's unless it takes the host
// header's alone.
#if defined(ATMOAM_ATM_LAYOUT_TARGET) || defined(ATMOAM_ATM_LAYOUT_BOTH)
constexpr const PinnedLayout& kPinnedBuilt = kPinnedTarget;
#else
constexpr const PinnedLayout& kPinnedBuilt = kPinnedMainline;
#endif

// UBR (1) in the first byte of both traffic-parameter blocks, AAL0 (13) in
// the aal byte, every other byte 0.
std::vector<uint8_t> expected_qos(const PinnedLayout& p) {
  std::vector<uint8_t> b(p.size, 0);
  b[p.txtp + p.traffic_class] = 1;
  b[p.rxtp + p.traffic_class] = 1;
  b[p.aal] = 13;
  return b;
}

// sockaddr_atmpvc in host order: family 8, interface 0, the VPI and VCI.
std::vector<uint8_t> expected_address(short vpi, int vci) {
  std::vector<uint8_t> b(sizeof(sockaddr_atmpvc), 0);
  const unsigned short family = AF_ATMPVC;
  std::memcpy(b.data() + offsetof(sockaddr_atmpvc, sap_family), &family, sizeof family);
  std::memcpy(b.data() + offsetof(sockaddr_atmpvc, sap_addr.vpi), &vpi, sizeof vpi);
  std::memcpy(b.data() + offsetof(sockaddr_atmpvc, sap_addr.vci), &vci, sizeof vci);
  return b;
}

// The QoS goes out in the layout the build was configured for: on the
// target (mips) build the modem kernel's 108 bytes with option 0x4202006c,
// which that kernel takes, so nothing else is handed over.
TEST(EnableOam, BindsAnAal0UbrPvcSocketAndClosesIt) {
  static_assert(sizeof(sockaddr_atmpvc) == 12);
  SCOPED_TRACE(kPinnedBuilt.name);
  const struct {
    uint32_t vpi, vci;
  } cases[] = {{1, 3}, {0, 0}, {255, 255}, {8, 35}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.vpi << "/" << tc.vci);
    FakeCore fc;
    EXPECT_EQ(enable_oam(fc.core, tc.vpi, tc.vci), 0);
    EXPECT_EQ(fc.output(), "");
    const auto& calls = fc.sys.atm_calls;
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, Call::kSocket);
    EXPECT_EQ(calls[0].a, AF_ATMPVC);
    EXPECT_EQ(calls[0].b, SOCK_DGRAM);
    EXPECT_EQ(calls[0].c, ATM_AAL0);
    const int fd = calls[0].fd;
    EXPECT_GE(fd, 0);

    EXPECT_EQ(calls[1].kind, Call::kSetsockopt);
    EXPECT_EQ(calls[1].fd, fd);
    EXPECT_EQ(calls[1].a, SOL_ATM);
    EXPECT_EQ(calls[1].a, 264);
    EXPECT_EQ(calls[1].b, kPinnedBuilt.option);
    EXPECT_EQ(calls[1].c, static_cast<int>(kPinnedBuilt.size));
    EXPECT_EQ(calls[1].data, expected_qos(kPinnedBuilt));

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
    std::vector<Call::Kind> calls;
  } cases[] = {
      {"socket", [](FakeSys& s) { s.fail_atm_socket_errno = EAFNOSUPPORT; }, "error opening socket\n",
       {Call::kSocket}},
      {"setsockopt", [](FakeSys& s) { s.fail_setsockopt_errno = EPERM; }, "setsockopt:",
       {Call::kSocket, Call::kSetsockopt, Call::kClose}},
      {"bind", [](FakeSys& s) { s.fail_atm_bind_errno = EADDRINUSE; }, "",
       {Call::kSocket, Call::kSetsockopt, Call::kBind, Call::kClose}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCore fc;
    tc.arrange(fc.sys);
    EXPECT_EQ(enable_oam(fc.core, 1, 3), -1);
    EXPECT_EQ(fc.output(), tc.output);
    std::vector<Call::Kind> kinds;
    for (const auto& c : fc.sys.atm_calls) kinds.push_back(c.kind);
    EXPECT_EQ(kinds, tc.calls);
    EXPECT_EQ(fc.sys.open_atm_sockets(), 0u);
    EXPECT_EQ(fc.sys.bad_closes, 0u);
  }
}

// A kernel that does not know the target's structure (a mainline ATM
// layer) is handed the mainline one on the same socket; any other refusal,
// and a refusal of the mainline one too, ends as a single refusal does.
TEST(EnableOam, TargetLayoutFirstThenMainlineWhereRefusedAsUnknown) {
  const int target = kPinnedTarget.option;
  const int mainline = kPinnedMainline.option;
  const struct {
    const char* name;
    std::map<int, int> refused;  // option -> errno
    std::vector<const PinnedLayout*> handed;
    int result;
    const char* output;
  } cases[] = {
      {"target taken", {}, {&kPinnedTarget}, 0, ""},
      {"EINVAL, mainline taken", {{target, EINVAL}}, {&kPinnedTarget, &kPinnedMainline}, 0, ""},
      {"ENOPROTOOPT, mainline taken", {{target, ENOPROTOOPT}}, {&kPinnedTarget, &kPinnedMainline}, 0, ""},
      {"EPERM", {{target, EPERM}}, {&kPinnedTarget}, -1, "setsockopt:"},
      {"EFAULT", {{target, EFAULT}}, {&kPinnedTarget}, -1, "setsockopt:"},
      {"ENOMEM", {{target, ENOMEM}}, {&kPinnedTarget}, -1, "setsockopt:"},
      {"EBADFD", {{target, EBADFD}}, {&kPinnedTarget}, -1, "setsockopt:"},
      {"both EINVAL", {{target, EINVAL}, {mainline, EINVAL}}, {&kPinnedTarget, &kPinnedMainline}, -1, "setsockopt:"},
      {"ENOPROTOOPT, EPERM", {{target, ENOPROTOOPT}, {mainline, EPERM}}, {&kPinnedTarget, &kPinnedMainline}, -1,
       "setsockopt:"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCore fc;
    fc.sys.refuse_atm_option = tc.refused;
    EXPECT_EQ(enable_oam(fc.core, 8, 35, kTargetThenMainline), tc.result);
    EXPECT_EQ(fc.output(), tc.output);

    const auto& calls = fc.sys.atm_calls;
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls.front().kind, Call::kSocket);
    const int fd = calls.front().fd;
    std::vector<const Call*> setsockopts;
    std::size_t binds = 0;
    for (const auto& c : calls) {
      EXPECT_EQ(c.fd, fd);
      if (c.kind == Call::kSetsockopt) setsockopts.push_back(&c);
      if (c.kind == Call::kBind) ++binds;
    }
    ASSERT_EQ(setsockopts.size(), tc.handed.size());
    for (std::size_t i = 0; i < tc.handed.size(); ++i) {
      SCOPED_TRACE(tc.handed[i]->name);
      EXPECT_EQ(setsockopts[i]->a, SOL_ATM);
      EXPECT_EQ(setsockopts[i]->b, tc.handed[i]->option);
      EXPECT_EQ(setsockopts[i]->c, static_cast<int>(tc.handed[i]->size));
      EXPECT_EQ(setsockopts[i]->data, expected_qos(*tc.handed[i]));
    }
    // Bound only with a QoS taken; closed once, last, whatever happened.
    EXPECT_EQ(binds, tc.result == 0 ? 1u : 0u);
    EXPECT_EQ(calls.back().kind, Call::kClose);
    EXPECT_EQ(calls.size(), 2 + tc.handed.size() + binds);
    EXPECT_EQ(fc.sys.open_atm_sockets(), 0u);
    EXPECT_EQ(fc.sys.bad_closes, 0u);
  }
}

// What the build's own enable_oam does on a mainline kernel, which refuses
// the target's option with EINVAL: a build of both layouts falls back and
// binds, a target-only build stops there, a host build (the mainline header)
// is taken at once.
TEST(EnableOam, BuiltLayoutsOnAMainlineKernel) {
  FakeCore fc;
  fc.sys.refuse_atm_option = {{kPinnedTarget.option, EINVAL}};
  const int result = enable_oam(fc.core, 1, 32);
  std::vector<int> options;
  for (const auto& c : fc.sys.atm_calls) {
    if (c.kind == Call::kSetsockopt) options.push_back(c.b);
  }
#if defined(ATMOAM_ATM_LAYOUT_BOTH)
  EXPECT_EQ(result, 0);
  EXPECT_EQ(options, (std::vector<int>{kPinnedTarget.option, kPinnedMainline.option}));
  EXPECT_EQ(fc.output(), "");
#elif defined(ATMOAM_ATM_LAYOUT_TARGET)
  EXPECT_EQ(result, -1);
  EXPECT_EQ(options, std::vector<int>{kPinnedTarget.option});
  EXPECT_EQ(fc.output(), "setsockopt:");
#else
  EXPECT_EQ(result, 0);
  EXPECT_EQ(options, std::vector<int>{kPinnedMainline.option});
  EXPECT_EQ(fc.output(), "");
#endif
}

// A build with one layout only never hands another, whatever the refusal.
TEST(EnableOam, OneLayoutOnlyIsNeverRetried) {
  for (const int err : {EINVAL, ENOPROTOOPT}) {
    SCOPED_TRACE(err);
    FakeCore fc;
    fc.sys.refuse_atm_option = {{kPinnedTarget.option, err}};
    EXPECT_EQ(enable_oam(fc.core, 1, 3, AtmQosChoice{&kTargetAtmQos, nullptr}), -1);
    EXPECT_EQ(fc.output(), "setsockopt:");
    std::vector<Call::Kind> kinds;
    for (const auto& c : fc.sys.atm_calls) kinds.push_back(c.kind);
    EXPECT_EQ(kinds, (std::vector<Call::Kind>{Call::kSocket, Call::kSetsockopt, Call::kClose}));
  }
}

// The layouts beside the numbers they must have; the build machine's header
// is the mainline one.
struct LayoutCase {
  const PinnedLayout& pinned;
  const AtmQosLayout& layout;
};
const LayoutCase kLayoutCases[] = {
    {kPinnedTarget, kTargetAtmQos}, {kPinnedMainline, kMainlineAtmQos}, {kPinnedMainline, host_atm_qos()}};

TEST(AtmQos, LayoutsMatchTheirNumbers) {
  for (const auto& tc : kLayoutCases) {
    SCOPED_TRACE(tc.pinned.name);
    EXPECT_EQ(tc.layout.size, tc.pinned.size);
    EXPECT_EQ(tc.layout.option, tc.pinned.option);
    EXPECT_EQ(tc.layout.block, tc.pinned.block);
    EXPECT_EQ(tc.layout.txtp, tc.pinned.txtp);
    EXPECT_EQ(tc.layout.rxtp, tc.pinned.rxtp);
    EXPECT_EQ(tc.layout.aal, tc.pinned.aal);
    EXPECT_EQ(tc.layout.traffic_class, tc.pinned.traffic_class);
    EXPECT_EQ(tc.layout.max_sdu, tc.pinned.max_sdu);
  }
}

// Every byte of the structure is written (a stale buffer leaks nothing into
// the kernel) and none beyond it.
TEST(AtmQos, FillWritesExactlyTheUbrAal0Setting) {
  for (const auto& tc : kLayoutCases) {
    SCOPED_TRACE(tc.pinned.name);
    std::vector<uint8_t> buf(kAtmQosMax + 8, 0xa5);
    EXPECT_EQ(fill_ubr_aal0_qos(tc.layout, buf.data()), tc.pinned.size);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(tc.pinned.size)),
              expected_qos(tc.pinned));
    for (std::size_t i = tc.pinned.size; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xa5) << "byte " << i;
  }
}

}  // namespace
}  // namespace atmoam::test
