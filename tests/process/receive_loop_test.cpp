// The receive loop of the shipped daemon, driven through the simulated
// kernel module: what it accepts, how it dispatches, what it prints and
// when that output is flushed, and what it sends back.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/netlink.h"
#include "tests/process/fixture.h"

namespace atmoam::ptest {
namespace {

constexpr char kWrongType[] = "ERROR Wrong type and function\n";
constexpr char kInvalidCell[] = "Invalid Cell received\n";
constexpr char kBadCommand[] = "ERROR: Bad command\n";

// The answer to a far-end loopback request: the same record with byte 5
// cleared, the daemon's pid in 52..55 and a fresh CRC-10.
sim::Record answer_to(sim::Record request, pid_t daemon_pid) {
  request[kLoopbackInd] = 0;
  put_be32(request.data() + kSenderPid, static_cast<uint32_t>(daemon_pid));
  sim::seal(request);
  return request;
}

// An F4 cell is handed on and prints nothing: it flushes what is pending.
sim::Record flushing_cell() { return sim::make_cell(2, 4, 0, kOamLoopback, 1, 99); }

::testing::AssertionResult is_answer(const sim::ReceivedRecord& got, const sim::Record& request, pid_t pid) {
  const sim::Record want = answer_to(request, pid);
  if (got.length != kRecordSize) return ::testing::AssertionFailure() << "answer of " << got.length << " bytes";
  if (!sim::crc_valid(got.bytes))
    return ::testing::AssertionFailure() << "answer CRC-10 invalid: " << sim::hex(got.bytes);
  if (got.bytes != want) {
    return ::testing::AssertionFailure() << "answer\n  got  " << sim::hex(got.bytes) << "\n  want " << sim::hex(want);
  }
  return ::testing::AssertionSuccess();
}

class ReceiveLoopTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start_registered());
  }
};

// ---------------------------------------------------------------------------
// Message length: fewer than 56 bytes is no record; more is cut to 56.

class ShortMessageTest : public ReceiveLoopTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ShortMessageTest, IsIgnoredWithoutOutputOrFlush) {
  const sim::Record request = sim::make_loopback_request(1, 32, 5, 0x11223344);
  ASSERT_TRUE(send_bytes(std::vector<uint8_t>(request.begin(), request.begin() + GetParam())));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), "")) << "a short message flushed the output";
  EXPECT_TRUE(answers().empty()) << "a short message was answered";
  // Nothing was printed into the buffer either, and the loop goes on.
  ASSERT_TRUE(send(flushing_cell()));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), ""));
  EXPECT_EQ(daemon.err(), "");
}

INSTANTIATE_TEST_SUITE_P(ReceiveLoop, ShortMessageTest, ::testing::Values(1u, 4u, 52u, 55u));

class LongMessageTest : public ReceiveLoopTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LongMessageTest, IsCutTo56AndProcessed) {
  const sim::Record request = sim::make_loopback_request(1, 32, 5, 0x55667788);
  std::vector<uint8_t> bytes(request.begin(), request.end());
  bytes.resize(GetParam(), 0xA5);
  ASSERT_TRUE(send_bytes(bytes));
  ASSERT_TRUE(kernel().wait_for_records(2, kWait));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), "l"));
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_TRUE(is_answer(answers()[0], request, daemon.pid()));
}

INSTANTIATE_TEST_SUITE_P(ReceiveLoop, LongMessageTest, ::testing::Values(57u, 100u, 4096u));

// ---------------------------------------------------------------------------
// Type-and-function test on byte 4, for cells and command records alike.

struct TypeCase {
  const char* name;
  sim::Record rec;
  bool passes;
  std::string handled_output;  // printed when it passes
};
// Test names and messages show the case by its name.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

sim::Record f4_with_type(uint8_t type) { return sim::make_cell(1, 4, 0, type, 1, 5); }

class TypeTest : public ReceiveLoopTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(TypeTest, DecidesWhetherTheRecordIsHandedOn) {
  const TypeCase& c = GetParam();
  ASSERT_TRUE(send(c.rec));
  ASSERT_TRUE(settle());
  if (c.passes) {
    EXPECT_TRUE(is_banner_then(daemon.out(), c.handled_output));
    return;
  }
  // The message is printed but not flushed by itself ...
  EXPECT_TRUE(is_banner_then(daemon.out(), ""));
  EXPECT_TRUE(answers().empty());
  // ... it goes out with the flush after the next record handed on.
  ASSERT_TRUE(send(flushing_cell()));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), kWrongType));
}

