// The status report (command code 14): its header and entries byte by
// byte, the state and history of tests it shows, one connection or all,
// the wait for a reader, and a report larger than a pipe written as the
// reader drains it.
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alarm/alarm.h"
#include "daemon/script_wait.h"
#include "report/fifo_io.h"
#include "tests/unit/loopback_fixture.h"

namespace atmoam::test {
namespace {

// Sizes in bytes. An entry of 192 is the 48 of version 1 plus two history blocks of 72; an alarm
// entry of 248 adds two alarm blocks of 28.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kEntry = 192;
constexpr std::size_t kV1Entry = 48;
constexpr std::size_t kAlarmEntry = 248;

// Bits of a scope's flags byte. They are independent: a test stopped a moment ago shows kTx and
// kResp without kRunning and kActive.
enum : uint8_t { kRunning = 1, kActive = 2, kCounted = 4, kTx = 8, kResp = 16 };

// One direction of a connection, end to end or segment. The period is in ticks of 10 ms, so a test
// started with 1000 ms shows 100.
struct Scope {
  uint8_t flags;
  uint32_t period;
  uint32_t remaining;
  bool operator==(const Scope&) const = default;
};
// Only the first 48 bytes of an entry are decoded here; the history and alarm blocks are checked
// by their own tests on the raw bytes. The counters are the first four of the record.
struct Entry {
  uint16_t vpi, vci;
  Scope ete, seg;
  uint32_t fail;
  std::vector<uint32_t> counters;
  bool operator==(const Entry&) const = default;
};

// Lets a failed comparison print the entry's values. The flags are cast to int because a uint8_t
// would be printed as a character.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  os << e.vpi << "/" << e.vci << " ete " << int{e.ete.flags} << "," << e.ete.period << "," << e.ete.remaining << " seg "
     << int{e.seg.flags} << "," << e.seg.period << "," << e.seg.remaining << " fail " << e.fail;
  for (uint32_t c : e.counters) os << " " << c;
  return os;
}

// The entries of a version 2 report (their version 1 part); a failure
// when the header is not version 2's or the length does not match it.
::testing::AssertionResult decode(const std::vector<uint8_t>& b, std::vector<Entry>* entries) {
  // The size is checked before the header bytes are read, so an empty read from the FIFO becomes a
  // failure message and not an access out of range.
  if (b.size() < kHeader) return ::testing::AssertionFailure() << b.size() << " bytes";
  if (b[0] != 2 || b[1] != kHeader || b[2] != kEntry || b[3] != 0) {
    return ::testing::AssertionFailure() << "header " << int{b[0]} << " " << int{b[1]} << " " << int{b[2]} << " "
                                         << int{b[3]};
  }
  const uint32_t count = get_be32(b.data() + 4);
  // The length must match the announced count exactly. This catches a report cut short and also
  // keeps the loop below inside the buffer.
  if (b.size() != kHeader + kEntry * count) {
    return ::testing::AssertionFailure() << b.size() << " bytes for " << count << " entries";
  }
  // Callers reuse one vector for several reports, so the old entries go first. When the header or
  // the length is wrong, the vector is left as it was.
  entries->clear();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = b.data() + kHeader + kEntry * i;
    // The three bytes behind each flags byte are padding and must be zero.
    for (std::size_t reserved : {5, 6, 7, 17, 18, 19}) {
      if (e[reserved] != 0) return ::testing::AssertionFailure() << "entry " << i << " byte " << reserved;
    }
    // The flags are at the given offset, the period 4 bytes on and the remaining count 8 bytes on:
    // end to end at 4, 8 and 12, segment at 16, 20 and 24.
    auto scope = [&](std::size_t at) { return Scope{e[at], get_be32(e + at + 4), get_be32(e + at + 8)}; };
    entries->push_back(Entry{get_be16(e),
                             get_be16(e + 2),
                             scope(4),
                             scope(16),
                             get_be32(e + 28),
                             {get_be32(e + 32), get_be32(e + 36), get_be32(e + 40), get_be32(e + 44)}});
  }
  return ::testing::AssertionSuccess();
}

// A code 14 request: the whole report, or (select) one connection.
OamRecord status_request(bool select = false, uint8_t vpi = 0, uint8_t vci_byte = 0, uint16_t vci_escape = 0) {
  // Byte 9 holds the command code and byte 7 says whether a connection is named. A VCI that does
  // not fit in byte 6 is sent as 255 there, with the real value in bytes 10 and 11: 2/300 is
  // vci_byte 255 and vci_escape 300.
  OamRecord r{};
  r.bytes[4] = kOamLoopback;
  r.bytes[5] = vpi;
  r.bytes[6] = vci_byte;
  r.bytes[7] = select ? 1 : 0;
  r.bytes[9] = 14;
  put_be16(r.bytes + 10, vci_escape);
  return r;
}

struct StatusCore : LoopbackCore {
  // There is one status FIFO for the whole daemon, whichever connection is asked for, so a newer
  // request competes with an older one for it.
  std::string path() const { return run_dir() + "/fifo_status.oam"; }

