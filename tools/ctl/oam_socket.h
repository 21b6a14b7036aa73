// atm-oamctl's side of the OAM channel: a NETLINK_USERSOCK socket on a
// port the kernel picks, sending 56-byte command records to port 0, the
// OAM kernel module, which hands them to the daemon.
#pragma once

#include <cstdint>
#include "tools/ctl/message.h"

namespace atmoam::ctl {

class OamSocket {
 public:
  OamSocket() = default;
  ~OamSocket();
  OamSocket(const OamSocket&) = delete;
  OamSocket& operator=(const OamSocket&) = delete;

  bool open(Message* why);
  // One record of 56 bytes to port 0.
  bool send(const uint8_t* record, Message* why);

 private:
  int fd_ = -1;
};

}  // namespace atmoam::ctl
