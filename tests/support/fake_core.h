// FakeCore: a fresh daemon core on a FakeSys, for one test.
//
//   FakeCore fc;                    // or FakeCore fc(pid)
//   fc.sys                          the FakeSys (see fake_sys.h)
//   fc.core                         the atmoam::Core under test; out and err
//                                   are memory streams, run_dir is a fresh
//                                   temporary directory removed at the end
//   fc.output()                     everything printed on core.out so far,
//                                   byte for byte (flushes the stream)
//   fc.flushed_output()             only what the code under test has
//                                   flushed so far (does not flush)
//   fc.new_output()                 what was printed since the last call
//   fc.errors()                     everything printed on core.err
//   fc.run_dir()                    the temporary run directory
//   fc.run_timer_expiries()         runs the noted timer callbacks, as the
//                                   daemon's waits do; returns how many ran
//   fc.advance(d)                   lets d of virtual time pass the way the
//                                   idle daemon sees it: at each expiry
//                                   instant the callbacks due then run
//                                   before the clock moves on (so a callback
//                                   that re-arms a timer does so at the
//                                   right time); returns callbacks run
//   fc.receive(rec, port = 0)       queues a record from `port` and runs one
//                                   turn of the receive loop
//   fc.step()                       one turn of the receive loop
//                                   (daemon_step) on the fake's own
//                                   receive slots
//
//   OpenSocketCore fc;              a FakeCore whose OAM socket is open
//
// Record builders (free functions):
//   make_cell(vpi, vci, pti, type = 0x18, indication = 1, tag = 0)
//       a loopback cell laid out as the daemon builds them, CRC-10 filled in
//   with_crc(rec)                   the record with its CRC-10 filled in
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "daemon/core_states.h"
#include "daemon/loop.h"
#include "kernel/netlink.h"
#include "kernel/oam_record.h"
#include "tests/support/fake_sys.h"

namespace atmoam::test {

// A FILE* onto a growing memory buffer (open_memstream).
class MemStream {
 public:
  MemStream();
  ~MemStream();
  MemStream(const MemStream&) = delete;
  MemStream& operator=(const MemStream&) = delete;

  FILE* file() const { return file_; }
  // What has reached the buffer, i.e. what was flushed.
  std::string flushed() const { return std::string(data_ != nullptr ? data_ : "", size_); }
  // Everything written so far.
  std::string all();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  FILE* file_ = nullptr;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The ways the daemon receives and sends: batches (after a wait, or with
// the receive as the wait), a kernel that refuses one of the batch calls,
// one record at a time. A run must answer and print the same in each.
struct ReceiveMode {
  const char* name;
  bool batches;
  bool recvmmsg_enosys;
  bool sendmmsg_enosys;
  bool receive_waits = false;
};
inline constexpr ReceiveMode kReceiveModes[] = {
    {"batches", true, false, false},
    {"batches, the receive waits", true, false, false, true},
    {"no recvmmsg", true, true, false},
    {"no sendmmsg", true, false, true},
    {"one record at a time", false, false, false},
};

class FakeCore {
 public:
  explicit FakeCore(int pid = FakeSys::kDefaultPid);
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

 private:
  // Built before the core, which copies the pid and takes the streams.
  struct PidSetter {
    PidSetter(FakeSys& s, int pid) { s.pid = pid; }
  };

 public:
  FakeSys sys;

 private:
  PidSetter pid_setter_;
  MemStream out_;
  MemStream err_;
  TempDir run_dir_;
  CoreStates states_;

 public:
  Core core;

  std::string output() { return out_.all(); }
  std::string flushed_output() const { return out_.flushed(); }
  std::string new_output();
  std::string errors() { return err_.all(); }
  const std::string& run_dir() const { return run_dir_.path(); }

  int run_timer_expiries();
  int advance(std::chrono::nanoseconds d);

  void step();
  void receive(const OamRecord& rec, uint32_t source_port = 0);
  void use(const ReceiveMode& mode) {
    core.batch.enabled = mode.batches;
    sys.recvmmsg_enosys = mode.recvmmsg_enosys;
    sys.sendmmsg_enosys = mode.sendmmsg_enosys;
    sys.receive_waits = mode.receive_waits;
  }

 private:
  std::size_t seen_ = 0;
  RecordSlots slots_;  // the loop allocates its own; these are not counted
};

// A FakeCore whose OAM socket is open on the fake, as start-up leaves it.
struct OpenSocketCore : FakeCore {
  explicit OpenSocketCore(int pid = FakeSys::kDefaultPid) : FakeCore(pid) { create_nl_socket(core); }
};

OamRecord with_crc(OamRecord rec);
OamRecord make_cell(uint32_t vpi, uint32_t vci, uint32_t pti, uint8_t type = kOamLoopback, uint8_t indication = 1,
                    uint32_t tag = 0);

}  // namespace atmoam::test
