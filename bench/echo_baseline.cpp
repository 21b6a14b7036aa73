// The one-record baseline of the answering benchmarks: the least a program
// has to do to answer far-end loopback requests on the OAM socket
// correctly, one record per system call as the daemon's receive loop does.
//
// Like the daemon it binds its process id as netlink port and sends the
// registration record to port 0 (so the far end learns its port), and it
// runs under the same preload library, so its sends to port 0 and its
// receives from the simulator cost what the daemon's do. Then, for every
// message: receive 56 bytes (blocking), check the CRC-10, write its pid
// into bytes 52..55, clear byte 5, fill in the CRC-10 and send the record
// back to port 0. Nothing is looked up or counted.
//
//   oam-echo-baseline [--output] [--direct]
//     --output  print "l" and flush standard output per record before the
//               answer goes out, as the daemon does for every loopback cell
//     --direct  send to the port in ATMOAM_SIM_PORT instead of port 0, for
//               a run without the preload library: what the preload costs
#include <cstring>

#include "bench/answerer.h"

namespace {

using atmoam::kRecordSize;
using atmoam::oam_netlink_address;
using atmoam::OamRecord;

constexpr char kProgram[] = "oam-echo-baseline";

ssize_t send_to(int fd, uint32_t port, OamRecord* rec) {
  sockaddr_nl kernel = oam_netlink_address(port);
  iovec iov{rec->bytes, kRecordSize};
  msghdr msg{};
  msg.msg_name = &kernel;
  msg.msg_namelen = sizeof kernel;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  return ::sendmsg(fd, &msg, 0);
}

}  // namespace

int main(int argc, char** argv) {
  bool output = false;
  uint32_t kernel_port = 0;  // the kernel's, or the simulator's with --direct
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--output") == 0) output = true;
    if (std::strcmp(argv[i], "--direct") == 0) kernel_port = atmoam::bench::simulator_port();
  }
  const auto pid = static_cast<uint32_t>(::getpid());
  const int fd = atmoam::bench::open_oam_socket(kProgram, pid);
  if (fd < 0) return 1;
  atmoam::bench::send_registration(kProgram, fd, kernel_port, pid);

  OamRecord rec{};
  sockaddr_nl source{};
  iovec iov{rec.bytes, kRecordSize};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (;;) {
    msg.msg_name = &source;
    msg.msg_namelen = sizeof source;
    if (::recvmsg(fd, &msg, 0) != static_cast<ssize_t>(kRecordSize)) continue;
    atmoam::bench::answer_in_place(&rec, pid);
    if (output) {
      std::fputc('l', stdout);
      std::fflush(stdout);
    }
    send_to(fd, kernel_port, &rec);
  }
}
