// The OAM channel's socket: NETLINK_USERSOCK, every message one 56-byte
// record with no netlink header in front of it. The daemon binds on its
// pid and sends to port 0 (the kernel module); the programs that drive or
// play it bind where they are told, or on a port the kernel picks.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstdint>

#include "protocol/record.h"

namespace atmoam {

inline constexpr int kNetlinkOam = NETLINK_USERSOCK;  // 2

inline sockaddr_nl oam_netlink_address(uint32_t port) {
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  a.nl_groups = 0;
  return a;
}

// Lays out one message of a sendmmsg: the 56-byte record at `record`, to
// `to`. The record, iov and address must outlive the call that sends it.
inline void lay_out_send(mmsghdr& msg, iovec& iov, const uint8_t* record, sockaddr_nl& to) {
  iov = iovec{const_cast<uint8_t*>(record), kRecordSize};  // a send never writes it
  msg = mmsghdr{};
  msg.msg_hdr.msg_name = &to;
  msg.msg_hdr.msg_namelen = sizeof to;
  msg.msg_hdr.msg_iov = &iov;
  msg.msg_hdr.msg_iovlen = 1;
}

// A close-on-exec OAM socket bound on `port` (0: the kernel picks a free
// one); -1 with errno from the step that failed, nothing left open.
int open_oam_netlink(uint32_t port);

}  // namespace atmoam
