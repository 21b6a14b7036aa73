// FakeSys: the test double of the daemon's system-call seam (atmoam::Sys).
//
// Every unit test of the daemon core builds one FakeSys (usually through
// FakeCore, tests/support/fake_core.h) and drives the core against it. No
// call reaches the kernel except the file calls (open, mkfifo, stat, fstat,
// write, open_fifo_writer), which work on real paths so report FIFOs can be
// read by the test, and putenv, which by default goes to the real
// environment so a real shell can see the variables.
//
// Memory
//   allocate/release go to malloc/free and are counted. Failure injection:
//     fail_allocation_at(n)         the n-th allocation from now fails (1 = next)
//     fail_allocations(k, skip = 0) after `skip` successful ones, the next k fail
//     fail_allocation_if            predicate on the requested size; true = fail
//   live_allocations(), live_bytes(), allocation_calls(), failed_allocations(),
//   allocation_sizes() (every request, in order), bad_releases() (releases of
//   a pointer that is not live: double or foreign frees).
//   Whatever is still live when the FakeSys is destroyed is freed then.
//
// Netlink (the OAM socket)
//   socket(AF_NETLINK, ...) returns kNetlinkFd unless fail_socket_errno is
//   set; bind/getsockname fail with fail_bind_errno/fail_getsockname_errno,
//   and with EBADF on a descriptor that is not the fake socket. getsockname
//   reports the bound address; getsockname_len/_family override what it
//   reports. bound_address holds the last bind on the fake socket.
//   Every sendmsg is captured in `sent` (SentMessage: the bytes, the
//   destination, the flags, whether it was accepted); fail_sends makes sends
//   fail with ECONNREFUSED (as with no OAM module loaded), or
//   fail_next_sends(k) only the next k. accepted_sends() lists the accepted.
//   recvmsg takes from a queue filled by inject(record, source_port) or
//   inject_bytes(bytes, port) for short/long messages (a longer message is
//   cut to the buffer and MSG_TRUNC set, as the real socket does), or
//   inject_recv_error(errno). An empty queue gives -1/EAGAIN. Every
//   message carries SCM_CREDENTIALS (when the receiver gives room for
//   them) with the sender's uid: 0 from port 0 (the kernel), kNobodyUid
//   from any other port, unless injected with inject_from_uid.
//   recv_calls counts the calls. setsockopt on the fake socket is logged
//   in netlink_options.
//
// ATM PVC calls
//   socket(AF_ATMPVC, ...) returns a fresh fake descriptor (from kAtmFdBase);
//   setsockopt, bind and close on it are logged in `atm_calls` (in call
//   order, with their arguments and the option/address bytes). Failure
//   switches: fail_atm_socket_errno, fail_setsockopt_errno (every
//   setsockopt), refuse_atm_option (option number -> errno: a kernel that
//   refuses that option and takes the others), fail_atm_bind_errno. open_atm_sockets() counts those not closed.
//   close() of any other descriptor is passed to the real close (the file
//   calls below are real); one that is not open fails with EBADF and counts
//   in bad_closes.
//
// Timers on a virtual clock (nanoseconds since 0)
//   timer_create/settime/gettime/delete honour it_value and it_interval
//   exactly; settime rejects tv_nsec outside 0..999999999 with EINVAL as the
//   kernel does. Calls on an unknown or deleted handle fail with EINVAL and
//   count in bad_timer_calls. fail_timer_create_errno makes creation fail.
//   advance(d) moves the clock by d (std::chrono, so advance(10ms) or
//   advance(250ns)); every expiry on the way is noted in time order
//   (periodic timers re-arm by their interval, one-shots disarm); ties go
//   in creation order. advance_to_next(limit) moves only up to the next
//   expiry instant no later than now + limit and notes the expiries due
//   then; it returns false (clock at now + limit) when there is none.
//   take_expiry() hands out the noted signal numbers, oldest first, then 0;
//   on_take_expiry, when set, runs at the start of every call (the daemon
//   looks for noted expiries between the records of a batch: a test can
//   let time pass there, as if handling the record took that long).
//   expiry_log lists every expiry noted (signal, timer, instant).
//   settime_log lists every accepted timer_settime.
//   timer(h)/timer_for_signal(signo) give a timer's state; live_timers().
//   The signal set-up calls are faked too: empty_signal_set and
//   install_timer_signal only record (installed_signals) and fail with
//   fail_empty_signal_set_errno / fail_install_signal_errno. No real signal
//   handler is ever installed.
//
// Waits
//   wait_readable(fd, timeout) is logged in wait_calls; it returns 0 when an
//   expiry or a termination signal is noted, 1 when fd is the fake socket
//   and messages are queued, else 0.
//   on_wait, when set, runs at the start of every wait of either kind: a
//   test can inject messages, open a FIFO reader or advance the clock there.
//   A wait_readable on the fake socket while messages are queued returns 1
//   at once, as poll does, without running on_wait.
//   The descriptor a wait watches for room (a real one: the status FIFO)
//   is logged in its WaitCall's `watched` and polled for real without
//   blocking, after on_wait; with room it gets `room` set, and the wait
//   then returns without letting time pass.
//   monotonic_ms() reads the virtual clock.
//   With waits_advance_clock the waits let virtual time pass: a wait that
//   finds nothing to return moves the clock to the next expiry within its
//   bound (or by its whole bound; an unbounded wait only to the next
//   expiry, if any) and then answers as above.
//
// Real-time signal range
//   rt_min_value/rt_max_value, default the host's SIGRTMIN/SIGRTMAX; set
//   them to test the slot table of another platform (e.g. 34 and 127).
//
// Environment and shell
//   putenv goes to the real environment (env_passthrough = true); every
//   variable touched is restored to its earlier value when the FakeSys is
//   destroyed, so no environ entry points into freed memory. With
//   env_passthrough = false the entries go to a private environment that
//   behaves like putenv's (the buffer itself is the entry). putenv_log
//   records each call (the entry's text at that time). env(name) reads the
//   environment in use.
//   spawn_shell(cmd) records the command and a snapshot of every OAM_*
//   variable (SystemCall) in system_calls and returns a fake pid (-1 with
//   fail_spawn_errno); with run_shell it runs the command through the real
//   ::system first. The script then lasts script_waits waits of
//   wait_readable_or_child (0: it has ended at the first look); those
//   waits are logged in script_waits_log and run on_wait, and each one lets
//   script_wait_step of virtual time pass. signal_process_group is logged
//   in group_signals (but for signal 0, which only asks whether the group
//   has a process left); SIGKILL to the script's group ends it, and so does
//   SIGTERM unless script_ignores_sigterm. The rest of the group (a script
//   the shell runs, in a trap) outlives a shell ended by SIGTERM by
//   script_group_outlives waits (-1: until SIGKILL).
//
// Process signals: setup_process_signals is counted (and fails with
// fail_process_signals_errno); set termination to a signal number to play
// SIGTERM; end_by_signal records the signal in
// ended_by (the fake process goes on).
//
// Process id: getpid() returns `pid` (default kDefaultPid); set it before
// the Core is built, which copies it.
//
// Standard descriptors, output and the pid file's lock
//   descriptor_flags(fd) fails with EBADF for the descriptors listed in
//   closed_descriptors and is real otherwise. open_inherited(path, flags)
//   is logged in inherited_opens and fails with fail_open_inherited_errno;
//   otherwise it hands out the lowest descriptor of closed_descriptors
//   (no longer closed then), as the kernel would, and without one it
//   opens for real. is_terminal and send are real; sends are counted in
//   send_calls. ftruncate is real unless fail_ftruncate_errno is set.
//   lock_file is real (a lock of this process never conflicts with
//   itself) unless lock_held_by is set, which plays another process
//   holding the lock: lock_file fails with EAGAIN and lock_holder reports
//   that pid; fail_lock_errno makes lock_file fail with another errno.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <linux/netlink.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/sys.h"
#include "kernel/oam_record.h"

