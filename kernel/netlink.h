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
bool from_trusted_sender(const msghdr& msg);

// Records taken and answered per batch: small enough that a timer callback
// waits for well under a millisecond, large enough that the three system
// calls of a batch cost little per record.
inline constexpr unsigned kBatchRecords = 32;

// What is queued is received with one recvmmsg, the answers go out with
// one sendmmsg and the output with one write. Kernels before 2.6.33
// (recvmmsg) and 3.0 (sendmmsg) refuse them with ENOSYS: the one-record
// calls are used from then on.
struct NetlinkBatch {
  bool enabled = true;  // false: one record at a time (ATMOAM_BATCH=0)
  bool recvmmsg_ok = true;
  bool sendmmsg_ok = true;
  bool active = false;     // handling a batch: sends wait, output is flushed once
  bool flush_due = false;  // a record of the batch was handed on
  bool laid_out = false;   // the receive headers are set up
  unsigned rx_used = 0;    // records the last receive filled
  unsigned tx_count = 0;
  OamRecord rx[kBatchRecords];
  sockaddr_nl source[kBatchRecords];
  iovec rx_iov[kBatchRecords];
  alignas(cmsghdr) unsigned char control[kBatchRecords][CMSG_SPACE(sizeof(ucred))];
  mmsghdr rx_msg[kBatchRecords];
  OamRecord tx[kBatchRecords];
};

// Receives what is queued, up to a batch, without waiting: the result of
// recvmmsg (records in core.batch.rx), -1 with errno ENOSYS once the
// kernel has refused it.
int receive_batch(Core& core);
// Inside a batch sends wait in core.batch.tx; end_batch sends them, each
// failure reported as "tx_oam" as a single send's would be, then flushes
// the output when a record of the batch was handed on.
void begin_batch(Core& core);
void end_batch(Core& core);
// The flush after a record is handed on: at once, or at the batch's end.
void flush_after_record(Core& core);

}  // namespace atmoam
