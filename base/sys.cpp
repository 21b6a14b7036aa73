#include "base/sys.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace atmoam {

// What the signal handlers share with the waits. The handlers only note
// the signal and wake the wait through a pipe: all of it async-signal-safe,
// and no signal is lost between a check and a wait.
namespace {

std::atomic<int> g_noted[_NSIG];
std::atomic<int> g_noted_total{0};
std::atomic<int> g_termination{0};
int g_wake[2] = {-1, -1};
// The socket a receive blocks on (-1: none), and whether a handler made it
// non-blocking meanwhile. Only the handlers share them, with the one
// thread they interrupt: plain volatile flags do.
volatile sig_atomic_t g_receive_socket = -1;
volatile sig_atomic_t g_receive_unblocked = 0;

// Ends whichever wait runs: poll through the pipe; the blocking receive,
// which sleeps through a restarted call until the next record, by making
// its socket non-blocking, so that a receive on its way in returns too.
void wake_the_wait() {
  if (const int s = g_receive_socket; s >= 0) {
    g_receive_unblocked = 1;
    ::fcntl(s, F_SETFL, O_NONBLOCK);
  }
  if (g_wake[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &byte, 1);  // a full pipe is awake already
  }
}

// Only the kernel's timers count: a timer signal sent with kill() or
// sigqueue() by another process is no expiry.
bool sent_by_a_timer(const siginfo_t* info) {
  if (info == nullptr) return false;
#if defined(__mips__)
  // qemu-user hands a MIPS guest the host's SI_TIMER (-2) untranslated;
  // on MIPS that is SI_ASYNCIO, which kill() cannot send either.
  if (info->si_code == -2) return true;
#endif
  return info->si_code == SI_TIMER;
}

void note_expiry(int signo, siginfo_t* info, void* /*context*/) {
  if (!sent_by_a_timer(info)) return;
  const int saved_errno = errno;
  if (signo > 0 && signo < _NSIG) {
    // One noted expiry per timer, as a blocked timer signal would stay
    // pending once: expiries during a long callback are not replayed.
    if (g_noted[signo].exchange(1) == 0) g_noted_total.fetch_add(1);
  }
  wake_the_wait();
  errno = saved_errno;
}

void note_termination(int signo) {
  const int saved_errno = errno;
  g_termination.store(signo);
  wake_the_wait();
  errno = saved_errno;
}

void note_child(int /*signo*/) {
  const int saved_errno = errno;
  wake_the_wait();
  errno = saved_errno;
}

bool open_wake_pipe() { return g_wake[0] >= 0 || ::pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) == 0; }

int install_note_expiry(int signo, const sigset_t& mask) {
  if (!open_wake_pipe()) return -1;
  struct sigaction sa {};
  sa.sa_sigaction = note_expiry;
  sa.sa_mask = mask;
  // Restarting keeps standard I/O unaffected by expiries.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  return ::sigaction(signo, &sa, nullptr);
}

int install_plain(int signo, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  return ::sigaction(signo, &sa, nullptr);
}

