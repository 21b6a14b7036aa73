#include "tools/sim/netlink_port.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "protocol/netlink.h"

namespace atmoam::sim {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

NetlinkPort::NetlinkPort() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, kNetlinkOam);
  if (fd < 0) {
    error_ = errno_text("socket(AF_NETLINK, NETLINK_USERSOCK)");
    return;
  }
  sockaddr_nl local = oam_netlink_address(0);  // the kernel picks a free port
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    error_ = errno_text("bind(netlink, port 0)");
    ::close(fd);
    return;
  }
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || len != sizeof local) {
    error_ = errno_text("getsockname(netlink)");
    ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = local.nl_pid;
}

NetlinkPort::~NetlinkPort() {
  if (fd_ >= 0) ::close(fd_);
}

NetlinkPort::NetlinkPort(NetlinkPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), error_(std::move(other.error_)) {}

NetlinkPort& NetlinkPort::operator=(NetlinkPort&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    error_ = std::move(other.error_);
  }
  return *this;
}

bool NetlinkPort::send_to(uint32_t port, const uint8_t* data, std::size_t len, std::string* why, int flags) const {
  const sockaddr_nl dest = oam_netlink_address(port);
  const ssize_t n = ::sendto(fd_, data, len, flags, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
  if (n == static_cast<ssize_t>(len)) return true;
  if (why != nullptr) {
    *why = n < 0 ? errno_text("sendto(netlink)")
                 : "sendto(netlink) sent " + std::to_string(n) + " of " + std::to_string(len) + " bytes";
    *why += " (to port " + std::to_string(port) + ")";
  }
  return false;
}

}  // namespace atmoam::sim
