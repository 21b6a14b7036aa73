// atm-oamctl's decoder of the status report: the header it accepts, the
// length it announces, and entries read at the sizes the header gives, so
// a report of a later version with longer header and entries still reads.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/bytes.h"
#include "tools/sim/commands.h"

namespace atmoam::test {
namespace {

struct Layout {
  const char* name;
  uint8_t version;
  uint8_t header_size;
  uint8_t entry_size;
};

class StatusDecoderTest : public ::testing::TestWithParam<Layout> {};

// A report of two entries at the layout's sizes; what lies past version
// 1's fields is filled with 0xEE.
std::vector<uint8_t> report(const Layout& l) {
  std::vector<uint8_t> b(l.header_size + 2u * l.entry_size, 0xEE);
  b[0] = l.version;
  b[1] = l.header_size;
  b[2] = l.entry_size;
  b[3] = 0;
  b[4] = 0, b[5] = 0, b[6] = 0, b[7] = 2;
  for (int i = 0; i < 2; ++i) {
    uint8_t* e = b.data() + l.header_size + i * l.entry_size;
    for (int k = 0; k < 48; ++k) e[k] = 0;
    e[0] = 0x01, e[1] = 0x02;                                // VPI 258
    e[2] = 0x12, e[3] = static_cast<uint8_t>(0x34 + i);      // VCI 0x1234 + i
    e[4] = 0x1F;                                             // end-to-end flags
    e[8] = 0x00, e[9] = 0x01, e[10] = 0x02, e[11] = 0x03;    // period 0x10203
    e[12] = 0xA0, e[13] = 0xB0, e[14] = 0xC0, e[15] = 0xD0;  // remaining
    e[16] = 0x1A;                                            // segment flags
    e[23] = 7;                                               // segment period
    e[28] = 0x80, e[31] = 0x01;                              // fail_count
    for (int c = 0; c < 4; ++c) e[32 + 4 * c + 3] = static_cast<uint8_t>(c + 1);
    e[32] = 0xFF;  // counter 0's top byte
  }
  return b;
}

TEST_P(StatusDecoderTest, ReadsEntriesAtTheSizesTheHeaderGives) {
  const Layout& l = GetParam();
  const std::vector<uint8_t> b = report(l);
  sim::StatusHeader h;
  ASSERT_TRUE(sim::decode_status_header(b.data(), b.size(), &h));
  EXPECT_EQ(h.version, l.version);
  EXPECT_EQ(h.count, 2u);
  EXPECT_EQ(sim::status_report_size(h), b.size());
  for (uint32_t i = 0; i < 2; ++i) {
    const sim::StatusEntry e = sim::decode_status_entry(b.data(), h, i);
    EXPECT_EQ(e.vpi, 258);
    EXPECT_EQ(e.vci, 0x1234 + i);
    EXPECT_EQ(e.scope[0], (sim::StatusScope{0x1F, 0x10203, 0xA0B0C0D0}));
    EXPECT_EQ(e.scope[1], (sim::StatusScope{0x1A, 7, 0}));
    EXPECT_EQ(e.fail_count, 0x80000001u);
    EXPECT_EQ(e.counters, (std::array<uint32_t, 4>{0xFF000001u, 2, 3, 4}));
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, StatusDecoderTest,
                         ::testing::Values(Layout{"Version1", 1, 8, 48}, Layout{"LongerEntries", 2, 12, 60},
                                           Layout{"Version2", 2, 8, 192}, Layout{"LaterVersion", 3, 12, 200}),
                         [](const ::testing::TestParamInfo<Layout>& layout) { return std::string(layout.param.name); });

// Version 2's history block of the segment scope, from its bytes.
TEST(StatusDecoderTest, ReadsTheHistoryOfVersion2) {
  std::vector<uint8_t> b(8 + 192, 0);
  b[0] = 2, b[1] = 8, b[2] = 192, b[7] = 1;
  uint8_t* seg = b.data() + 8 + 120;
  for (int w = 0; w < 16; ++w) seg[4 * w + 3] = static_cast<uint8_t>(w + 1);  // words 1..16
  seg[52] = 0x80;                                                             // sum of squares, high word
  seg[64] = 5;
  sim::StatusHeader h;
  ASSERT_TRUE(sim::decode_status_header(b.data(), b.size(), &h));
  ASSERT_TRUE(h.has_history());
  const sim::StatusHistory s = sim::decode_status_entry(b.data(), h, 0).history[1];
  EXPECT_EQ(s, (sim::StatusHistory{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, (0x8000000Eull << 32) | 15, 16, 5}));
  EXPECT_EQ(sim::decode_status_entry(b.data(), h, 0).history[0].period_ms, 0u);
  // Below version 2 nothing of it is read.
  b[0] = 1;
  ASSERT_TRUE(sim::decode_status_header(b.data(), b.size(), &h));
  EXPECT_FALSE(h.has_history());
  EXPECT_EQ(sim::decode_status_entry(b.data(), h, 0).history[1], sim::StatusHistory{});
}

// A version 3 report of two entries: each a version 2 entry (VPI 8, VCI
// 35 + i, a segment history) and behind it the alarm blocks, every count
// of them distinct.
std::vector<uint8_t> alarm_report(uint8_t version, uint8_t entry_size, uint8_t flags) {
  std::vector<uint8_t> b(8 + 2u * entry_size, 0);
  b[0] = version, b[1] = 8, b[2] = entry_size, b[3] = flags, b[7] = 2;
  for (uint32_t i = 0; i < 2; ++i) {
    uint8_t* e = b.data() + 8 + i * entry_size;
    e[1] = 8, e[3] = static_cast<uint8_t>(35 + i);
    e[120 + 27] = 9;  // segment history: 9 cells sent
    if (entry_size < 248) continue;
    e[192] = 0x01;  // end-to-end: in AIS
    e[220] = 0x03;  // segment: in AIS and RDI
    for (uint32_t w = 0; w < 6; ++w) {
      put_be32(e + 196 + 4 * w, 0x1000 * (i + 1) + w + 1);
      put_be32(e + 224 + 4 * w, 0xA0000000u + w);
    }
  }
  return b;
}

TEST(StatusDecoderTest, ReadsTheAlarmBlocksOfVersion3) {
  const std::vector<uint8_t> b = alarm_report(3, 248, 1);
  sim::StatusHeader h;
  ASSERT_TRUE(sim::decode_status_header(b.data(), b.size(), &h));
  EXPECT_TRUE(h.has_history());
  ASSERT_TRUE(h.has_alarms());
  EXPECT_EQ(sim::status_report_size(h), b.size());
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const sim::StatusEntry e = sim::decode_status_entry(b.data(), h, i);
    EXPECT_EQ(e.vci, 35 + i);
    EXPECT_EQ(e.history[1].sent, 9u);
    const uint32_t base = 0x1000 * (i + 1);
    EXPECT_EQ(e.alarms[0], (StatusAlarms{1, base + 1, base + 2, base + 3, base + 4, base + 5, base + 6}));
    EXPECT_EQ(e.alarms[1],
              (StatusAlarms{3, 0xA0000000u, 0xA0000001u, 0xA0000002u, 0xA0000003u, 0xA0000004u, 0xA0000005u}));
  }
}

// The alarm blocks are read only from a report that says it has them:
// version 3 or later, entries of 248 bytes or more, header flag set.
// Everything before them reads the same either way, so a reader that
// knows only version 2 reads a version 3 report right.
TEST(StatusDecoderTest, ReadsAlarmBlocksOnlyWhereTheHeaderAnnouncesThem) {
  const struct {
    const char* name;
    uint8_t version;
    uint8_t entry_size;
    uint8_t flags;
    bool alarms;
  } cases[] = {
      {"version 3 with the flag", 3, 248, 1, true},
      {"a later version with longer entries and more flags", 4, 255, 0x81, true},
      {"version 3 without the flag", 3, 248, 0, false},
      {"the flag on version 2", 2, 248, 1, false},
      {"entries too short for the blocks", 3, 247, 1, false},
      {"entries of version 2's size", 3, 192, 1, false},
  };
  const std::vector<uint8_t> v2 = alarm_report(2, 192, 0);
  sim::StatusHeader h2;
  ASSERT_TRUE(sim::decode_status_header(v2.data(), v2.size(), &h2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> b = alarm_report(c.version, c.entry_size, c.flags);
    sim::StatusHeader h;
    ASSERT_TRUE(sim::decode_status_header(b.data(), b.size(), &h));
    EXPECT_EQ(h.has_alarms(), c.alarms);
    EXPECT_TRUE(h.has_history()) << "a version 2 reader takes it";
    EXPECT_EQ(sim::status_report_size(h), b.size());
    for (uint32_t i = 0; i < 2; ++i) {
      sim::StatusEntry e = sim::decode_status_entry(b.data(), h, i);
      EXPECT_EQ(e.alarms[1].flags, c.alarms ? 3 : 0) << "entry " << i;
      e.alarms = {};
      EXPECT_EQ(e, sim::decode_status_entry(v2.data(), h2, i)) << "entry " << i << ": the version 2 part";
    }
  }
}

TEST(StatusRequestTest, NamesOneConnectionLikeTheCountersCommands) {
  const sim::Record one = sim::status_one_command(8, 35);
  EXPECT_EQ(one[9], 14);
  EXPECT_EQ(one[5], 8);
  EXPECT_EQ(one[6], 35);
  EXPECT_EQ(one[7], 1);
  const sim::Record wide = sim::status_one_command(8, 300);
  EXPECT_EQ(wide[6], 255);
  EXPECT_EQ(wide[10], 0x01);
  EXPECT_EQ(wide[11], 0x2C);
  const sim::Record all = sim::status_report_command();
  EXPECT_EQ(all[7], 0) << "the whole report";
}

TEST(StatusHeaderTest, RefusesHeadersBelowVersion1) {
  struct Case {
    const char* name;
    std::vector<uint8_t> header;
  };
  const Case cases[] = {
      {"short", {1, 8, 48, 0, 0, 0, 0}},
      {"version 0", {0, 8, 48, 0, 0, 0, 0, 0}},
      {"header too small", {1, 7, 48, 0, 0, 0, 0, 0}},
      {"entry too small", {1, 8, 47, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    sim::StatusHeader h;
    EXPECT_FALSE(sim::decode_status_header(c.header.data(), c.header.size(), &h)) << c.name;
  }
  sim::StatusHeader h;
  const uint8_t empty[] = {1, 8, 48, 0, 0, 0, 0, 0};
  ASSERT_TRUE(sim::decode_status_header(empty, sizeof empty, &h));
  EXPECT_EQ(sim::status_report_size(h), 8u) << "no records: the header alone";
}

}  // namespace
}  // namespace atmoam::test
