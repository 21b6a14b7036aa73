#include "daemon/sys.h"

#include "timer/timer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace atmoam {

// What the timer signal handler shares with the waits. The handler only
// notes the expiry, wakes the wait through a pipe and, during a FIFO wait,
// opens the FIFO as a reader so the blocked open returns: all of it
// async-signal-safe, and no expiry is lost between a check and a wait.
namespace {

std::atomic<int> g_noted[_NSIG];
std::atomic<int> g_noted_total{0};
int g_wake[2] = {-1, -1};

std::atomic<int> g_fifo_wait_armed{0};
std::atomic<int> g_fifo_wait_reader{-1};
std::atomic<int> g_fifo_wait_timed_out{0};
char g_fifo_wait_path[PATH_MAX];
int g_bound_signo = 0;
timer_t g_bound_timer;
bool g_bound_timer_made = false;

// g_fifo_wait_reader while a handler is opening the reader.
constexpr int kReaderOpening = -2;

void open_reader_for_fifo_wait() {
  if (g_fifo_wait_armed.load() == 0) return;
  // Claim the open first: another timer signal can interrupt this handler
  // inside open(), and a second reader would never be closed.
  int none = -1;
  if (!g_fifo_wait_reader.compare_exchange_strong(none, kReaderOpening)) return;
  const int fd = ::open(g_fifo_wait_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  g_fifo_wait_reader.store(fd >= 0 ? fd : -1);
}

void note_expiry(int signo, siginfo_t* /*info*/, void* /*context*/) {
  const int saved_errno = errno;
  if (signo == g_bound_signo) {
    g_fifo_wait_timed_out.store(1);
  } else if (signo > 0 && signo < _NSIG) {
    // One noted expiry per timer, as a blocked timer signal would stay
    // pending once: expiries during a long callback are not replayed.
    if (g_noted[signo].exchange(1) == 0) g_noted_total.fetch_add(1);
  }
  if (g_wake[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(g_wake[1], &byte, 1);  // a full pipe is awake already
  }
  open_reader_for_fifo_wait();
  errno = saved_errno;
}

int install_note_expiry(int signo, const sigset_t& mask) {
  if (g_wake[0] < 0 && ::pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
  struct sigaction sa {};
  sa.sa_sigaction = note_expiry;
  sa.sa_mask = mask;
  // Restarting keeps standard I/O and the shell unaffected by expiries.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  return ::sigaction(signo, &sa, nullptr);
}

void drain_wake_pipe() {
  char buf[64];
  while (::read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

// The wait for a FIFO reader is bounded by a timer of its own, on the
// signal of slot 0, which never holds a timer.
bool arm_bound_timer(int timeout_s) {
  if (!g_bound_timer_made) {
    g_bound_signo = SIGRTMIN + kSignalOffset;
    sigset_t mask;
    sigemptyset(&mask);
    if (install_note_expiry(g_bound_signo, mask) != 0) return false;
    sigevent sev{};
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = g_bound_signo;
    if (::timer_create(CLOCK_MONOTONIC, &sev, &g_bound_timer) != 0) return false;
    g_bound_timer_made = true;
  }
  itimerspec v{};
  v.it_value.tv_sec = timeout_s;
  return ::timer_settime(g_bound_timer, 0, &v, nullptr) == 0;
}

void disarm_bound_timer() {
  const itimerspec zero{};
  if (g_bound_timer_made) ::timer_settime(g_bound_timer, 0, &zero, nullptr);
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

int Sys::wait_readable(int fd, int timeout_ms) {
  if (g_noted_total.load() > 0) return 0;
  pollfd p[2] = {{fd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
  const int r = ::poll(p, 2, timeout_ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (p[1].revents != 0) drain_wake_pipe();
  return (p[0].revents != 0) ? 1 : 0;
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

int Sys::open_fifo_writer(const char* path, int timeout_s) {
  if (std::strlen(path) >= sizeof g_fifo_wait_path) return -1;
  std::strcpy(g_fifo_wait_path, path);
  g_fifo_wait_reader.store(-1);
  g_fifo_wait_timed_out.store(0);
  g_fifo_wait_armed.store(1);
  int fd = -1;
  // An expiry noted before the handler could see the wait armed ends it here.
  if (g_noted_total.load() == 0 && arm_bound_timer(timeout_s)) fd = ::open(path, O_WRONLY | O_CLOEXEC);
  g_fifo_wait_armed.store(0);
  disarm_bound_timer();
  const int reader = g_fifo_wait_reader.exchange(-1);
  if (reader >= 0) ::close(reader);
  if (reader >= 0 || g_fifo_wait_timed_out.load() != 0 || g_noted_total.load() > 0) {
    if (fd >= 0) ::close(fd);
    errno = EINTR;
    return -1;
  }
  return fd;
}

int Sys::open(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }
int Sys::mkfifo(const char* path, mode_t mode) { return ::mkfifo(path, mode); }
int Sys::stat(const char* path, struct stat* st) { return ::stat(path, st); }
int Sys::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

ssize_t Sys::write(int fd, const void* data, std::size_t len) {
  // Hold SIGPIPE back for this one write and take it if it came, so a
  // reader that has gone costs the report only. Blocking it for the whole
  // process would hand the blocked mask on to the event script.
  sigset_t pipe_set;
  sigset_t old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t n = ::write(fd, data, len);
  const int e = errno;
  if (n < 0 && e == EPIPE) {
    const timespec zero{};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

int Sys::putenv(char* entry) { return ::putenv(entry); }
int Sys::system(const char* command) { return ::system(command); }

}  // namespace atmoam
