#include "tools/ctl/oam_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/netlink.h"
#include "kernel/oam_record.h"

namespace atmoam::ctl {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

OamSocket::~OamSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool OamSocket::open(std::string* why) {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, kNetlinkOam);
  if (fd_ < 0) {
    *why = errno_text("cannot open the netlink socket");
    return false;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;  // port 0: the kernel picks one
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *why = errno_text("cannot bind the netlink socket");
    return false;
  }
  return true;
}

bool OamSocket::send(const uint8_t* record, std::string* why) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  kernel.nl_pid = 0;
  iovec iov{const_cast<uint8_t*>(record), kRecordSize};
  msghdr msg{};
  msg.msg_name = &kernel;
  msg.msg_namelen = sizeof kernel;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = ::sendmsg(fd_, &msg, 0);
  if (n == static_cast<ssize_t>(kRecordSize)) return true;
  if (n >= 0) {
    *why = "the OAM kernel module took " + std::to_string(n) + " of 56 bytes";
  } else if (errno == ECONNREFUSED) {
    *why =
        "nothing listens on netlink port 0: the OAM kernel module is not loaded (on a PC: run atm-oamctl "
        "with the preload library and ATMOAM_SIM_PORT that atm-oamsim prints)";
  } else {
    *why = errno_text("cannot send to the OAM kernel module (netlink port 0)");
  }
  return false;
}

}  // namespace atmoam::ctl
