// The OAM socket: one NETLINK_USERSOCK socket bound to the daemon's process
// id. Every message either way is one 56-byte record, with no netlink
// header in front of it.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "kernel/oam_record.h"

namespace atmoam {

struct Core;

inline constexpr int kNetlinkOam = 2;  // NETLINK_USERSOCK

// Opens and binds the OAM socket into core.oam_socket (negative on
// failure). 0 when it is open, bound and reports a netlink address.
int create_nl_socket(Core& core);

// Fills in the CRC-10 and sends the record to the kernel (port 0).
// 0 when the kernel took it; -1 for a null record or a failed send.
int send_oam(Core& core, OamRecord* rec);

// The receive message set up once over the loop's one buffer.
struct Receiver {
  OamRecord* buffer = nullptr;
  sockaddr_nl source{};
  iovec iov{};
  msghdr msg{};
};

void setup_receiver(Receiver& rx, OamRecord* buffer);

// One receive without waiting; the result of recvmsg.
ssize_t receive_record(Core& core, Receiver& rx);

// Only the kernel may talk to the daemon: a message counts when it comes
// from port 0 and no multicast group.
bool from_kernel(const Receiver& rx);

}  // namespace atmoam
