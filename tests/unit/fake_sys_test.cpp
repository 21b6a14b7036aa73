// The test double itself: the unit tests rely on its clock, its failure
// injection and its capture being exact.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fake_core.h"

namespace atmoam::test {
namespace {

using namespace std::chrono_literals;

itimerspec timer_value(int64_t value_ns, int64_t interval_ns) {
  itimerspec v{};
  v.it_value.tv_sec = static_cast<time_t>(value_ns / 1000000000);
  v.it_value.tv_nsec = static_cast<long>(value_ns % 1000000000);
  v.it_interval.tv_sec = static_cast<time_t>(interval_ns / 1000000000);
  v.it_interval.tv_nsec = static_cast<long>(interval_ns % 1000000000);
  return v;
}

TEST(FakeSysMemory, FailsTheNthAllocationAndCountsLiveOnes) {
  FakeSys sys;
  sys.fail_allocation_at(2);
  void* a = sys.allocate(8);
  void* b = sys.allocate(8);
  void* c = sys.allocate(16);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(sys.live_allocations(), 2u);
  EXPECT_EQ(sys.live_bytes(), 24u);
  sys.release(a);
  sys.release(a);
  EXPECT_EQ(sys.bad_releases(), 1u);
  EXPECT_EQ(sys.live_allocations(), 1u);

  sys.fail_allocations(2, 1);
  EXPECT_NE(sys.allocate(1), nullptr);
  EXPECT_EQ(sys.allocate(1), nullptr);
  EXPECT_EQ(sys.allocate(1), nullptr);
  EXPECT_NE(sys.allocate(1), nullptr);
  EXPECT_EQ(sys.failed_allocations(), 3u);
}

TEST(FakeSysClock, PeriodicRearmsOneShotDisarmsInTimeOrder) {
  FakeSys sys;
  timer_t periodic{};
  timer_t once{};
  ASSERT_EQ(sys.timer_create(40, &periodic), 0);
  ASSERT_EQ(sys.timer_create(41, &once), 0);
  const itimerspec every_30ms = timer_value(30000000, 30000000);
  const itimerspec in_45ms = timer_value(45000000, 0);
  ASSERT_EQ(sys.timer_settime(periodic, &every_30ms), 0);
  ASSERT_EQ(sys.timer_settime(once, &in_45ms), 0);

  sys.advance(100ms);
  ASSERT_EQ(sys.expiry_log.size(), 4u);
  EXPECT_EQ(sys.expiry_log[0].at_ns, 30000000);
  EXPECT_EQ(sys.expiry_log[1].at_ns, 45000000);
  EXPECT_EQ(sys.expiry_log[1].signo, 41);
  EXPECT_EQ(sys.expiry_log[3].at_ns, 90000000);
  EXPECT_EQ(sys.take_expiry(), 40);
  EXPECT_EQ(sys.take_expiry(), 41);
  EXPECT_EQ(sys.take_expiry(), 40);
  EXPECT_EQ(sys.take_expiry(), 40);
  EXPECT_EQ(sys.take_expiry(), 0);

  itimerspec left{};
  ASSERT_EQ(sys.timer_gettime(periodic, &left), 0);
  EXPECT_EQ(left.it_value.tv_nsec, 20000000);  // next at 120 ms
  EXPECT_EQ(left.it_interval.tv_nsec, 30000000);
  ASSERT_EQ(sys.timer_gettime(once, &left), 0);
  EXPECT_EQ(left.it_value.tv_sec, 0);
  EXPECT_EQ(left.it_value.tv_nsec, 0);
}

TEST(FakeSysClock, RejectsBadNanosecondsAndDeletedTimers) {
  FakeSys sys;
  timer_t t{};
  ASSERT_EQ(sys.timer_create(40, &t), 0);
  itimerspec bad = timer_value(0, 0);
  bad.it_value.tv_nsec = 1000000000;
  EXPECT_EQ(sys.timer_settime(t, &bad), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(sys.timer_delete(t), 0);
  const itimerspec ok = timer_value(1, 0);
  EXPECT_EQ(sys.timer_settime(t, &ok), -1);
  EXPECT_EQ(sys.bad_timer_calls, 1u);
}

TEST(FakeSysNetlink, CapturesSendsAndDeliversInjectedRecords) {
  FakeSys sys;
  const int fd = sys.socket(AF_NETLINK, SOCK_RAW, 2);
  ASSERT_EQ(fd, FakeSys::kNetlinkFd);
  OamRecord rec = make_cell(1, 32, 5);
  sockaddr_nl dst{};
  dst.nl_family = AF_NETLINK;
  iovec iov{rec.bytes, kRecordSize};
  msghdr msg{};
  msg.msg_name = &dst;
  msg.msg_namelen = sizeof dst;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  EXPECT_EQ(sys.sendmsg(fd, &msg, 0), 56);
  sys.fail_sends = true;
  EXPECT_EQ(sys.sendmsg(fd, &msg, 0), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  ASSERT_EQ(sys.sent.size(), 2u);
  EXPECT_TRUE(sys.sent[0].accepted);
  EXPECT_FALSE(sys.sent[1].accepted);
  EXPECT_EQ(sys.sent[0].destination.nl_pid, 0u);
  EXPECT_EQ(0, std::memcmp(sys.sent[0].record.bytes, rec.bytes, kRecordSize));

  std::vector<uint8_t> longer(60, 0x33);
  sys.inject_bytes(longer, 7);
  OamRecord in{};
  sockaddr_nl src{};
  iovec riov{in.bytes, kRecordSize};
  msghdr rmsg{};
  rmsg.msg_name = &src;
  rmsg.msg_namelen = sizeof src;
  rmsg.msg_iov = &riov;
  rmsg.msg_iovlen = 1;
  EXPECT_EQ(sys.wait_readable(fd, -1), 1);
  EXPECT_EQ(sys.recvmsg(fd, &rmsg, 0), 56);
  EXPECT_EQ(rmsg.msg_flags & MSG_TRUNC, MSG_TRUNC);
  EXPECT_EQ(src.nl_pid, 7u);
  EXPECT_EQ(sys.recvmsg(fd, &rmsg, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(FakeSysEnv, SpawnSnapshotsOamVariablesAndEnvironmentIsRestored) {
  ASSERT_EQ(::getenv("OAM_FAKE_PROBE"), nullptr);
  {
    FakeSys sys;
    char entry[] = "OAM_FAKE_PROBE=1";
    sys.putenv(entry);
    EXPECT_EQ(sys.spawn_shell("true"), FakeSys::kScriptPid);
    ASSERT_EQ(sys.system_calls.size(), 1u);
    EXPECT_EQ(sys.system_calls[0].command, "true");
    EXPECT_EQ(sys.system_calls[0].oam_env.at("OAM_FAKE_PROBE"), "1");
  }
  EXPECT_EQ(::getenv("OAM_FAKE_PROBE"), nullptr);

  FakeSys priv;
  priv.env_passthrough = false;
  char entry[] = "OAM_FAKE_PROBE=2";
  priv.putenv(entry);
  EXPECT_EQ(::getenv("OAM_FAKE_PROBE"), nullptr);
  EXPECT_EQ(priv.env("OAM_FAKE_PROBE"), "2");
}

TEST(FakeCoreOutput, SeparatesFlushedFromPrinted) {
  FakeCore fc;
  std::fputs("abc", fc.core.out);
  EXPECT_EQ(fc.flushed_output(), "");
  std::fflush(fc.core.out);
  EXPECT_EQ(fc.flushed_output(), "abc");
  std::fputs("\n", fc.core.out);
  EXPECT_EQ(fc.output(), "abc\n");
  EXPECT_EQ(fc.new_output(), "abc\n");
  std::fputs("d", fc.core.out);
  EXPECT_EQ(fc.new_output(), "d");
}

}  // namespace
}  // namespace atmoam::test
