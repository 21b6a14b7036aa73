// The OAM channel's socket: NETLINK_USERSOCK, every message one 56-byte
// record with no netlink header in front of it. The daemon binds on its
// pid and sends to port 0 (the kernel module); the programs that drive or
// play it bind where they are told, or on a port the kernel picks.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstdint>

namespace atmoam {

inline constexpr int kNetlinkOam = NETLINK_USERSOCK;  // 2

inline sockaddr_nl oam_netlink_address(uint32_t port) {
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  a.nl_groups = 0;
  return a;
}

// A close-on-exec OAM socket bound on `port` (0: the kernel picks a free
// one); -1 with errno from the step that failed, nothing left open.
int open_oam_netlink(uint32_t port);

}  // namespace atmoam
