// A fresh core for the loopback engine tests: the OAM socket open on the
// fake, a private environment for the event script, and small helpers to
// look at records, timers, sent cells and report FIFOs without changing
// anything.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/core_states.h"
#include "kernel/netlink.h"
#include "kernel/oam_record.h"
#include "loopback/command.h"
#include "loopback/received.h"
#include "loopback/start_stop.h"
#include "loopback/transmit.h"
#include "protocol/report.h"
#include "registry/registry.h"
#include "report/fifo.h"
#include "report/status.h"
#include "tests/support/fake_core.h"
#include "tests/support/registry_view.h"
#include "timer/timer.h"
#include "tools/testbed/fd.h"

namespace atmoam::test {

using namespace std::chrono_literals;

struct LoopbackCore : OpenSocketCore {
  LoopbackCore() { sys.env_passthrough = false; }

  // The record of vpi/vci if it exists; never creates one.
  VpciRecord* find(uint8_t vpi, uint16_t vci) { return find_record(core, vpi, vci); }
  std::size_t record_count() { return test::record_count(core); }

  TimerEntry* entry(TimerId id) { return id != 0 && id < kTimerSlots ? core.timers.timerTable[id] : nullptr; }
  TimerCallback callback_of(TimerId id) {
    TimerEntry* e = entry(id);
    return e != nullptr ? e->callback : nullptr;
  }
  // The fake POSIX timer behind a timer id, or null.
  const FakeSys::FakeTimer* fake_timer(TimerId id) {
    TimerEntry* e = entry(id);
    return e != nullptr ? sys.timer(e->timer) : nullptr;
  }
  bool armed(TimerId id) {
    const FakeSys::FakeTimer* t = fake_timer(id);
    return t != nullptr && t->armed;
  }

  // Tags and payload types of every cell sent so far, in order.
  std::vector<uint32_t> sent_tags() const {
    std::vector<uint32_t> tags;
    for (const auto& m : sys.sent) tags.push_back(corr_tag_of(m.record));
    return tags;
  }

  std::string fifo_path(const char* kind, int vpi, int vci) const {
    return run_dir() + "/fifo_" + kind + "_" + std::to_string(vpi) + "_" + std::to_string(vci) + ".oam";
  }

  void start(uint8_t vpi, uint32_t vci, uint8_t mode, uint32_t interval) {
    start_loopback(core, vpi, vci, mode, interval);
  }
};

// A descriptor closed at the end of the scope.
using Fd = testbed::Fd;

// What a requester does before asking for a report: create the FIFO and
// hold it open for reading without waiting.
inline Fd open_fifo_reader(const std::string& path) {
  ::mkfifo(path.c_str(), 0644);
  return Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

// Everything that can be read at once (the FIFO's writer has closed).
inline std::vector<uint8_t> read_available(const Fd& fd) {
  std::vector<uint8_t> bytes;
  uint8_t buf[256];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

// When a report's requester opens its FIFO, after the request: the cases
// of the wait for a reader, within its bound and past it.
struct ReaderAfter {
  const char* name;
  std::chrono::milliseconds reader_after;
  bool written;
};
inline constexpr ReaderAfter kReaderAfterCases[] = {
    {"reader after 10 ms", 10ms, true},
    {"reader just inside the bound", 4990ms, true},
    {"reader after the bound", 5010ms, false},
};

// The wait as the loop runs it, from a request just taken: a look at the
// waiting reports every tick until the requester opens `path`
// `reader_after` later, one look more, and what the requester reads then.
inline std::vector<uint8_t> read_after_waiting(FakeCore& fc, const std::string& path,
                                               std::chrono::milliseconds reader_after) {
  for (auto t = 10ms; t < reader_after; t += 10ms) {
    fc.sys.advance(10ms);
    try_pending_reports(fc.core);
  }
  Fd reader = open_fifo_reader(path);
  fc.sys.advance(10ms);
  try_pending_reports(fc.core);
  return read_available(reader);
}

// Big-endian 32-bit words of a byte string (its length a multiple of 4).
inline std::vector<uint32_t> be32_words(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> w;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) w.push_back(get_be32(bytes.data() + i));
  return w;
}

inline bool is_fifo(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A received cell as the handlers see it: CRC field cleared by the check,
// the daemon's pid stamped in.
inline OamRecord as_received(OamRecord rec, uint32_t pid) {
  rec.bytes[kCrcHigh] = 0;
  rec.bytes[kCrcLow] = 0;
  put_be32(rec.bytes + kSenderPid, pid);
  return rec;
}

}  // namespace atmoam::test