  // The default request is a temporary that ends with the call, so a report that waits for its
  // reader cannot go back to it.
  void request(const OamRecord& r = status_request()) { oam_status_report(core, &r); }

  // A report through a reader that opened the FIFO first.
  ::testing::AssertionResult report(std::vector<Entry>* entries, const OamRecord& r = status_request()) {
    // The FIFO is read once, right after the request, so this and report_bytes suit only reports
    // that fit in the pipe; larger ones need drain().
    Fd reader = open_fifo_reader(path());
    request(r);
    return decode(read_available(reader), entries);
  }
  std::vector<uint8_t> report_bytes(const OamRecord& r = status_request()) {
    Fd reader = open_fifo_reader(path());
    request(r);
    return read_available(reader);
  }
  // What a reader that drains the FIFO every tick gets, for up to 100
  // ticks or until the report is written.
  std::vector<uint8_t> drain(const Fd& reader) {
    // Each round empties the pipe, moves the clock by one tick and lets the daemon write again.
    // The read after each attempt also picks up the last part, since the loop ends as soon as
    // nothing is pending.
    std::vector<uint8_t> bytes = read_available(reader);
    for (int ticks = 0; ticks < 100 && pending_reports_wait_ms(core) != -1; ++ticks) {
      sys.advance(10ms);
      try_pending_reports(core);
      const std::vector<uint8_t> more = read_available(reader);
      bytes.insert(bytes.end(), more.begin(), more.end());
    }
    return bytes;
  }
};

const std::vector<uint32_t> kNoCounters{0, 0, 0, 0};

TEST(StatusReport, AnEmptyRegistryIsTheHeaderAlone) {
  StatusCore fc;
  Fd reader = open_fifo_reader(fc.path());
  fc.request();
  EXPECT_EQ(read_available(reader), (std::vector<uint8_t>{2, 8, 192, 0, 0, 0, 0, 0}));
  EXPECT_EQ(fc.output(), "");
  EXPECT_EQ(fc.sys.live_allocations(), 0u) << "the report's buffer is released once written";
}

// Every multi-byte field gets its own run of byte values, from 01 up to 20, so a field at the
// wrong offset or in the wrong byte order cannot go unnoticed.
TEST(StatusReport, AnEntryIsLaidOutByteByByte) {
  StatusCore fc;
  VpciRecord* rec = getVpciPtr(fc.core, 0xAB, 0x1234);
  // lb_state is a set of bits, and 2 is the segment scope's. With lb_active[1] it gives kRunning
  // and kActive in the segment flags, while counted shows only in the end-to-end flags.
  rec->lb_state = 2;
  rec->lb_active[1] = 1;
  rec->period[0] = 0x01020304;
  rec->period[1] = 0x05060708;
  rec->counted = 1;
  rec->remaining = 0x090A0B0C;
  rec->fail_count = 0x0D0E0F10;
  // Counter 0 becomes 11 12 13 14, counter 1 becomes 15 16 17 18, and so on. Only the first four
  // reach the entry's version 1 part.
  for (int i = 0; i < kCounterCount; ++i) rec->counters[i] = 0x11121314u + 0x04040404u * static_cast<uint32_t>(i);
  const std::vector<uint8_t> bytes = fc.report_bytes();
  // Making the channel also made its path's record, so the report has two entries.
  ASSERT_EQ(bytes.size(), 8u + 2 * kEntry);
  // The VP record 0xAB comes first, its version 1 part all zeros.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), (std::vector<uint8_t>{2, 8, 192, 0, 0, 0, 0, 2}));
  std::vector<uint8_t> vp(kV1Entry, 0);
  vp[1] = 0xAB;
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 8 + kV1Entry), vp);
  const std::vector<uint8_t> vc = {
      0x00,
      0xAB,
      0x12,
      0x34,  // VPI, VCI
      kCounted,
      0,
      0,
      0,
      0x01,
      0x02,
      0x03,
      0x04,
      0x09,
      0x0A,
      0x0B,
      0x0C,  // end-to-end
      kRunning | kActive,
      0,
      0,
      0,
      0x05,
      0x06,
      0x07,
      0x08,
      0,
      0,
      0,
      0,  // segment
      0x0D,
      0x0E,
      0x0F,
      0x10,  // fail_count
      0x11,
      0x12,
      0x13,
      0x14,
      0x15,
      0x16,
      0x17,
      0x18,
      0x19,
      0x1A,
      0x1B,
      0x1C,  // counters 0..2
      0x1D,
      0x1E,
      0x1F,
      0x20,  // counter 3
  };
  // The channel's entry starts at byte 200, behind the header and one whole entry of 192 bytes.
  const auto at = bytes.begin() + 8 + kEntry;
  EXPECT_EQ(std::vector<uint8_t>(at, at + kV1Entry), vc);
}