void drain_wake_pipe() {
  char buf[64];
  while (::read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

// The socket, the wake pipe, and the descriptor watched for room (poll
// skips a negative one).
int poll_with_wake(int fd, int timeout_ms, WriteWatch* writable) {
  pollfd p[3] = {{fd, POLLIN, 0}, {g_wake[0], POLLIN, 0}, {writable != nullptr ? writable->fd : -1, POLLOUT, 0}};
  const int r = ::poll(p, writable != nullptr ? 3 : 2, timeout_ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (p[1].revents != 0) drain_wake_pipe();
  if (writable != nullptr && p[2].revents != 0) writable->room = true;
  return (p[0].revents != 0) ? 1 : 0;
}

}  // namespace

void* Sys::allocate(std::size_t size) { return std::malloc(size); }
void Sys::release(void* p) { std::free(p); }

int Sys::socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
int Sys::bind(int fd, const sockaddr* addr, socklen_t len) { return ::bind(fd, addr, len); }
int Sys::getsockname(int fd, sockaddr* addr, socklen_t* len) { return ::getsockname(fd, addr, len); }
int Sys::setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  return ::setsockopt(fd, level, name, value, len);
}
ssize_t Sys::sendmsg(int fd, const msghdr* msg, int flags) { return ::sendmsg(fd, msg, flags); }
ssize_t Sys::recvmsg(int fd, msghdr* msg, int flags) { return ::recvmsg(fd, msg, flags); }
int Sys::sendmmsg(int fd, mmsghdr* msgs, unsigned count, int flags) { return ::sendmmsg(fd, msgs, count, flags); }
int Sys::recvmmsg(int fd, mmsghdr* msgs, unsigned count, int flags) {
  return ::recvmmsg(fd, msgs, count, flags, nullptr);
}
int Sys::close(int fd) { return ::close(fd); }
int Sys::getpid() { return ::getpid(); }

int Sys::rt_min() { return SIGRTMIN; }
int Sys::rt_max() { return SIGRTMAX; }

int Sys::empty_signal_set(sigset_t* set) { return sigemptyset(set); }
int Sys::install_timer_signal(int signo, const sigset_t& mask) { return install_note_expiry(signo, mask); }

int Sys::timer_create(int signo, timer_t* timer) {
  sigevent sev{};
  sev.sigev_notify = SIGEV_SIGNAL;
  sev.sigev_signo = signo;
  return ::timer_create(CLOCK_REALTIME, &sev, timer);
}
int Sys::timer_settime(timer_t timer, const itimerspec* value) { return ::timer_settime(timer, 0, value, nullptr); }
int Sys::timer_gettime(timer_t timer, itimerspec* value) { return ::timer_gettime(timer, value); }
int Sys::timer_delete(timer_t timer) { return ::timer_delete(timer); }

int Sys::wait_readable(int fd, int timeout_ms, WriteWatch* writable) {
  if (g_noted_total.load() > 0 || g_termination.load() != 0) return 0;
  return poll_with_wake(fd, timeout_ms, writable);
}

int Sys::receive_waiting(int fd, mmsghdr* msgs, unsigned count) {
  g_receive_socket = fd;
  int n = -1;
  errno = EINTR;
  if (g_noted_total.load() == 0 && g_termination.load() == 0) n = ::recvmmsg(fd, msgs, count, MSG_WAITFORONE, nullptr);
  g_receive_socket = -1;
  // Blocking again for the sends that do not say MSG_DONTWAIT. (What the
  // handlers wrote to the pipe meanwhile wakes the next poll once.)
  if (g_receive_unblocked != 0) {
    g_receive_unblocked = 0;
    const int saved_errno = errno;
    ::fcntl(fd, F_SETFL, 0);
    errno = saved_errno;
  }
  return n;
}

int Sys::take_expiry() {
  if (g_noted_total.load() == 0) return 0;
  for (int signo = 1; signo < _NSIG; ++signo) {
    if (g_noted[signo].exchange(0) != 0) {
      g_noted_total.fetch_sub(1);
      return signo;
    }
  }
  return 0;
}

int64_t Sys::monotonic_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int Sys::setup_process_signals() {
  if (!open_wake_pipe()) return -1;
  int r = install_plain(SIGPIPE, SIG_IGN, 0);
  // Not restarted: a termination ends whatever the daemon waits in.
  r |= install_plain(SIGTERM, note_termination, 0);
  r |= install_plain(SIGINT, note_termination, 0);
  return r == 0 ? 0 : -1;
}

int Sys::termination_signal() { return g_termination.load(); }

void Sys::end_by_signal(int signo) {
  install_plain(signo, SIG_DFL, 0);
  ::raise(signo);
  ::_exit(128 + signo);  // only if the signal did not end the process
}

int Sys::spawn_shell(const char* command) {
  // SIGCHLD wakes the wait for the script's end. Installed at every script
  // rather than once and remembered: whatever reset SIGCHLD since the last
  // one (a caller restoring defaults) would leave that wait asleep.
  if (!open_wake_pipe() || install_plain(SIGCHLD, note_child, SA_RESTART | SA_NOCLDSTOP) != 0) return -1;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  // The script starts as under a shell of its own: default dispositions
  // (SIGPIPE is ignored in the daemon) and no signal blocked.
  sigset_t defaults;
  sigset_t none;
  sigemptyset(&defaults);
  sigemptyset(&none);
  for (const int s : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // A group of its own, so the daemon can end the script with whatever it
  // started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  const int r = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (r != 0) {
    errno = r;
    return -1;
  }
  return static_cast<int>(pid);
}

int Sys::child_ended(int pid) {
  int status = 0;
  const pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  if (r == 0) return 0;
  if (r < 0 && errno == EINTR) return 0;
  return 1;  // ended, or not ours to wait for any more
}

int Sys::signal_process_group(int pgid, int signo) {
  if (pgid <= 1) return -1;  // never a broadcast or the daemon's own group
  return ::kill(static_cast<pid_t>(-pgid), signo);
}

// A termination that arrives meanwhile wakes it through the pipe; the
// caller looks for it and ends the script before the daemon goes.
int Sys::wait_readable_or_child(int fd, int timeout_ms, WriteWatch* writable) {
  return poll_with_wake(fd, timeout_ms, writable);
}

int Sys::open(const char* path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); }
int Sys::unlink(const char* path) { return ::unlink(path); }
int Sys::mkfifo(const char* path, mode_t mode) { return ::mkfifo(path, mode); }
int Sys::stat(const char* path, struct stat* st) { return ::stat(path, st); }
int Sys::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

ssize_t Sys::write(int fd, const void* data, std::size_t len) { return ::write(fd, data, len); }

int Sys::putenv(char* entry) { return ::putenv(entry); }

int Sys::descriptor_flags(int fd) { return ::fcntl(fd, F_GETFD); }
int Sys::open_inherited(const char* path, int flags) { return ::open(path, flags); }
int Sys::is_terminal(int fd) { return ::isatty(fd); }
ssize_t Sys::send(int fd, const void* data, std::size_t len, int flags) { return ::send(fd, data, len, flags); }

int Sys::ftruncate(int fd, off_t len) { return ::ftruncate(fd, len); }

int Sys::lock_file(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // start 0, length 0: the whole file, however long
  return ::fcntl(fd, F_SETLK, &lock);
}

int Sys::lock_holder(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &lock) != 0) return -1;
  if (lock.l_type == F_UNLCK || lock.l_pid < 0) return 0;
  return static_cast<int>(lock.l_pid);
}

}  // namespace atmoam
