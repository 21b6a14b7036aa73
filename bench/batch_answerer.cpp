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
// daemon's own receive slots, up to their 32 a receive, and answers only
// what the daemon's own sender check (slot_holds_record) lets through.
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

// The daemon's receive slots over their records, sources and credentials,
// each receive's lengths and flags put back before the next.
void lay_out(RecordSlots& s) {
  for (unsigned k = 0; k < atmoam::kBatchRecords; ++k) {
    s.iov[k] = iovec{s.rec[k].bytes, kRecordSize};
    s.msg[k] = mmsghdr{};
    s.msg[k].msg_hdr.msg_name = &s.source[k];
    s.msg[k].msg_hdr.msg_iov = &s.iov[k];
    s.msg[k].msg_hdr.msg_iovlen = 1;
    s.msg[k].msg_hdr.msg_control = s.control[k];
  }
}

void reset(RecordSlots& s, unsigned used) {
  for (unsigned k = 0; k < used; ++k) {
    s.msg[k].msg_hdr.msg_namelen = sizeof s.source[k];
    s.msg[k].msg_hdr.msg_controllen = sizeof s.control[k];
    s.msg[k].msg_hdr.msg_flags = 0;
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

  static OamRecord recs[kBatch];
  static iovec in_iov[kBatch];
  static mmsghdr in[kBatch];
  static iovec out_iov[kBatch];
  static mmsghdr out[kBatch];
  static char marks[kBatch];
  std::memset(marks, 'l', sizeof marks);
  sockaddr_nl kernel = atmoam::oam_netlink_address(atmoam::bench::simulator_port());
  for (unsigned k = 0; k < kBatch; ++k) {
    in_iov[k] = iovec{recs[k].bytes, kRecordSize};
    in[k].msg_hdr.msg_iov = &in_iov[k];
    in[k].msg_hdr.msg_iovlen = 1;
  }
  static RecordSlots slots;
  lay_out(slots);
  unsigned used = atmoam::kBatchRecords;
  mmsghdr* const msgs = check_sender ? slots.msg : in;
  const unsigned max = check_sender ? atmoam::kBatchRecords : kBatch;
  for (;;) {
    if (check_sender) reset(slots, used);
    // Blocks for the first record, then takes what is queued behind it.
    const int n = ::recvmmsg(fd, msgs, max, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    used = static_cast<unsigned>(n);
    unsigned answers = 0;
    for (unsigned k = 0; k < used; ++k) {
      const bool taken = check_sender ? atmoam::slot_holds_record(slots, k) : in[k].msg_len == kRecordSize;
      if (!taken) continue;
      OamRecord* rec = check_sender ? &slots.rec[k] : &recs[k];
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