INSTANTIATE_TEST_SUITE_P(
    ReceiveLoop, TypeTest,
    ::testing::Values(
        TypeCase{"Loopback0x18", f4_with_type(0x18), true, ""}, TypeCase{"Type0x10", f4_with_type(0x10), true, ""},
        TypeCase{"Type0x81", f4_with_type(0x81), true, ""}, TypeCase{"Type0xFF", f4_with_type(0xFF), true, ""},
        TypeCase{"Type0x80", f4_with_type(0x80), false, ""}, TypeCase{"Type0x01", f4_with_type(0x01), false, ""},
        TypeCase{"Type0x00", f4_with_type(0x00), false, ""}, TypeCase{"Type0x2F", f4_with_type(0x2F), false, ""},
        TypeCase{"CommandPasses", sim::make_command(2, 1, 32, 0x18), true, kBadCommand},
        TypeCase{"CommandOf0x00", sim::make_command(2, 1, 32, 0x00), false, ""},
        TypeCase{"F5RequestOf0x80", sim::make_cell(1, 32, 5, 0x80, 1, 3), false, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ReceiveLoopTest, WrongTypeMessagesPileUpUntilTheNextFlush) {
  ASSERT_TRUE(send(f4_with_type(0x00)));
  ASSERT_TRUE(send(sim::make_command(2, 0, 0, 0x80)));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), ""));
  ASSERT_TRUE(send(sim::make_cell(1, 6, 5, kOamLoopback, 1, 1)));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), std::string(kWrongType) + kWrongType + kInvalidCell));
}

// ---------------------------------------------------------------------------
// Dispatch by VCI and PTI. Every case sends a loopback request cell (tag 2,
// so read as a command its code, byte 9, is 2); what comes back and what is
// printed shows which handler got it.

struct DispatchCase {
  std::string name;
  uint32_t vci;
  uint32_t pti;
  std::string out;
  bool answered;
};
// Test names and messages show the case by its name.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

std::vector<DispatchCase> dispatch_cases() {
  std::vector<DispatchCase> cases;
  for (uint32_t pti = 0; pti < 8; ++pti) {
    const std::string p = std::to_string(pti);
    cases.push_back({"F4EndToEndVci4Pti" + p, 4, pti, "", false});
    cases.push_back({"F4SegmentVci3Pti" + p, 3, pti, "", false});
    cases.push_back({"CommandVci0Pti" + p, 0, pti, kBadCommand, false});
    cases.push_back({"InvalidVci6Pti" + p, 6, pti, kInvalidCell, false});
    cases.push_back({"InvalidVci7Pti" + p, 7, pti, kInvalidCell, false});
    if (pti != 4 && pti != 5) cases.push_back({"InvalidVci32Pti" + p, 32, pti, kInvalidCell, false});
  }
  for (const uint32_t vci : {1u, 2u, 5u, 8u, 32u, 65535u}) {
    cases.push_back({"F5EndToEndVci" + std::to_string(vci), vci, 5, "l", true});
    cases.push_back({"F5SegmentVci" + std::to_string(vci), vci, 4, "l", true});
  }
  return cases;
}

class DispatchTest : public ReceiveLoopTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTest, HandsTheRecordToItsHandler) {
  const DispatchCase& c = GetParam();
  const sim::Record request = sim::make_loopback_request(1, c.vci, c.pti, 2);
  ASSERT_TRUE(send(request));
  if (c.answered) {
    ASSERT_TRUE(kernel().wait_for_records(2, kWait));
  }
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), c.out));
  EXPECT_EQ(daemon.err(), "");
  const auto sent = answers();
  if (!c.answered) {
    EXPECT_TRUE(sent.empty()) << "sent back: " << sim::hex(sent[0].bytes);
    return;
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is_answer(sent[0], request, daemon.pid()));
  EXPECT_EQ(sent[0].source_port, static_cast<uint32_t>(daemon.pid()));
}

INSTANTIATE_TEST_SUITE_P(ReceiveLoop, DispatchTest, ::testing::ValuesIn(dispatch_cases()),
                         [](const auto& p) { return p.param.name; });

TEST_F(ReceiveLoopTest, AnswerKeepsTheWholeHeaderAndPayload) {
  // GFC 0xA and CLP 1 in the header, an odd tag and odd IDs: only byte 5,
  // the CRC-10 and the pid change.
  sim::Record request = sim::make_loopback_request(0xAB, 0x1234, 5, 0xFEDCBA98);
  put_be32(request.data(), get_be32(request.data()) | 0xA0000001u);
  for (int i = 10; i < 42; ++i) request[i] = static_cast<uint8_t>(i * 7);
  put_be32(request.data() + kSenderPid, 0xDEADBEEF);
  sim::seal(request);
  ASSERT_TRUE(send(request));
  ASSERT_TRUE(kernel().wait_for_records(2, kWait));
  ASSERT_TRUE(settle());
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_TRUE(is_answer(answers()[0], request, daemon.pid()));
  EXPECT_TRUE(is_banner_then(daemon.out(), "l"));
}

