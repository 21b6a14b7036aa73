// libFuzzer target: arbitrary sequences of 56-byte records, cells and
// command records alike, through the receive loop of a fresh daemon core
// on the FakeSys test double, with virtual time passing between records.
//
// Input: chunks of 57 bytes, one control byte then one record.
//   control bits 4..0  amount n (0..31)
//   control bits 6..5  what happens before the record:
//                        0  n ticks (10 ms) of virtual time pass
//                        1  n seconds pass
//                        2  n minutes pass
//                        3  no time passes; the (n+1)-th allocation from
//                           now fails
//   control bit 7      a reader holds the report FIFOs open while the
//                      record is handled
// The daemon overwrites the sender's pid, bytes 52..55 of a record, so
// they steer the run: byte 52 bits 1..0 say how many waits an event script
// raised by the record lasts; byte 53 bit 0 fills in the record's CRC-10
// before it is queued (the one way to a good AIS or RDI cell), and in the
// first record bit 1 turns on -a, bit 2 --send-rdi (which comes with -a)
// and bit 3 -r (the recovery event).
// Timer callbacks run at each expiry instant on the way, as in the idle
// daemon. A trailing piece shorter than a chunk is delivered as a short
// message, which the loop must ignore.
//
// Besides the sanitizers, every chunk checks what the seam can see: no
// double or foreign release, no call on a deleted timer, no close of an
// unknown descriptor, every timer slot backed by exactly one live timer,
// and no allocation alive beyond the records, timer entries, event
// variables and the waiting status report the daemon keeps by design (a
// cell that is not freed after its send shows here).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/core_states.h"
#include "daemon/loop.h"
#include "kernel/netlink.h"
#include "protocol/record.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fake_core.h"
#include "timer/timer.h"

namespace {

using atmoam::Core;
using atmoam::OamRecord;
using atmoam::fuzz::check_invariants;
using atmoam::fuzz::drop_logs;
using atmoam::fuzz::fail;
using atmoam::test::FakeCore;
using atmoam::test::FakeSys;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::size_t kChunk = 1 + atmoam::kRecordSize;
// The pid byte that steers CRC-10 and options, and its bits.
constexpr std::size_t kSteer = atmoam::kSenderPid + 1;
constexpr uint8_t kWithCrc = 1;
constexpr uint8_t kAlarms = 2;
constexpr uint8_t kSendRdi = 4;
constexpr uint8_t kRecovery = 8;
// A 1-tick periodic timer over 31 minutes would be 186,000 expiry
// instants; the fuzzer learns nothing more from the later ones.
constexpr int kMaxExpiryInstantsPerChunk = 128;
// The real-time signal range of the modem's C library: room for all 49
// timer slots.
constexpr int kTargetRtMin = 34;
constexpr int kTargetRtMax = 127;

void let_time_pass(FakeCore& fc, nanoseconds d) {
  const int64_t target = fc.sys.now_ns() + d.count();
  fc.run_timer_expiries();
  for (int i = 0; i < kMaxExpiryInstantsPerChunk; ++i) {
    if (!fc.sys.advance_to_next(nanoseconds(target - fc.sys.now_ns()))) return;
    fc.run_timer_expiries();
  }
}

// Readers on every report FIFO in the run directory, so a report written
// meanwhile reaches somebody.
class FifoReaders {
 public:
  explicit FifoReaders(const std::string& dir) : dir_(dir) {}
  ~FifoReaders() { close_all(); }
  FifoReaders(const FifoReaders&) = delete;
  FifoReaders& operator=(const FifoReaders&) = delete;

  void open_all() {
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
      if (std::strncmp(e->d_name, "fifo_", 5) != 0 || have(e->d_name)) continue;
      const int fd = ::open((dir_ + "/" + e->d_name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) open_.push_back(Reader{e->d_name, fd});
    }
    ::closedir(d);
  }

