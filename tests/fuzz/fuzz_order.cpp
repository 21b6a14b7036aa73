// libFuzzer target: the order the receive loop keeps. Records arrive while
// the event script runs, timer expiries land between the records of a
// batch, and the script ends at any point (by itself, by its bound, or at
// SIGTERM). Every input runs three times on fresh cores: with batches, one
// record at a time (ATMOAM_BATCH=0) and on a kernel that refuses the batch
// calls; the three runs must print, send and start exactly the same.
//
// Input: a sequence of operations, each one byte (kind in bits 7..5,
// amount n in bits 4..0), some followed by a record:
//   0  n = 0: a record follows (56 bytes): it is queued on the socket as
//      it is; n = 1..15: the same with its CRC-10 filled in; n = 16..31:
//      one byte c follows and an AIS or RDI cell is queued (see
//      alarm_cell below): n bit 0 RDI, bit 1 the path's F4 flow, bit 2
//      segment, bit 3 a bad CRC-10
//   1  n ticks (10 ms) of virtual time pass; expiries are noted, not run
//   2  outside the script: the receive loop turns until it would wait
//      (nothing queued, deferred or noted), the same point in every mode;
//      inside the script: the script's current wait ends
//   3  outside the script, while the records queued now are handled:
//      after record (n & 7) + 1 has been handled, (n >> 3) * 20 + 10 ms
//      pass (at the loop's next look for noted expiries); inside the
//      script: a burst of (n + 1) * 1024 copies of the record queued last
//      (a loopback response of 1/32 if there was none), enough to fill
//      the deferred sequence to its bound
//   4  the next event script lasts n + 1 waits (0: it has ended at the
//      first look); its bound becomes (n & 3) + 1 seconds
//   5  inside the script: it ends now; outside: SIGTERM for the daemon,
//      which ends it at its next turn (the rest of the input is ignored)
//   6  the (n + 1)-th allocation from now fails
//   7  n seconds of virtual time pass
// A first operation of kind 2 (a turn of the loop, with nothing to do yet)
// also sets the daemon's options from its n: bit 0 -a, bit 1 --send-rdi
// (which comes with -a).
// While the script runs, its waits take their operations from the input:
// each wait runs operations until a kind 2 ends it. Once the input is used
// up the loop takes what is queued and deferred, and time runs on a while.
//
// Every step checks what fuzz_records checks (no bad release, no call on a
// deleted timer, each slot backed by one live timer, no allocation beyond
// what the daemon keeps), and the deferred sequence keeps its bounds.
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alarm/alarm.h"
#include "daemon/core_states.h"
#include "daemon/loop.h"
#include "kernel/netlink.h"
#include "protocol/bytes.h"
#include "protocol/record.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/fake_core.h"
#include "timer/timer.h"

namespace {

using atmoam::OamRecord;
using atmoam::fuzz::check_invariants;
using atmoam::fuzz::fail;
using atmoam::test::FakeCore;
using atmoam::test::FakeSys;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int kTargetRtMin = 34;
constexpr int kTargetRtMax = 127;
constexpr int kMaxExpiryInstants = 128;

enum Mode { kBatches, kOneAtATime, kNoBatchCalls };

// Kind 0's n: 0 a record as it is, below kAlarmCellOp one with its CRC-10
// filled in, from it on a generated alarm cell.
constexpr unsigned kAlarmCellOp = 16;
// Records per unit of a burst.
constexpr std::size_t kBurstUnit = 1024;

// The alarm cell of an operation of kind 0 with n >= kAlarmCellOp and the
// byte c after it: AIS (n bit 0 clear) or RDI, on VPI c >> 5 and either
// the channel's F5 flow (VCI 32 + (c & 31), PTI 5 end to end, 4 segment)
// or, n bit 1, the path's F4 flow (VCI 4 end to end, 3 segment); n bit 2
// segment; nothing said about the defect; n bit 3 spoils the CRC-10.
OamRecord alarm_cell(unsigned n, uint8_t c) {
  const bool f4 = (n & 2) != 0;
  const bool segment = (n & 4) != 0;
  const uint32_t vci = f4 ? (segment ? 3 : 4) : 32 + (c & 31u);
  const uint32_t pti = f4 ? 0 : (segment ? 4 : 5);
  OamRecord r{};
  atmoam::put_be32(r.bytes + atmoam::kHeader, atmoam::make_header(c >> 5, vci, pti));
  r.bytes[atmoam::kOamType] = (n & 1) != 0 ? atmoam::kOamRdi : atmoam::kOamAis;
  std::memset(r.bytes + atmoam::kDefectType, atmoam::kUnusedOctet, atmoam::kAlarmFieldsSize);
  atmoam::fill_crc10(&r);
  if ((n & 8) != 0) r.bytes[atmoam::kCrcLow] ^= 0x01;
  return r;
}

// A loopback response of 1/32 with tag 0: deferred while the script runs.
OamRecord loopback_response() {
  OamRecord r{};
  atmoam::put_be32(r.bytes + atmoam::kHeader, atmoam::make_header(1, 32, 5));
  r.bytes[atmoam::kOamType] = atmoam::kOamLoopback;
  atmoam::fill_crc10(&r);
  return r;
}

// ATMOAM_FUZZ_TRACE=1: every operation and each mode's transcript on
// standard error, to read a finding.
bool tracing() {
  static const bool on = std::getenv("ATMOAM_FUZZ_TRACE") != nullptr;
  return on;
}

template <typename... Args>
void trace(const char* format, Args... args) {
  if (tracing()) std::fprintf(stderr, format, args...);
}

// What a run leaves for comparison with the other modes.
struct Transcript {
  std::string output;
  std::vector<std::string> sent;
  std::vector<std::string> scripts;
  std::vector<int> group_signals;
  bool operator==(const Transcript&) const = default;
};

// A run's transcript, for the finding's report and the trace.
void show(const char* name, const Transcript& t) {
  std::fprintf(stderr, "---- %s: output\n%s\n---- %zu records sent:", name, t.output.c_str(), t.sent.size());
  for (const std::string& r : t.sent) {
    std::fprintf(stderr, "\n ");
    for (const char c : r.substr(0, 10)) std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
  }
  std::fprintf(stderr, "\n---- %zu scripts, %zu group signals\n", t.scripts.size(), t.group_signals.size());
}

class Run {
 public:
  Run(const uint8_t* data, std::size_t size, Mode mode) : data_(data), size_(size), mode_(mode) {
    FakeSys& sys = fc_.sys;
    sys.env_passthrough = false;
    sys.rt_min_value = kTargetRtMin;
    sys.rt_max_value = kTargetRtMax;
    fc_.core.batch.enabled = mode != kOneAtATime;
    sys.recvmmsg_enosys = mode == kNoBatchCalls;
    sys.sendmmsg_enosys = mode == kNoBatchCalls;
    fc_.core.script_timeout_s = 1;
    if (fc_.run_dir().empty()) fail("no temporary run directory", 0);
    atmoam::create_nl_socket(fc_.core);
    sys.on_wait = [this] { script_wait(); };
    sys.on_take_expiry = [this] { between_records(); };
  }

