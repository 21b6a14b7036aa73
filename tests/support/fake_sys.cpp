#include "tests/support/fake_sys.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

extern char** environ;

namespace atmoam::test {

namespace {

constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

int64_t to_ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * kNsPerSec + t.tv_nsec; }

timespec from_ns(int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / kNsPerSec);
  t.tv_nsec = static_cast<long>(ns % kNsPerSec);
  return t;
}

bool valid_timespec(const timespec& t) { return t.tv_sec >= 0 && t.tv_nsec >= 0 && t.tv_nsec < kNsPerSec; }

timer_t handle_of(std::size_t index) { return reinterpret_cast<timer_t>(static_cast<intptr_t>(index + 1)); }

std::size_t index_of(timer_t handle) { return static_cast<std::size_t>(reinterpret_cast<intptr_t>(handle)) - 1; }

std::string name_of(const char* entry) {
  const char* eq = std::strchr(entry, '=');
  return eq == nullptr ? std::string(entry) : std::string(entry, static_cast<std::size_t>(eq - entry));
}

int fail_with(int err) {
  errno = err;
  return -1;
}

}  // namespace

FakeSys::FakeSys() : rt_min_value(SIGRTMIN), rt_max_value(SIGRTMAX) {}

FakeSys::~FakeSys() {
  // Put the real environment back before the buffers it may point at go.
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  for (auto& [p, size] : live_) std::free(p);
}

// ---- memory

bool FakeSys::alloc_should_fail(std::size_t size) {
  if (fail_allocation_if && fail_allocation_if(size)) return true;
  if (alloc_skip_ > 0) {
    --alloc_skip_;
    return false;
  }
  if (alloc_fail_ > 0) {
    --alloc_fail_;
    return true;
  }
  return false;
}

void* FakeSys::allocate(std::size_t size) {
  sizes_.push_back(size);
  if (alloc_should_fail(size)) {
    ++failed_allocations_;
    errno = ENOMEM;
    return nullptr;
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  // Fresh memory is not zero in the daemon either: fill it so that code
  // relying on zeroed memory shows.
  std::memset(p, 0xA5, size);
  live_[p] = size;
  return p;
}

void FakeSys::release(void* p) {
  if (p == nullptr) return;
  auto it = live_.find(p);
  if (it == live_.end()) {
    ++bad_releases_;  // not ours or already released: never hand it to free
    return;
  }
  live_.erase(it);
  std::free(p);
}

std::size_t FakeSys::live_bytes() const {
  std::size_t n = 0;
  for (const auto& [p, size] : live_) n += size;
  return n;
}

// ---- sockets

int FakeSys::socket(int domain, int type, int protocol) {
  int result;
  if (domain == AF_NETLINK) {
    result = fail_socket_errno != 0 ? fail_with(fail_socket_errno) : kNetlinkFd;
    if (result >= 0) netlink_open_ = true;
  } else if (domain == AF_ATMPVC) {
    result = fail_atm_socket_errno != 0 ? fail_with(fail_atm_socket_errno) : next_atm_fd_++;
    if (result >= 0) open_atm_.push_back(result);
    atm_calls.push_back(AtmCall{AtmCall::kSocket, result, domain, type, protocol, {}, result});
  } else {
    result = fail_with(EAFNOSUPPORT);
  }
  const int saved = errno;
  socket_calls.push_back(SocketCall{domain, type, protocol, result});
  errno = saved;
  return result;
}

int FakeSys::bind(int fd, const sockaddr* addr, socklen_t len) {
  if (fd == kNetlinkFd && netlink_open_) {
    if (fail_bind_errno != 0) return fail_with(fail_bind_errno);
    sockaddr_nl a{};
    std::memcpy(&a, addr, std::min<std::size_t>(len, sizeof a));
    bound_address = a;
    bound_length = len;
    return 0;
  }
  if (std::find(open_atm_.begin(), open_atm_.end(), fd) != open_atm_.end()) {
    const auto* b = reinterpret_cast<const uint8_t*>(addr);
    const int result = fail_atm_bind_errno != 0 ? fail_with(fail_atm_bind_errno) : 0;
    const int saved = errno;
    atm_calls.push_back(AtmCall{AtmCall::kBind, fd, static_cast<int>(len), 0, 0, {b, b + len}, result});
    errno = saved;
    return result;
  }
  return fail_with(EBADF);
}

int FakeSys::getsockname(int fd, sockaddr* addr, socklen_t* len) {
  if (fd != kNetlinkFd || !netlink_open_) return fail_with(EBADF);
  if (fail_getsockname_errno != 0) return fail_with(fail_getsockname_errno);
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  if (bound_address) a.nl_pid = bound_address->nl_pid;
  if (getsockname_family) a.nl_family = *getsockname_family;
  std::memcpy(addr, &a, std::min<std::size_t>(*len, sizeof a));
  *len = getsockname_len.value_or(sizeof a);
  return 0;
}

int FakeSys::setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  if (fd == kNetlinkFd && netlink_open_) {
    int v = 0;
    std::memcpy(&v, value, std::min<std::size_t>(len, sizeof v));
    netlink_options.push_back(SocketOption{level, name, v});
    return 0;
  }
  if (std::find(open_atm_.begin(), open_atm_.end(), fd) == open_atm_.end()) return fail_with(EBADF);
  const auto* b = static_cast<const uint8_t*>(value);
  const auto refused = refuse_atm_option.find(name);
  const int err = refused != refuse_atm_option.end() ? refused->second : fail_setsockopt_errno;
  const int result = err != 0 ? fail_with(err) : 0;
  const int saved = errno;
  atm_calls.push_back(AtmCall{AtmCall::kSetsockopt, fd, level, name, static_cast<int>(len), {b, b + len}, result});
  errno = saved;
  return result;
}

