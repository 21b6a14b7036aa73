#include "protocol/netlink.h"

#include <unistd.h>

#include <cerrno>

namespace atmoam {

int open_oam_netlink(uint32_t port) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, kNetlinkOam);
  if (fd < 0) return -1;
  const sockaddr_nl local = oam_netlink_address(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace atmoam