// The history block of a scope: 72 bytes from 48 (end-to-end) and 120
// (segment).
TEST(StatusReport, TheHistoryOfEachScopeIsLaidOutByteByByte) {
  StatusCore fc;
  VpciRecord* rec = getVpciPtr(fc.core, 1, 32);
  // The history block gives the period in milliseconds, so 25 ticks become 250, while the version
  // 1 part of the same entry keeps ticks.
  rec->period[1] = 25;  // 250 ms
  rec->corr_tag[1] = 0x01020304;
  rec->event_raised[1] = 1;
  ScopeHistory& h = rec->history[1];
  h.last_matched_tag = 0x01020303;
  h.last_rtt_ms = 42;
  // These two flags decide whether the times below are used. Without them the report gives
  // 0xFFFFFFFF, as the end-to-end scope shows at the end.
  h.has_match = 1;
  h.has_failure = 1;
  fc.sys.advance(100s);
  // The record keeps points in time but the report gives ages. A match 1500 ms and a failure 70 ms
  // before now come out as 1500 and 70, whatever the clock says.
  h.last_match_ms = fc.sys.monotonic_ms() - 1500;
  h.last_failure_ms = fc.sys.monotonic_ms() - 70;
  h.sent = 5;
  h.answered = 3;
  h.late = 1;
  h.timeouts = 2;
  h.rtt_min = 10;
  h.rtt_max = 42;
  h.rtt_sum = 0x0A0B0C0D;
  h.rtt_sum_squares = 0x0102030405060708ull;
  h.failures_in_a_row = 9;
  h.timed_out = 1;
  h.last_match_late = 1;
  const std::vector<uint8_t> bytes = fc.report_bytes();
  ASSERT_EQ(bytes.size(), 8u + 2 * kEntry);
  const uint8_t* e = bytes.data() + 8 + kEntry;
  const std::vector<uint8_t> seg(e + 120, e + 192);
  // Sixteen words fill the first 64 bytes. The 64-bit sum of squares takes two of them, high word
  // first; the flags byte and seven zero bytes complete the 72.
  EXPECT_EQ(be32_words(std::vector<uint8_t>(seg.begin(), seg.begin() + 64)),
            (std::vector<uint32_t>{250, 0x01020304, 0x01020303, 42, 1500, 70, 5, 3, 1, 2, 10, 42, 0x0A0B0C0D,
                                   0x01020304, 0x05060708, 9}));
  EXPECT_EQ(seg[64], 1 | 2 | 4) << "event raised, last cell timed out, last match late";
  EXPECT_EQ(std::vector<uint8_t>(seg.begin() + 65, seg.end()), std::vector<uint8_t>(7, 0));
  // A scope that never matched nor failed: never is all ones.
  const std::vector<uint8_t> ete(e + 48, e + 120);
  // The first three words, period and both tags, are plain zeros. The last round trip counts as
  // never too, so it is all ones like the two ages, and a reader can tell it from a round trip of
  // 0 ms.
  EXPECT_EQ(be32_words(std::vector<uint8_t>(ete.begin(), ete.begin() + 24)),
            (std::vector<uint32_t>{0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}));
}

