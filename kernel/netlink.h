// The OAM socket: one NETLINK_USERSOCK socket bound to the daemon's process
// id. Every message either way is one 56-byte record, with no netlink
// header in front of it.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "kernel/oam_record.h"
#include "protocol/netlink.h"

namespace atmoam {

struct Core;

// Opens and binds the OAM socket into core.oam_socket (negative on
// failure). 0 when it is open, bound and reports a netlink address.
int create_nl_socket(Core& core);

// How send_oam fills in the CRC-10: a full pass over the payload, or, for
// the answer made in place from the record the dispatch handles
// (Core::dispatched; nothing in its payload changed since its check but
// byte 5), derived from the check's (fill_crc10_of_answer). Any other
// record sent as an answer gets the full pass.
enum class CrcFill { kFull, kAnswer };

// Fills in the CRC-10 and sends the record to the kernel (port 0).
// 0 when the kernel took it; -1 for a null record or a failed send. While
// the sends are held (inside a batch) the record waits with them and 0 is
// returned; its failure, if any, is reported when it goes out.
int send_oam(Core& core, OamRecord* rec, CrcFill fill = CrcFill::kFull);

// Records taken per receive: small enough that a timer callback waits for
// well under a millisecond, large enough that the three system calls of a
// batch cost little per record.
inline constexpr unsigned kBatchRecords = 32;

// The receive slots: records with their sources and credentials. One
// receive fills slots 0 and up.
struct RecordSlots {
  OamRecord rec[kBatchRecords];
  sockaddr_nl source[kBatchRecords];
  iovec iov[kBatchRecords];
  alignas(cmsghdr) unsigned char control[kBatchRecords][CMSG_SPACE(sizeof(ucred))];
  mmsghdr msg[kBatchRecords];
  unsigned used = 0;      // slots the last receive filled
  bool laid_out = false;  // the message headers are set up
};

// Inside a batch of several records the answers are held and go out with
// one sendmmsg at its end, and standard output is flushed once there.
struct HeldSends {
  HeldSends() = default;
  // The headers point into the object itself.
  HeldSends(const HeldSends&) = delete;
  HeldSends& operator=(const HeldSends&) = delete;

  bool holding = false;
  bool flush_due = false;  // a record was handed on since holding began
  bool laid_out = false;   // the headers below are set up
  unsigned count = 0;
  OamRecord rec[kBatchRecords];
  // The sendmmsg headers over `rec`, to the kernel: laid out on the first
  // batch sent.
  sockaddr_nl kernel;
  iovec iov[kBatchRecords];
  mmsghdr msg[kBatchRecords];
};

// Which calls the kernel takes, and what a batch holds. Several records
// are received with one recvmmsg and sent with one sendmmsg; kernels
// before 2.6.33 (recvmmsg) and 3.0 (sendmmsg) refuse them with ENOSYS, and
// the one-record calls are used from then on.
struct NetlinkBatch {
  bool enabled = true;  // false: the one-record calls only (ATMOAM_BATCH=0)
  bool recvmmsg_ok = true;
  bool sendmmsg_ok = true;
  bool receive_waits = true;  // false: the receive cannot wait (ENOSYS); poll waits
  HeldSends held;
};

// Receives what is queued, up to `max` records (at least 1, at most
// kBatchRecords): the number of slots filled, or -1 with errno. Without
// `wait` it never waits. With it, a batch receive waits for the first
// record, and a signal ends that wait (-1 with EAGAIN or EINTR); where the
// receive cannot wait (ENOSYS: receive_waits is false from then on) it
// does not. A slot's record is what a receive put there: read it only
// where slot_holds_record says a receive filled it whole. One record is
// received with recvmsg, without waiting, when batches are off, refused
// or max is 1.
int receive_records(Core& core, RecordSlots& slots, unsigned max, bool wait = false);

// The slots made ready for a receive into slots.msg: laid out the first
// time, afterwards what the last receive changed put back. A receive of
// its own then sets slots.used to the number of slots it filled.
void prepare_slots(RecordSlots& slots);

// What a failed receive (receive_records returned -1) means, by its errno.
enum class ReceiveFailure {
  kOverrun,      // ENOBUFS: the kernel dropped records; those queued can be taken at once
  kInterrupted,  // EINTR: nothing was taken, try again
  kEmpty,        // EAGAIN, EWOULDBLOCK: nothing is queued
  kBroken,       // anything else: the socket is unusable for now
};
ReceiveFailure receive_failure(int error);

// Whether slot i holds a record: exactly 56 bytes (a longer message is cut
// to 56) from a trusted sender: the kernel (port 0, no multicast group) or
// a process running as root. A kernel module that relays a client's record
// by cloning it keeps the client's port and credentials, so the sender's
// uid decides, not its port.
bool slot_holds_record(const RecordSlots& slots, unsigned i);

// From now on send_oam holds the records it is given, and the flush after
// a record waits, until release_held_sends.
void start_holding_sends(Core& core);
// What is held goes out: the answers, then the output. Nothing when the
// sends are not held.
void release_held_sends(Core& core);
bool holding_sends(const Core& core);

// The flush of standard output after a record is handed on: at once, or
// at the batch's end while the sends are held.
void flush_after_record(Core& core);
// A received loopback cell's "l" (where the marks are on), and the flush
// after it.
void mark_cell(Core& core);

}  // namespace atmoam
