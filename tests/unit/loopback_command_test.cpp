// Command records: which code does what, where the VPI, the VCI and the
// interval are read from (escapes included), and the counters and FSM timer
// commands.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/loopback_fixture.h"

namespace atmoam::test {
namespace {

// Builds command records byte by byte, hands them to command() on a fresh LoopbackCore and checks
// what came of them: the printed text, the registry records, the fake timers and the fake ATM
// calls. A test fills the common bytes with command_record(), overwrites the escape fields it
// cares about, and goes through run(), which also proves that the record was not written to.
// Periods are compared in nanoseconds, with one timer tick being 10 ms.
constexpr int64_t kTickNs = 10'000'000;

// A command record as the decoder receives it: header VCI 0 (VPI 7 in the
// header, which must never be read), type byte passing the receive loop.
OamRecord command_record(uint8_t code, uint8_t vpi, uint8_t vci, uint8_t byte7 = 0, uint8_t byte8 = 0) {
  OamRecord r{};
  put_be32(r.bytes + kHeader, make_header(7, 0, 0));
  r.bytes[4] = kOamLoopback;
  // Byte 6 is the VCI itself, or 255 when the VCI stands in a wider escape field further on. Byte
  // 7 carries the mode of a start or the scope of a stop. Byte 8 is the start interval in
  // milliseconds, where 255 again points to an escape.
  r.bytes[5] = vpi;
  r.bytes[6] = vci;
  r.bytes[7] = byte7;
  r.bytes[8] = byte8;
  r.bytes[9] = code;
  return r;
}

void run(LoopbackCore& fc, const OamRecord& rec) {
  // The copy is taken before the call because command() gets a pointer to the caller's own record,
  // so a write through it would show up in the comparison.
  const OamRecord before = rec;
  command(fc.core, &rec);
  EXPECT_EQ(std::memcmp(before.bytes, rec.bytes, kRecordSize), 0) << "a command record is only read";
}

// VPI and VCI an enable_oam call bound to, or {-1, -1}.
std::pair<int, int> bound_pvc(const FakeSys& sys) {
  for (const auto& c : sys.atm_calls) {
    // The address must hold at least 12 bytes: a 2-byte VPI at offset 6 and a 4-byte VCI at offset
    // 8, as in Linux's sockaddr_atmpvc. The first bind that qualifies decides the result.
    if (c.kind != FakeSys::AtmCall::kBind || c.data.size() < 12) continue;
    short vpi = 0;
    int vci = 0;
    std::memcpy(&vpi, c.data.data() + 6, sizeof vpi);
    std::memcpy(&vci, c.data.data() + 8, sizeof vci);
    return {vpi, vci};
  }
  return {-1, -1};
}

TEST(Command, UnknownCodesAreRefusedAndChangeNothing) {
  for (uint8_t code : {0, 1, 2, 5, 6, 7, 8, 9, 15, 100, 255}) {
    SCOPED_TRACE(int{code});
    LoopbackCore fc;
    // VPI, VCI and interval are values a start would accept, so the refusal can come from the code
    // alone.
    OamRecord rec = command_record(code, 1, 32, 0, 100);
    run(fc, rec);
    EXPECT_EQ(fc.output(), "ERROR: Bad command\n");
    EXPECT_EQ(fc.record_count(), 0u);
    EXPECT_TRUE(fc.sys.atm_calls.empty());
    EXPECT_EQ(fc.sys.live_timers(), 0u);
    EXPECT_EQ(fc.core.reports.count, 0) << "no report waits for a reader";
  }
}

TEST(Command, TheVpiComesFromByte5NotFromTheHeader) {
  for (uint8_t code : {3, 4, 10, 11, 12, 13}) {
    SCOPED_TRACE(int{code});
    LoopbackCore fc;
    run(fc, command_record(code, 1, 32, 0, 100));
    // The header says 7/0, so a decoder that took its address from there would leave a record
    // under 7/0.
    EXPECT_EQ(fc.find(7, 0), nullptr);
    if (code == 10) {
      EXPECT_EQ(bound_pvc(fc.sys), std::make_pair(1, 32));
      EXPECT_EQ(fc.record_count(), 0u) << "enable_oam makes no record";
    } else {
      EXPECT_NE(fc.find(1, 32), nullptr);
    }
  }
}

// A row passes only if the decoder uses the right offset and the right width. Stop's 290 is 00 00
// 01 22 in bytes 10..13, so reading two bytes would give 0. Two records are expected because
// making 1/VCI also makes 1/0; VCIs 3 and 4 are kept in the 1/0 record itself, which leaves one.
TEST(Command, EachCodeReadsTheVciFromItsOwnEscapeField) {
  const struct {
    const char* name;
    uint8_t code;
    uint8_t byte6;
    std::size_t escape_at;
    std::size_t width;
    uint32_t value;
    uint16_t record_vci;
    std::size_t records;
  } cases[] = {
      {"start, bytes 14..17", 3, 255, 14, 4, 289, 289, 2},
      {"start, 65535", 3, 255, 14, 4, 0xFFFF, 0xFFFF, 2},
      {"stop, bytes 10..13", 4, 255, 10, 4, 290, 290, 2},
      {"report, bytes 10..11", 11, 255, 10, 2, 0x0122, 0x0122, 2},
      {"reset, bytes 10..11", 12, 255, 10, 2, 0x1234, 0x1234, 2},
      {"fsm timers, bytes 10..11", 13, 255, 10, 2, 0xFFFF, 0xFFFF, 2},
      {"reset, escape holding 4", 12, 255, 10, 2, 4, 0, 1},
      {"stop, escape holding 3", 4, 255, 10, 4, 3, 0, 1},
      {"reset, byte 6 = 254 is no escape", 12, 254, 10, 2, 0x1234, 254, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackCore fc;
    OamRecord rec = command_record(tc.code, 1, tc.byte6, 0, 100);
    // Decoys wherever another code keeps its escape.
    std::memset(rec.bytes + 10, 0x77, 8);
    if (tc.width == 4) {
      put_be32(rec.bytes + tc.escape_at, tc.value);
    } else {
      put_be16(rec.bytes + tc.escape_at, static_cast<uint16_t>(tc.value));
    }
    // Byte 8 is 100 here, not 255, so a start must ignore the decoys in bytes 10..13 and take its
    // interval from byte 8.
    run(fc, rec);
    EXPECT_NE(fc.find(1, tc.record_vci), nullptr);
    EXPECT_EQ(fc.record_count(), tc.records);
    if (tc.code == 11) {
      ASSERT_EQ(fc.core.reports.count, 1) << "the report waits for its reader";
      // Nobody has opened the FIFO, so the report is still queued, and its path shows which VCI
      // was decoded.
      EXPECT_EQ(std::string(fc.core.reports.slot[0].path), fc.fifo_path("cnt", 1, tc.record_vci));
    }
  }
}

// Milliseconds become ticks by dividing by 10, so 1500 gives 150. In mode 4 the upper 16 bits of
// the escape are the number of cells and the lower 16 the interval: (5 << 16) | 1000 means 5 cells
// at 100 ticks. In mode 0 the whole word is the interval, so 0xFFFFFFFF gives 429496729 ticks.
TEST(Command, StartReadsModeIntervalAndTheIntervalEscape) {
  const struct {
    const char* name;
    uint8_t mode;
    uint8_t byte8;
    uint32_t escape;  // bytes 10..13
    int64_t period_ticks;
    uint8_t counted;
    uint32_t remaining;
  } cases[] = {
      {"one-byte interval", 0, 100, 0x77777777, 10, 0, 0},
      {"segment", 1, 250, 0x77777777, 25, 0, 0},
      {"escaped interval", 0, 255, 1500, 150, 0, 0},
      {"escaped counted interval", 4, 255, (5u << 16) | 1000, 100, 1, 5},
      {"counted with a one-byte interval has no cells", 4, 100, 0x77777777, 10, 1, 0},
      {"escaped interval without overflow", 0, 255, 0xFFFFFFFF, 429496729, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackCore fc;
    // VCI escaped too: the two escapes of a start never overlap.
    OamRecord rec = command_record(3, 1, 255, tc.mode, tc.byte8);
    put_be32(rec.bytes + 10, tc.escape);
    put_be32(rec.bytes + 14, 40);
    run(fc, rec);
    EXPECT_EQ(fc.output(), "start_loopback called with vpi = 1 vci = 40\n");
    VpciRecord* r = fc.find(1, 40);
    ASSERT_NE(r, nullptr);
    // Mode 1 is the segment scope, bit 1 of lb_state; the other modes used here, 0 and 4, run end
    // to end on bit 0.
    const unsigned scope = tc.mode == 1 ? 1 : 0;
    EXPECT_EQ(r->lb_state, 1u << scope);
    const FakeSys::FakeTimer* tx = fc.fake_timer(r->tx_timer[scope]);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(tx->interval_ns, tc.period_ticks * kTickNs);
    EXPECT_EQ(r->counted, tc.counted);
    EXPECT_EQ(r->remaining, tc.remaining);
  }
}

// The call line prints the VCI as a signed number and the refusal as an unsigned one, hence -1 and
// 4294967295 for the same escape. A refusal must come before a record or a timer is made.
TEST(Command, StartRefusalsComeAfterTheCallLine) {
  const struct {
    const char* name;
    uint8_t byte6;
    uint8_t mode;
    uint8_t byte8;
    uint32_t interval_escape;
    uint32_t vci_escape;
    const char* output;
  } cases[] = {
      {"interval 0", 32, 0, 0, 0x77777777, 0,
       "start_loopback called with vpi = 1 vci = 32\nError: Loopback frequency \n"},
      {"escaped interval 0", 32, 0, 255, 0, 0,
       "start_loopback called with vpi = 1 vci = 32\nError: Loopback frequency \n"},
      {"mode 2", 32, 2, 100, 0, 0,
       "start_loopback called with vpi = 1 vci = 32\nError: Loopback mode 2 not supported\n"},
      {"VCI 65536", 255, 0, 100, 0, 65536,
       "start_loopback called with vpi = 1 vci = 65536\nError: Loopback VCI 65536 out of range\n"},
      {"VCI 2^32 - 1", 255, 0, 100, 0, 0xFFFFFFFF,
       "start_loopback called with vpi = 1 vci = -1\nError: Loopback VCI 4294967295 out of range\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackCore fc;
    OamRecord rec = command_record(3, 1, tc.byte6, tc.mode, tc.byte8);
    put_be32(rec.bytes + 10, tc.interval_escape);
    put_be32(rec.bytes + 14, tc.vci_escape);
    run(fc, rec);
    EXPECT_EQ(fc.output(), tc.output);
    EXPECT_EQ(fc.record_count(), 0u);
    EXPECT_EQ(fc.sys.live_timers(), 0u);
  }
}

// Scope 4 is not folded to end to end the way mode 4 of a start is, so it misses the running test.
// The counted flag is expected to be 0 in all three rows: even a stop that finds nothing to stop
// clears it, while lb_state stays 1.
TEST(Command, StopTakesTheScopeUnchanged) {
  const struct {
    uint8_t scope;
    const char* output;
    uint8_t lb_state;
    uint8_t counted;
  } cases[] = {{0, "", 0, 0}, {4, "Not in Loopback state \n", 1, 0}, {1, "Not in Loopback state \n", 1, 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(int{tc.scope});
    LoopbackCore fc;
    fc.start(1, 32, 4, (3u << 16) | 1000);
    fc.new_output();
    run(fc, command_record(4, 1, 32, tc.scope));
    EXPECT_EQ(fc.new_output(), tc.output);
    VpciRecord* rec = fc.find(1, 32);
    EXPECT_EQ(rec->lb_state, tc.lb_state);
    EXPECT_EQ(rec->counted, tc.counted);
  }
}

TEST(Command, StopRefusesAVciEscapeBeyond16Bits) {
  LoopbackCore fc;
  fc.start(1, 32, 0, 1000);
  fc.new_output();
  OamRecord rec = command_record(4, 1, 255);
  // 65568 cut to 16 bits would be 32, which is the running test, so a missing range check would
  // stop it.
  put_be32(rec.bytes + 10, 65536 + 32);
  run(fc, rec);
  EXPECT_EQ(fc.new_output(), "Error: Loopback VCI 65568 out of range\n");
  EXPECT_EQ(fc.find(1, 32)->lb_state, 1);
  EXPECT_EQ(fc.record_count(), 2u);
}

// For this code 255 is a plain VCI and the decoys in bytes 10..17 must not be read. VCI 4 is bound
// as 4 and not turned into 0 as it is for the registry.
TEST(Command, EnableOamTakesByte6AsItIs) {
  for (uint8_t vci : {255, 32, 4, 0}) {
    SCOPED_TRACE(int{vci});
    LoopbackCore fc;
    OamRecord rec = command_record(10, 9, vci);
    std::memset(rec.bytes + 10, 0x77, 8);
    run(fc, rec);
    EXPECT_EQ(bound_pvc(fc.sys), std::make_pair(9, int{vci}));
    EXPECT_EQ(fc.sys.open_atm_sockets(), 0u);
    EXPECT_EQ(fc.record_count(), 0u);
    EXPECT_EQ(fc.output(), "");
  }
}

// A reset for VCI 3 or 4 has to reach the VCI 0 record of the same VPI, because F4 connections are
// kept there.
TEST(Command, CountersResetClearsTheRecordThatHoldsTheConnection) {
  const struct {
    uint8_t vci;
    uint16_t cleared_vci;
    uint16_t kept_vci;
  } cases[] = {{4, 0, 32}, {3, 0, 32}, {32, 32, 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(int{tc.vci});
    LoopbackCore fc;
    VpciRecord* cleared = getVpciPtr(fc.core, 1, tc.cleared_vci);
    VpciRecord* kept = getVpciPtr(fc.core, 1, tc.kept_vci);
    // Starting from i + 1 leaves no counter at 0 beforehand, so a counter the reset missed is
    // noticed.
    for (int i = 0; i < kCounterCount; ++i) {
      cleared->counters[i] = static_cast<uint32_t>(i + 1);
      kept->counters[i] = static_cast<uint32_t>(i + 1);
    }
    run(fc, command_record(12, 1, tc.vci));
    for (int i = 0; i < kCounterCount; ++i) {
      EXPECT_EQ(cleared->counters[i], 0u) << i;
      EXPECT_EQ(kept->counters[i], static_cast<uint32_t>(i + 1)) << i;
    }
    EXPECT_EQ(fc.record_count(), 2u);
    EXPECT_EQ(fc.output(), "");
  }
}

// Values of 0 or less leave the timer as it was; positive ones are divided by 10 and truncated, so
// 7 ms becomes 0 ticks. 21474837 is the first value whose product with 100 no longer fits in 32
// signed bits, and it must still give 2147483.
TEST(Command, FsmTimersTakePositiveMillisecondsAsTicks) {
  const struct {
    const char* name;
    bool existing;
    int32_t values[5];
    int32_t expected[5];
  } cases[] = {
      {"mixed", true, {-5, 0, 250, 1000, 7}, {11, 22, 25, 100, 0}},
      {"new connection gets the defaults first", false, {0, -1, 0, 0, 500}, {350, 250, 350, 250, 50}},
      {"large values without overflow", true, {21474836, 21474837, 2147483647, INT32_MIN, 9}, {2147483, 2147483, 214748364, 44, 0}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackCore fc;
    if (tc.existing) {
      VpciRecord* rec = getVpciPtr(fc.core, 1, 32);
      const int32_t before[5] = {11, 22, 33, 44, 55};
      std::memcpy(rec->fsm_timer, before, sizeof before);
    }
    OamRecord cmd = command_record(13, 1, 32);
    // The five values are big-endian words in bytes 12..31; the cast keeps the bit pattern of the
    // negative ones.
    for (int i = 0; i < 5; ++i) put_be32(cmd.bytes + 12 + 4 * i, static_cast<uint32_t>(tc.values[i]));
    run(fc, cmd);
    VpciRecord* rec = fc.find(1, 32);
    ASSERT_NE(rec, nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rec->fsm_timer[i], tc.expected[i]) << i;
    EXPECT_EQ(fc.output(), "");
  }
}

TEST(Command, CountersAndFsmCommandsWithoutARecordSayWhich) {
  const struct {
    uint8_t code;
    const char* output;
  } cases[] = {
      {11, "\n No Memory!!oam: oam_cell_counters_report"},
      {12, "\n No Memory!!oam: oam_cell_counters_report"},
      {13, "\n No Memory!!oam: oam_fsm_timer_config_set"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(int{tc.code});
    LoopbackCore fc;
    // The first allocation of the command fails, so the connection's record cannot be made. Report
    // and reset share one message, and the report must not be queued.
    fc.sys.fail_allocation_at(1);
    OamRecord cmd = command_record(tc.code, 1, 32);
    put_be32(cmd.bytes + 12, 1000);
    run(fc, cmd);
    EXPECT_EQ(fc.output(), tc.output);
    EXPECT_EQ(fc.core.reports.count, 0) << "no report waits for a reader";
  }
}

}  // namespace
}  // namespace atmoam::test