// Asking must not change the registry, unlike a counters request, so the record count is compared
// after every case. An unknown connection is answered with a header that announces no entries, not
// with silence.
TEST(StatusReport, ARequestMayNameOneConnectionAndCreatesNothing) {
  StatusCore fc;
  // Making 1/32 and 2/300 also makes the records of the paths 1 and 2; the lookup of 2/0 then only
  // finds one. That gives the four entries of the whole report.
  getVpciPtr(fc.core, 1, 32)->fail_count = 5;
  getVpciPtr(fc.core, 2, 300)->fail_count = 6;
  getVpciPtr(fc.core, 2, 0)->fail_count = 7;
  const std::size_t records = fc.record_count();
  const struct {
    const char* name;
    OamRecord request;
    std::vector<std::pair<int, int>> entries;
  } cases[] = {
      {"the whole report", status_request(), {{1, 0}, {1, 32}, {2, 0}, {2, 300}}},
      {"1/32", status_request(true, 1, 32), {{1, 32}}},
      {"2/300 through the VCI escape", status_request(true, 2, 255, 300), {{2, 300}}},
      {"the path 2/0", status_request(true, 2, 0), {{2, 0}}},
      {"VCI 3 is the path's record", status_request(true, 2, 3), {{2, 0}}},
      {"VCI 4 is the path's record", status_request(true, 2, 4), {{2, 0}}},
      {"unknown 8/99", status_request(true, 8, 99), {}},
      {"unknown path 9/0", status_request(true, 9, 0), {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Entry> entries;
    ASSERT_TRUE(fc.report(&entries, tc.request));
    std::vector<std::pair<int, int>> got;
    for (const Entry& e : entries) got.emplace_back(e.vpi, e.vci);
    EXPECT_EQ(got, tc.entries);
    EXPECT_EQ(fc.record_count(), records);
  }
}

TEST(StatusReport, AReportLargerThanThePipeIsWrittenAsTheReaderDrainsIt) {
  StatusCore fc;
  // The records are split over VPI 0 and 1, with VCIs 32 to 1031 in each. With the two path
  // records that makes 2002 entries, or 8 + 2002 * 192 = 384392 bytes.
  constexpr int kRecords = 2000;  // 384 kB, six pipes' worth
  for (int i = 0; i < kRecords; ++i) {
    getVpciPtr(fc.core, static_cast<uint8_t>(i / 1000), static_cast<uint16_t>(32 + i % 1000))->fail_count =
        static_cast<uint32_t>(i);
  }
  const std::size_t entries = fc.record_count();
  const std::size_t live = fc.sys.live_allocations();
  Fd reader = open_fifo_reader(fc.path());
  fc.request();
  EXPECT_GT(pending_reports_wait_ms(fc.core), -1) << "the rest waits";
  const std::vector<uint8_t> bytes = fc.drain(reader);
  EXPECT_EQ(pending_reports_wait_ms(fc.core), -1);
  std::vector<Entry> decoded;
  ASSERT_TRUE(decode(bytes, &decoded));
  ASSERT_EQ(decoded.size(), entries);
  // The last entry written is the last channel of the last path, so its count of 1999 shows that
  // the end of the report arrived in order.
  EXPECT_EQ(decoded.back().fail, static_cast<uint32_t>(kRecords - 1));
  EXPECT_EQ(fc.sys.live_allocations(), live);
}

TEST(StatusReport, AReaderThatStopsDrainingGetsTheReportCutAtTheBound) {
  StatusCore fc;
  for (int i = 0; i < 1000; ++i) getVpciPtr(fc.core, 1, static_cast<uint16_t>(32 + i));
  const std::size_t live = fc.sys.live_allocations();
  Fd reader = open_fifo_reader(fc.path());
  fc.request();
  // The pipe is emptied once, which leaves room for one more part. After that nobody reads, and
  // the report can only wait.
  const std::size_t first = read_available(reader).size();
  EXPECT_GT(first, 0u);
  // These ticks bring the clock to 4990 ms after the request, still within the bound; the step of
  // 20 ms after them takes it to 5010 ms, past it.
  for (int t = 0; t < 499; ++t) {
    fc.sys.advance(10ms);
    try_pending_reports(fc.core);
  }
  EXPECT_NE(pending_reports_wait_ms(fc.core), -1) << "still within the bound";
  fc.sys.advance(20ms);
  try_pending_reports(fc.core);
  EXPECT_EQ(pending_reports_wait_ms(fc.core), -1) << "dropped at the bound";
  EXPECT_EQ(fc.sys.live_allocations(), live);
  const std::size_t rest = read_available(reader).size();
  EXPECT_LT(first + rest, 8u + kEntry * fc.record_count()) << "cut short";
  uint8_t byte = 0;
  // A read of 0 bytes is the end of the file, which needs every writer closed. With the daemon's
  // end still open, the empty pipe would give an error or block instead.
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "and the FIFO closed: the reader sees the end";
}

// The receive loop's waits watch a status FIFO whose pipe is full, and the
// daemon writes as soon as the reader has made room: with a reader that
// reads at every wait, the report is written whole without one wait
// running out (the clock would move), each wait bounded by the report's
// bound, not by a tick. Where the receive can be the wait, it is only
// once nothing waits for room.
struct FullPipeCore : StatusCore {
  explicit FullPipeCore(int records = 2000) {
    for (int i = 0; i < records; ++i) {
      getVpciPtr(core, static_cast<uint8_t>(i / 1000), static_cast<uint16_t>(32 + i % 1000));
    }
    sys.waits_advance_clock = true;
  }
  // Turns of the receive loop until no report waits (at most `turns`).
  void run(int turns) {
    for (int i = 0; i < turns && pending_reports_wait_ms(core) != -1; ++i) step();
  }
  // The descriptor of the status FIFO while a report is being written. Tests take it right after
  // the request, to compare it later with what the waits watched.
  int status_fd() const { return core.reports.status.fd; }
};

void full_pipe_is_written_when_the_reader_makes_room(bool receive_waits) {
  FullPipeCore fc;
  fc.sys.receive_waits = receive_waits;
  Fd reader = open_fifo_reader(fc.path());
  fc.request();
  const int fd = fc.status_fd();
  ASSERT_GE(fd, 0);
  ASSERT_NE(pending_reports_wait_ms(fc.core), -1) << "a pipe's worth went, the rest waits";
  std::vector<uint8_t> bytes;
  // Called at every wait. Emptying the pipe here is what gives the watched descriptor room and
  // ends the wait before its time runs out.
  fc.sys.on_wait = [&] {
    const std::vector<uint8_t> more = read_available(reader);
    bytes.insert(bytes.end(), more.begin(), more.end());
  };
  fc.run(1000);
  fc.sys.on_wait = nullptr;
  ASSERT_EQ(pending_reports_wait_ms(fc.core), -1) << "written whole";
  const std::vector<uint8_t> rest = read_available(reader);
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  std::vector<Entry> decoded;
  ASSERT_TRUE(decode(bytes, &decoded));
  EXPECT_EQ(decoded.size(), fc.record_count());
  EXPECT_EQ(fc.sys.now_ns(), 0) << "no wait ran out: each ended on room in the pipe";
  // The last wait came after the report: nothing is watched then.
  const auto& waits = fc.sys.wait_calls;
  ASSERT_GT(waits.size(), 5u) << "six pipes' worth, one wait per pipe at least";
  // Every wait but the last must watch the FIFO. The last is checked separately below: it watches
  // nothing and has no time limit (-1).
  for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
    EXPECT_EQ(waits[i].fd, FakeSys::kNetlinkFd);
    EXPECT_EQ(waits[i].watched, std::vector<int>{fd});
    EXPECT_EQ(waits[i].timeout_ms, static_cast<int>(kReportReaderWaitMs)) << "bounded by the report, not by a tick";
  }
  EXPECT_EQ(waits.back().watched, std::vector<int>{});
  EXPECT_EQ(waits.back().timeout_ms, -1);
  if (receive_waits) {
    // A waiting receive cannot watch a second descriptor, so it may be used only when no report
    // waits for room.
    EXPECT_EQ(fc.sys.receive_waiting_calls, 1u) << "only the last wait is the receive";
  }
}

TEST(StatusReport, AFullPipeIsWrittenWhenTheReaderMakesRoom) {
  for (const bool receive_waits : {false, true}) {
    SCOPED_TRACE(receive_waits ? "the receive can wait" : "poll waits");
    full_pipe_is_written_when_the_reader_makes_room(receive_waits);
  }
}

// A reader that never reads: the wait sleeps to the report's bound, once,
// and the report is dropped there; a reader that goes away ends the wait
// at once (the pipe reports it) and the report is dropped without a wait.
TEST(StatusReport, AFullPipeWhoseReaderNeverReadsOrGoesAwayKeepsItsBound) {
  // The daemon ignores SIGPIPE; so does this test while the writes are real.
  struct IgnoreSigpipe {
    void (*before)(int) = ::signal(SIGPIPE, SIG_IGN);
    // The destructor restores the old handler, also when a failed ASSERT leaves the test early.
    ~IgnoreSigpipe() { ::signal(SIGPIPE, before); }
  } ignore;
  for (const bool reader_goes : {false, true}) {
    SCOPED_TRACE(reader_goes ? "reader goes away" : "reader never reads");
    // 1000 channels and their path make 8 + 1001 * 192 = 192200 bytes, more than the pipe holds,
    // so part of the report is still waiting after the request.
    FullPipeCore fc(1000);
    const std::size_t live = fc.sys.live_allocations();
    Fd reader = open_fifo_reader(fc.path());
    fc.request();
    const int fd = fc.status_fd();
    ASSERT_GE(fd, 0);
    // Closes the only reader while the pipe is full. The daemon's end then reports an error
    // condition, and the wait returns without time passing.
    if (reader_goes) reader.reset();
    fc.run(10);
    EXPECT_EQ(pending_reports_wait_ms(fc.core), -1) << "dropped";
    EXPECT_EQ(fc.sys.live_allocations(), live);
    const int64_t bound_ns = kReportReaderWaitMs * 1000000;
    // The bound is in milliseconds and the fake clock in nanoseconds. A silent reader costs
    // exactly one full bound, a vanished one nothing.
    EXPECT_EQ(fc.sys.now_ns(), reader_goes ? 0 : bound_ns);
    // One wait while the report waited, no tick wake-ups; then the idle one.
    ASSERT_EQ(fc.sys.wait_calls.size(), 2u);
    EXPECT_EQ(fc.sys.wait_calls[0].watched, std::vector<int>{fd});
    EXPECT_EQ(fc.sys.wait_calls[0].timeout_ms, static_cast<int>(kReportReaderWaitMs));
    EXPECT_EQ(fc.sys.wait_calls[1].watched, std::vector<int>{});
  }
}

// The wait while the event script runs watches the full pipe the same way.
TEST(StatusReport, WhileTheScriptRunsAFullPipeIsWrittenWhenTheReaderMakesRoom) {
  FullPipeCore fc(1000);
  Fd reader = open_fifo_reader(fc.path());
  fc.request();
  const int fd = fc.status_fd();
  ASSERT_GE(fd, 0);
  std::size_t read_during_script = 0;
  fc.sys.on_wait = [&] { read_during_script += read_available(reader).size(); };
  // The fake script lasts for three waits. With a pipe of 64 KiB the 192200 bytes need three
  // fillings, so the FIFO is full again at the second wait.
  fc.sys.script_waits = 3;
  answer_while_script_runs(fc.core, fc.sys.spawn_shell("script"));
  fc.sys.on_wait = nullptr;
  ASSERT_EQ(fc.sys.script_waits_log.size(), 3u);
  EXPECT_EQ(fc.sys.script_waits_log[0].watched, std::vector<int>{fd});
  EXPECT_EQ(fc.sys.script_waits_log[1].watched, std::vector<int>{fd}) << "written when woken, and full again";
  // The request itself wrote the first 64 KiB. Reading more than that before the script ended
  // proves that the daemon went on writing in the meantime.
  EXPECT_GT(read_during_script, 64u * 1024) << "more than the first pipe's worth went during the script";
  EXPECT_EQ(fc.sys.now_ns(), 0);
}

// 1/40 and 1/33 are made after 2/0 but are listed before it, because channels stay with their
// path. Within path 1 the order is that of creation, 40 before 33, and 3/5 brings its path 3/0
// with it.
TEST(StatusReport, EachPathIsFollowedByItsChannelsInTheOrderTheyWereMade) {
  StatusCore fc;
  for (auto [vpi, vci] : {std::pair{1, 32}, {2, 0}, {1, 40}, {1, 33}, {3, 5}}) {
    ASSERT_NE(getVpciPtr(fc.core, static_cast<uint8_t>(vpi), static_cast<uint16_t>(vci)), nullptr);
  }
  std::vector<Entry> entries;
  ASSERT_TRUE(fc.report(&entries));
  std::vector<std::pair<int, int>> order;
  for (const Entry& e : entries) order.emplace_back(e.vpi, e.vci);
  EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{1, 0}, {1, 32}, {1, 40}, {1, 33}, {2, 0}, {3, 0}, {3, 5}}));
}