namespace atmoam::test {

class FakeSys : public Sys {
 public:
  static constexpr int kDefaultPid = 0x12345;  // three bytes, so byte order shows
  static constexpr int kNetlinkFd = 100;
  static constexpr int kAtmFdBase = 200;
  static constexpr uint32_t kNobodyUid = 65534;

  FakeSys();
  ~FakeSys() override;
  FakeSys(const FakeSys&) = delete;
  FakeSys& operator=(const FakeSys&) = delete;

  // ---- process id
  int pid = kDefaultPid;
  int getpid() override { return pid; }

  // ---- memory
  void* allocate(std::size_t size) override;
  void release(void* p) override;

  void fail_allocation_at(std::size_t n) { fail_allocations(1, n - 1); }
  void fail_allocations(std::size_t k, std::size_t skip = 0) {
    alloc_skip_ = skip;
    alloc_fail_ = k;
  }
  std::function<bool(std::size_t size)> fail_allocation_if;

  std::size_t live_allocations() const { return live_.size(); }
  std::size_t live_bytes() const;
  std::size_t allocation_calls() const { return sizes_.size(); }
  std::size_t failed_allocations() const { return failed_allocations_; }
  const std::vector<std::size_t>& allocation_sizes() const { return sizes_; }
  std::size_t bad_releases() const { return bad_releases_; }
  bool is_live(const void* p) const { return live_.count(const_cast<void*>(p)) != 0; }

