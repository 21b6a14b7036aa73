#include "kernel/netlink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/core.h"

namespace atmoam {

static void send_waiting(Core& core);
static bool send_one(Core& core, const OamRecord& rec);

static sockaddr_nl netlink_address(uint32_t port) {
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pad = 0;
  a.nl_pid = port;
  a.nl_groups = 0;
  return a;
}

int create_nl_socket(Core& core) {
  // Close-on-exec: the event script must not inherit the OAM socket and
  // take records meant for the daemon.
  core.oam_socket = core.sys.socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, kNetlinkOam);
  if (core.oam_socket < 0) std::fputs("Error opening OAM socket", core.out);

  sockaddr_nl local = netlink_address(core.pid);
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

int send_oam(Core& core, OamRecord* rec) {
  if (rec == nullptr) return -1;
  NetlinkBatch& b = core.batch;
  if (b.active) {
    if (b.tx_count == kBatchRecords) send_waiting(core);
    fill_crc10(rec);
    b.tx[b.tx_count++] = *rec;
    return 0;  // its failure, if any, is reported at the batch's end
  }
  fill_crc10(rec);
  if (!send_one(core, *rec)) {
    std::fputs("tx_oam", core.out);
    return -1;
  }
  return 0;
}

void setup_receiver(Receiver& rx, OamRecord* buffer) {
  rx.buffer = buffer;
  std::memset(buffer, 0, sizeof *buffer);
  rx.iov.iov_base = buffer->bytes;
  rx.iov.iov_len = kRecordSize;
  rx.msg = msghdr{};
  rx.msg.msg_name = &rx.source;
  rx.msg.msg_namelen = sizeof rx.source;
  rx.msg.msg_iov = &rx.iov;
  rx.msg.msg_iovlen = 1;
  rx.msg.msg_control = rx.control;
  rx.msg.msg_controllen = sizeof rx.control;
}

ssize_t receive_record(Core& core, Receiver& rx) {
  std::memset(rx.buffer, 0, sizeof *rx.buffer);
  rx.source = sockaddr_nl{};
  rx.msg.msg_namelen = sizeof rx.source;
  rx.msg.msg_flags = 0;
  rx.msg.msg_control = rx.control;
  rx.msg.msg_controllen = sizeof rx.control;
  return core.sys.recvmsg(core.oam_socket, &rx.msg, MSG_DONTWAIT);
}

namespace {

bool sent_by_root(const msghdr& received) {
  if ((received.msg_flags & MSG_CTRUNC) != 0) return false;
  // msg is read only; CMSG_NXTHDR takes it by pointer to non-const.
  auto* msg = const_cast<msghdr*>(&received);
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
    if (c->cmsg_len < CMSG_LEN(sizeof(ucred))) return false;
    ucred cred{};
    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
    return cred.uid == 0;
  }
  return false;
}

}  // namespace

bool from_trusted_sender(const msghdr& msg) {
  if (msg.msg_name == nullptr || msg.msg_namelen < sizeof(sockaddr_nl)) return false;
  sockaddr_nl source{};
  std::memcpy(&source, msg.msg_name, sizeof source);
  if (source.nl_family != AF_NETLINK) return false;
  if (source.nl_groups != 0) return false;  // multicast is no one's command
  return source.nl_pid == 0 || sent_by_root(msg);
}

bool from_trusted_sender(const Receiver& rx) { return from_trusted_sender(rx.msg); }

int receive_batch(Core& core) {
  NetlinkBatch& b = core.batch;
  if (!b.recvmmsg_ok) {
    errno = ENOSYS;
    return -1;
  }
  // The message headers are laid out once; afterwards only what the last
  // receive changed is put back (a buffer is zero before it is received
  // into, as the one-record receive's is).
  const unsigned reset = b.laid_out ? b.rx_used : kBatchRecords;
  for (unsigned i = 0; i < reset; ++i) {
    std::memset(&b.rx[i], 0, sizeof b.rx[i]);
    b.source[i] = sockaddr_nl{};
    b.rx_iov[i] = iovec{b.rx[i].bytes, kRecordSize};
    msghdr& m = b.rx_msg[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &b.source[i];
    m.msg_namelen = sizeof b.source[i];
    m.msg_iov = &b.rx_iov[i];
    m.msg_iovlen = 1;
    m.msg_control = b.control[i];
    m.msg_controllen = sizeof b.control[i];
    b.rx_msg[i].msg_len = 0;
  }
  b.laid_out = true;
  const int n = core.sys.recvmmsg(core.oam_socket, b.rx_msg, kBatchRecords, MSG_DONTWAIT);
  b.rx_used = n > 0 ? static_cast<unsigned>(n) : 0;
  if (n < 0 && errno == ENOSYS) b.recvmmsg_ok = false;
  return n;
}

void begin_batch(Core& core) {
  core.batch.active = true;
  core.batch.flush_due = false;
}

void flush_after_record(Core& core) {
  if (core.batch.active) {
    core.batch.flush_due = true;
  } else {
    std::fflush(core.out);
  }
}

static bool send_one(Core& core, const OamRecord& rec) {
  sockaddr_nl kernel = netlink_address(0);
  iovec iov{const_cast<uint8_t*>(rec.bytes), kRecordSize};
  msghdr msg{};
  msg.msg_name = &kernel;
  msg.msg_namelen = sizeof kernel;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  return core.sys.sendmsg(core.oam_socket, &msg, 0) >= 0;
}

// Sends the batch's waiting records in order; the first of a run that
// sendmmsg could not send failed, the rest are tried again.
static void send_waiting(Core& core) {
  NetlinkBatch& b = core.batch;
  sockaddr_nl kernel = netlink_address(0);
  iovec iov[kBatchRecords];
  mmsghdr msgs[kBatchRecords];
  for (unsigned i = 0; i < b.tx_count; ++i) {
    iov[i] = iovec{b.tx[i].bytes, kRecordSize};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = &kernel;
    msgs[i].msg_hdr.msg_namelen = sizeof kernel;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  unsigned at = 0;
  while (at < b.tx_count && b.sendmmsg_ok) {
    const int n = core.sys.sendmmsg(core.oam_socket, msgs + at, b.tx_count - at, 0);
    if (n > 0) {
      at += static_cast<unsigned>(n);
    } else if (n < 0 && errno == ENOSYS) {
      b.sendmmsg_ok = false;
    } else {
      std::fputs("tx_oam", core.out);
      ++at;
    }
  }
  for (; at < b.tx_count; ++at) {
    if (!send_one(core, b.tx[at])) std::fputs("tx_oam", core.out);
  }
  b.tx_count = 0;
}

void end_batch(Core& core) {
  NetlinkBatch& b = core.batch;
  if (!b.active) return;
  send_waiting(core);
  b.active = false;
  if (b.flush_due) std::fflush(core.out);
  b.flush_due = false;
}

}  // namespace atmoam