TEST(StatusReport, ShowsTestsAsTheyStartRunAndStop) {
  StatusCore fc;
  fc.start(1, 32, 0, 1000);
  fc.start(1, 32, 1, 300);
  fc.start(1, 33, 4, (5u << 16) | 500);
  fc.start(2, 4, 1, 2000);  // F4: held in the path's record
  // At 1950 ms the end-to-end test on 1/32 has sent one cell and the segment test six, at 300 to
  // 1800 ms. 1/33 has sent three of its five, and the test on path 2, with its period of 2000 ms,
  // none yet.
  fc.advance(std::chrono::milliseconds(1950));
  const uint8_t all = kRunning | kActive | kTx | kResp;
  std::vector<Entry> entries;
  ASSERT_TRUE(fc.report(&entries));
  ASSERT_EQ(entries.size(), 4u);
  const VpciRecord* r32 = fc.find(1, 32);
  EXPECT_EQ(entries[1], (Entry{1,
                               32,
                               {all, 100, 0},
                               {all, 30, 0},
                               r32->fail_count,
                               {r32->counters[kCounterLbSent], r32->counters[kCounterLbMatched], 0, 0}}));
  EXPECT_GT(entries[1].fail, 0u);
  EXPECT_EQ(entries[1].counters[kCounterLbSent], 1u + 6u) << "cells of both scopes";
  const VpciRecord* r33 = fc.find(1, 33);
  EXPECT_EQ(entries[2], (Entry{1, 33, {all | kCounted, 50, 2}, {0, 0, 0}, 3, {3, 0, 0, 0}}))
      << "three of five cells lost: " << r33->remaining;
  EXPECT_EQ(entries[3], (Entry{2, 0, {0, 0, 0}, {all, 200, 0}, 0, kNoCounters}));

  // Stopped: no longer running or wanted; the timers go at their next
  // expiry, the period stays as it was.
  ASSERT_EQ(stop_loopback(fc.core, 1, 32, 0), 0);
  ASSERT_TRUE(fc.report(&entries));
  // Stopping clears kRunning and kActive at once, but both timers still exist, so their flags stay
  // until the clock moves on.
  EXPECT_EQ(entries[1].ete, (Scope{kTx | kResp, 100, 0}));
  fc.advance(std::chrono::milliseconds(20));
  ASSERT_TRUE(fc.report(&entries));
  EXPECT_EQ(entries[1].ete, (Scope{0, 100, 0}));
  // The segment test shares the record with the stopped one and must go on untouched.
  EXPECT_EQ(entries[1].seg.flags, all);
}