int FakeSys::close(int fd) {
  auto it = std::find(open_atm_.begin(), open_atm_.end(), fd);
  if (it != open_atm_.end()) {
    open_atm_.erase(it);
    atm_calls.push_back(AtmCall{AtmCall::kClose, fd, 0, 0, 0, {}, 0});
    return 0;
  }
  if (fd == kNetlinkFd && netlink_open_) {
    netlink_open_ = false;
    return 0;
  }
  // The file calls are real, so their descriptors are closed for real.
  if (fd >= 0 && ::close(fd) == 0) return 0;
  ++bad_closes;
  return fail_with(EBADF);
}

ssize_t FakeSys::sendmsg(int fd, const msghdr* msg, int flags) {
  SentMessage m;
  m.fd = fd;
  m.flags = flags;
  m.iov_count = msg->msg_iovlen;
  m.control_len = msg->msg_controllen;
  for (std::size_t i = 0; i < msg->msg_iovlen; ++i) {
    const iovec& v = msg->msg_iov[i];
    const std::size_t room = m.length < kRecordSize ? kRecordSize - m.length : 0;
    std::memcpy(m.record.bytes + m.length, v.iov_base, std::min(room, v.iov_len));
    m.length += v.iov_len;
  }
  if (msg->msg_name != nullptr) {
    m.has_destination = true;
    m.destination_len = msg->msg_namelen;
    std::memcpy(&m.destination, msg->msg_name, std::min<std::size_t>(msg->msg_namelen, sizeof m.destination));
  }
  int err = 0;
  if (fd != kNetlinkFd || !netlink_open_) {
    err = EBADF;
  } else if (fail_sends) {
    err = ECONNREFUSED;
  } else if (fail_sends_left_ > 0) {
    --fail_sends_left_;
    err = ECONNREFUSED;
  }
  m.accepted = err == 0;
  sent.push_back(m);
  if (err != 0) return fail_with(err);
  return static_cast<ssize_t>(m.length);
}

std::vector<FakeSys::SentMessage> FakeSys::accepted_sends() const {
  std::vector<SentMessage> v;
  std::copy_if(sent.begin(), sent.end(), std::back_inserter(v), [](const SentMessage& m) { return m.accepted; });
  return v;
}

