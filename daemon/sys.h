// The seam between the daemon core and the operating system. Every system
// call the core makes goes through one Sys object; the default methods are
// the real calls, and test doubles override the ones they stand in for.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>

namespace atmoam {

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

  // The waits. Both end early when a timer expiry is noted, or at once
  // when one is already noted; take_expiry then yields the signal numbers.
  //
  // wait_readable: 1 when fd is readable, 0 when ended by an expiry or by
  // the timeout (-1 = none), -1 on error. A negative fd waits for expiries
  // only.
  virtual int wait_readable(int fd, int timeout_ms);
  // Signal number of the next noted expiry, 0 when none is noted.
  virtual int take_expiry();
  // Blocking open of a FIFO for writing: returns the descriptor once a
  // reader holds the FIFO open, -1 when an expiry ends the wait, when
  // timeout_s seconds pass first, or when the open fails.
  virtual int open_fifo_writer(const char* path, int timeout_s);

  // Files and FIFOs.
  virtual int open(const char* path, int flags);
  virtual int mkfifo(const char* path, mode_t mode);
  virtual int stat(const char* path, struct stat* st);
  virtual int fstat(int fd, struct stat* st);
  // A write to a FIFO whose reader has gone fails with EPIPE instead of
  // killing the process.
  virtual ssize_t write(int fd, const void* data, std::size_t len);

  // Process environment and the shell.
  virtual int putenv(char* entry);
  virtual int system(const char* command);
};

}  // namespace atmoam