  // ---- sockets
  int socket(int domain, int type, int protocol) override;
  int bind(int fd, const sockaddr* addr, socklen_t len) override;
  int getsockname(int fd, sockaddr* addr, socklen_t* len) override;
  int setsockopt(int fd, int level, int name, const void* value, socklen_t len) override;
  ssize_t sendmsg(int fd, const msghdr* msg, int flags) override;
  ssize_t recvmsg(int fd, msghdr* msg, int flags) override;
  int close(int fd) override;
  // Batches: recvmmsg takes queued messages as recvmsg would, up to count,
  // stopping before an injected error (which a first message returns);
  // sendmmsg sends as sendmsg would until one fails. Both are counted, and
  // refused with ENOSYS while mmsg_enosys is set (a kernel without them).
  int recvmmsg(int fd, mmsghdr* msgs, unsigned count, int flags) override;
  int sendmmsg(int fd, mmsghdr* msgs, unsigned count, int flags) override;
  bool recvmmsg_enosys = false;
  bool sendmmsg_enosys = false;
  // The blocking receive: refused with ENOSYS (the daemon then waits with
  // wait_readable) unless receive_waits is set. Then it is a wait_readable
  // without a bound, logged as one, and a recvmmsg when that finds the
  // socket readable; else -1 with EAGAIN, as a signal ends it.
  int receive_waiting(int fd, mmsghdr* msgs, unsigned count) override;
  bool receive_waits = false;
  std::size_t receive_waiting_calls = 0;
  std::size_t recvmmsg_calls = 0;
  std::size_t sendmmsg_calls = 0;

  struct SocketCall {
    int domain, type, protocol, result;
  };
  std::vector<SocketCall> socket_calls;

  int fail_socket_errno = 0;       // AF_NETLINK socket fails with this errno
  int fail_bind_errno = 0;         // bind of the netlink socket fails
  int fail_getsockname_errno = 0;  // getsockname fails
  std::optional<socklen_t> getsockname_len;       // reported length instead of 12
  std::optional<sa_family_t> getsockname_family;  // reported family instead of the bound one
  std::optional<sockaddr_nl> bound_address;       // last bind on the fake socket
  socklen_t bound_length = 0;

  struct SentMessage {
    OamRecord record{};       // the first 56 bytes sent (zero-padded if fewer)
    std::size_t length = 0;   // total bytes over all iovecs
    std::size_t iov_count = 0;
    int fd = -1;
    int flags = 0;
    bool has_destination = false;
    sockaddr_nl destination{};  // valid when has_destination
    socklen_t destination_len = 0;
    std::size_t control_len = 0;
    bool accepted = false;
  };
  std::vector<SentMessage> sent;
  bool fail_sends = false;
  void fail_next_sends(std::size_t k) { fail_sends_left_ = k; }
  std::vector<SentMessage> accepted_sends() const;