  Transcript go() {
    trace("==== mode %d\n", static_cast<int>(mode_));
    if (size_ > 0 && data_[0] >> 5 == 2) {
      fc_.core.alarms = (data_[0] & 3) != 0;
      fc_.core.send_rdi = (data_[0] & 2) != 0;
    }
    while (at_ < size_ && !terminated_) {
      const uint8_t op = data_[at_++];
      operation(op, false);
      after_step();
    }
    // What the input left queued and deferred is taken, then time runs on.
    if (!terminated_) catch_up();
    for (int i = 0; i < kMaxExpiryInstants && !terminated_ && fc_.sys.advance_to_next(seconds(3)); ++i) catch_up();
    Transcript t;
    t.output = fc_.output();
    for (const auto& m : fc_.sys.sent) t.sent.emplace_back(reinterpret_cast<const char*>(m.record.bytes), 56);
    for (const auto& s : fc_.sys.system_calls) {
      std::string line = s.command;
      for (const auto& [name, value] : s.oam_env) line += " " + name + "=" + value;
      t.scripts.push_back(line);
    }
    for (const auto& g : fc_.sys.group_signals) t.group_signals.push_back(g.signo);
    if (tracing()) show("this mode", t);
    return t;
  }

 private:
  std::size_t pending() const { return fc_.sys.queued_messages() + fc_.core.deferred.count; }

  bool script_runs() { return fc_.sys.child_ended(FakeSys::kScriptPid) == 0; }
  bool in_script_wait() const { return fc_.core.loop.script_running; }

  // Turns of the loop until it would wait.
  void catch_up() {
    // At most 4096 turns in a row without one record fewer queued or
    // deferred than the turn before (a script raised meanwhile may leave
    // thousands).
    for (int stalled = 0; stalled < 4096 && (pending() > 0 || fc_.sys.noted_expiries() > 0); ++stalled) {
      const std::size_t before = pending();
      fc_.step();
      after_step();
      if (pending() < before) stalled = 0;
    }
    if (pending() > 0 || fc_.sys.noted_expiries() > 0) fail("the receive loop does not catch up", pending());
  }

  void after_step() {
    check_invariants(fc_);
    const atmoam::DeferredRecords& d = fc_.core.deferred;
    if (d.cells > atmoam::kDeferredCells || d.count > atmoam::kDeferredMaxEntries || d.count > d.capacity ||
        d.records > d.count || d.cells > d.records) {
      fail("deferred sequence out of its bounds", d.count);
    }
  }

  // At most kMaxExpiryInstants expiry instants: a 1-tick timer over
  // 31 s would be 3,100 of them, and the fuzzer learns nothing more from
  // the later ones (time then stops at the last).
  void let_time_pass(nanoseconds d) {
    const int64_t target = fc_.sys.now_ns() + d.count();
    for (int i = 0; i < kMaxExpiryInstants; ++i) {
      if (!fc_.sys.advance_to_next(nanoseconds(target - fc_.sys.now_ns()))) return;
    }
  }

