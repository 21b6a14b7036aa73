// One turn of the receive loop: which messages count as records, and the
// waits that follow a receive, failed or empty, and the expiries noted.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/loop.h"
#include "registry/registry.h"
#include "tests/support/fake_core.h"
#include "tests/support/registry_view.h"
#include "timer/timer.h"

namespace atmoam::test {
namespace {

using namespace std::chrono_literals;

const VpciRecord* find(const Core& core, int vpi, int vci) { return find_record(core, vpi, vci); }

// ---- daemon_step

TEST(DaemonStep, OnlyRecordsFromTheKernelPortCount) {
  const struct {
    uint32_t port, groups;
    bool handled;
  } cases[] = {{0, 0, true}, {1, 0, false}, {4242, 0, false}, {0xFFFFFFFF, 0, false}, {0, 1, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "port " << tc.port << " groups " << tc.groups);
    OpenSocketCore fc;
    fc.sys.inject(make_cell(1, 32, 5), tc.port, tc.groups);
    fc.step();
    if (tc.handled) {
      EXPECT_EQ(fc.flushed_output(), "l");
      EXPECT_EQ(fc.sys.sent.size(), 1u);
      EXPECT_NE(find(fc.core, 1, 32), nullptr);
    } else {
      EXPECT_EQ(fc.output(), "");
      EXPECT_TRUE(fc.sys.sent.empty());
      EXPECT_EQ(fc.core.registry.vpciHead, nullptr);
    }
    EXPECT_EQ(fc.sys.recv_calls, 1u);
  }
}

TEST(DaemonStep, MessageSizes) {
  const OamRecord req = make_cell(1, 32, 5, kOamLoopback, 1, 5);
  const struct {
    std::size_t size;
    bool handled;
  } cases[] = {{0, false}, {1, false}, {55, false}, {56, true}, {57, true}, {200, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.size << " bytes");
    OpenSocketCore fc;
    std::vector<uint8_t> bytes(req.bytes, req.bytes + kRecordSize);
    bytes.resize(tc.size, 0x77);
    fc.sys.inject_bytes(bytes);
    fc.step();
    if (tc.handled) {
      // A longer message is cut to its first 56 bytes and processed.
      EXPECT_EQ(fc.flushed_output(), "l");
      ASSERT_EQ(fc.sys.sent.size(), 1u);
      EXPECT_EQ(corr_tag_of(fc.sys.sent[0].record), 5u);
      EXPECT_EQ(fc.sys.sent[0].length, kRecordSize);
    } else {
      EXPECT_EQ(fc.output(), "");
      EXPECT_TRUE(fc.sys.sent.empty());
      EXPECT_EQ(fc.core.registry.vpciHead, nullptr);
    }
    EXPECT_TRUE(fc.sys.wait_calls.empty()) << "a message was there: no wait";
  }
}

TEST(DaemonStep, ShortMessageLeavesNoTraceInTheNextRecord) {
  OpenSocketCore fc;
  const OamRecord req = make_cell(1, 32, 5, kOamLoopback, 1, 5);
  fc.sys.inject_bytes(std::vector<uint8_t>(30, 0xAB));
  fc.sys.inject(req);
  fc.step();
  fc.step();
  ASSERT_EQ(fc.sys.sent.size(), 1u);
  OamRecord expected = req;
  expected.bytes[kLoopbackInd] = 0;
  put_be32(expected.bytes + kSenderPid, FakeSys::kDefaultPid);
  expected = with_crc(expected);
  EXPECT_EQ(0, std::memcmp(fc.sys.sent[0].record.bytes, expected.bytes, kRecordSize));
}

TEST(DaemonStep, WaitsThatFollowAFailedReceive) {
  const struct {
    const char* name;
    int err;  // 0: the queue is simply empty
    int wait_fd;
    int wait_timeout_ms;
  } cases[] = {
      {"nothing queued", 0, FakeSys::kNetlinkFd, -1},
      {"interrupted", EINTR, FakeSys::kNetlinkFd, -1},
      {"other socket error", EIO, -1, static_cast<int>(kTickMs)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OpenSocketCore fc;
    if (tc.err != 0) fc.sys.inject_recv_error(tc.err);
    fc.step();
    ASSERT_EQ(fc.sys.wait_calls.size(), 1u);
    EXPECT_EQ(fc.sys.wait_calls[0].fd, tc.wait_fd);
    EXPECT_EQ(fc.sys.wait_calls[0].timeout_ms, tc.wait_timeout_ms);
    EXPECT_EQ(fc.output(), "");
  }
}

// ENOBUFS says the kernel dropped records because the queue was full: the
// records behind it are taken at once, not after a pause that invites the
// next overrun.
TEST(DaemonStep, AReceiveBufferOverrunReceivesAgainAtOnce) {
  OpenSocketCore fc;
  fc.sys.inject_recv_error(ENOBUFS);
  fc.sys.inject(make_cell(1, 32, 5));
  fc.step();
  EXPECT_TRUE(fc.sys.wait_calls.empty());
  fc.step();
  EXPECT_TRUE(fc.sys.wait_calls.empty());
  EXPECT_EQ(fc.sys.sent.size(), 1u) << "the record behind the overrun is answered";
}

TEST(DaemonStep, DeadSocketWaitsInsteadOfSpinning) {
  FakeCore fc;
  fc.sys.fail_socket_errno = EPERM;
  create_nl_socket(fc.core);
  ASSERT_LT(fc.core.oam_socket, 0);
  fc.new_output();
  for (int i = 0; i < 5; ++i) fc.step();
  // Every turn ends in a wait for timers only, with no bound.
  ASSERT_EQ(fc.sys.wait_calls.size(), 5u);
  for (const auto& w : fc.sys.wait_calls) {
    EXPECT_LT(w.fd, 0);
    EXPECT_EQ(w.timeout_ms, -1);
  }
  EXPECT_EQ(fc.new_output(), "");
}

void count_fired(Core& /*core*/, void* arg) { ++*static_cast<int*>(arg); }

TEST(DaemonStep, DeadSocketStillRunsTimerCallbacks) {
  FakeCore fc;
  fc.sys.fail_socket_errno = EPERM;
  create_nl_socket(fc.core);
  fc.sys.waits_advance_clock = true;
  int fired = 0;
  const TimerId t = timerCreate(fc.core, 1, count_fired, &fired);
  ASSERT_NE(t, 0u);
  ASSERT_EQ(timerStart(fc.core, t, 10, 1), 0);  // every 100 ms
  for (int i = 0; i < 6; ++i) fc.step();
  // Turns alternate: a wait that sees an expiry, then the callback.
  EXPECT_EQ(fired, 3);
  EXPECT_EQ(fc.sys.now_ns(), 300000000);
}

TEST(DaemonStep, NotedExpiriesRunBeforeTheNextReceive) {
  OpenSocketCore fc;
  int fired = 0;
  const TimerId a = timerCreate(fc.core, 0, count_fired, &fired);
  const TimerId b = timerCreate(fc.core, 0, count_fired, &fired);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  timerStart(fc.core, a, 1, 0);
  timerStart(fc.core, b, 2, 0);
  fc.sys.advance(20ms);
  fc.sys.inject(make_cell(1, 32, 5));
  fc.step();
  EXPECT_EQ(fired, 2);  // all noted callbacks, one after the other
  EXPECT_EQ(fc.sys.recv_calls, 0u);
  EXPECT_EQ(fc.output(), "");
  fc.step();
  EXPECT_EQ(fc.sys.recv_calls, 1u);
  EXPECT_EQ(fc.flushed_output(), "l");
}

}  // namespace
}  // namespace atmoam::test
