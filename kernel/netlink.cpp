#include "kernel/netlink.h"

#include <stdio_ext.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/core.h"

namespace atmoam {

static bool send_one(Core& core, const OamRecord& rec);

// The sendmmsg headers over the held records, laid out once: a send
// changes none of them.
static void lay_out_held(HeldSends& h) {
  if (h.laid_out) return;
  h.kernel = oam_netlink_address(0);
  for (unsigned i = 0; i < kBatchRecords; ++i) lay_out_send(h.msg[i], h.iov[i], h.rec[i].bytes, h.kernel);
  h.laid_out = true;
}

// The held records go out in order, with sendmmsg; the first record of a
// run that sendmmsg could not send failed, the rest are tried again. Each
// failed send prints "tx_oam", as a single send's would.
static void send_held(Core& core) {
  NetlinkBatch& b = core.batch;
  HeldSends& h = b.held;
  const unsigned n = h.count;
  h.count = 0;
  unsigned at = 0;
  if (b.enabled && b.sendmmsg_ok) {
    lay_out_held(h);
    while (at < n && b.sendmmsg_ok) {
      const int sent = core.sys.sendmmsg(core.oam_socket, h.msg + at, n - at, 0);
      if (sent > 0) {
        at += static_cast<unsigned>(sent);
      } else if (sent < 0 && errno == ENOSYS) {
        b.sendmmsg_ok = false;
      } else {
        std::fputs("tx_oam", core.out);
        ++at;
      }
    }
  }
  for (; at < n; ++at) {
    if (!send_one(core, h.rec[at])) std::fputs("tx_oam", core.out);
  }
}

// Inside a batch the record joins the held ones: true when it was taken
// (its CRC-10 already filled in). A full hold goes out first.
static bool keep_for_batch_end(Core& core, const OamRecord& rec) {
  HeldSends& h = core.batch.held;
  if (!h.holding) return false;
  if (h.count == kBatchRecords) send_held(core);
  copy_record(&h.rec[h.count++], rec);
  return true;
}

int create_nl_socket(Core& core) {
  // Close-on-exec: the event script must not inherit the OAM socket and
  // take records meant for the daemon.
  core.oam_socket = core.sys.socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, kNetlinkOam);
  if (core.oam_socket < 0) std::fputs("Error opening OAM socket", core.out);

  sockaddr_nl local = oam_netlink_address(core.pid);
  if (core.sys.bind(core.oam_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    std::fputs(" Error binding OAM socket", core.out);
  }

  // The sender's credentials come with every record (see
  // from_trusted_sender). A kernel without them leaves the port rule.
  const int on = 1;
  core.sys.setsockopt(core.oam_socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);

  socklen_t len = sizeof local;
  if (core.sys.getsockname(core.oam_socket, reinterpret_cast<sockaddr*>(&local), &len) < 0) {
    std::fputs("cannot getsockname", core.out);
    return -1;
  }
  if (len != sizeof local || local.nl_family != AF_NETLINK) return -1;
  return 0;
}

int send_oam(Core& core, OamRecord* rec, CrcFill fill) {
  if (rec == nullptr) return -1;
  if (fill == CrcFill::kAnswer && rec == core.dispatched) {
    fill_crc10_of_answer(rec);
  } else {
    fill_crc10(rec);
  }
  if (keep_for_batch_end(core, *rec)) return 0;  // it goes out at the batch's end
  if (!send_one(core, *rec)) {
    std::fputs("tx_oam", core.out);
    return -1;
  }
  return 0;
}

namespace {

// The slot's control room holds one credentials message and no more: any
// other first, or one cut short, is no root's.
bool sent_by_root(const msghdr& received) {
  if ((received.msg_flags & MSG_CTRUNC) != 0) return false;
  const cmsghdr* c = CMSG_FIRSTHDR(&received);
  if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) return false;
  if (c->cmsg_len < CMSG_LEN(sizeof(ucred))) return false;
  uid_t uid = 0;
  std::memcpy(&uid, CMSG_DATA(c) + offsetof(ucred, uid), sizeof uid);
  return uid == 0;
}

}  // namespace

bool slot_holds_record(const RecordSlots& slots, unsigned i) {
  const mmsghdr& m = slots.msg[i];
  // The slot's own address, typed and aligned; the receive says how much
  // of it it filled.
  const sockaddr_nl& source = slots.source[i];
  if (m.msg_len != kRecordSize || m.msg_hdr.msg_namelen < sizeof source) return false;
  // multicast is no one's command
  if (source.nl_family != AF_NETLINK || source.nl_groups != 0) return false;
  return source.nl_pid == 0 || sent_by_root(m.msg_hdr);
}