  void inject(const OamRecord& rec, uint32_t source_port = 0, uint32_t groups = 0);
  void inject_from_uid(const OamRecord& rec, uint32_t source_port, uint32_t uid);
  void inject_bytes(std::vector<uint8_t> bytes, uint32_t source_port = 0, uint32_t groups = 0);
  void inject_recv_error(int err);
  std::size_t queued_messages() const { return rx_queue_.size(); }
  std::size_t recv_calls = 0;
  struct SocketOption {
    int level, name, value;
  };
  std::vector<SocketOption> netlink_options;

  // ---- ATM PVC sockets
  struct AtmCall {
    enum Kind { kSocket, kSetsockopt, kBind, kClose } kind;
    int fd = -1;            // the descriptor (result for kSocket)
    int a = 0, b = 0, c = 0;  // socket: domain/type/protocol; setsockopt: level/name/len; bind: len
    std::vector<uint8_t> data;  // option value or address bytes
    int result = 0;
  };
  std::vector<AtmCall> atm_calls;
  int fail_atm_socket_errno = 0;
  int fail_setsockopt_errno = 0;
  std::map<int, int> refuse_atm_option;  // option number -> errno
  int fail_atm_bind_errno = 0;
  std::size_t open_atm_sockets() const { return open_atm_.size(); }
  std::size_t bad_closes = 0;

  // ---- real-time signal range
  int rt_min_value;
  int rt_max_value;
  int rt_min() override { return rt_min_value; }
  int rt_max() override { return rt_max_value; }

  // ---- timers and signals
  int empty_signal_set(sigset_t* set) override;
  int install_timer_signal(int signo, const sigset_t& mask) override;
  int timer_create(int signo, timer_t* timer) override;
  int timer_settime(timer_t timer, const itimerspec* value) override;
  int timer_gettime(timer_t timer, itimerspec* value) override;
  int timer_delete(timer_t timer) override;

  int fail_empty_signal_set_errno = 0;
  int fail_install_signal_errno = 0;
  int fail_timer_create_errno = 0;
  std::vector<int> installed_signals;  // every install_timer_signal, in order

  struct FakeTimer {
    int signo = 0;
    bool deleted = false;
    bool armed = false;
    int64_t deadline_ns = 0;  // next expiry, when armed
    int64_t interval_ns = 0;
    std::size_t expiries = 0;
  };
  // The state of a timer by handle or by its signal (the live one, if any).
  const FakeTimer* timer(timer_t handle) const;
  const FakeTimer* timer_for_signal(int signo) const;
  std::size_t live_timers() const;
  std::size_t armed_timers() const;
  std::size_t bad_timer_calls = 0;

  struct SettimeCall {
    timer_t timer;
    int signo;
    itimerspec value;
    int64_t at_ns;
  };
  std::vector<SettimeCall> settime_log;

  struct Expiry {
    int signo;
    timer_t timer;
    int64_t at_ns;
  };
  std::vector<Expiry> expiry_log;

  int64_t now_ns() const { return now_ns_; }
  void advance(std::chrono::nanoseconds d);
  bool advance_to_next(std::chrono::nanoseconds limit);
  // Time from now to the next expiry, if any timer is armed.
  std::optional<std::chrono::nanoseconds> next_expiry_in() const;
  std::size_t noted_expiries() const { return noted_.size(); }

  int take_expiry() override;
  std::function<void()> on_take_expiry;

  // ---- waits and the clock
  using Sys::wait_readable;
  int wait_readable(int fd, int timeout_ms, WriteWatch* writable) override;
  int64_t monotonic_ms() override { return now_ns_ / 1000000; }

  struct WaitCall {
    int fd;
    int timeout_ms;
    int result;
    int64_t at_ns;
    std::vector<int> watched = {};  // the descriptors watched for room
  };
  std::vector<WaitCall> wait_calls;
  std::function<void()> on_wait;
  bool waits_advance_clock = false;

