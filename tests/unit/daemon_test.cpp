// The receive loop: checking, stamping and dispatching records, one turn of
// the loop with its waits, and start-up with its command line.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/dispatch.h"
#include "daemon/loop.h"
#include "registry/registry.h"
#include "tests/support/fake_core.h"
#include "tests/support/registry_view.h"
#include "timer/timer.h"

namespace atmoam::test {
namespace {

using namespace std::chrono_literals;

constexpr char kWrongType[] = "ERROR Wrong type and function\n";
constexpr char kInvalidCell[] = "Invalid Cell received\n";

// A core with its OAM socket open on the fake.
struct LiveCore : FakeCore {
  LiveCore() { create_nl_socket(core); }
};

const VpciRecord* find(const Core& core, int vpi, int vci) { return find_record(core, vpi, vci); }

// ---- handle_record

TEST(HandleRecord, TypeAndFunctionTest) {
  // Passing records go on to the dispatch (VCI 6 draws "Invalid Cell
  // received", flushed); failing ones are dropped unflushed.
  const struct {
    uint8_t type;
    bool passes;
  } cases[] = {
      {0x18, true},  {0x10, true},  {0x81, true},  {0x91, true},  {0x8F, true},  {0xFF, true},
      {0x7F, true},  {0x80, false}, {0x01, false}, {0x00, false}, {0x08, false}, {0x0F, false},
      {0x6F, false}, {0xEF, true},  {0xE0, false}, {0x21, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "byte 4 = 0x" << std::hex << int{tc.type});
    LiveCore fc;
    OamRecord rec = make_cell(1, 6, 5, tc.type);
    handle_record(fc.core, &rec);
    if (tc.passes) {
      EXPECT_EQ(fc.flushed_output(), kInvalidCell);
    } else {
      EXPECT_EQ(fc.flushed_output(), "");
      EXPECT_EQ(fc.output(), kWrongType);
    }
    EXPECT_TRUE(fc.sys.sent.empty());
    EXPECT_EQ(fc.core.registry.vpciHead, nullptr);
  }
}

TEST(HandleRecord, CommandRecordFailingTheTypeTestIsDropped) {
  LiveCore fc;
  OamRecord cmd = make_cell(0, 0, 0, 0x00);
  cmd.bytes[9] = 0;  // an unknown code: the decoder would complain
  handle_record(fc.core, &cmd);
  EXPECT_EQ(fc.output(), kWrongType);
}

TEST(HandleRecord, WrongTypeMessageIsFlushedWithTheNextRecordHandedOn) {
  LiveCore fc;
  OamRecord bad = make_cell(1, 32, 5, 0x00);
  handle_record(fc.core, &bad);
  OamRecord bad_again = make_cell(1, 32, 5, 0x80);
  handle_record(fc.core, &bad_again);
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
  enum Creates { kNothing, kVpOnly, kVc };
  const struct {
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
    LiveCore fc;
    OamRecord rec = make_cell(9, tc.vci, tc.pti, kOamLoopback, 0, 0);
    if (tc.gfc_clp) {
      rec.bytes[0] |= 0xF0;
      rec.bytes[3] |= 0x01;
    }
    handle_record(fc.core, &rec);
    EXPECT_EQ(fc.flushed_output(), tc.output);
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

TEST(HandleRecord, F4HandlersTellApartWhenMemoryRunsOut) {
  const struct {
    uint32_t vci;
    const char* output;
  } cases[] = {{4, "\n No Memory!!f4 ete"}, {3, "\n No Memory!!"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.vci);
    LiveCore fc;
    fc.sys.fail_allocations(1);
    OamRecord rec = make_cell(2, tc.vci, 0);
    handle_record(fc.core, &rec);
    EXPECT_EQ(fc.flushed_output(), tc.output);
  }
}

TEST(HandleRecord, ClearsTheCrcFieldAndStampsThePidWhateverTheRecordHeld) {
  for (uint8_t type : {uint8_t{0x18}, uint8_t{0x00}}) {  // handed on, and dropped
    SCOPED_TRACE(int{type});
    LiveCore fc;
    OamRecord rec = make_cell(1, 6, 5, type);
    rec.bytes[kCrcHigh] = 0xFF;
    rec.bytes[kCrcLow] = 0xFF;
    std::memset(rec.bytes + kSenderPid, 0xEE, 4);
    const OamRecord before = rec;
    handle_record(fc.core, &rec);
    EXPECT_EQ(rec.bytes[kCrcHigh], 0);
    EXPECT_EQ(rec.bytes[kCrcLow], 0);
    const uint8_t pid[4] = {0x00, 0x01, 0x23, 0x45};
    EXPECT_EQ(0, std::memcmp(rec.bytes + kSenderPid, pid, 4));
    EXPECT_EQ(0, std::memcmp(rec.bytes, before.bytes, kCrcHigh));
  }
}

TEST(HandleRecord, RecordWithAWrongCrcIsProcessedAllTheSame) {
  LiveCore fc;
  OamRecord req = make_cell(1, 32, 5, kOamLoopback, 1, 0x0A0B0C0D);
  req.bytes[kCrcLow] ^= 0x55;
  std::memset(req.bytes + kSenderPid, 0, 4);
  handle_record(fc.core, &req);
  EXPECT_EQ(fc.flushed_output(), "l");
  ASSERT_EQ(fc.sys.sent.size(), 1u);
  OamRecord answer = fc.sys.sent[0].record;
  EXPECT_EQ(answer.bytes[kLoopbackInd], 0);
  EXPECT_EQ(corr_tag_of(answer), 0x0A0B0C0Du);
  EXPECT_EQ(get_be32(answer.bytes + kSenderPid), static_cast<uint32_t>(FakeSys::kDefaultPid));
  EXPECT_EQ(checkCRC10(&answer), 1);
}

// ---- daemon_step

TEST(DaemonStep, OnlyRecordsFromTheKernelPortCount) {
  const struct {
    uint32_t port, groups;
    bool handled;
  } cases[] = {{0, 0, true}, {1, 0, false}, {4242, 0, false}, {0xFFFFFFFF, 0, false}, {0, 1, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "port " << tc.port << " groups " << tc.groups);
    LiveCore fc;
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
    LiveCore fc;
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
  LiveCore fc;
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
    LiveCore fc;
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
  LiveCore fc;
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
  LiveCore fc;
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

// ---- daemon_main

struct Args {
  explicit Args(std::vector<std::string> words) : strings(std::move(words)) {
    for (auto& s : strings) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strings.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
};

// daemon_main with the daemon's path and `args` as its command line.
int run_daemon_main(FakeCore& fc, const std::vector<std::string>& args) {
  std::vector<std::string> words = {"/sbin/atm-oamd"};
  words.insert(words.end(), args.begin(), args.end());
  Args line(words);
  return daemon_main(fc.core, line.argc(), line.argv());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

const std::string kUsage =
    "Usage: /sbin/atm-oamd [options]\n"
    "-s, --script=<file>      Event script file\n"
    "-r, --recovery-event     Also run the event script when a failed test answers again\n"
    "-t, --script-timeout=<s> End the event script after <s> seconds (default 60)\n"
    "    --no-cell-marks      Print no \"l\" for every loopback cell received\n"
    "-a, --alarms             Watch AIS and RDI cells, run the event script on them\n"
    "    --send-rdi           Send an RDI cell a second while in AIS (implies -a)\n"
    "-h, --help               Print help (this message) and exit\n";
const std::string kTooLong = "ERROR - Event Script file path is too long!\n";

TEST(DaemonMain, OptionsThatEndStartUp) {
  const std::string s254(254, 'a');
  const std::string s255(255, 'b');
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string output;
    std::string script_cmd;  // afterwards
    bool recovery_event = false;
  } cases[] = {
      {"-h", {"-h"}, kUsage, "oam_event.sh 2> /dev/null"},
      {"--help", {"--help"}, kUsage, "oam_event.sh 2> /dev/null"},
      {"-h stops before a long -s", {"-h", "-s", s255}, kUsage, "oam_event.sh 2> /dev/null"},
      {"long -s before -h", {"-s", s255, "-h"}, kTooLong, "oam_event.sh 2> /dev/null"},
      {"long --script=", {"--script=" + s255}, kTooLong, "oam_event.sh 2> /dev/null"},
      {"254 characters accepted", {"-s", s254, "-h"}, kUsage, s254},
      {"the last -s wins", {"-s", "first.sh", "--script=second.sh 2>&1", "-h"}, kUsage, "second.sh 2>&1"},
      {"a good -s then a long one", {"-s", "good.sh", "-s", s255}, kTooLong, "good.sh"},
      {"-v goes on to -h", {"-v", "--version", "-h"}, kUsage, "oam_event.sh 2> /dev/null"},
      {"non-options ignored", {"extra", "-h"}, kUsage, "oam_event.sh 2> /dev/null"},
      {"-r", {"-r", "-h"}, kUsage, "oam_event.sh 2> /dev/null", true},
      {"--recovery-event", {"--recovery-event", "-s", "x.sh", "-h"}, kUsage, "x.sh", true},
      {"-r bundled with -s", {"-rs", "y.sh", "-h"}, kUsage, "y.sh", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCore fc;
    EXPECT_EQ(run_daemon_main(fc, tc.args), -1);
    EXPECT_EQ(fc.output(), tc.output);
    EXPECT_STREQ(fc.core.script_cmd, tc.script_cmd.c_str());
    EXPECT_EQ(fc.core.recovery_event, tc.recovery_event);
    EXPECT_TRUE(fc.sys.socket_calls.empty());
    EXPECT_FALSE(exists(fc.run_dir() + "/oam.pid"));
  }
}

std::string banner() { return "\n" + std::string(58, '-') + "\nATM OAM daemon: "; }

TEST(DaemonMain, ScriptTimeoutAndCellMarkOptions) {
  const std::string bad = "ERROR - Event script timeout must be 1 to 86400 seconds: ";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string output;  // before -h's usage, or the error
    uint32_t timeout_s;
    bool cell_marks;
  } cases[] = {
      {"defaults", {"-h"}, kUsage, 60, true},
      {"-t", {"-t", "5", "-h"}, kUsage, 5, true},
      {"--script-timeout=", {"--script-timeout=86400", "-h"}, kUsage, 86400, true},
      {"--script-timeout and a value", {"--script-timeout", "1", "-h"}, kUsage, 1, true},
      {"the last -t wins", {"-t", "5", "-t", "7", "-h"}, kUsage, 7, true},
      {"--no-cell-marks", {"--no-cell-marks", "-h"}, kUsage, 60, false},
      {"0", {"-t", "0", "-h"}, bad + "0\n", 60, true},
      {"over a day", {"-t", "86401"}, bad + "86401\n", 60, true},
      {"far over", {"-t", "99999999999999999999"}, bad + "99999999999999999999\n", 60, true},
      {"negative", {"-t", "-1"}, bad + "-1\n", 60, true},
      {"not a number", {"--script-timeout=soon"}, bad + "soon\n", 60, true},
      {"a unit", {"-t", "5s"}, bad + "5s\n", 60, true},
      {"empty", {"--script-timeout="}, bad + "\n", 60, true},
      {"blank", {"-t", " 5"}, bad + " 5\n", 60, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCore fc;
    EXPECT_EQ(run_daemon_main(fc, tc.args), -1);
    EXPECT_EQ(fc.output(), tc.output);
    EXPECT_EQ(fc.core.script_timeout_s, tc.timeout_s);
    EXPECT_EQ(fc.core.cell_marks, tc.cell_marks);
    EXPECT_TRUE(fc.sys.socket_calls.empty());
  }
}

TEST(DaemonMain, AlarmOptions) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool alarms;
    bool send_rdi;
  } cases[] = {
      {"none", {"-h"}, false, false},
      {"-a", {"-a", "-h"}, true, false},
      {"--alarms", {"--alarms", "-h"}, true, false},
      {"--send-rdi implies -a", {"--send-rdi", "-h"}, true, true},
      {"both", {"--send-rdi", "-a", "-h"}, true, true},
      {"-a bundled with -r", {"-ar", "-h"}, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCore fc;
    EXPECT_EQ(run_daemon_main(fc, tc.args), -1);
    EXPECT_EQ(fc.output(), kUsage);
    EXPECT_EQ(fc.core.alarms, tc.alarms);
    EXPECT_EQ(fc.core.send_rdi, tc.send_rdi);
  }
}

TEST(DaemonMain, SignalSetUpThatFailsIsReportedAndStartUpGoesOn) {
  FakeCore fc;
  fc.sys.fail_process_signals_errno = EINVAL;
  Args args({"atm-oamd"});
  fc.sys.fail_allocation_at(2);  // the receive slots: the loop returns
  EXPECT_EQ(daemon_main(fc.core, args.argc(), args.argv()), 0);
  EXPECT_EQ(fc.errors(), "sigaction: Invalid argument\n");
  EXPECT_EQ(fc.output().rfind(banner(), 0), 0u);
  EXPECT_EQ(fc.sys.sent.size(), 1u) << "the registration went out";
}

TEST(DaemonMain, StartUpWritesThePidFileAndSendsTheRegistration) {
  FakeCore fc(4711);
  Args args({"atm-oamd", "-v", "-s", "/usr/bin/notify 2> /dev/null"});
  fc.sys.fail_allocation_at(2);  // the receive buffer: the loop returns
  EXPECT_EQ(daemon_main(fc.core, args.argc(), args.argv()), 0);

  const std::string out = fc.output();
  EXPECT_EQ(out.rfind(banner(), 0), 0u) << out;
  const std::string closing = "\n" + std::string(57, '-') + "\n";
  ASSERT_GE(out.size(), closing.size());
  EXPECT_EQ(out.substr(out.size() - closing.size()), closing) << out;
  EXPECT_EQ(out.find("Usage"), std::string::npos);

  EXPECT_STREQ(fc.core.script_cmd, "/usr/bin/notify 2> /dev/null");
  EXPECT_EQ(read_file(fc.run_dir() + "/oam.pid"), "4711");
  ASSERT_EQ(fc.sys.socket_calls.size(), 1u);
  ASSERT_TRUE(fc.sys.bound_address.has_value());
  EXPECT_EQ(fc.sys.bound_address->nl_pid, 4711u);

  ASSERT_EQ(fc.sys.sent.size(), 1u);
  const OamRecord& reg = fc.sys.sent[0].record;
  OamRecord expected = make_cell(0, 0, 0, kOamLoopback, 1, 0);
  put_be32(expected.bytes + kSenderPid, 4711);
  EXPECT_EQ(0, std::memcmp(reg.bytes, expected.bytes, kRecordSize));
  EXPECT_EQ(reg.bytes[kCrcHigh], 0x02);
  EXPECT_EQ(reg.bytes[kCrcLow], 0x03);
  EXPECT_EQ(fc.sys.sent[0].destination.nl_pid, 0u);
  // The registration record was freed; only the failed buffer is missing.
  EXPECT_EQ(fc.sys.live_allocations(), 0u);
}

TEST(DaemonMain, PidFileIsTruncatedAndHoldsOnlyTheDigits) {
  FakeCore fc(7);
  const std::string path = fc.run_dir() + "/oam.pid";
  std::ofstream(path) << "123456789\n";
  Args args({"atm-oamd"});
  fc.sys.fail_allocation_at(2);
  EXPECT_EQ(daemon_main(fc.core, args.argc(), args.argv()), 0);
  EXPECT_EQ(read_file(path), "7");
}

TEST(DaemonMain, PidFileThatCannotBeCreatedEndsStartUpAfterTheSocket) {
  FakeCore fc;
  const std::string missing = fc.run_dir() + "/no/such/dir";
  fc.core.run_dir = missing.c_str();
  Args args({"atm-oamd"});
  EXPECT_EQ(daemon_main(fc.core, args.argc(), args.argv()), -1);
  EXPECT_EQ(fc.output().rfind(banner(), 0), 0u);
  EXPECT_EQ(fc.sys.socket_calls.size(), 1u);
  EXPECT_TRUE(fc.sys.sent.empty());  // the loop never started
}

TEST(DaemonMain, SocketFailuresDoNotStopStartUp) {
  FakeCore fc;
  fc.sys.fail_socket_errno = EPERM;
  Args args({"atm-oamd"});
  fc.sys.fail_allocation_at(2);
  EXPECT_EQ(daemon_main(fc.core, args.argc(), args.argv()), 0);
  const std::string out = fc.output();
  EXPECT_NE(out.find("Error opening OAM socket Error binding OAM socketcannot getsockname"), std::string::npos) << out;
  EXPECT_TRUE(exists(fc.run_dir() + "/oam.pid"));
  // The registration was tried on the dead socket.
  ASSERT_EQ(fc.sys.sent.size(), 1u);
  EXPECT_FALSE(fc.sys.sent[0].accepted);
  EXPECT_NE(out.find("tx_oam"), std::string::npos);
}

TEST(DaemonMain, RegistrationWithoutMemoryGoesOnToTheLoop) {
  FakeCore fc;
  Args args({"atm-oamd"});
  fc.sys.fail_allocations(2);  // the registration record and the receive buffer
  EXPECT_EQ(daemon_main(fc.core, args.argc(), args.argv()), 0);
  EXPECT_NE(fc.output().find("\n No Memory!!"), std::string::npos);
  EXPECT_TRUE(fc.sys.sent.empty());
  EXPECT_EQ(fc.output().find("tx_oam"), std::string::npos);
}

}  // namespace
}  // namespace atmoam::test
