// The batched baseline of the answering benchmarks, the limit a receive
// loop can reach on this machine: it takes every queued record up to a
// batch with one recvmmsg, answers each one exactly as the one-record
// baseline does (CRC-10 check, pid, byte 5 cleared, CRC-10 fill), in
// arrival order, writes the batch's "l"s with one write and sends the
// answers with one sendmmsg. The answers (bytes and order) and the output
// are those of the one-record baseline and of the daemon.
//
// The preload library rewrites the destination of sendmsg and sendto
// only, so the answers are addressed to the port in ATMOAM_SIM_PORT
// directly (the registration goes through the preload like the daemon's).
//
// With --check-sender it also does what a daemon must before it answers:
// it takes every record's source and credentials (SO_PASSCRED) into the
// daemon's own receive slots (prepare_slots), up to their 32 a receive,
// and answers only what the daemon's own sender check (slot_holds_record)
// lets through.
//
//   oam-batch-answerer [--output] [--check-sender]
//     --output        write one "l" per answered record, in one write per batch
//     --check-sender  answer only the kernel's and root's records, as the daemon
#include <cerrno>
#include <cstring>

#include "bench/answerer.h"
#include "kernel/netlink.h"

namespace {

using atmoam::kRecordSize;
using atmoam::OamRecord;
using atmoam::RecordSlots;

constexpr char kProgram[] = "oam-batch-answerer";
constexpr unsigned kBatch = 64;

// All of `len` bytes to standard output, whatever a signal interrupts.
void write_all(const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(1, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

// The receive side of the two ways: plain, the records into their own
// buffers; with the sender check, into the daemon's receive slots.
struct PlainReceive {
  static constexpr unsigned kMax = kBatch;
  OamRecord recs[kBatch];
  iovec iov[kBatch];
  mmsghdr msg[kBatch];
  PlainReceive() {
    for (unsigned k = 0; k < kBatch; ++k) {
      iov[k] = iovec{recs[k].bytes, kRecordSize};
      msg[k] = mmsghdr{};
      msg[k].msg_hdr.msg_iov = &iov[k];
      msg[k].msg_hdr.msg_iovlen = 1;
    }
  }
  void prepare() {}
  void filled(unsigned) {}
  OamRecord* taken(unsigned k) { return msg[k].msg_len == kRecordSize ? &recs[k] : nullptr; }
};

struct CheckedReceive {
  static constexpr unsigned kMax = atmoam::kBatchRecords;
  RecordSlots slots;
  mmsghdr* const msg = slots.msg;
  void prepare() { atmoam::prepare_slots(slots); }
  void filled(unsigned n) { slots.used = n; }
  OamRecord* taken(unsigned k) { return atmoam::slot_holds_record(slots, k) ? &slots.rec[k] : nullptr; }
};

// Answers for ever: a receive, the answers, their "l"s, their send.
template <typename Receive>
[[noreturn]] void answer(int fd, uint32_t pid, bool output, Receive& in) {
  static iovec out_iov[kBatch];
  static mmsghdr out[kBatch];
  static char marks[kBatch];
  std::memset(marks, 'l', sizeof marks);
  sockaddr_nl kernel = atmoam::oam_netlink_address(atmoam::bench::simulator_port());
  for (;;) {
    in.prepare();
    // Blocks for the first record, then takes what is queued behind it.
    const int n = ::recvmmsg(fd, in.msg, Receive::kMax, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    in.filled(static_cast<unsigned>(n));
    unsigned answers = 0;
    for (unsigned k = 0; k < static_cast<unsigned>(n); ++k) {
      OamRecord* rec = in.taken(k);
      if (rec == nullptr) continue;
      atmoam::bench::answer_in_place(rec, pid);
      out_iov[answers] = iovec{rec->bytes, kRecordSize};
      out[answers] = mmsghdr{};
      out[answers].msg_hdr.msg_name = &kernel;
      out[answers].msg_hdr.msg_namelen = sizeof kernel;
      out[answers].msg_hdr.msg_iov = &out_iov[answers];
      out[answers].msg_hdr.msg_iovlen = 1;
      ++answers;
    }
    if (output) write_all(marks, answers);
    for (unsigned done = 0; done < answers;) {
      const int sent = ::sendmmsg(fd, out + done, answers - done, 0);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) break;
      done += static_cast<unsigned>(sent);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool output = false;
  bool check_sender = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--output") == 0) output = true;
    if (std::strcmp(argv[i], "--check-sender") == 0) check_sender = true;
  }
  const auto pid = static_cast<uint32_t>(::getpid());
  const int fd = atmoam::bench::open_oam_socket(kProgram, pid);
  if (fd < 0) return 1;
  const int on = 1;
  if (check_sender && ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    std::perror("oam-batch-answerer: SO_PASSCRED");
    return 1;
  }
  atmoam::bench::send_registration(kProgram, fd, 0, pid);

  if (check_sender) {
    static CheckedReceive in;
    answer(fd, pid, output, in);
  }
  static PlainReceive in;
  answer(fd, pid, output, in);
}
