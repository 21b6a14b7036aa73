// The OAM socket: opening and binding it, and sending records to the
// kernel; a received cell's mark on the way out.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kernel/netlink.h"
#include "tests/support/fake_core.h"

namespace atmoam::test {
namespace {

TEST(CreateNlSocket, OpensANetlinkUserSocketBoundToThePid) {
  FakeCore fc;
  EXPECT_EQ(create_nl_socket(fc.core), 0);
  EXPECT_EQ(fc.output(), "");
  EXPECT_EQ(fc.core.oam_socket, FakeSys::kNetlinkFd);
  ASSERT_EQ(fc.sys.socket_calls.size(), 1u);
  EXPECT_EQ(fc.sys.socket_calls[0].domain, 16);
  EXPECT_EQ(fc.sys.socket_calls[0].type, SOCK_RAW | SOCK_CLOEXEC);
  EXPECT_EQ(fc.sys.socket_calls[0].protocol, 2);
  ASSERT_TRUE(fc.sys.bound_address.has_value());
  EXPECT_EQ(fc.sys.bound_length, 12u);
  EXPECT_EQ(fc.sys.bound_address->nl_family, 16);
  EXPECT_EQ(fc.sys.bound_address->nl_pad, 0);
  EXPECT_EQ(fc.sys.bound_address->nl_pid, static_cast<uint32_t>(FakeSys::kDefaultPid));
  EXPECT_EQ(fc.sys.bound_address->nl_groups, 0u);
}

TEST(CreateNlSocket, FailuresPrintTheirMessagesAndSetUpGoesOn) {
  const struct {
    const char* name;
    void (*arrange)(FakeSys&);
    const char* output;
    int result;
  } cases[] = {
      {"socket fails", [](FakeSys& s) { s.fail_socket_errno = EPERM; },
       "Error opening OAM socket Error binding OAM socketcannot getsockname", -1},
      {"bind fails", [](FakeSys& s) { s.fail_bind_errno = EADDRINUSE; }, " Error binding OAM socket", 0},
      {"getsockname fails", [](FakeSys& s) { s.fail_getsockname_errno = ENOBUFS; }, "cannot getsockname", -1},
      {"address too short", [](FakeSys& s) { s.getsockname_len = 8; }, "", -1},
      {"address too long", [](FakeSys& s) { s.getsockname_len = 16; }, "", -1},
      {"wrong family", [](FakeSys& s) { s.getsockname_family = AF_UNIX; }, "", -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCore fc;
    tc.arrange(fc.sys);
    EXPECT_EQ(create_nl_socket(fc.core), tc.result);
    EXPECT_EQ(fc.output(), tc.output);
  }
}

TEST(CreateNlSocket, AFailedOpenLeavesTheNegativeDescriptor) {
  FakeCore fc;
  fc.sys.fail_socket_errno = EMFILE;
  create_nl_socket(fc.core);
  EXPECT_LT(fc.core.oam_socket, 0);
}

TEST(SendOam, NullRecordSendsNothingAndPrintsNothing) {
  OpenSocketCore fc;
  EXPECT_EQ(send_oam(fc.core, nullptr), -1);
  EXPECT_TRUE(fc.sys.sent.empty());
  EXPECT_EQ(fc.output(), "");
}

TEST(SendOam, SendsOneValidRecordToPortZeroWhateverTheCrcFieldHeld) {
  const uint8_t leftovers[][2] = {{0x00, 0x00}, {0xFF, 0xFF}, {0xFC, 0x00}, {0x03, 0x93}, {0x5A, 0xA5}};
  for (const auto& left : leftovers) {
    SCOPED_TRACE(testing::Message() << "bytes 50/51 left at " << int{left[0]} << "/" << int{left[1]});
    OpenSocketCore fc;
    OamRecord rec = make_cell(3, 40, 4, kOamLoopback, 1, 0xDEADBEEF);
    rec.bytes[kCrcHigh] = left[0];
    rec.bytes[kCrcLow] = left[1];
    EXPECT_EQ(send_oam(fc.core, &rec), 0);
    EXPECT_EQ(fc.output(), "");
    ASSERT_EQ(fc.sys.sent.size(), 1u);
    const FakeSys::SentMessage& m = fc.sys.sent[0];
    EXPECT_EQ(m.fd, fc.core.oam_socket);
    EXPECT_EQ(m.length, kRecordSize);
    EXPECT_EQ(m.iov_count, 1u);
    EXPECT_EQ(m.control_len, 0u);
    EXPECT_EQ(m.flags, 0);
    ASSERT_TRUE(m.has_destination);
    EXPECT_EQ(m.destination_len, 12u);
    EXPECT_EQ(m.destination.nl_family, AF_NETLINK);
    EXPECT_EQ(m.destination.nl_pid, 0u);
    EXPECT_EQ(m.destination.nl_groups, 0u);
    // Reserved bits cleared, CRC valid, the caller's record changed too.
    EXPECT_EQ(m.record.bytes[kCrcHigh] & 0xFC, 0);
    OamRecord wire = m.record;
    EXPECT_EQ(checkCRC10(&wire), 1);
    EXPECT_EQ(0, std::memcmp(m.record.bytes, rec.bytes, kRecordSize));
    // Everything but the CRC field is sent as the caller left it.
    const OamRecord expected = make_cell(3, 40, 4, kOamLoopback, 1, 0xDEADBEEF);
    EXPECT_EQ(0, std::memcmp(m.record.bytes, expected.bytes, kRecordSize));
  }
}

TEST(SendOam, AnAnswersCrcComesFromTheCheckOnlyForTheDispatchedRecord) {
  // A request checked, its byte 5 cleared and, in some cases, another
  // payload byte changed; sent as an answer while it is the dispatched
  // record or not. The CRC-10 on the wire is the payload's in every case:
  // derived only where nothing else changed, a full pass otherwise.
  const struct {
    const char* name;
    bool dispatched;
    std::size_t changed;  // 0: nothing but byte 5
  } cases[] = {
      {"the dispatched record, byte 5 alone", true, 0},
      {"not the dispatched record, byte 5 alone", false, 0},
      {"not the dispatched record, its tag changed", false, kCorrTag},
      {"not the dispatched record, its last payload byte changed", false, kCrcHigh - 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OpenSocketCore fc;
    OamRecord rec = make_cell(2, 33, 5, kOamLoopback, 1, 0x11223344);
    checkCRC10(&rec);
    fc.core.dispatched = tc.dispatched ? &rec : nullptr;
    rec.bytes[kLoopbackInd] = 0;
    if (tc.changed != 0) rec.bytes[tc.changed] ^= 0x21;
    OamRecord want = rec;
    fill_crc10(&want);
    EXPECT_EQ(send_oam(fc.core, &rec, CrcFill::kAnswer), 0);
    fc.core.dispatched = nullptr;
    ASSERT_EQ(fc.sys.sent.size(), 1u);
    EXPECT_EQ(0, std::memcmp(fc.sys.sent[0].record.bytes, want.bytes, kRecordSize));
  }
}

TEST(SendOam, FailedSendPrintsTxOamAndStillFillsTheCrc) {
  OpenSocketCore fc;
  fc.sys.fail_sends = true;
  OamRecord rec = make_cell(1, 32, 5, kOamLoopback, 1, 1);
  rec.bytes[kCrcHigh] = 0xFF;
  rec.bytes[kCrcLow] = 0xFF;
  EXPECT_EQ(send_oam(fc.core, &rec), -1);
  EXPECT_EQ(fc.output(), "tx_oam");
  EXPECT_EQ(rec.bytes[kCrcHigh], 0x03);
  EXPECT_EQ(rec.bytes[kCrcLow], 0x93);
  ASSERT_EQ(fc.sys.sent.size(), 1u);  // it was tried once, not retried
}

TEST(SendOam, OnADeadSocketTheSendFailsLikeAnyOther) {
  FakeCore fc;
  fc.sys.fail_socket_errno = EPERM;
  create_nl_socket(fc.core);
  fc.new_output();
  OamRecord rec = make_cell(1, 32, 5);
  EXPECT_EQ(send_oam(fc.core, &rec), -1);
  EXPECT_EQ(fc.new_output(), "tx_oam");
}

// What went past the stream, by the direct way of a test's output.
ssize_t record_direct(void* cookie, const char* data, std::size_t len) {
  static_cast<std::string*>(cookie)->append(data, len);
  return static_cast<ssize_t>(len);
}

// A cell's "l" goes past the stream only where that keeps the order and
// the flush: alone, with nothing held in the stream before it. Otherwise
// it goes into the stream behind what waits there, flushed at once alone
// and at the batch's end in one. Without the marks, what waits is
// flushed all the same.
TEST(CellMark, GoesPastTheStreamOnlyWhenNothingWaitsBeforeIt) {
  const struct {
    const char* name;
    bool marks;
    bool direct_way;
    bool in_batch;
    const char* before;   // printed, not flushed, before the mark
    const char* direct;   // what went past the stream
    const char* flushed;  // what the stream let out by the mark's end
    const char* at_end;   // and by the end of the batch
  } cases[] = {
      {"alone, nothing before it", true, true, false, "", "l", "", ""},
      {"alone, a line before it", true, true, false, "Corr Tag\n", "", "Corr Tag\nl", "Corr Tag\nl"},
      {"in a batch", true, true, true, "", "", "", "l"},
      {"in a batch, a line before it", true, true, true, "Corr Tag\n", "", "", "Corr Tag\nl"},
      {"no direct way (a regular file)", true, false, false, "", "", "l", "l"},
      {"no marks, a line before it", false, true, false, "Corr Tag\n", "", "Corr Tag\n", "Corr Tag\n"},
      {"no marks, in a batch", false, true, true, "Corr Tag\n", "", "", "Corr Tag\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OpenSocketCore fc;
    fc.core.cell_marks = tc.marks;
    std::string direct;
    if (tc.direct_way) fc.core.out_direct = DirectOutput{record_direct, &direct};
    if (tc.in_batch) start_holding_sends(fc.core);
    std::fputs(tc.before, fc.core.out);
    mark_cell(fc.core);
    EXPECT_EQ(direct, tc.direct);
    EXPECT_EQ(fc.flushed_output(), tc.flushed);
    release_held_sends(fc.core);
    EXPECT_EQ(fc.flushed_output(), tc.at_end);
  }
}

}  // namespace
}  // namespace atmoam::test