void FakeSys::inject(const OamRecord& rec, uint32_t source_port, uint32_t groups) {
  inject_bytes(std::vector<uint8_t>(rec.bytes, rec.bytes + kRecordSize), source_port, groups);
}

void FakeSys::inject_bytes(std::vector<uint8_t> bytes, uint32_t source_port, uint32_t groups) {
  rx_queue_.push_back(Inbound{std::move(bytes), source_port, groups, source_port == 0 ? 0u : kNobodyUid, 0});
}

void FakeSys::inject_from_uid(const OamRecord& rec, uint32_t source_port, uint32_t uid) {
  rx_queue_.push_back(Inbound{std::vector<uint8_t>(rec.bytes, rec.bytes + kRecordSize), source_port, 0, uid, 0});
}

void FakeSys::inject_recv_error(int err) { rx_queue_.push_back(Inbound{{}, 0, 0, 0, err}); }

ssize_t FakeSys::recvmsg(int fd, msghdr* msg, int /*flags*/) {
  ++recv_calls;
  if (fd != kNetlinkFd || !netlink_open_) return fail_with(EBADF);
  if (rx_queue_.empty()) return fail_with(EAGAIN);
  Inbound in = std::move(rx_queue_.front());
  rx_queue_.pop_front();
  if (in.err != 0) return fail_with(in.err);

  std::size_t copied = 0;
  for (std::size_t i = 0; i < msg->msg_iovlen && copied < in.bytes.size(); ++i) {
    const iovec& v = msg->msg_iov[i];
    const std::size_t n = std::min(v.iov_len, in.bytes.size() - copied);
    std::memcpy(v.iov_base, in.bytes.data() + copied, n);
    copied += n;
  }
  msg->msg_flags = copied < in.bytes.size() ? MSG_TRUNC : 0;
  if (msg->msg_name != nullptr) {
    sockaddr_nl src{};
    src.nl_family = AF_NETLINK;
    src.nl_pid = in.port;
    src.nl_groups = in.groups;
    std::memcpy(msg->msg_name, &src, std::min<std::size_t>(msg->msg_namelen, sizeof src));
    msg->msg_namelen = sizeof src;
  }
  if (msg->msg_control != nullptr && msg->msg_controllen >= CMSG_SPACE(sizeof(ucred))) {
    std::memset(msg->msg_control, 0, msg->msg_controllen);
    cmsghdr* c = CMSG_FIRSTHDR(msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    ucred cred{};
    cred.pid = static_cast<pid_t>(in.port);
    cred.uid = in.uid;
    cred.gid = in.uid;
    std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
    msg->msg_controllen = CMSG_SPACE(sizeof(ucred));
  } else {
    if (msg->msg_control != nullptr) msg->msg_flags |= MSG_CTRUNC;
    msg->msg_controllen = 0;
  }
  return static_cast<ssize_t>(copied);
}

int FakeSys::recvmmsg(int fd, mmsghdr* msgs, unsigned count, int flags) {
  ++recvmmsg_calls;
  if (recvmmsg_enosys) return fail_with(ENOSYS);
  int n = 0;
  for (; static_cast<unsigned>(n) < count; ++n) {
    if (n > 0 && (rx_queue_.empty() || rx_queue_.front().err != 0)) break;
    const ssize_t got = recvmsg(fd, &msgs[n].msg_hdr, flags);
    if (got < 0) return n > 0 ? n : -1;
    msgs[n].msg_len = static_cast<unsigned>(got);
  }
  return n;
}

int FakeSys::receive_waiting(int fd, mmsghdr* msgs, unsigned count) {
  ++receive_waiting_calls;
  if (!receive_waits) return fail_with(ENOSYS);
  if (wait_readable(fd, -1, nullptr) != 1) return fail_with(EAGAIN);
  return recvmmsg(fd, msgs, count, 0);
}

int FakeSys::sendmmsg(int fd, mmsghdr* msgs, unsigned count, int flags) {
  ++sendmmsg_calls;
  if (sendmmsg_enosys) return fail_with(ENOSYS);
  int n = 0;
  for (; static_cast<unsigned>(n) < count; ++n) {
    const ssize_t sent_bytes = sendmsg(fd, &msgs[n].msg_hdr, flags);
    if (sent_bytes < 0) return n > 0 ? n : -1;
    msgs[n].msg_len = static_cast<unsigned>(sent_bytes);
  }
  return n;
}

// ---- timers and signals

int FakeSys::empty_signal_set(sigset_t* set) {
  if (fail_empty_signal_set_errno != 0) return fail_with(fail_empty_signal_set_errno);
  return sigemptyset(set);
}

int FakeSys::install_timer_signal(int signo, const sigset_t& /*mask*/) {
  installed_signals.push_back(signo);
  if (fail_install_signal_errno != 0) return fail_with(fail_install_signal_errno);
  return 0;
}

int FakeSys::timer_create(int signo, timer_t* timer) {
  if (fail_timer_create_errno != 0) return fail_with(fail_timer_create_errno);
  FakeTimer t;
  t.signo = signo;
  timers_.push_back(t);
  *timer = handle_of(timers_.size() - 1);
  return 0;
}

FakeSys::FakeTimer* FakeSys::live_timer(timer_t handle, bool count_bad) {
  const std::size_t i = index_of(handle);
  if (i < timers_.size() && !timers_[i].deleted) return &timers_[i];
  if (count_bad) ++bad_timer_calls;
  return nullptr;
}

int FakeSys::timer_settime(timer_t timer, const itimerspec* value) {
  FakeTimer* t = live_timer(timer);
  if (t == nullptr) return fail_with(EINVAL);
  if (!valid_timespec(value->it_value) || !valid_timespec(value->it_interval)) return fail_with(EINVAL);
  settime_log.push_back(SettimeCall{timer, t->signo, *value, now_ns_});
  const int64_t first = to_ns(value->it_value);
  t->interval_ns = to_ns(value->it_interval);
  t->armed = first != 0;
  t->deadline_ns = t->armed ? now_ns_ + first : 0;
  return 0;
}

int FakeSys::timer_gettime(timer_t timer, itimerspec* value) {
  FakeTimer* t = live_timer(timer);
  if (t == nullptr) return fail_with(EINVAL);
  value->it_value = t->armed ? from_ns(t->deadline_ns - now_ns_) : timespec{};
  value->it_interval = from_ns(t->interval_ns);
  return 0;
}

int FakeSys::timer_delete(timer_t timer) {
  FakeTimer* t = live_timer(timer);
  if (t == nullptr) return fail_with(EINVAL);
  t->deleted = true;
  t->armed = false;
  return 0;
}

const FakeSys::FakeTimer* FakeSys::timer(timer_t handle) const {
  const std::size_t i = index_of(handle);
  return i < timers_.size() ? &timers_[i] : nullptr;
}

const FakeSys::FakeTimer* FakeSys::timer_for_signal(int signo) const {
  for (const FakeTimer& t : timers_) {
    if (!t.deleted && t.signo == signo) return &t;
  }
  return nullptr;
}

std::size_t FakeSys::live_timers() const {
  return static_cast<std::size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](const FakeTimer& t) { return !t.deleted; }));
}

