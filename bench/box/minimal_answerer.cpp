// The minimal answerer of bench/box, built for the box with the daemon's
// flags: what answering a far-end loopback request takes at the least,
// with two full CRC-10 passes (the check of the request and the fill of
// the answer) and none of the daemon's bookkeeping. It takes a batch with
// one recvmmsg, answers each record in place in arrival order, writes the
// batch's "l"s with one write and sends the answers with one sendmmsg: the
// answers and the output of the daemon.
//
//   oam-box-answerer
#include <cerrno>
#include <cstring>

#include "bench/answerer.h"
#include "protocol/netlink.h"

namespace {

using atmoam::kRecordSize;
using atmoam::OamRecord;

constexpr char kProgram[] = "oam-box-answerer";
constexpr unsigned kBatch = 32;

unsigned bad_crc = 0;  // kept, so that the check's verdict is computed

// The request turned into its answer with a CRC-10 pass each way.
void answer_in_place(OamRecord* rec, uint32_t pid) {
  uint8_t* b = rec->bytes;
  const auto received = static_cast<uint16_t>(((b[atmoam::kCrcHigh] & 3) << 8) | b[atmoam::kCrcLow]);
  b[atmoam::kCrcHigh] = 0;
  b[atmoam::kCrcLow] = 0;
  if (atmoam::crc10_calc(b + atmoam::kPayloadOffset) != received) ++bad_crc;
  atmoam::put_be32(b + atmoam::kSenderPid, pid);
  b[atmoam::kLoopbackInd] = 0;
  const uint16_t c = atmoam::crc10_calc(b + atmoam::kPayloadOffset);
  b[atmoam::kCrcHigh] = static_cast<uint8_t>(c >> 8);
  b[atmoam::kCrcLow] = static_cast<uint8_t>(c & 0xFF);
}

void write_all(const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(1, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main() {
  const auto pid = static_cast<uint32_t>(::getpid());
  const int fd = atmoam::bench::open_oam_socket(kProgram, pid);
  if (fd < 0) return 1;
  atmoam::bench::send_registration(kProgram, fd, 0, pid);

  static OamRecord recs[kBatch];
  static sockaddr_nl sources[kBatch];
  static iovec in_iov[kBatch];
  static mmsghdr in[kBatch];
  static iovec out_iov[kBatch];
  static mmsghdr out[kBatch];
  static char marks[kBatch];
  std::memset(marks, 'l', sizeof marks);
  sockaddr_nl kernel = atmoam::oam_netlink_address(0);
  for (unsigned k = 0; k < kBatch; ++k) {
    in_iov[k] = iovec{recs[k].bytes, kRecordSize};
    in[k].msg_hdr.msg_iov = &in_iov[k];
    in[k].msg_hdr.msg_iovlen = 1;
    out[k].msg_hdr.msg_name = &kernel;
    out[k].msg_hdr.msg_namelen = sizeof kernel;
    out[k].msg_hdr.msg_iov = &out_iov[k];
    out[k].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    for (unsigned k = 0; k < kBatch; ++k) {
      in[k].msg_hdr.msg_name = &sources[k];
      in[k].msg_hdr.msg_namelen = sizeof sources[k];
    }
    const int n = ::recvmmsg(fd, in, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    unsigned answers = 0;
    for (int k = 0; k < n; ++k) {
      if (in[k].msg_len != kRecordSize) continue;
      answer_in_place(&recs[k], pid);
      out_iov[answers] = iovec{recs[k].bytes, kRecordSize};
      ++answers;
    }
    write_all(marks, answers);
    for (unsigned done = 0; done < answers;) {
      const int sent = ::sendmmsg(fd, out + done, answers - done, 0);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) break;
      done += static_cast<unsigned>(sent);
    }
  }
}
