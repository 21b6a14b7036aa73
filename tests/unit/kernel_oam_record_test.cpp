// The 56-byte record: CRC-10 table and computation, the check of received
// records, and the builder of loopback cells.
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/oam_record.h"
#include "protocol/record.h"
#include "tests/support/fake_core.h"

namespace atmoam::test {
namespace {

constexpr uint32_t kGenerator = 0x633;  // x^10 + x^9 + x^5 + x^4 + x + 1

// Remainder of a bit string (first bit = highest term) divided by the
// generator, by plain long division one bit at a time.
uint16_t remainder_bitwise(const std::vector<uint8_t>& bits_msb_first_bytes, std::size_t extra_zero_bits = 0) {
  uint32_t r = 0;
  auto shift_in = [&r](uint32_t bit) {
    r = (r << 1) | bit;
    if (r & 0x400) r ^= kGenerator;
  };
  for (uint8_t byte : bits_msb_first_bytes) {
    for (int b = 7; b >= 0; --b) shift_in((byte >> b) & 1u);
  }
  for (std::size_t i = 0; i < extra_zero_bits; ++i) shift_in(0);
  return static_cast<uint16_t>(r);
}

std::vector<uint8_t> payload_of(const OamRecord& r) {
  return std::vector<uint8_t>(r.bytes + kPayloadOffset, r.bytes + kPayloadOffset + kPayloadSize);
}

OamRecord registration_record() { return make_cell(0, 0, 0, kOamLoopback, 1, 0); }

TEST(Crc10Table, EntriesAreTheRemaindersOfIndexTimesXto10) {
  const uint8_t zeros[kPayloadSize] = {};
  crc10_calc(zeros);  // the table is filled on first use
  EXPECT_EQ(crc10_table[1], 0x233);
  EXPECT_EQ(crc10_table[255], 0x0E1);
  for (unsigned i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(crc10_table[i], 0x400);
    EXPECT_EQ(crc10_table[i], remainder_bitwise({static_cast<uint8_t>(i)}, 10));
  }
}

TEST(Crc10Calc, KnownValues) {
  const uint8_t zeros[kPayloadSize] = {};
  EXPECT_EQ(crc10_calc(zeros), 0);

  OamRecord reg = registration_record();
  reg.bytes[kCrcHigh] = reg.bytes[kCrcLow] = 0;
  EXPECT_EQ(crc10_calc(reg.bytes + kPayloadOffset), 0x203);

  // The header is not covered: tag 1 gives 0x393 on any connection.
  const uint32_t headers[][3] = {{0, 0, 0}, {1, 32, 5}, {255, 65535, 7}, {8, 4, 4}};
  for (const auto& h : headers) {
    OamRecord r = make_cell(h[0], h[1], h[2], kOamLoopback, 1, 1);
    r.bytes[kCrcHigh] = r.bytes[kCrcLow] = 0;
    EXPECT_EQ(crc10_calc(r.bytes + kPayloadOffset), 0x393) << h[0] << "/" << h[1] << " pti " << h[2];
  }
}

TEST(Crc10Calc, MatchesPolynomialDivisionOfThePayload) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    OamRecord r{};
    for (auto& b : r.bytes) b = static_cast<uint8_t>(rng());
    r.bytes[kCrcHigh] = r.bytes[kCrcLow] = 0;
    const uint16_t c = crc10_calc(r.bytes + kPayloadOffset);
    ASSERT_EQ(c, remainder_bitwise(payload_of(r))) << "round " << round;
    // With the value filled in, the payload divides evenly.
    r.bytes[kCrcHigh] = static_cast<uint8_t>(c >> 8);
    r.bytes[kCrcLow] = static_cast<uint8_t>(c);
    ASSERT_EQ(remainder_bitwise(payload_of(r)), 0) << "round " << round;
  }
}

