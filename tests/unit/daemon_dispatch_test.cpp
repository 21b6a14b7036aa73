// The dispatch of a received record: the type test, the handler its cell
// header names, the CRC-10 field cleared and the pid stamped.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/dispatch.h"
#include "registry/registry.h"
#include "tests/support/fake_core.h"
#include "tests/support/registry_view.h"

namespace atmoam::test {
namespace {

using namespace std::chrono_literals;

constexpr char kWrongType[] = "ERROR Wrong type and function\n";
constexpr char kInvalidCell[] = "Invalid Cell received\n";

// Gives null when the core holds no such record, which is how the tests below tell that one was
// created.
const VpciRecord* find(const Core& core, int vpi, int vci) { return find_record(core, vpi, vci); }

// ---- handle_record

TEST(HandleRecord, TypeAndFunctionTest) {
  // Passing records go on to the dispatch (VCI 6 draws "Invalid Cell
  // received", flushed); failing ones are dropped unflushed.
  const struct {
    // All rows with bit 0x10 set pass. Those with 0x80 but not 0x10 pass just when the low four
    // bits are not all 0: 0x81 passes, 0x80 and 0xE0 fail. Those with neither bit fail, as 0x6F
    // does.
    uint8_t type;
    bool passes;
  } cases[] = {
      {0x18, true},  {0x10, true},  {0x81, true},  {0x91, true},  {0x8F, true},  {0xFF, true},
      {0x7F, true},  {0x80, false}, {0x01, false}, {0x00, false}, {0x08, false}, {0x0F, false},
      {0x6F, false}, {0xEF, true},  {0xE0, false}, {0x21, false},
  };
  for (const auto& tc : cases) {
    // Without the int conversion the stream would print the byte as a character.
    SCOPED_TRACE(testing::Message() << "byte 4 = 0x" << std::hex << int{tc.type});
    OpenSocketCore fc;
    OamRecord rec = make_cell(1, 6, 5, tc.type);
    handle_record(fc.core, &rec);
    if (tc.passes) {
      EXPECT_EQ(fc.flushed_output(), kInvalidCell);
    } else {
      // The two checks belong together: the text has been written, yet none of it has been
      // flushed.
      EXPECT_EQ(fc.flushed_output(), "");
      EXPECT_EQ(fc.output(), kWrongType);
    }
    EXPECT_TRUE(fc.sys.sent.empty());
    EXPECT_EQ(fc.core.registry.vpciHead, nullptr);
  }
}

TEST(HandleRecord, CommandRecordFailingTheTypeTestIsDropped) {
  OpenSocketCore fc;
  OamRecord cmd = make_cell(0, 0, 0, 0x00);
  // Code 0 would draw "ERROR: Bad command", so the exact output below shows that the type test
  // comes before the decoder.
  cmd.bytes[9] = 0;  // an unknown code: the decoder would complain
  handle_record(fc.core, &cmd);
  EXPECT_EQ(fc.output(), kWrongType);
}

TEST(HandleRecord, WrongTypeMessageIsFlushedWithTheNextRecordHandedOn) {
  OpenSocketCore fc;
  OamRecord bad = make_cell(1, 32, 5, 0x00);
  handle_record(fc.core, &bad);
  OamRecord bad_again = make_cell(1, 32, 5, 0x80);
  handle_record(fc.core, &bad_again);
  // Two drops in a row flush nothing. The record handed on next flushes all three lines, in the
  // order they were written.
  EXPECT_EQ(fc.flushed_output(), "");
  OamRecord invalid = make_cell(1, 7, 5);
  handle_record(fc.core, &invalid);
  EXPECT_EQ(fc.flushed_output(), std::string(kWrongType) + kWrongType + kInvalidCell);
}

TEST(HandleRecord, Dispatch) {
  // F5 cells are sent as responses (byte 5 = 0) on an idle scope, so the
  // handler names its scope; F4 handlers only create the VP record; the
  // command decoder rejects code 0.
  constexpr char kScope0[] = "l\n we are not supposed to get it, LB_State: 0 Scope:0ERROR: Discarding packet\n";
  constexpr char kScope1[] = "l\n we are not supposed to get it, LB_State: 0 Scope:1ERROR: Discarding packet\n";
  constexpr char kBadCommand[] = "ERROR: Bad command\n";
  // A VC row expects two records, since the VP's own record, kept under VCI 0, is created along
  // with that of the channel.
  enum Creates { kNothing, kVpOnly, kVc };
  const struct {
    // VCIs 0, 3 and 4 choose their handler whatever the PTI, and 6 and 7 are invalid even with PTI
    // 5 or 4. For the other VCIs here PTI 5 leads to scope 0, PTI 4 to scope 1, and the rest are
    // invalid.
    uint32_t vci, pti;
    bool gfc_clp;  // GFC and CLP bits set in the header: ignored
    const char* output;
    Creates creates;
  } cases[] = {
      {4, 0, false, "", kVpOnly},
      {4, 5, false, "", kVpOnly},
      {4, 7, true, "", kVpOnly},
      {3, 0, false, "", kVpOnly},
      {3, 4, false, "", kVpOnly},
      {3, 6, true, "", kVpOnly},
      {0, 0, false, kBadCommand, kNothing},
      {0, 5, false, kBadCommand, kNothing},
      {0, 4, true, kBadCommand, kNothing},
      {6, 5, false, kInvalidCell, kNothing},
      {7, 4, false, kInvalidCell, kNothing},
      {6, 0, false, kInvalidCell, kNothing},
      {5, 5, false, kScope0, kVc},
      {32, 5, true, kScope0, kVc},
      {65535, 5, false, kScope0, kVc},
      {1, 5, false, kScope0, kVc},
      {2, 4, false, kScope1, kVc},
      {32, 4, false, kScope1, kVc},
      {8, 4, true, kScope1, kVc},
      {32, 0, false, kInvalidCell, kNothing},
      {32, 1, false, kInvalidCell, kNothing},
      {32, 2, false, kInvalidCell, kNothing},
      {32, 3, false, kInvalidCell, kNothing},
      {32, 6, false, kInvalidCell, kNothing},
      {32, 7, true, kInvalidCell, kNothing},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "VCI " << tc.vci << " PTI " << tc.pti << (tc.gfc_clp ? " GFC/CLP set" : ""));
    OpenSocketCore fc;
    OamRecord rec = make_cell(9, tc.vci, tc.pti, kOamLoopback, 0, 0);
    if (tc.gfc_clp) {
      // GFC is the upper half of byte 0 and CLP the lowest bit of byte 3. If GFC were read as part
      // of the VPI, 9 would become 0xF09 and the lookup of VPI 9 below would find nothing.
      rec.bytes[0] |= 0xF0;
      rec.bytes[3] |= 0x01;
    }
    handle_record(fc.core, &rec);
    EXPECT_EQ(fc.flushed_output(), tc.output);
    // Equal to the flushed text, so nothing is left waiting in the buffer.
    EXPECT_EQ(fc.output(), tc.output);
    EXPECT_TRUE(fc.sys.sent.empty());
    switch (tc.creates) {
      case kNothing:
        EXPECT_EQ(record_count(fc.core), 0u);
        break;
      case kVpOnly:
        EXPECT_EQ(record_count(fc.core), 1u);
        EXPECT_NE(find(fc.core, 9, 0), nullptr);
        break;
      case kVc:
        EXPECT_EQ(record_count(fc.core), 2u);
        EXPECT_NE(find(fc.core, 9, static_cast<int>(tc.vci)), nullptr);
        break;
    }
  }
}

// With memory available both F4 handlers print nothing and create the same VP record, so the
// dispatch table cannot show a mix-up of VCI 3 and 4. Their out-of-memory texts differ and can.
TEST(HandleRecord, F4HandlersTellApartWhenMemoryRunsOut) {
  const struct {
    uint32_t vci;
    const char* output;
  } cases[] = {{4, "\n No Memory!!f4 ete"}, {3, "\n No Memory!!"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.vci);
    OpenSocketCore fc;
    // Set before the record is handed on, so that creating the VP record is what fails.
    fc.sys.fail_allocations(1);
    OamRecord rec = make_cell(2, tc.vci, 0);
    handle_record(fc.core, &rec);
    EXPECT_EQ(fc.flushed_output(), tc.output);
  }
}

TEST(HandleRecord, ClearsTheCrcFieldAndStampsThePidWhateverTheRecordHeld) {
  // Both paths must clear and stamp, so neither step may depend on the outcome of the type test.
  for (uint8_t type : {uint8_t{0x18}, uint8_t{0x00}}) {  // handed on, and dropped
    SCOPED_TRACE(int{type});
    OpenSocketCore fc;
    OamRecord rec = make_cell(1, 6, 5, type);
    // Filled with values other than the expected ones, so that a field left alone cannot pass for
    // one that was written.
    rec.bytes[kCrcHigh] = 0xFF;
    rec.bytes[kCrcLow] = 0xFF;
    std::memset(rec.bytes + kSenderPid, 0xEE, 4);
    // The record is changed in place, so the copy has to be taken after the filling and before the
    // call.
    const OamRecord before = rec;
    handle_record(fc.core, &rec);
    EXPECT_EQ(rec.bytes[kCrcHigh], 0);
    EXPECT_EQ(rec.bytes[kCrcLow], 0);
    // The pid is stored with its most significant byte first: 0x00012345 is 74565.
    const uint8_t pid[4] = {0x00, 0x01, 0x23, 0x45};
    EXPECT_EQ(0, std::memcmp(rec.bytes + kSenderPid, pid, 4));
    // Compares only the bytes ahead of the CRC field, which must come through unchanged.
    EXPECT_EQ(0, std::memcmp(rec.bytes, before.bytes, kCrcHigh));
  }
}

TEST(HandleRecord, RecordWithAWrongCrcIsProcessedAllTheSame) {
  OpenSocketCore fc;
  OamRecord req = make_cell(1, 32, 5, kOamLoopback, 1, 0x0A0B0C0D);
  // Flipping bits with a nonzero mask changes the byte whatever it held, so the CRC is sure to
  // differ from the one made with the cell.
  req.bytes[kCrcLow] ^= 0x55;
  // Zeroed so that the pid found in the answer cannot have come from the request as it arrived.
  std::memset(req.bytes + kSenderPid, 0, 4);
  handle_record(fc.core, &req);
  EXPECT_EQ(fc.flushed_output(), "l");
  ASSERT_EQ(fc.sys.sent.size(), 1u);
  OamRecord answer = fc.sys.sent[0].record;
  // The answer turns the indication from 1 to 0 and keeps the tag, by which the far end can match
  // it to its request.
  EXPECT_EQ(answer.bytes[kLoopbackInd], 0);
  EXPECT_EQ(corr_tag_of(answer), 0x0A0B0C0Du);
  EXPECT_EQ(get_be32(answer.bytes + kSenderPid), static_cast<uint32_t>(FakeSys::kDefaultPid));
  // The answer must carry a CRC of its own that fits its changed bytes, not the altered one of the
  // request.
  EXPECT_EQ(checkCRC10(&answer), 1);
}

}  // namespace
}  // namespace atmoam::test