  void close_all() {
    char buf[256];
    for (const Reader& r : open_) {
      while (::read(r.fd, buf, sizeof buf) > 0) {
      }
      ::close(r.fd);
    }
    open_.clear();
  }

 private:
  struct Reader {
    std::string name;
    int fd;
  };
  bool have(const char* name) const {
    for (const Reader& r : open_) {
      if (r.name == name) return true;
    }
    return false;
  }
  std::string dir_;
  std::vector<Reader> open_;
};

void before_record(FakeCore& fc, uint8_t control) {
  const unsigned n = control & 0x1F;
  switch ((control >> 5) & 3) {
    case 0:
      let_time_pass(fc, milliseconds(10 * n));
      break;
    case 1:
      let_time_pass(fc, seconds(n));
      break;
    case 2:
      let_time_pass(fc, minutes(n));
      break;
    default:
      fc.sys.fail_allocation_at(n + 1);
      break;
  }
}

// Hands every queued message to the loop, as its waits would; a turn that
// ran timer callbacks instead leaves the message for the next turn.
void deliver(FakeCore& fc) {
  const auto pending = [&] { return fc.sys.queued_messages() + fc.core.deferred.count; };
  for (int turns = 0; pending() > 0 && turns < 1024; ++turns) fc.step();
  if (pending() > 0) fail("receive loop does not take its messages", pending());
}

void run(const uint8_t* data, std::size_t size) {
  FakeCore fc;
  FakeSys& sys = fc.sys;
  sys.env_passthrough = false;  // the event variables stay out of this process
  sys.waits_advance_clock = true;
  sys.rt_min_value = kTargetRtMin;
  sys.rt_max_value = kTargetRtMax;
  if (fc.run_dir().empty()) fail("no temporary run directory", 0);

  atmoam::create_nl_socket(fc.core);
  OamRecord* reg = atmoam::create_lb(fc.core, 0, 0, 0, 0);
  atmoam::send_oam(fc.core, reg);
  atmoam::free_record(fc.core, reg);

  FifoReaders readers(fc.run_dir());
  bool readers_wanted = false;
  sys.on_wait = [&]() {
    if (readers_wanted) readers.open_all();
  };

  if (size >= kChunk) {
    const uint8_t steer = data[1 + kSteer];
    fc.core.alarms = (steer & (kAlarms | kSendRdi)) != 0;
    fc.core.send_rdi = (steer & kSendRdi) != 0;
    fc.core.recovery_event = (steer & kRecovery) != 0;
  }

  std::size_t at = 0;
  for (; at + kChunk <= size; at += kChunk) {
    const uint8_t control = data[at];
    before_record(fc, control);
    readers_wanted = (control & 0x80) != 0;
    if (readers_wanted) readers.open_all();
    OamRecord rec;
    std::memcpy(rec.bytes, data + at + 1, atmoam::kRecordSize);
    // An event script raised meanwhile lasts a while, so records arrive
    // during it.
    sys.script_waits = rec.bytes[atmoam::kSenderPid] & 3;
    if ((rec.bytes[kSteer] & kWithCrc) != 0) atmoam::fill_crc10(&rec);
    sys.inject(rec);
    deliver(fc);
    readers.close_all();
    readers_wanted = false;
    check_invariants(fc);
    // ATMOAM_FUZZ_TRACE=1: each chunk's output on standard error.
    if (std::getenv("ATMOAM_FUZZ_TRACE") != nullptr) {
      std::fprintf(stderr, "chunk %zu, %zu writes: [%s]\n", at / kChunk, sys.writes.size(), fc.new_output().c_str());
    }
    drop_logs(sys);
  }
  if (at < size) {
    sys.inject_bytes(std::vector<uint8_t>(data + at, data + size));
    deliver(fc);
  }
  // Whatever the records started keeps running for a while.
  let_time_pass(fc, seconds(3));
  check_invariants(fc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  run(data, size);
  return 0;
}