// A slot's message header over its record, source and credentials: laid
// out once. The record and the source are left as the last receive filled
// them: only a record that a receive filled whole, from a source as long
// as a netlink address, is ever read (slot_holds_record).
[[gnu::always_inline]] static inline void lay_out_slot(RecordSlots& s, unsigned i) {
  s.iov[i] = iovec{s.rec[i].bytes, kRecordSize};
  msghdr& m = s.msg[i].msg_hdr;
  m = msghdr{};
  m.msg_name = &s.source[i];
  m.msg_iov = &s.iov[i];
  m.msg_iovlen = 1;
  m.msg_control = s.control[i];
}

// What a receive changed in a slot's header put back: the lengths it
// filled in and the flags.
static void reset_slot(RecordSlots& s, unsigned i) {
  msghdr& m = s.msg[i].msg_hdr;
  m.msg_namelen = sizeof s.source[i];
  m.msg_controllen = sizeof s.control[i];
  m.msg_flags = 0;
  s.msg[i].msg_len = 0;
}

// Inline in the receive (and so is lay_out_slot): prepare_slots, below,
// serves the programs measured against the daemon, and the firmware's
// receive stays as small as it was.
[[gnu::always_inline]] static inline void ready_slots(RecordSlots& slots) {
  // The headers are laid out once; afterwards only what the last receive
  // changed is put back.
  if (!slots.laid_out) {
    for (unsigned i = 0; i < kBatchRecords; ++i) lay_out_slot(slots, i);
    slots.used = kBatchRecords;
    slots.laid_out = true;
  }
  for (unsigned i = 0; i < slots.used; ++i) reset_slot(slots, i);
  slots.used = 0;
}

void prepare_slots(RecordSlots& slots) { ready_slots(slots); }

int receive_records(Core& core, RecordSlots& slots, unsigned max, bool wait) {
  if (max == 0 || max > kBatchRecords) max = kBatchRecords;
  ready_slots(slots);
  NetlinkBatch& b = core.batch;
  if (b.enabled && b.recvmmsg_ok && max > 1) {
    const bool waits = wait && b.receive_waits;
    const int n = waits ? core.sys.receive_waiting(core.oam_socket, slots.msg, max)
                        : core.sys.recvmmsg(core.oam_socket, slots.msg, max, MSG_DONTWAIT);
    if (n > 0) slots.used = static_cast<unsigned>(n);
    if (n >= 0 || errno != ENOSYS) return n;
    // Without a receive that waits, the one that does not (then without
    // recvmmsg, the one-record call).
    if (waits) {
      b.receive_waits = false;
      return receive_records(core, slots, max, false);
    }
    b.recvmmsg_ok = false;
  }
  // A batch of one.
  slots.used = 1;
  const ssize_t n = core.sys.recvmsg(core.oam_socket, &slots.msg[0].msg_hdr, MSG_DONTWAIT);
  if (n < 0) return -1;
  slots.msg[0].msg_len = static_cast<unsigned>(n);
  return 1;
}

ReceiveFailure receive_failure(int error) {
  if (error == ENOBUFS) return ReceiveFailure::kOverrun;
  if (error == EINTR) return ReceiveFailure::kInterrupted;
  if (error == EAGAIN || error == EWOULDBLOCK) return ReceiveFailure::kEmpty;
  return ReceiveFailure::kBroken;
}

static bool send_one(Core& core, const OamRecord& rec) {
  sockaddr_nl kernel = oam_netlink_address(0);
  iovec iov;
  mmsghdr msg;
  lay_out_send(msg, iov, rec.bytes, kernel);
  return core.sys.sendmsg(core.oam_socket, &msg.msg_hdr, 0) >= 0;
}

void start_holding_sends(Core& core) {
  core.batch.held.holding = true;
  core.batch.held.flush_due = false;
}

void release_held_sends(Core& core) {
  HeldSends& h = core.batch.held;
  if (!h.holding) return;
  h.holding = false;
  send_held(core);
  if (h.flush_due) std::fflush(core.out);
  h.flush_due = false;
}

bool holding_sends(const Core& core) { return core.batch.held.holding; }

void mark_cell(Core& core) {
  if (core.cell_marks) {
    // Alone, and with nothing before it in the stream, straight out.
    if (!core.batch.held.holding && core.out_direct.write != nullptr && __fpending(core.out) == 0) {
      core.out_direct.write(core.out_direct.cookie, "l", 1);
      return;
    }
    // The daemon has one thread: its output needs no lock, and an "l" for
    // every cell is worth the call without one.
    putc_unlocked('l', core.out);
  }
  flush_after_record(core);
}

void flush_after_record(Core& core) {
  if (core.batch.held.holding) {
    core.batch.held.flush_due = true;
  } else if (__fpending(core.out) != 0) {  // a flush of nothing still costs a cell's worth of the C library
    std::fflush(core.out);
  }
}

}  // namespace atmoam