TEST(StatusReport, ATestWithoutAResponseTimerShowsIt) {
  StatusCore fc;
  fc.start(1, 32, 0, 1000);
  VpciRecord* rec = fc.find(1, 32);
  // The timer is deleted before its handle is cleared; the other way round the handle would be
  // lost and the timer would stay. The kResp flag follows the handle: zero means no timer.
  timerDelete(fc.core, rec->resp_timer[0]);
  rec->resp_timer[0] = 0;  // as when no slot was left for it
  std::vector<Entry> entries;
  ASSERT_TRUE(fc.report(&entries));
  EXPECT_EQ(entries[1].ete.flags, kRunning | kActive | kTx);
}

// A requester that opens the FIFO late gets the report of the request;
// one that never opens it costs nothing after the bound.
TEST(StatusReport, WithoutAReaderTheReportWaitsUntilTheBound) {
  for (const auto& tc : kReaderAfterCases) {
    SCOPED_TRACE(tc.name);
    StatusCore fc;
    getVpciPtr(fc.core, 1, 32)->fail_count = 7;
    const std::size_t live = fc.sys.live_allocations();
    fc.request();
    EXPECT_TRUE(is_fifo(fc.path()));
    EXPECT_TRUE(fc.sys.writes.empty());
    // The waiting report holds one block of memory, taken at the request. Reports of counters wait
    // in fixed slots instead, so their count stays 0.
    EXPECT_EQ(fc.sys.live_allocations(), live + 1);
    EXPECT_EQ(fc.core.reports.count, 0) << "the counters slots are not used";
    EXPECT_EQ(pending_reports_wait_ms(fc.core), 10) << "looked at again in one tick";
    getVpciPtr(fc.core, 1, 32)->fail_count = 8;  // after the request: entries are encoded when written
    getVpciPtr(fc.core, 1, 33);                  // a record made after the request is not announced
    const std::vector<uint8_t> bytes = read_after_waiting(fc, fc.path(), tc.reader_after);
    std::vector<Entry> entries;
    if (tc.written) {
      ASSERT_TRUE(decode(bytes, &entries));
      // The path record and 1/32. The number of entries is fixed at the request, so 1/33 is left
      // out, although the values inside the entries are those of the time of writing.
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_EQ(entries[1].fail, 8u) << "the records of the request, as they are when written";
    } else {
      EXPECT_TRUE(bytes.empty());
    }
    EXPECT_EQ(fc.sys.live_allocations(), live + 1)
        << "written or dropped, the report's memory is released (1/33 stays)";
    EXPECT_EQ(pending_reports_wait_ms(fc.core), -1);
    EXPECT_EQ(fc.output(), "");
  }
}

