// The seam between the daemon core and the operating system. Every system
// call the core makes goes through one Sys object; the default methods are
// the real calls, and test doubles override the ones they stand in for.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace atmoam {

// A descriptor the waits also watch for room to write: the report FIFO
// whose pipe was full. A wait sets `room` when there is room, or when the
// reader has gone (the next write tells which).
struct WriteWatch {
  int fd = -1;
  bool room = false;
};

class Sys {
 public:
  virtual ~Sys() = default;

  // Memory.
  virtual void* allocate(std::size_t size);
  virtual void release(void* p);

  // Sockets (netlink and the ATM PVC socket).
  virtual int socket(int domain, int type, int protocol);
  virtual int bind(int fd, const sockaddr* addr, socklen_t len);
  virtual int getsockname(int fd, sockaddr* addr, socklen_t* len);
  virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t len);
  virtual ssize_t sendmsg(int fd, const msghdr* msg, int flags);
  virtual ssize_t recvmsg(int fd, msghdr* msg, int flags);
  // Several messages in one call; -1 with ENOSYS on kernels without them.
  virtual int sendmmsg(int fd, mmsghdr* msgs, unsigned count, int flags);
  virtual int recvmmsg(int fd, mmsghdr* msgs, unsigned count, int flags);
  virtual int close(int fd);
  virtual int getpid();

  // Real-time signal range of the platform.
  virtual int rt_min();
  virtual int rt_max();

  // Timer signals: the handler only notes the expiry; the waits below
  // hand it to the timer service.
  virtual int empty_signal_set(sigset_t* set);
  virtual int install_timer_signal(int signo, const sigset_t& mask);
  virtual int timer_create(int signo, timer_t* timer);
  virtual int timer_settime(timer_t timer, const itimerspec* value);
  virtual int timer_gettime(timer_t timer, itimerspec* value);
  virtual int timer_delete(timer_t timer);

  // The receive wait: 1 when fd is readable, 0 when ended by a timer
  // expiry, a termination signal or the timeout (-1 = none), -1 on error.
  // It ends at once when an expiry is already noted. A negative fd waits
  // for signals only. It also ends when `writable` (null: none) has room,
  // setting its `room`, and returns 0 then unless fd is readable too.
  virtual int wait_readable(int fd, int timeout_ms, WriteWatch* writable);
  int wait_readable(int fd, int timeout_ms) { return wait_readable(fd, timeout_ms, nullptr); }
  // The receive wait and the receive in one call: blocks in recvmmsg until
  // a record is queued, then takes what is queued, up to count. Ended by a
  // signal as wait_readable is (-1 with EAGAIN or EINTR), at once when an
  // expiry or a termination is noted already. -1 with ENOSYS where there
  // is no such call: wait_readable and a receive serve then.
  virtual int receive_waiting(int fd, mmsghdr* msgs, unsigned count);
  // Signal number of the next noted expiry, 0 when none is noted.
  virtual int take_expiry();

  // Monotonic clock, milliseconds.
  virtual int64_t monotonic_ms();

  // Process signals, set up once at start-up: SIGPIPE ignored (a reader
  // that has gone costs the output, not the daemon), SIGTERM and SIGINT
  // noted so the daemon can flush before it ends.
  virtual int setup_process_signals();
  // SIGTERM or SIGINT once one has arrived, else 0.
  virtual int termination_signal();
  // Ends the process as the signal would have, after the daemon flushed.
  virtual void end_by_signal(int signo);

  // The event script: `/bin/sh -c command` with the default signal
  // dispositions and an empty signal mask, in a process group of its own
  // (whose id is its pid); its pid, or -1. Its end is noted through
  // SIGCHLD, which wakes wait_readable_or_child.
  virtual int spawn_shell(const char* command);
  // Sends signo to every process of the process group pgid.
  virtual int signal_process_group(int pgid, int signo);
  // 1 once the child has ended (and is reaped), 0 while it runs.
  virtual int child_ended(int pid);
  // The wait while the script runs: 1 when fd is readable, 0 when woken by
  // a signal (a child's end or a termination among them) or the timeout.
  // Noted timer expiries do not end it: their callbacks wait for the
  // script. `writable` as for wait_readable.
  virtual int wait_readable_or_child(int fd, int timeout_ms, WriteWatch* writable);
  int wait_readable_or_child(int fd, int timeout_ms) { return wait_readable_or_child(fd, timeout_ms, nullptr); }

  // Files and FIFOs.
  virtual int open(const char* path, int flags, mode_t mode = 0);
  virtual int unlink(const char* path);
  virtual int mkfifo(const char* path, mode_t mode);
  virtual int stat(const char* path, struct stat* st);
  virtual int fstat(int fd, struct stat* st);
  // A write to a FIFO whose reader has gone fails with EPIPE instead of
  // killing the process: the daemon ignores SIGPIPE (setup_process_signals).
  virtual ssize_t write(int fd, const void* data, std::size_t len);

  // Process environment.
  virtual int putenv(char* entry);

  // Standard descriptors and the daemon's own output.
  // F_GETFD of fd; -1 with EBADF when it is not open.
  virtual int descriptor_flags(int fd);
  // open() without O_CLOEXEC, for descriptors 0 to 2, which the event
  // script inherits.
  virtual int open_inherited(const char* path, int flags);
  // 1 when fd is a terminal, else 0.
  virtual int is_terminal(int fd);
  virtual ssize_t send(int fd, const void* data, std::size_t len, int flags);

  // The pid file.
  virtual int ftruncate(int fd, off_t len);
  // A write lock on the whole file, never waited for: -1 with EAGAIN or
  // EACCES while another process holds a lock on it. It lasts until the
  // descriptor is closed or the process ends; a child does not inherit it.
  virtual int lock_file(int fd);
  // Pid of a process that holds a lock on the file, 0 when none does (or
  // its pid cannot be seen from here), -1 on error.
  virtual int lock_holder(int fd);
};

}  // namespace atmoam
