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

// The receive message set up once over the loop's one buffer, with room
// for the sender's credentials.
struct Receiver {
  OamRecord* buffer = nullptr;
  sockaddr_nl source{};
  iovec iov{};
  msghdr msg{};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))] = {};
};

void setup_receiver(Receiver& rx, OamRecord* buffer);

// One receive without waiting; the result of recvmsg.
ssize_t receive_record(Core& core, Receiver& rx);

// Who may drive the daemon: the kernel (port 0, no multicast group) and
// processes running as root. A kernel module that relays a client's record
// by cloning it keeps the client's port and credentials, so the sender's
// uid decides, not its port.
bool from_trusted_sender(const Receiver& rx);

}  // namespace atmoam