std::size_t FakeSys::armed_timers() const {
  return static_cast<std::size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](const FakeTimer& t) { return t.armed; }));
}

int64_t FakeSys::earliest_deadline() const {
  int64_t best = kNever;
  for (const FakeTimer& t : timers_) {
    if (t.armed && t.deadline_ns < best) best = t.deadline_ns;
  }
  return best;
}

void FakeSys::note_due_at(int64_t at) {
  now_ns_ = at;
  for (std::size_t i = 0; i < timers_.size(); ++i) {
    FakeTimer& t = timers_[i];
    if (!t.armed || t.deadline_ns != at) continue;
    noted_.push_back(t.signo);
    expiry_log.push_back(Expiry{t.signo, handle_of(i), at});
    ++t.expiries;
    if (t.interval_ns > 0) {
      t.deadline_ns += t.interval_ns;
    } else {
      t.armed = false;
    }
  }
}

bool FakeSys::advance_to_next(std::chrono::nanoseconds limit) {
  const int64_t target = now_ns_ + limit.count();
  const int64_t next = earliest_deadline();
  if (next > target) {
    now_ns_ = target;
    return false;
  }
  note_due_at(next);
  return true;
}

void FakeSys::advance(std::chrono::nanoseconds d) {
  const int64_t target = now_ns_ + d.count();
  while (advance_to_next(std::chrono::nanoseconds(target - now_ns_))) {
  }
}