TEST_F(ReceiveLoopTest, BackToBackRequestsAreAnsweredInOrder) {
  std::vector<sim::Record> requests;
  for (uint32_t tag = 1; tag <= 20; ++tag) {
    requests.push_back(sim::make_loopback_request(1, 32 + tag % 3, tag % 2 ? 5 : 4, tag));
    ASSERT_TRUE(send(requests.back()));
  }
  ASSERT_TRUE(kernel().wait_for_records(1 + requests.size(), kWait));
  ASSERT_TRUE(settle());
  const auto sent = answers();
  ASSERT_EQ(sent.size(), requests.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(is_answer(sent[i], requests[i], daemon.pid())) << i;
  EXPECT_TRUE(is_banner_then(daemon.out(), std::string(requests.size(), 'l')));
}

// ---------------------------------------------------------------------------
// A wrong CRC-10 does not stop processing; the answer carries a right one.

struct CrcCase {
  const char* name;
  uint8_t byte50_xor;
  uint8_t byte51_xor;
};
// Test names and messages show the case by its name.
void PrintTo(const CrcCase& c, std::ostream* os) { *os << c.name; }

class WrongCrcTest : public ReceiveLoopTest, public ::testing::WithParamInterface<CrcCase> {};

TEST_P(WrongCrcTest, RecordIsProcessedAllTheSame) {
  const CrcCase& c = GetParam();
  const sim::Record good = sim::make_loopback_request(3, 40, 5, 0x0BADC0DE);
  sim::Record bad = good;
  bad[50] ^= c.byte50_xor;
  bad[51] ^= c.byte51_xor;
  ASSERT_FALSE(sim::crc_valid(bad));
  ASSERT_TRUE(send(bad));
  ASSERT_TRUE(kernel().wait_for_records(2, kWait));
  // A cell for the "Invalid Cell" path with a wrong CRC-10 is handled too.
  sim::Record invalid = sim::make_cell(3, 6, 5, kOamLoopback, 1, 1);
  invalid[50] ^= c.byte50_xor;
  invalid[51] ^= c.byte51_xor;
  ASSERT_TRUE(send(invalid));
  ASSERT_TRUE(settle());
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_TRUE(is_answer(answers()[0], good, daemon.pid()));
  EXPECT_TRUE(is_banner_then(daemon.out(), std::string("l") + kInvalidCell));
}

INSTANTIATE_TEST_SUITE_P(ReceiveLoop, WrongCrcTest,
                         ::testing::Values(CrcCase{"LowBitFlipped", 0, 1}, CrcCase{"HighBitsFlipped", 3, 0},
                                           CrcCase{"ReservedBitsSet", 0xFC, 0}, CrcCase{"AllBitsFlipped", 0xFF, 0xFF}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Only the kernel may talk to the daemon.

// Records a process sends from a port of its own, running as `uid`, in a
// child process; the child's exit status says whether every send went out.
::testing::AssertionResult send_as_uid(uid_t uid, uint32_t to, const std::vector<sim::Record>& records) {
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  if (child == 0) {
    // Only system calls from here: the test has threads.
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, kNetlinkOam);
    if (fd < 0) ::_exit(3);
    sockaddr_nl dest{};
    dest.nl_family = AF_NETLINK;
    dest.nl_pid = to;
    for (const sim::Record& r : records) {
      if (::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest) !=
          static_cast<ssize_t>(r.size())) {
        ::_exit(4);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << "sender as uid " << uid << " failed, status " << status;
  }
  return ::testing::AssertionSuccess();
}

// Records of every kind, each of which would leave a trace if handled.
std::vector<sim::Record> tracing_records() {
  return {
      sim::make_loopback_request(1, 32, 5, 1),      // would be answered
      sim::make_cell(1, 6, 5, kOamLoopback, 1, 2),  // would print "Invalid Cell received"
      sim::make_command(2, 1, 32),                  // would print "ERROR: Bad command"
      f4_with_type(0x00),                           // would print "ERROR Wrong type and function"
      flushing_cell(),                              // would flush
  };
}

TEST_F(ReceiveLoopTest, RecordsOfAnUnprivilegedProcessAreIgnored) {
  ASSERT_TRUE(send_as_uid(65534, kernel().daemon_port(), tracing_records()));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), "")) << "an unprivileged process's record changed the output";
  EXPECT_TRUE(answers().empty()) << "an unprivileged process's record was answered";

  // The kernel's record right after is handled normally.
  const sim::Record request = sim::make_loopback_request(1, 32, 5, 77);
  ASSERT_TRUE(send(request));
  ASSERT_TRUE(kernel().wait_for_records(2, kWait));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), "l"));
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_TRUE(is_answer(answers()[0], request, daemon.pid()));
}