  // ---- files (real, logged)
  ssize_t write(int fd, const void* data, std::size_t len) override;
  struct WriteCall {
    int fd;
    std::vector<uint8_t> data;
    ssize_t result;
  };
  std::vector<WriteCall> writes;
  int fail_write_errno = 0;

  // ---- environment and shell
  int putenv(char* entry) override;
  int spawn_shell(const char* command) override;
  int child_ended(int child) override;
  using Sys::wait_readable_or_child;
  int wait_readable_or_child(int fd, int timeout_ms, WriteWatch* writable) override;
  int signal_process_group(int pgid, int signo) override;
  struct GroupSignal {
    int pgid, signo;
    int64_t at_ns;
  };
  std::vector<GroupSignal> group_signals;
  bool script_ignores_sigterm = false;
  int script_group_outlives = 0;

  // ---- process signals
  int setup_process_signals() override {
    ++signal_setups;
    if (fail_process_signals_errno != 0) {
      errno = fail_process_signals_errno;
      return -1;
    }
    return 0;
  }
  int fail_process_signals_errno = 0;
  int termination_signal() override { return termination; }
  void end_by_signal(int signo) override { ended_by.push_back(signo); }
  int signal_setups = 0;
  int termination = 0;
  std::vector<int> ended_by;

  // ---- standard descriptors, output and the pid file's lock
  int descriptor_flags(int fd) override;
  int open_inherited(const char* path, int flags) override;
  ssize_t send(int fd, const void* data, std::size_t len, int flags) override;
  int ftruncate(int fd, off_t len) override;
  int lock_file(int fd) override;
  int lock_holder(int fd) override;
  std::vector<int> closed_descriptors;
  struct InheritedOpen {
    std::string path;
    int flags;
    int result;
  };
  std::vector<InheritedOpen> inherited_opens;
  int fail_open_inherited_errno = 0;
  std::size_t send_calls = 0;
  int fail_ftruncate_errno = 0;
  int lock_held_by = 0;
  int fail_lock_errno = 0;

  bool env_passthrough = true;
  std::vector<std::string> putenv_log;
  std::optional<std::string> env(const std::string& name) const;

  struct SystemCall {
    std::string command;
    std::map<std::string, std::string> oam_env;  // every OAM_* variable at the call
  };
  std::vector<SystemCall> system_calls;
  bool run_shell = false;
  int fail_spawn_errno = 0;
  int script_waits = 0;
  std::chrono::nanoseconds script_wait_step{0};
  std::vector<WaitCall> script_waits_log;
  static constexpr int kScriptPid = 4242;

 private:
  bool alloc_should_fail(std::size_t size);
  FakeTimer* live_timer(timer_t handle, bool count_bad = true);
  void note_due_at(int64_t t);
  int64_t earliest_deadline() const;
  void let_time_pass(int timeout_ms);
  std::map<std::string, std::string> oam_env_snapshot() const;

  std::unordered_map<void*, std::size_t> live_;
  std::vector<std::size_t> sizes_;
  std::size_t alloc_skip_ = 0;
  std::size_t alloc_fail_ = 0;
  std::size_t failed_allocations_ = 0;
  std::size_t bad_releases_ = 0;

  bool netlink_open_ = false;
  std::size_t fail_sends_left_ = 0;
  struct Inbound {
    std::vector<uint8_t> bytes;
    uint32_t port = 0;
    uint32_t groups = 0;
    uint32_t uid = 0;
    int err = 0;
  };
  std::deque<Inbound> rx_queue_;
  int script_waits_left_ = 0;
  int script_group_left_ = 0;  // waits the rest of the group outlives its shell (-1: until SIGKILL)

  int next_atm_fd_ = kAtmFdBase;
  std::vector<int> open_atm_;

  std::vector<FakeTimer> timers_;  // handle = index + 1
  int64_t now_ns_ = 0;
  std::deque<int> noted_;

  std::vector<char*> private_env_;
  std::map<std::string, std::optional<std::string>> saved_env_;  // first value seen per name
};

}  // namespace atmoam::test
