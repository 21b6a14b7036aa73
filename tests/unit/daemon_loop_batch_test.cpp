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

// A receive that took fewer records than it asked for found the queue
// empty: the next look at the socket is a wait, and the receive follows
// only once the socket is readable. A full batch may leave more queued:
// the next turn receives at once.
TEST(Batch, AShortBatchIsFollowedByAWaitAFullOneByAReceive) {
  BatchCore fc;
  for (uint32_t i = 0; i < kBatchRecords + 3; ++i) fc.sys.inject(make_cell(1, 32, 5, kOamLoopback, 1, i));
  fc.step();
  fc.step();
  EXPECT_EQ(fc.sys.recvmmsg_calls, 2u) << "a full batch is followed by a receive";
  EXPECT_TRUE(fc.sys.wait_calls.empty());
  EXPECT_EQ(fc.sys.sent.size(), kBatchRecords + 3);
  fc.step();
  EXPECT_EQ(fc.sys.recvmmsg_calls, 2u) << "a short batch is followed by a wait, not a receive";
  ASSERT_EQ(fc.sys.wait_calls.size(), 1u);
  EXPECT_EQ(fc.sys.wait_calls[0].fd, FakeSys::kNetlinkFd);
  EXPECT_EQ(fc.sys.wait_calls[0].timeout_ms, -1);
  // The wait ended without the socket readable (a timer, a signal): the
  // next turn waits again, still without a receive, until something comes.
  fc.step();
  EXPECT_EQ(fc.sys.recvmmsg_calls, 2u);
  EXPECT_EQ(fc.sys.wait_calls.size(), 2u);
  fc.sys.inject(make_cell(1, 32, 5, kOamLoopback, 1, 99));
  fc.step();
  EXPECT_EQ(fc.sys.recvmmsg_calls, 3u);
  EXPECT_EQ(fc.sys.wait_calls.size(), 3u);
  EXPECT_EQ(fc.sys.wait_calls.back().result, 1);
  EXPECT_EQ(fc.sys.sent.size(), kBatchRecords + 4) << "the wait and the receive are one turn";
  EXPECT_EQ(fc.flushed_output(), std::string(kBatchRecords + 4, 'l'));
}

// At light load every cell comes alone, while the daemon waits: with the
// batch calls a cell costs one wait and one receive, or one receive that
// is the wait; the one-record calls tell nothing about the queue, so each
// of their receives is followed by one that finds it empty, as before.
TEST(Batch, AtLightLoadACellCostsOneWaitAndOneReceive) {
  constexpr std::size_t kCells = 6;
  for (const auto& m : kReceiveModes) {
    SCOPED_TRACE(m.name);
    BatchCore fc;
    fc.use(m);
    uint32_t injected = 1;
    fc.sys.inject(make_cell(1, 32, 5, kOamLoopback, 1, 0));
    fc.sys.on_wait = [&] {
      if (injected < kCells) fc.sys.inject(make_cell(1, 32, 5, kOamLoopback, 1, injected++));
    };
    for (int i = 0; i < 100 && fc.sys.sent.size() < kCells; ++i) fc.step();
    fc.sys.on_wait = nullptr;
    ASSERT_EQ(fc.sys.sent.size(), kCells);
    if (m.receive_waits) {
      // The fake logs each of those receives as a wait.
      EXPECT_EQ(fc.sys.receive_waiting_calls, kCells) << "one receive, which waits, a cell";
      EXPECT_EQ(fc.sys.wait_calls.size(), kCells) << "a wait beside the receive's own";
    } else {
      EXPECT_EQ(fc.sys.wait_calls.size(), kCells - 1) << "one wait between two cells";
    }
    const bool batch_calls = m.batches && !m.recvmmsg_enosys;
    if (batch_calls) {
      EXPECT_EQ(fc.sys.recvmmsg_calls, kCells) << "no receive finds nothing";
    } else {
      EXPECT_EQ(fc.sys.recv_calls, 2 * kCells - 1);
    }
    EXPECT_EQ(fc.flushed_output(), std::string(kCells, 'l'));
  }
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
