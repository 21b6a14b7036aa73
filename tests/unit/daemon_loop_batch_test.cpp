// Batches of the receive loop on a fresh core: what is queued is taken in
// one call, handled record by record exactly as alone, and answered and
// printed once per batch; kernels without the batch calls get the
// one-record calls, with the same answers and output.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "daemon/loop.h"
#include "protocol/report.h"
#include "tests/support/fake_core.h"

namespace atmoam::test {
namespace {

struct BatchCore : OpenSocketCore {

  // Steps until nothing is queued; the records sent, and the output.
  void drain() {
    for (int i = 0; i < 1000 && sys.queued_messages() > 0; ++i) step();
  }
  std::vector<std::vector<uint8_t>> sent_bytes() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& m : sys.sent) out.emplace_back(m.record.bytes, m.record.bytes + kRecordSize);
    return out;
  }
};

// A mixed load: requests on many channels, a record of the wrong type, a
// stranger's record, a command, a short message.
void queue_mixed(FakeSys& sys) {
  for (uint32_t i = 0; i < 40; ++i) sys.inject(make_cell(1 + i % 3, 32 + i % 7, 5, kOamLoopback, 1, i));
  sys.inject(make_cell(1, 40, 5, 0x00, 1, 0));  // wrong type: printed, not flushed by itself
  sys.inject(make_cell(1, 41, 5), 777);         // not root: dropped
  sys.inject(make_cell(2, 0, 0, kOamLoopback, 1, 0));
  sys.inject_bytes(std::vector<uint8_t>(10, 0x18));
  for (uint32_t i = 0; i < 5; ++i) sys.inject(make_cell(3, 50, 4, kOamLoopback, 1, 100 + i));
}

TEST(Batch, AnswersAndOutputAreThoseOfOneRecordAtATime) {
  BatchCore one;
  one.core.batch.enabled = false;
  queue_mixed(one.sys);
  one.drain();
  for (const auto& m : kReceiveModes) {
    SCOPED_TRACE(m.name);
    BatchCore fc;
    fc.use(m);
    queue_mixed(fc.sys);
    fc.drain();
    EXPECT_EQ(fc.sent_bytes(), one.sent_bytes());
    EXPECT_EQ(fc.flushed_output(), one.flushed_output());
    EXPECT_EQ(fc.output(), one.output());
  }
}

TEST(Batch, WhatIsQueuedIsTakenAnsweredAndPrintedOncePerBatch) {
  BatchCore fc;
  for (uint32_t i = 0; i < kBatchRecords + 3; ++i) fc.sys.inject(make_cell(1, 32, 5, kOamLoopback, 1, i));
  fc.step();
  EXPECT_EQ(fc.sys.recvmmsg_calls, 1u);
  EXPECT_EQ(fc.sys.sendmmsg_calls, 1u);
  EXPECT_EQ(fc.sys.sent.size(), kBatchRecords);
  EXPECT_EQ(fc.flushed_output(), std::string(kBatchRecords, 'l'));
  fc.step();
  EXPECT_EQ(fc.sys.sent.size(), kBatchRecords + 3);
  EXPECT_EQ(fc.flushed_output(), std::string(kBatchRecords + 3, 'l'));
}

TEST(Batch, AKernelWithoutTheBatchCallsIsAskedOnce) {
  BatchCore fc;
  fc.sys.recvmmsg_enosys = true;
  fc.sys.sendmmsg_enosys = true;
  for (int round = 0; round < 3; ++round) {
    fc.sys.inject(make_cell(1, 32, 5));
    fc.sys.inject(make_cell(1, 33, 5));
    fc.drain();
  }
  EXPECT_EQ(fc.sys.recvmmsg_calls, 1u);
  EXPECT_LE(fc.sys.sendmmsg_calls, 1u);
  EXPECT_EQ(fc.sys.sent.size(), 6u);
  EXPECT_EQ(fc.output(), "llllll");
}

TEST(Batch, EveryFailedSendOfABatchIsReportedAndCountedAsAlone) {
  BatchCore fc;
  fc.sys.fail_next_sends(2);
  for (uint32_t i = 0; i < 4; ++i) fc.sys.inject(make_cell(1, 32, 5, kOamLoopback, 1, i));
  fc.step();
  EXPECT_EQ(fc.sys.accepted_sends().size(), 2u);
  EXPECT_EQ(fc.output(), "lllltx_oamtx_oam") << "one \"tx_oam\" per failed send, after the batch's lines";
  const VpciRecord* rec = getVpciPtr(fc.core, 1, 32);
  EXPECT_EQ(rec->counters[kCounterFarEndRequests], 4u);
  EXPECT_EQ(rec->counters[kCounterFarEndAnswers], 4u) << "answers are counted whether their send worked or not";
}

}  // namespace
}  // namespace atmoam::test
