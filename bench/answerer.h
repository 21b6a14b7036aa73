// What the benchmarks' minimal answerers share with each other and with
// the daemon: the netlink socket bound on their pid, the registration
// record the far end learns their port from, and the work every answer to
// a far-end loopback request takes.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/netlink.h"
#include "protocol/record.h"

namespace atmoam::bench {

// The port of ATMOAM_SIM_PORT, 0 without it.
inline uint32_t simulator_port() {
  const char* port = std::getenv("ATMOAM_SIM_PORT");
  return port != nullptr ? static_cast<uint32_t>(std::strtoul(port, nullptr, 10)) : 0;
}

// A NETLINK_USERSOCK socket bound on `pid`, as the daemon's; -1 after a
// message when that fails.
inline int open_oam_socket(const char* program, uint32_t pid) {
  const int fd = open_oam_netlink(pid);
  if (fd < 0) {
    std::fprintf(stderr, "%s: netlink socket: %s\n", program, std::strerror(errno));
    return -1;
  }
  return fd;
}

// The daemon's registration record (header 0, loopback request with tag
// 0), sent to `port`.
inline void send_registration(const char* program, int fd, uint32_t port, uint32_t pid) {
  OamRecord rec{};
  build_oam_cell(&rec, 0, 0, 0, kOamLoopback, 1, 0);
  put_be32(rec.bytes + kSenderPid, pid);
  fill_crc10(&rec);
  sockaddr_nl kernel = oam_netlink_address(port);
  if (::sendto(fd, rec.bytes, kRecordSize, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    std::fprintf(stderr, "%s: registration: %s\n", program, std::strerror(errno));
  }
}

// The record turned into its answer, as the daemon does it: the CRC-10
// checked (the daemon answers whatever the verdict, so the verdict is not
// used here either), the pid stamped, the loopback indication cleared and
// the answer's CRC-10 derived from the check's.
inline void answer_in_place(OamRecord* rec, uint32_t pid) {
  static_cast<void>(checkCRC10(rec));
  put_be32(rec->bytes + kSenderPid, pid);
  rec->bytes[kLoopbackInd] = 0;
  fill_crc10_of_answer(rec);
}

}  // namespace atmoam::bench