  // One operation; inside the script's wait a kind 2 returns true (the
  // wait ends).
  bool operation(uint8_t op, bool inside_script) {
    const unsigned n = op & 0x1F;
    trace("op %u n %u%s t=%lld ms queued=%zu deferred=%zu noted=%zu output+=[%s]\n", op >> 5, n,
          inside_script ? " (script)" : "", static_cast<long long>(fc_.sys.now_ns() / 1000000),
          fc_.sys.queued_messages(), fc_.core.deferred.count, fc_.sys.noted_expiries(), fc_.new_output().c_str());
    switch (op >> 5) {
      case 0:
        return !queue_record(n);
      case 1:
        let_time_pass(milliseconds(10 * n));
        return false;
      case 2:
        if (inside_script) return true;
        catch_up();
        return false;
      case 3:
        if (inside_script) {
          burst((n + 1) * kBurstUnit);
          return false;
        }
        // Counted in records handled from now on: the same point in every
        // mode.
        handled_base_ = handled();
        slow_after_ = (n & 7) + 1;
        slow_by_ = milliseconds(static_cast<int>(n >> 3) * 20 + 10);
        return false;
      case 4:
        fc_.sys.script_waits = static_cast<int>(n);
        fc_.core.script_timeout_s = (n & 3) + 1;
        return false;
      case 5:
        if (inside_script) {
          fc_.sys.signal_process_group(FakeSys::kScriptPid, SIGKILL);
          return true;
        }
        fc_.sys.termination = SIGTERM;
        fc_.step();
        terminated_ = true;
        at_ = size_;
        return false;
      case 6:
        fc_.sys.fail_allocation_at(n + 1);
        return false;
      default:
        let_time_pass(seconds(n));
        return false;
    }
  }

  // The record of an operation of kind 0 onto the socket; false when the
  // input ends before it (the rest of the input is used up).
  bool queue_record(unsigned n) {
    const std::size_t length = n >= kAlarmCellOp ? 1 : atmoam::kRecordSize;
    if (at_ + length > size_) {
      at_ = size_;
      return false;
    }
    OamRecord rec;
    if (n >= kAlarmCellOp) {
      rec = alarm_cell(n, data_[at_]);
    } else {
      std::memcpy(rec.bytes, data_ + at_, atmoam::kRecordSize);
      if (n != 0) atmoam::fill_crc10(&rec);
    }
    at_ += length;
    fc_.sys.inject(rec);
    ++injected_;
    last_ = rec;
    return true;
  }

  // Copies of the record queued last, all at once.
  void burst(std::size_t copies) {
    for (std::size_t i = 0; i < copies; ++i) fc_.sys.inject(last_);
    injected_ += copies;
  }

  // The script's waits run operations from the input until one ends the
  // wait; once the input is used up the script ends.
  void script_wait() {
    if (!script_runs() || in_wait_) return;
    in_wait_ = true;
    for (;;) {
      if (at_ >= size_) {
        fc_.sys.signal_process_group(FakeSys::kScriptPid, SIGKILL);
        break;
      }
      if (operation(data_[at_++], true)) break;
    }
    in_wait_ = false;
  }

  // Records the socket has handed to the daemon so far.
  std::size_t handed_out() const { return injected_ - fc_.sys.queued_messages(); }

  // Records the daemon has handled so far: those handed out, less those of
  // the current receive still waiting and those an event script deferred
  // (with batches, the rest of a receive behind the script's record is
  // deferred; one at a time, it waits on the socket). A receive behind
  // what was deferred is the current one too while its records are taken:
  // with batches all of it is handed out before its first is taken.
  std::size_t handled() const {
    const atmoam::LoopState& loop = fc_.core.loop;
    return handed_out() - (loop.count - loop.next) - fc_.core.deferred.records;
  }

  // The slow record: time passes at the first look for noted expiries
  // after it was handled.
  void between_records() {
    // Only between the records of the receive loop's batches (not while
    // records are taken into the deferred sequence).
    if (slow_after_ == 0 || in_script_wait() || fc_.core.loop.taking_late) return;
    const std::size_t since = handled() - handled_base_;
    if (since < slow_after_) return;
    slow_after_ = 0;
    trace("slow record %zu at t=%lld ms\n", since, static_cast<long long>(fc_.sys.now_ns() / 1000000));
    let_time_pass(slow_by_);
  }

  const uint8_t* data_;
  std::size_t size_;
  Mode mode_;
  std::size_t at_ = 0;
  FakeCore fc_;
  bool terminated_ = false;
  bool in_wait_ = false;
  std::size_t injected_ = 0;
  OamRecord last_ = loopback_response();
  std::size_t handled_base_ = 0;
  std::size_t slow_after_ = 0;
  milliseconds slow_by_{0};
};

void compare(const Transcript& batched, const Transcript& other, const char* what) {
  if (other == batched) return;
  show("batches", batched);
  show(what, other);
  fail(what, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const Transcript batched = Run(data, size, kBatches).go();
  compare(batched, Run(data, size, kOneAtATime).go(), "one record at a time differs from batches");
  compare(batched, Run(data, size, kNoBatchCalls).go(), "a kernel without the batch calls differs from batches");
  return 0;
}