TEST(CheckCrc10, VerdictsAndTheFieldIsClearedEitherWay) {
  const OamRecord good = make_cell(1, 32, 5, kOamLoopback, 1, 77);

  OamRecord payload_changed = good;
  payload_changed.bytes[20] ^= 0x01;
  OamRecord crc_changed = good;
  crc_changed.bytes[kCrcLow] ^= 0x01;
  OamRecord crc_high_changed = good;
  crc_high_changed.bytes[kCrcHigh] ^= 0x02;
  OamRecord header_changed = good;  // not covered
  header_changed.bytes[0] ^= 0xFF;
  OamRecord pid_changed = good;  // not covered
  pid_changed.bytes[kSenderPid] ^= 0xFF;
  // Reserved bits set but not covered: the received value is only 10 bits.
  OamRecord reserved_uncovered = good;
  reserved_uncovered.bytes[kCrcHigh] |= 0xFC;
  // Reserved bits set and covered by the sender's CRC: they are cleared
  // before the recomputation, so the check fails.
  OamRecord reserved_covered = good;
  reserved_covered.bytes[kCrcHigh] = 0xFC;
  reserved_covered.bytes[kCrcLow] = 0;
  const uint16_t c = crc10_calc(reserved_covered.bytes + kPayloadOffset);
  reserved_covered.bytes[kCrcHigh] ^= static_cast<uint8_t>(c >> 8);
  reserved_covered.bytes[kCrcLow] ^= static_cast<uint8_t>(c);
  ASSERT_EQ(remainder_bitwise(payload_of(reserved_covered)), 0);

  const struct {
    const char* name;
    OamRecord rec;
    int verdict;
  } cases[] = {
      {"valid", good, 1},
      {"payload bit flipped", payload_changed, 0},
      {"crc low bit flipped", crc_changed, 0},
      {"crc high bit flipped", crc_high_changed, 0},
      {"header changed", header_changed, 1},
      {"pid changed", pid_changed, 1},
      {"reserved bits not covered", reserved_uncovered, 1},
      {"reserved bits covered", reserved_covered, 0},
      {"all zero", OamRecord{}, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OamRecord r = tc.rec;
    EXPECT_EQ(checkCRC10(&r), tc.verdict);
    EXPECT_EQ(r.bytes[kCrcHigh], 0);
    EXPECT_EQ(r.bytes[kCrcLow], 0);
    // Nothing else is touched.
    EXPECT_EQ(0, std::memcmp(r.bytes, tc.rec.bytes, kCrcHigh));
    EXPECT_EQ(0, std::memcmp(r.bytes + kSenderPid, tc.rec.bytes + kSenderPid, 4));
  }
}

// The answer's CRC-10 derived from the checked one must be the very bytes
// a full pass gives.

// What a full pass gives: bytes 50..51 cleared, the CRC-10 computed over
// the payload as it is and filled in.
OamRecord full_pass(OamRecord r) {
  r.bytes[kCrcHigh] = r.bytes[kCrcLow] = 0;
  const uint16_t c = remainder_bitwise(payload_of(r));
  r.bytes[kCrcHigh] = static_cast<uint8_t>(c >> 8);
  r.bytes[kCrcLow] = static_cast<uint8_t>(c);
  return r;
}

OamRecord random_record(std::mt19937& rng) {
  OamRecord r{};
  for (auto& b : r.bytes) b = static_cast<uint8_t>(rng());
  return r;
}

TEST(Crc10Good, JudgesACopyAndLeavesTheRecordAsItWas) {
  const OamRecord good = full_pass(make_cell(1, 36, 5, kOamLoopback, 1, 14));
  OamRecord bad_payload = good;
  bad_payload.bytes[20] ^= 0x01;
  OamRecord bad_crc = good;
  bad_crc.bytes[kCrcLow] ^= 0x01;
  const struct {
    const char* name;
    OamRecord rec;
    bool good;
  } cases[] = {{"good", good, true}, {"payload changed", bad_payload, false}, {"CRC-10 changed", bad_crc, false}};
  for (const auto& c : cases) {
    const OamRecord before = c.rec;
    EXPECT_EQ(c.good, crc10_good(c.rec)) << c.name;
    EXPECT_EQ(0, std::memcmp(c.rec.bytes, before.bytes, kRecordSize)) << c.name << ": the CRC-10 field kept";
  }
}

TEST(Crc10IndTable, EntriesAreTheCrcOfAPayloadHoldingOnlyByte5) {
  OamRecord r = make_cell(1, 32, 5, kOamLoopback, 1, 5);
  checkCRC10(&r);
  fill_crc10_of_answer(&r);  // fills the table
  for (unsigned i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    OamRecord only{};
    only.bytes[kLoopbackInd] = static_cast<uint8_t>(i);
    EXPECT_EQ(crc10_ind_table[i], remainder_bitwise(payload_of(only)));
  }
}

TEST(AnswerCrc10, EveryByte5ValueOnRandomCellsGivesTheBytesOfAFullPass) {
  // Seeded: a failure names its cell and repeats.
  std::mt19937 rng(20261224);
  std::vector<OamRecord> cells;
  constexpr std::size_t kRandom = 64;
  for (std::size_t k = 0; k < kRandom; ++k) cells.push_back(random_record(rng));
  for (uint32_t tag : {0u, 1u, 0xFFFFFFFFu}) cells.push_back(make_cell(1, 32, 5, kOamLoopback, 1, tag));
  for (std::size_t k = 0; k < cells.size(); ++k) {
    for (unsigned request = 0; request < 256; ++request) {
      // The far end's request with this byte 5, its CRC field as sent
      // (random cells: whatever the sender put there).
      OamRecord req = cells[k];
      req.bytes[kLoopbackInd] = static_cast<uint8_t>(request);
      if (k >= kRandom) req = full_pass(req);  // built cells come with a valid CRC-10
      // The daemon's answer: byte 5 cleared; and, covering every table
      // entry, an answer that sets byte 5 to another value.
      for (const uint8_t answer : {uint8_t{0}, static_cast<uint8_t>(rng())}) {
        OamRecord got = req;
        checkCRC10(&got);
        put_be32(got.bytes + kSenderPid, 0x1234);  // not covered
        got.bytes[kLoopbackInd] = answer;
        fill_crc10_of_answer(&got);
        OamRecord want = req;
        put_be32(want.bytes + kSenderPid, 0x1234);
        want.bytes[kLoopbackInd] = answer;
        want = full_pass(want);
        ASSERT_EQ(0, std::memcmp(got.bytes, want.bytes, kRecordSize))
            << "cell " << k << ", byte 5 " << request << " -> " << unsigned{answer};
      }
    }
  }
}

TEST(AnswerCrc10, FillCrc10IsAFullPassWhateverWasCheckedBefore) {
  std::mt19937 rng(7);
  const OamRecord req = full_pass(make_cell(1, 32, 5, kOamLoopback, 1, 99));
  // The checked record itself, byte 5 changed alone or with any other
  // payload byte: the bytes of a full pass.
  for (std::size_t at = kPayloadOffset; at < kCrcHigh; ++at) {
    SCOPED_TRACE(at);
    OamRecord r = req;
    checkCRC10(&r);
    r.bytes[kLoopbackInd] = 0;
    if (at != kLoopbackInd) r.bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
    const OamRecord want = full_pass(r);
    fill_crc10(&r);
    EXPECT_EQ(0, std::memcmp(r.bytes, want.bytes, kRecordSize));
  }
}

// A record at `offset` bytes past a word boundary: the daemon's receive
// slots start on one, a record of the tools may not, and the two are
// copied and compared differently.
class PlacedRecord {
 public:
  PlacedRecord(const OamRecord& value, std::size_t offset) : rec_(new (buf_ + offset) OamRecord(value)) {}
  OamRecord* get() { return rec_; }

 private:
  alignas(4) uint8_t buf_[kRecordSize + 4] = {};
  OamRecord* rec_;
};

TEST(AnswerCrc10, AtEveryPlacementAnAnswerGetsTheBytesOfAFullPass) {
  std::mt19937 rng(20270103);
  std::vector<OamRecord> cells{full_pass(make_cell(1, 32, 5, kOamLoopback, 1, 7)), random_record(rng),
                               random_record(rng)};
  for (std::size_t offset = 0; offset < 4; ++offset) {
    for (std::size_t k = 0; k < cells.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << ", cell " << k);
      // Every byte-5 value, derived: the bytes of a full pass. Bytes 50..51
      // as the caller left them do not count.
      for (unsigned ind = 0; ind < 256; ++ind) {
        PlacedRecord r(cells[k], offset);
        checkCRC10(r.get());
        r.get()->bytes[kLoopbackInd] = static_cast<uint8_t>(ind);
        r.get()->bytes[kCrcHigh] = 0xA5;
        const OamRecord want = full_pass(*r.get());
        fill_crc10_of_answer(r.get());
        ASSERT_EQ(0, std::memcmp(r.get()->bytes, want.bytes, kRecordSize)) << "byte 5 " << ind;
      }
      // Any other payload byte changed, one bit at a time, and sent as
      // any record is: a full pass.
      for (std::size_t at = kPayloadOffset; at < kCrcHigh; ++at) {
        if (at == kLoopbackInd) continue;
        for (unsigned bit = 0; bit < 8; ++bit) {
          PlacedRecord r(cells[k], offset);
          checkCRC10(r.get());
          r.get()->bytes[at] ^= static_cast<uint8_t>(1u << bit);
          const OamRecord want = full_pass(*r.get());
          fill_crc10(r.get());
          ASSERT_EQ(0, std::memcmp(r.get()->bytes, want.bytes, kRecordSize)) << "byte " << at << " bit " << bit;
        }
      }
    }
  }
}