TEST(StatusReport, ANewerRequestReplacesTheWaitingOneAndCountersWaitBesideIt) {
  StatusCore fc;
  VpciRecord* rec = getVpciPtr(fc.core, 1, 32);
  const std::size_t live = fc.sys.live_allocations();
  rec->fail_count = 1;
  fc.request();
  oam_cell_counters_report(fc.core, 1, 32);
  rec->fail_count = 2;
  getVpciPtr(fc.core, 1, 33);
  fc.request();
  // One block is the record of 1/33 and one is the newer report. A third would mean that the
  // replaced report kept its memory.
  EXPECT_EQ(fc.sys.live_allocations(), live + 2) << "the older report's memory is released (1/33 stays)";
  EXPECT_EQ(fc.core.reports.count, 1);
  Fd status = open_fifo_reader(fc.path());
  Fd counters = open_fifo_reader(fc.fifo_path("cnt", 1, 32));
  fc.sys.advance(10ms);
  try_pending_reports(fc.core);
  std::vector<Entry> entries;
  ASSERT_TRUE(decode(read_available(status), &entries)) << "one report, not two";
  // The entries are 1/0, 1/32 and 1/33. The older request would have given two, as 1/33 did not
  // exist then.
  ASSERT_EQ(entries.size(), 3u) << "the newer request's records";
  EXPECT_EQ(entries[1].fail, 2u);
  EXPECT_EQ(read_available(counters).size(), 52u);
  EXPECT_EQ(fc.sys.live_allocations(), live + 1);
  EXPECT_EQ(pending_reports_wait_ms(fc.core), -1);
}