std::optional<std::chrono::nanoseconds> FakeSys::next_expiry_in() const {
  const int64_t next = earliest_deadline();
  if (next == kNever) return std::nullopt;
  return std::chrono::nanoseconds(next - now_ns_);
}

int FakeSys::take_expiry() {
  if (on_take_expiry) on_take_expiry();
  if (noted_.empty()) return 0;
  const int signo = noted_.front();
  noted_.pop_front();
  return signo;
}

// ---- waits

void FakeSys::let_time_pass(int timeout_ms) {
  if (!waits_advance_clock || !noted_.empty()) return;
  const int64_t next = earliest_deadline();
  if (timeout_ms < 0) {
    if (next != kNever) note_due_at(next);
    return;
  }
  const int64_t bound = now_ns_ + static_cast<int64_t>(timeout_ms) * 1000000;
  if (next <= bound) {
    note_due_at(next);
  } else {
    now_ns_ = bound;
  }
}

namespace {

// Marks the watch if its (real) descriptor has room now; whether it has.
bool note_room(WriteWatch* w, std::vector<int>* watched) {
  if (w == nullptr) return false;
  watched->push_back(w->fd);
  pollfd p{w->fd, POLLOUT, 0};
  if (w->fd < 0 || ::poll(&p, 1, 0) != 1 || p.revents == 0) return false;
  w->room = true;
  return true;
}

}  // namespace

int FakeSys::wait_readable(int fd, int timeout_ms, WriteWatch* writable) {
  const auto socket_readable = [&] { return fd == kNetlinkFd && netlink_open_ && !rx_queue_.empty(); };
  // A wait on a socket already readable returns at once: nothing happens
  // meanwhile, so on_wait does not run.
  bool readable = socket_readable();
  if (!readable && on_wait) {
    on_wait();
    readable = socket_readable();
  }
  std::vector<int> watched;
  const bool room = note_room(writable, &watched);
  if (!readable && !room) let_time_pass(timeout_ms);
  const int result = !noted_.empty() ? 0 : (readable ? 1 : 0);
  wait_calls.push_back(WaitCall{fd, timeout_ms, result, now_ns_, std::move(watched)});
  return result;
}

// ---- files

ssize_t FakeSys::write(int fd, const void* data, std::size_t len) {
  const auto* b = static_cast<const uint8_t*>(data);
  ssize_t result;
  if (fail_write_errno != 0) {
    result = fail_with(fail_write_errno);
  } else {
    result = Sys::write(fd, data, len);
  }
  const int saved = errno;
  writes.push_back(WriteCall{fd, {b, b + len}, result});
  errno = saved;
  return result;
}

// ---- standard descriptors, output and the pid file's lock

int FakeSys::descriptor_flags(int fd) {
  if (std::find(closed_descriptors.begin(), closed_descriptors.end(), fd) != closed_descriptors.end()) {
    return fail_with(EBADF);
  }
  return Sys::descriptor_flags(fd);
}

int FakeSys::open_inherited(const char* path, int flags) {
  int result;
  if (fail_open_inherited_errno != 0) {
    result = fail_with(fail_open_inherited_errno);
  } else if (!closed_descriptors.empty()) {
    const auto lowest = std::min_element(closed_descriptors.begin(), closed_descriptors.end());
    result = *lowest;
    closed_descriptors.erase(lowest);
  } else {
    result = Sys::open_inherited(path, flags);
  }
  const int saved = errno;
  inherited_opens.push_back(InheritedOpen{path, flags, result});
  errno = saved;
  return result;
}