TEST(AnswerCrc10, AnAnswerMadeInPlaceGetsTheBytesOfAFullPass) {
  std::mt19937 rng(3);
  for (std::size_t offset = 0; offset < 4; ++offset) {
    const OamRecord req = full_pass(make_cell(1, 33, 5, kOamLoopback, 1, static_cast<uint32_t>(rng())));
    for (unsigned ind = 0; ind < 256; ++ind) {
      PlacedRecord r(req, offset);
      checkCRC10(r.get());
      put_be32(r.get()->bytes + kSenderPid, 0x4321);
      r.get()->bytes[kLoopbackInd] = static_cast<uint8_t>(ind);
      const OamRecord want = full_pass(*r.get());
      fill_crc10_of_answer(r.get());
      ASSERT_EQ(0, std::memcmp(r.get()->bytes, want.bytes, kRecordSize)) << "offset " << offset << ", byte 5 " << ind;
    }
  }
}

TEST(AnswerCrc10, AnAnswerInAnotherRecordThanTheCheckedOneGetsAFullPass) {
  const OamRecord req = full_pass(make_cell(1, 34, 5, kOamLoopback, 1, 11));
  OamRecord checked = req;
  checkCRC10(&checked);
  // A copy of the checked record, then changed elsewhere: not the record
  // checked, so its payload counts.
  OamRecord copy = checked;
  copy.bytes[kLoopbackInd] = 0;
  copy.bytes[kCorrTag] ^= 1;
  const OamRecord want = full_pass(copy);
  fill_crc10_of_answer(&copy);
  EXPECT_EQ(0, std::memcmp(copy.bytes, want.bytes, kRecordSize));

  // The record checked before the last one: a full pass as well.
  OamRecord later = full_pass(make_cell(1, 35, 5, kOamLoopback, 1, 12));
  checkCRC10(&later);
  checked.bytes[kLoopbackInd] = 0;
  checked.bytes[kCorrTag] ^= 1;
  const OamRecord want_earlier = full_pass(checked);
  fill_crc10_of_answer(&checked);
  EXPECT_EQ(0, std::memcmp(checked.bytes, want_earlier.bytes, kRecordSize));

  // The checked record answered, then changed and answered again: one
  // answer per check, the second is a full pass.
  OamRecord twice = req;
  checkCRC10(&twice);
  twice.bytes[kLoopbackInd] = 0;
  fill_crc10_of_answer(&twice);
  twice.bytes[kCorrTag] ^= 1;
  twice.bytes[kCrcHigh] = twice.bytes[kCrcLow] = 0;
  const OamRecord want_twice = full_pass(twice);
  fill_crc10_of_answer(&twice);
  EXPECT_EQ(0, std::memcmp(twice.bytes, want_twice.bytes, kRecordSize));
}