// A kernel module that relays a client's record by cloning it keeps the
// client's port: records of root processes are taken from any port.
TEST_F(ReceiveLoopTest, RecordsOfARootProcessFromAnotherPortAreHandled) {
  sim::NetlinkPort other;
  ASSERT_TRUE(other.ok()) << other.error();
  const sim::Record request = sim::make_loopback_request(1, 32, 5, 1);
  std::string why;
  ASSERT_TRUE(other.send_to(kernel().daemon_port(), request.data(), request.size(), &why)) << why;
  ASSERT_TRUE(kernel().wait_for_records(2, kWait));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), "l"));
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_TRUE(is_answer(answers()[0], request, daemon.pid()));
}

// A flood over 256 connections, queued faster than the daemon takes it:
// with batches, one record at a time and on a kernel that refuses the
// batch calls alike, every request is answered
// with its exact answer, in request order, and standard output is one "l"
// per request.
struct FloodCase {
  const char* name;
  std::vector<std::string> env;
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class FloodTest : public ProcessTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(FloodTest, AnswersInOrderWithTheSameOutput) {
  DaemonOptions o = options();
  o.env = GetParam().env;
  ASSERT_TRUE(start_registered(o));
  std::vector<sim::Record> requests;
  for (uint32_t round = 0; round < 24; ++round) {
    for (uint32_t c = 0; c < 256; ++c) {
      const uint32_t vpi = 1 + c / 64;
      const uint32_t vci = 32 + c % 64;
      requests.push_back(sim::make_loopback_request(vpi, vci, (c % 5 == 0) ? 4 : 5, round * 256 + c));
    }
  }
  for (const sim::Record& r : requests) ASSERT_TRUE(send(r));
  ASSERT_TRUE(kernel().wait_for_records(1 + requests.size(), kWait));
  ASSERT_TRUE(settle());
  const std::vector<sim::ReceivedRecord> got = answers();
  ASSERT_EQ(got.size(), requests.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(is_answer(got[i], requests[i], daemon.pid())) << "answer " << i;
  }
  EXPECT_TRUE(is_banner_then(daemon.out(), std::string(requests.size(), 'l')));
}

INSTANTIATE_TEST_SUITE_P(ReceiveLoop, FloodTest,
                         ::testing::Values(FloodCase{"Batches", {}}, FloodCase{"OneRecordAtATime", {"ATMOAM_BATCH=0"}},
                                           FloodCase{"KernelWithoutBatchCalls", {"ATMOAM_MMSG_ENOSYS=1"}}),
                         [](const auto& p) { return std::string(p.param.name); });

// --no-cell-marks leaves out the "l" of every loopback cell, and nothing
// else: the answers, the other lines and their flushes stay.
class CellMarksTest : public ProcessTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CellMarksTest, WithoutThemOnlyTheLsAreLeftOut) {
  const bool marks = GetParam();
  ASSERT_TRUE(
      start_registered(options(marks ? std::vector<std::string>{} : std::vector<std::string>{"--no-cell-marks"})));
  const sim::Record request = sim::make_loopback_request(1, 32, 5, 7);
  ASSERT_TRUE(send(request));
  ASSERT_TRUE(send(sim::make_cell(1, 33, 5, kOamLoopback, 0, 1)));  // a response on an idle scope
  ASSERT_TRUE(send(sim::make_cell(1, 6, 5, kOamLoopback, 1, 1)));
  ASSERT_TRUE(kernel().wait_for_records(2, kWait));
  ASSERT_TRUE(settle());
  const std::string rest =
      "\n we are not supposed to get it, LB_State: 0 Scope:0ERROR: Discarding packet\n" + std::string(kInvalidCell);
  EXPECT_TRUE(is_banner_then(daemon.out(), marks ? "ll" + rest : rest));
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_TRUE(is_answer(answers()[0], request, daemon.pid()));
}

INSTANTIATE_TEST_SUITE_P(ReceiveLoop, CellMarksTest, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Default" : "NoCellMarks"; });

}  // namespace
}  // namespace atmoam::ptest