TEST(StatusReport, NoMemoryOrNoFifoIsNoReport) {
  {
    SCOPED_TRACE("no memory for the report");
    StatusCore fc;
    getVpciPtr(fc.core, 1, 32);
    Fd reader = open_fifo_reader(fc.path());
    // Set after the record is made, so the next allocation, the one that fails, is the report's
    // own. The request is then dropped without a message and nothing is left waiting.
    fc.sys.fail_allocation_at(1);
    fc.request();
    EXPECT_TRUE(read_available(reader).empty());
    EXPECT_EQ(pending_reports_wait_ms(fc.core), -1);
    EXPECT_EQ(fc.output(), "");
  }
  {
    SCOPED_TRACE("a plain file where the FIFO should be");
    StatusCore fc;
    std::ofstream(fc.path()) << "keep";
    const std::size_t live = fc.sys.live_allocations();
    fc.request();
    EXPECT_EQ(fc.sys.live_allocations(), live);
    EXPECT_EQ(pending_reports_wait_ms(fc.core), -1);
    std::ifstream in(fc.path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  }
}

// With alarm surveillance on: version 3, entries of 248 bytes, header
// flag 1; each entry the version 2 entry and the two alarm blocks.
TEST(StatusReport, WithAlarmsEachEntryCarriesTheAlarmBlocksBehindVersion2s) {
  StatusCore fc;
  VpciRecord* rec = getVpciPtr(fc.core, 1, 32);
  rec->period[0] = 100;
  rec->fail_count = 4;
  rec->counters[kCounterFarEndRequests] = 3;
  rec->history[0].sent = 12;
  AlarmState alarms{};  // outlives the core's use of it
  ScopeAlarms& ete = alarms.scope[0];
  // As the words checked below show, the second value is the number of cells, the third how often
  // the defect was entered, the fourth the cells with a bad CRC, and the last whether the defect
  // is present now.
  ete.defect[kAis] = DefectState{0, 0x01020304, 2, 3, 1};
  ete.defect[kRdi] = DefectState{0, 7, 1, 0x10, 0};
  ete.rdi_sent = 0x0A0B0C0D;
  ScopeAlarms& seg = alarms.scope[1];
  seg.defect[kRdi] = DefectState{0, 5, 4, 0, 1};
  // Three reports are compared: without alarm state, with state but surveillance off, and with
  // both. The first two must be equal byte for byte, so readers of version 2 see no change until
  // the switch is on.
  const std::vector<uint8_t> v2 = fc.report_bytes();
  rec->alarms = &alarms;
  const std::vector<uint8_t> v2_with_state = fc.report_bytes();
  EXPECT_EQ(v2_with_state, v2) << "alarm surveillance off: the state is not shown, the report is version 2's";
  fc.core.alarms = true;
  const std::vector<uint8_t> bytes = fc.report_bytes();
  // The alarm state is declared after the core and so is destroyed before it. Clearing the pointer
  // here, ahead of the first ASSERT that could leave the test, keeps the core from reaching state
  // that is gone.
  rec->alarms = nullptr;
  ASSERT_EQ(bytes.size(), 8u + 2 * kAlarmEntry);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), (std::vector<uint8_t>{3, 8, 248, 1, 0, 0, 0, 2}));
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The same entry lies at different places in the two reports: entry 1 starts at 8 + 248 = 256
    // here and at 8 + 192 = 200 in version 2.
    const auto entry = bytes.begin() + 8 + static_cast<std::ptrdiff_t>(kAlarmEntry * i);
    const auto old = v2.begin() + 8 + static_cast<std::ptrdiff_t>(kEntry * i);
    EXPECT_EQ(std::vector<uint8_t>(entry, entry + kEntry), std::vector<uint8_t>(old, old + kEntry))
        << "the version 2 part is unchanged";
  }
  const auto path = bytes.begin() + 8 + kEntry;
  EXPECT_EQ(std::vector<uint8_t>(path, path + 56), std::vector<uint8_t>(56, 0))
      << "the path's record never saw an alarm cell: zeros";
  // Entry 1 starts at byte 256 and its alarm blocks 192 bytes later, at 448: 28 bytes end to end,
  // then 28 for the segment.
  const uint8_t* e = bytes.data() + 8 + kAlarmEntry + kEntry;
  const std::vector<uint8_t> ete_head(e, e + 4);
  EXPECT_EQ(ete_head, (std::vector<uint8_t>{1, 0, 0, 0})) << "end to end: in AIS";
  // The bad CRC word is the sum over both defects, 3 + 0x10 = 0x13. The head byte before it has
  // bit 1 for AIS and bit 2 for RDI; only AIS is present in this scope.
  EXPECT_EQ(be32_words(std::vector<uint8_t>(e + 4, e + 28)),
            (std::vector<uint32_t>{0x01020304, 2, 7, 1, 0x13, 0x0A0B0C0D}))
      << "AIS cells, AIS entered, RDI cells, RDI entered, bad CRC of both, RDI sent";
  const std::vector<uint8_t> seg_head(e + 28, e + 32);
  EXPECT_EQ(seg_head, (std::vector<uint8_t>{2, 0, 0, 0})) << "segment: in RDI";
  EXPECT_EQ(be32_words(std::vector<uint8_t>(e + 32, e + 56)), (std::vector<uint32_t>{0, 0, 5, 4, 0, 0}));
}

TEST(StatusReport, WithAlarmsAnEmptyRegistryIsTheVersion3HeaderAlone) {
  StatusCore fc;
  fc.core.alarms = true;
  // Version, entry size and flag follow the switch alone: no record and no alarm state is needed
  // for a version 3 header.
  EXPECT_EQ(fc.report_bytes(), (std::vector<uint8_t>{3, 8, 248, 1, 0, 0, 0, 0}));
}

// The chunks the report is written in hold whole entries of either size.
TEST(StatusReport, WithAlarmsAReportLargerThanThePipeIsWrittenWhole) {
  StatusCore fc;
  fc.core.alarms = true;
  // 1001 entries of 248 bytes and the header make 248256 bytes, so the report goes out in several
  // parts.
  for (int i = 0; i < 1000; ++i) getVpciPtr(fc.core, 1, static_cast<uint16_t>(32 + i))->fail_count = 1000u + i;
  const std::size_t entries = fc.record_count();
  Fd reader = open_fifo_reader(fc.path());
  fc.request();
  const std::vector<uint8_t> bytes = fc.drain(reader);
  ASSERT_EQ(pending_reports_wait_ms(fc.core), -1) << "written within 100 ticks";
  ASSERT_EQ(bytes.size(), 8 + kAlarmEntry * entries);
  // Entry 0 is the path's own record, so the channels start at 1: entry i has VCI 32 + i - 1 and
  // failure count 1000 + i - 1. An entry torn or repeated between two parts would shift all that
  // follow.
  for (std::size_t i = 1; i < entries; ++i) {
    const uint8_t* e = bytes.data() + 8 + kAlarmEntry * i;
    ASSERT_EQ(get_be16(e + 2), 32 + i - 1) << "entry " << i;
    ASSERT_EQ(get_be32(e + 28), 1000 + i - 1) << "entry " << i;
  }
}

}  // namespace
}  // namespace atmoam::test