TEST(CreateLb, LaysOutALoopbackRequestCell) {
  const struct {
    uint32_t vpi, vci, pti, tag;
    uint8_t header[4];
  } cases[] = {
      {0, 0, 0, 0, {0x00, 0x00, 0x00, 0x00}},
      {1, 32, 5, 1, {0x00, 0x10, 0x02, 0x0A}},
      {255, 65535, 7, 0x01020304, {0x0F, 0xFF, 0xFF, 0xFE}},
      {256, 32, 5, 0, {0x00, 0x00, 0x02, 0x0A}},        // VPI cut to 8 bits: 0
      {1, 65536 + 32, 4, 0, {0x00, 0x10, 0x02, 0x08}},  // VCI cut to 16 bits: 32
      {1, 32, 13, 0, {0x00, 0x10, 0x02, 0x0A}},         // PTI cut to 3 bits: 5
      {0x1FF, 0x12345, 0xF, 0xFFFFFFFF, {0x0F, 0xF2, 0x34, 0x5E}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.vpi << "/" << tc.vci << " pti " << tc.pti << " tag " << tc.tag);
    FakeCore fc;
    OamRecord* r = create_lb(fc.core, tc.vpi, tc.vci, tc.pti, tc.tag);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(fc.sys.allocation_sizes().back(), kRecordSize);
    const uint8_t* b = r->bytes;
    EXPECT_EQ(0, std::memcmp(b, tc.header, 4));
    EXPECT_EQ(b[4], 0x18);
    EXPECT_EQ(b[5], 0x01);
    EXPECT_EQ(b[6], static_cast<uint8_t>(tc.tag >> 24));
    EXPECT_EQ(b[7], static_cast<uint8_t>(tc.tag >> 16));
    EXPECT_EQ(b[8], static_cast<uint8_t>(tc.tag >> 8));
    EXPECT_EQ(b[9], static_cast<uint8_t>(tc.tag));
    for (std::size_t i = 10; i < 42; ++i) EXPECT_EQ(b[i], 0xFF) << "byte " << i;
    for (std::size_t i = 42; i < 50; ++i) EXPECT_EQ(b[i], 0x6A) << "byte " << i;
    // The pid, big-endian: 0x12345.
    EXPECT_EQ(b[52], 0x00);
    EXPECT_EQ(b[53], 0x01);
    EXPECT_EQ(b[54], 0x23);
    EXPECT_EQ(b[55], 0x45);
    EXPECT_EQ(fc.output(), "");
    free_record(fc.core, r);
    EXPECT_EQ(fc.sys.live_allocations(), 0u);
  }
}

