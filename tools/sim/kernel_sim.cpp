#include "tools/sim/kernel_sim.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace atmoam::sim {

namespace {

constexpr std::size_t kReceiveBufferSize = 65536;

std::string timeout_text(std::chrono::milliseconds timeout) {
  return "after " + std::to_string(timeout.count()) + " ms";
}

// The uid of the SCM_CREDENTIALS the kernel attached; nobody's when none.
uint32_t sender_uid(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS || c->cmsg_len < CMSG_LEN(sizeof(ucred))) {
      continue;
    }
    ucred cred{};
    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
    return cred.uid;
  }
  return 65534;
}

}  // namespace

KernelSim::KernelSim() {
  if (!port_.ok()) {
    error_ = "simulator port: " + port_.error();
    return;
  }
  if (!sync_port_.ok()) {
    error_ = "simulator sync port: " + sync_port_.error();
    return;
  }
  const int on = 1;
  if (::setsockopt(port_.fd(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    error_ = std::string("SO_PASSCRED: ") + std::strerror(errno);
    return;
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    error_ = std::string("eventfd: ") + std::strerror(errno);
    return;
  }
  receiver_ = std::thread([this] { receive_loop(); });
  scheduler_ = std::thread([this] { schedule_loop(); });
}

KernelSim::~KernelSim() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
  }
  if (receiver_.joinable()) receiver_.join();
  if (scheduler_.joinable()) scheduler_.join();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

uint32_t KernelSim::daemon_port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return daemon_port_;
}

void KernelSim::set_record_hook(RecordHook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

std::vector<ReceivedRecord> KernelSim::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

std::size_t KernelSim::record_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_.size();
}

std::vector<std::string> KernelSim::errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_;
}

bool KernelSim::wait_for_records(std::size_t n, std::chrono::milliseconds timeout, std::string* why) const {
  std::unique_lock<std::mutex> lock(mu_);
  if (changed_.wait_for(lock, timeout, [&] { return records_.size() >= n; })) return true;
  if (why != nullptr) {
    *why = "simulator: waited for " + std::to_string(n) + " record(s), got " + std::to_string(records_.size()) + " " +
           timeout_text(timeout);
  }
  return false;
}

bool KernelSim::wait_for_daemon(std::chrono::milliseconds timeout, std::string* why) const {
  std::unique_lock<std::mutex> lock(mu_);
  if (changed_.wait_for(lock, timeout, [&] { return daemon_port_ != 0; })) return true;
  if (why != nullptr) *why = "simulator: no record from the daemon " + timeout_text(timeout);
  return false;
}

bool KernelSim::sync(std::chrono::milliseconds timeout, std::string* why) {
  uint64_t mark = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mark = ++syncs_sent_;
  }
  uint8_t bytes[sizeof mark];
  std::memcpy(bytes, &mark, sizeof mark);  // read back by this process only
  if (!sync_port_.send_to(port(), bytes, sizeof bytes, why)) return false;
  std::unique_lock<std::mutex> lock(mu_);
  if (changed_.wait_for(lock, timeout, [&] { return syncs_seen_ >= mark; })) return true;
  if (why != nullptr) *why = "simulator: sync marker " + std::to_string(mark) + " not seen " + timeout_text(timeout);
  return false;
}

bool KernelSim::send(const Record& rec, std::string* why) const { return send_bytes(rec.data(), rec.size(), why); }

bool KernelSim::send_bytes(const uint8_t* data, std::size_t len, std::string* why) const {
  const uint32_t to = daemon_port();
  if (to == 0) {
    if (why != nullptr) *why = "simulator: the daemon's port is not known yet (no record from it)";
    return false;
  }
  return send_to(to, data, len, why);
}

bool KernelSim::send_bytes_now(const uint8_t* data, std::size_t len, std::string* why) const {
  const uint32_t to = daemon_port();
  if (to == 0) {
    if (why != nullptr) *why = "simulator: the daemon's port is not known yet (no record from it)";
    return false;
  }
  return port_.send_to(to, data, len, why, MSG_DONTWAIT);
}

bool KernelSim::send_to(uint32_t to, const uint8_t* data, std::size_t len, std::string* why) const {
  return port_.send_to(to, data, len, why);
}

void KernelSim::send_after(std::chrono::milliseconds delay, const Record& rec) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    scheduled_.push_back(Scheduled{Clock::now() + delay, rec});
  }
  changed_.notify_all();
}

void KernelSim::note_error(std::string text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    errors_.push_back(std::move(text));
  }
  changed_.notify_all();
}

void KernelSim::take_message(const uint8_t* data, std::size_t len, uint32_t source, uint32_t uid) {
  if (source == sync_port_.port()) {
    uint64_t mark = 0;
    if (len == sizeof mark) std::memcpy(&mark, data, sizeof mark);
    {
      std::lock_guard<std::mutex> lock(mu_);
      syncs_seen_ = std::max(syncs_seen_, mark);
    }
    changed_.notify_all();
    return;
  }
  ReceivedRecord rec;
  std::memcpy(rec.bytes.data(), data, std::min(len, rec.bytes.size()));
  rec.length = len;
  rec.source_port = source;
  rec.source_uid = uid;
  rec.at = Clock::now();
  RecordHook hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    rec.index = records_.size();
    if (daemon_port_ == 0) daemon_port_ = source;
    records_.push_back(rec);
    hook = hook_;
  }
  changed_.notify_all();
  if (hook) hook(*this, rec);
}

void KernelSim::receive_loop() {
  std::vector<uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    pollfd p[2] = {{port_.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      note_error(std::string("simulator poll: ") + std::strerror(errno));
      return;
    }
    if (p[1].revents != 0) return;
    if (p[0].revents == 0) continue;
    sockaddr_nl source{};
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr msg{};
    msg.msg_name = &source;
    msg.msg_namelen = sizeof source;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(port_.fd(), &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) note_error(std::string("simulator recvmsg: ") + std::strerror(errno));
      continue;
    }
    take_message(buffer.data(), std::min(static_cast<std::size_t>(n), buffer.size()), source.nl_pid,
                 sender_uid(msg));
  }
}

void KernelSim::schedule_loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (scheduled_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto first = std::min_element(scheduled_.begin(), scheduled_.end(),
                                  [](const Scheduled& a, const Scheduled& b) { return a.due < b.due; });
    if (const Clock::time_point due = first->due; Clock::now() < due) {
      // A copy: wait_until reads its time again after waking, and a send
      // scheduled meanwhile may have moved the vector's elements.
      changed_.wait_until(lock, due);
      continue;
    }
    const Record rec = first->rec;
    scheduled_.erase(first);
    const uint32_t to = daemon_port_;
    lock.unlock();
    std::string why;
    const bool sent = to != 0 && port_.send_to(to, rec.data(), rec.size(), &why);
    lock.lock();
    if (!sent) errors_.push_back(to == 0 ? "simulator: delayed send before the daemon's port was known" : why);
  }
}

}  // namespace atmoam::sim
