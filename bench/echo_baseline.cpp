// The baseline of the answering benchmarks: the least a program has to do
// to answer far-end loopback requests on the OAM socket correctly.
//
// Like the daemon it binds its process id as netlink port and sends the
// registration record to port 0 (so the far end learns its port), and it
// runs under the same preload library, so its sends to port 0 and its
// receives from the simulator cost what the daemon's do. Then, for every
// message: receive 56 bytes (blocking), clear byte 5, write its pid into
// bytes 52..55, fill in the CRC-10 and send the record back to port 0.
// Nothing is checked, looked up or counted.
//
//   oam-echo-baseline [--output] [--direct]
//     --output  print "l" and flush standard output per record before the
//               answer goes out, as the daemon does for every loopback cell
//     --direct  send to the port in ATMOAM_SIM_PORT instead of port 0, for
//               a run without the preload library: what the preload costs
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/oam_record.h"

namespace {

using atmoam::kRecordSize;
using atmoam::OamRecord;

sockaddr_nl netlink_address(uint32_t port) {
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  return a;
}

// The kernel's port, or the simulator's with --direct.
uint32_t g_kernel_port = 0;

ssize_t send_to_kernel(int fd, OamRecord* rec) {
  sockaddr_nl kernel = netlink_address(g_kernel_port);
  iovec iov{rec->bytes, kRecordSize};
  msghdr msg{};
  msg.msg_name = &kernel;
  msg.msg_namelen = sizeof kernel;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  return ::sendmsg(fd, &msg, 0);
}

// The daemon's registration record: header 0, loopback request with tag 0.
void send_registration(int fd, uint32_t pid) {
  OamRecord rec{};
  rec.bytes[atmoam::kOamType] = atmoam::kOamLoopback;
  rec.bytes[atmoam::kLoopbackInd] = 1;
  std::memset(rec.bytes + atmoam::kLocationId, 0xFF, 32);
  std::memset(rec.bytes + atmoam::kFiller, 0x6A, 8);
  atmoam::put_be32(rec.bytes + atmoam::kSenderPid, pid);
  atmoam::fill_crc10(&rec);
  if (send_to_kernel(fd, &rec) < 0) std::perror("oam-echo-baseline: registration");
}

}  // namespace

int main(int argc, char** argv) {
  bool output = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--output") == 0) output = true;
    if (std::strcmp(argv[i], "--direct") == 0) {
      const char* port = std::getenv("ATMOAM_SIM_PORT");
      g_kernel_port = port != nullptr ? static_cast<uint32_t>(std::strtoul(port, nullptr, 10)) : 0;
    }
  }
  const auto pid = static_cast<uint32_t>(::getpid());
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  sockaddr_nl local = netlink_address(pid);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("oam-echo-baseline: netlink socket");
    return 1;
  }
  send_registration(fd, pid);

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
    rec.bytes[atmoam::kLoopbackInd] = 0;
    atmoam::put_be32(rec.bytes + atmoam::kSenderPid, pid);
    atmoam::fill_crc10(&rec);
    if (output) {
      std::fputc('l', stdout);
      std::fflush(stdout);
    }
    send_to_kernel(fd, &rec);
  }
}
