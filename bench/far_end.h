// The far end of the benchmarks: a netlink port of its own that plays the
// kernel module and the line for one program under measurement (started
// with ATMOAM_SIM_PORT = port()). It floods far-end loopback requests with
// a bounded window of outstanding cells, checks every answer, and answers
// the loopback requests of the program's own running tests. A flood sends
// from one thread and checks the answers on another, each pinned to a CPU
// of its own where the machine has two, so the far end has headroom and
// the program under measurement sets the pace.
//
// Every answer must be the request it answers with byte 5 cleared, a
// valid CRC-10 and the program's pid in bytes 52..55, and each request
// must be answered exactly once. Waits are bounded: a run ends, with the
// reason in its tally, when no answer arrives for kStallBound.
//
// Not the test bed's sim::FarEnd: that one keeps every exchange and runs a
// hook under a lock per record, which suits tests; a flood of a million
// cells wants a window and no bookkeeping beyond one byte per request.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/sim/netlink_port.h"
#include "tools/sim/records.h"

namespace atmoam::bench {

// Time a process has spent on a CPU, from the first field of its
// schedstat (nanoseconds); 0 when it cannot be read.
double process_cpu_s(uint32_t pid);

// Pins the calling thread to `cpu` (-1: leaves it where it is).
void pin_to(int cpu);

// Buffers for one recvmmsg of up to kReceiveBatch messages, kReceiveSlot
// bytes each (longer ones are cut), with their source addresses.
inline constexpr std::size_t kReceiveBatch = 64;
inline constexpr std::size_t kReceiveSlot = 128;
struct ReceiveBatch {
  uint8_t bufs[kReceiveBatch][kReceiveSlot];
  sockaddr_nl srcs[kReceiveBatch];
  iovec iovs[kReceiveBatch];
  mmsghdr msgs[kReceiveBatch];
  // Sets the message headers up for the next recvmmsg.
  void lay_out() {
    for (std::size_t k = 0; k < kReceiveBatch; ++k) {
      iovs[k] = iovec{bufs[k], kReceiveSlot};
      msgs[k] = mmsghdr{};
      msgs[k].msg_hdr.msg_name = &srcs[k];
      msgs[k].msg_hdr.msg_namelen = sizeof srcs[k];
      msgs[k].msg_hdr.msg_iov = &iovs[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
  }
};

inline constexpr std::chrono::seconds kStallBound{10};

struct Connection {
  uint8_t vpi;
  uint16_t vci;
};
// n channels on VPI 1, VCI 32 and up.
std::vector<Connection> connections(unsigned n);

// What a run saw.
struct Tally {
  uint64_t sent = 0;
  uint64_t answered = 0;              // correct answers, each to a different request
  uint64_t wrong = 0;                 // an answer whose bytes are not the expected ones
  uint64_t duplicates = 0;            // a second answer to the same request
  uint64_t out_of_order = 0;          // an answer that came after the answer to a later request
  uint64_t unexpected = 0;            // anything else that arrived
  uint64_t test_cells = 0;            // the program's own test requests, answered by us
  uint64_t test_wrong = 0;            // ones with a bad CRC-10, pid or type
  std::vector<std::string> problems;  // the first few, described

  bool clean() const {
    return answered == sent && wrong == 0 && duplicates == 0 && out_of_order == 0 && unexpected == 0 && test_wrong == 0;
  }
  void add(const Tally& other);
  void note(std::string problem);
  std::string summary() const;
};

struct FloodPlan {
  uint64_t cells = 0;
  unsigned window = 64;
  std::vector<Connection> conns;  // requests go round-robin over these
};

struct FloodResult {
  Tally tally;
  double seconds = 0;         // from the first send to the last answer
  double program_cpu_s = 0;   // CPU time of the program meanwhile
  double far_end_cpu_s = 0;   // CPU time of the far end meanwhile, both threads
  double sender_cpu_s = 0;    // of it, the sender thread's
  double receiver_cpu_s = 0;  // and the receiver thread's
  // Share of the run the far end's busier thread was on a CPU: near 100 %
  // it, not the program, set the pace.
  double far_end_busy() const { return seconds > 0 ? std::max(sender_cpu_s, receiver_cpu_s) / seconds : 0; }
  double cells_per_second() const { return seconds > 0 ? static_cast<double>(tally.answered) / seconds : 0; }
};

// The CPUs the flood's sender and receiver threads are pinned to: two
// distinct usable ones, or -1 each (not pinned) when there are not two;
// `note` says which, for the report's header.
struct FarEndCpus {
  int sender = -1;
  int receiver = -1;
  std::string note;
};
FarEndCpus far_end_cpus();

class FarEnd {
 public:
  FarEnd();
  bool ok() const { return port_.ok(); }
  const std::string& error() const { return port_.error(); }
  uint32_t port() const { return port_.port(); }
  int fd() const { return port_.fd(); }
  // The program's port and pid, known once its registration has come.
  uint32_t target_port() const { return target_; }
  uint32_t target_pid() const { return target_pid_; }

  // Waits for the registration record of the program with process id
  // `pid`; its source port becomes the port everything is sent to.
  bool wait_registration(pid_t pid, std::string* why);

  // Whether the program's own loopback requests (its tests) are answered.
  void set_answer_tests(bool on) { answer_tests_ = on; }

  bool send(const sim::Record& rec, std::string* why);
  FloodResult flood(const FloodPlan& plan);
  // One request at a time on `conn`; the round-trip times in ns.
  Tally ping(unsigned samples, Connection conn, std::vector<uint64_t>* rtt_ns);
  // Answers the program's tests for `how_long`, sending nothing else; with
  // test_cells not 0, only until that many of their cells were answered.
  Tally serve(std::chrono::milliseconds how_long, uint64_t test_cells = 0);

 private:
  struct Outstanding;
  int receive_some(Outstanding& w, Tally& t, int timeout_ms);
  void take(const uint8_t* data, std::size_t len, uint32_t source, Outstanding& w, Tally& t);
  void take_test_cell(const uint8_t* data, Tally& t);
  sim::Record request(Connection c, uint32_t tag) const;
  bool send_requests(const Outstanding& w, uint64_t first, uint64_t n, std::string* why);

  sim::NetlinkPort port_;
  FarEndCpus cpus_;
  uint32_t target_ = 0;
  uint32_t target_pid_ = 0;
  uint32_t next_tag_ = 1;
  bool answer_tests_ = false;
};

}  // namespace atmoam::bench
