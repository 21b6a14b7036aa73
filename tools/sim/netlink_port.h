// One NETLINK_USERSOCK socket on a port the kernel picks: the simulator's
// own port, or a stranger's port for tests of who may talk to the daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace atmoam::sim {

class NetlinkPort {
 public:
  // Opens the socket and binds it with port 0, so the kernel picks a free
  // port; ok() tells whether that worked, error() why not.
  NetlinkPort();
  ~NetlinkPort();
  NetlinkPort(const NetlinkPort&) = delete;
  NetlinkPort& operator=(const NetlinkPort&) = delete;
  NetlinkPort(NetlinkPort&& other) noexcept;
  NetlinkPort& operator=(NetlinkPort&& other) noexcept;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  int fd() const { return fd_; }
  uint32_t port() const { return port_; }

  // One message of `len` bytes to `port`; false (and why) when the send
  // fails or sends less. `flags` as for sendto (MSG_DONTWAIT: a full
  // receive queue fails the send instead of blocking it).
  bool send_to(uint32_t port, const uint8_t* data, std::size_t len, std::string* why = nullptr, int flags = 0) const;

 private:
  int fd_ = -1;
  uint32_t port_ = 0;
  std::string error_;
};

}  // namespace atmoam::sim