TEST(CreateLb, OutOfMemoryPrintsAndReturnsNull) {
  FakeCore fc;
  fc.sys.fail_allocation_at(1);
  EXPECT_EQ(create_lb(fc.core, 1, 32, 5, 1), nullptr);
  EXPECT_EQ(fc.output(), "\n No Memory!!");
  EXPECT_EQ(fc.sys.live_allocations(), 0u);
}

TEST(CreateLb, BuiltCellsCarryTheDocumentedCrcOnceSent) {
  // Registration record: 0x203; tag 1: 0x393 whatever the header.
  const struct {
    uint32_t vpi, vci, pti, tag;
    uint8_t crc_high, crc_low;
  } cases[] = {{0, 0, 0, 0, 0x02, 0x03}, {1, 32, 5, 1, 0x03, 0x93}, {200, 1000, 4, 1, 0x03, 0x93}};
  for (const auto& tc : cases) {
    FakeCore fc;
    fc.core.oam_socket = FakeSys::kNetlinkFd;
    fc.sys.socket(AF_NETLINK, SOCK_RAW, 2);
    OamRecord* r = create_lb(fc.core, tc.vpi, tc.vci, tc.pti, tc.tag);
    ASSERT_EQ(send_oam(fc.core, r), 0);
    ASSERT_EQ(fc.sys.sent.size(), 1u);
    EXPECT_EQ(fc.sys.sent[0].record.bytes[kCrcHigh], tc.crc_high);
    EXPECT_EQ(fc.sys.sent[0].record.bytes[kCrcLow], tc.crc_low);
    free_record(fc.core, r);
  }
}

}  // namespace
}  // namespace atmoam::test