ssize_t FakeSys::send(int fd, const void* data, std::size_t len, int flags) {
  ++send_calls;
  return Sys::send(fd, data, len, flags);
}

int FakeSys::ftruncate(int fd, off_t len) {
  if (fail_ftruncate_errno != 0) return fail_with(fail_ftruncate_errno);
  return Sys::ftruncate(fd, len);
}

int FakeSys::lock_file(int fd) {
  if (fail_lock_errno != 0) return fail_with(fail_lock_errno);
  if (lock_held_by != 0) return fail_with(EAGAIN);
  return Sys::lock_file(fd);
}

int FakeSys::lock_holder(int fd) {
  if (lock_held_by != 0) return lock_held_by;
  return Sys::lock_holder(fd);
}

// ---- environment and shell

int FakeSys::putenv(char* entry) {
  putenv_log.emplace_back(entry);
  const std::string name = name_of(entry);
  if (env_passthrough) {
    if (saved_env_.count(name) == 0) {
      const char* old = ::getenv(name.c_str());
      saved_env_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    return ::putenv(entry);
  }
  for (char*& e : private_env_) {
    if (name_of(e) == name) {
      e = entry;
      return 0;
    }
  }
  private_env_.push_back(entry);
  return 0;
}

std::optional<std::string> FakeSys::env(const std::string& name) const {
  if (env_passthrough) {
    const char* v = ::getenv(name.c_str());
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }
  for (char* e : private_env_) {
    if (name_of(e) == name) return std::string(e + name.size() + (std::strchr(e, '=') != nullptr ? 1 : 0));
  }
  return std::nullopt;
}

std::map<std::string, std::string> FakeSys::oam_env_snapshot() const {
  std::map<std::string, std::string> snap;
  auto take = [&snap](const char* e) {
    if (std::strncmp(e, "OAM_", 4) != 0) return;
    const std::string name = name_of(e);
    const char* eq = std::strchr(e, '=');
    snap[name] = eq != nullptr ? std::string(eq + 1) : std::string();
  };
  if (env_passthrough) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) take(*e);
  } else {
    for (char* e : private_env_) take(e);
  }
  return snap;
}

int FakeSys::spawn_shell(const char* command) {
  system_calls.push_back(SystemCall{command != nullptr ? command : "", oam_env_snapshot()});
  if (fail_spawn_errno != 0) return fail_with(fail_spawn_errno);
  if (run_shell) [[maybe_unused]]
    const int status = ::system(command);
  script_waits_left_ = script_waits;
  script_group_left_ = 0;
  return kScriptPid;
}

int FakeSys::child_ended(int child) {
  if (child != kScriptPid) return 1;
  return script_waits_left_ <= 0 ? 1 : 0;
}

int FakeSys::signal_process_group(int pgid, int signo) {
  if (signo == 0) {
    const bool left = pgid == kScriptPid && (script_waits_left_ > 0 || script_group_left_ != 0);
    return left ? 0 : fail_with(ESRCH);
  }
  group_signals.push_back(GroupSignal{pgid, signo, now_ns_});
  if (pgid != kScriptPid) return fail_with(ESRCH);
  if (signo == SIGKILL) {
    script_waits_left_ = 0;
    script_group_left_ = 0;
  } else if (signo == SIGTERM && !script_ignores_sigterm && script_waits_left_ > 0) {
    script_waits_left_ = 0;
    script_group_left_ = script_group_outlives;
  }
  return 0;
}

int FakeSys::wait_readable_or_child(int fd, int timeout_ms, WriteWatch* writable) {
  if (on_wait) on_wait();
  if (script_waits_left_ > 0) --script_waits_left_;
  if (script_group_left_ > 0) --script_group_left_;
  now_ns_ += script_wait_step.count();
  const bool readable = fd == kNetlinkFd && netlink_open_ && !rx_queue_.empty();
  const int result = readable ? 1 : 0;
  std::vector<int> watched;
  note_room(writable, &watched);
  script_waits_log.push_back(WaitCall{fd, timeout_ms, result, now_ns_, std::move(watched)});
  return result;
}

}  // namespace atmoam::test
