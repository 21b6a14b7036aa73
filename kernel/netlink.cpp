#include "kernel/netlink.h"

#include <cstring>

#include "daemon/core.h"

namespace atmoam {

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
  sockaddr_nl kernel = netlink_address(0);
  iovec iov{rec->bytes, kRecordSize};
  msghdr msg{};
  msg.msg_name = &kernel;
  msg.msg_namelen = sizeof kernel;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  fill_crc10(rec);
  if (core.sys.sendmsg(core.oam_socket, &msg, 0) < 0) {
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

bool sent_by_root(const Receiver& rx) {
  if ((rx.msg.msg_flags & MSG_CTRUNC) != 0) return false;
  // msg is read only; CMSG_NXTHDR takes it by pointer to non-const.
  auto* msg = const_cast<msghdr*>(&rx.msg);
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

bool from_trusted_sender(const Receiver& rx) {
  if (rx.msg.msg_namelen < sizeof(sockaddr_nl) || rx.source.nl_family != AF_NETLINK) return false;
  if (rx.source.nl_groups != 0) return false;  // multicast is no one's command
  return rx.source.nl_pid == 0 || sent_by_root(rx);
}

}  // namespace atmoam
