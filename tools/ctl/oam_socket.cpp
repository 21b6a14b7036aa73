#include "tools/ctl/oam_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/netlink.h"
#include "protocol/record.h"

namespace atmoam::ctl {

OamSocket::~OamSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool OamSocket::open(Message* why) {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, kNetlinkOam);
  if (fd_ < 0) return fail(why, "cannot open the netlink socket: %s", std::strerror(errno));
  const sockaddr_nl local = oam_netlink_address(0);  // port 0: the kernel picks one
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return fail(why, "cannot bind the netlink socket: %s", std::strerror(errno));
  }
  return true;
}

bool OamSocket::send(const uint8_t* record, Message* why) {
  sockaddr_nl kernel = oam_netlink_address(0);
  iovec iov{const_cast<uint8_t*>(record), kRecordSize};
  msghdr msg{};
  msg.msg_name = &kernel;
  msg.msg_namelen = sizeof kernel;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = ::sendmsg(fd_, &msg, 0);
  if (n == static_cast<ssize_t>(kRecordSize)) return true;
  if (n >= 0) return fail(why, "the OAM kernel module took %d of 56 bytes", static_cast<int>(n));
  if (errno == ECONNREFUSED) {
    return fail(why,
                "nothing listens on netlink port 0: the OAM kernel module is not loaded (on a PC: run atm-oamctl "
                "with the preload library and ATMOAM_SIM_PORT that atm-oamsim prints)");
  }
  return fail(why, "cannot send to the OAM kernel module (netlink port 0): %s", std::strerror(errno));
}

}  // namespace atmoam::ctl
