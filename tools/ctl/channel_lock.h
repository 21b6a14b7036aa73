// One loopback test per connection and scope at a time, among the clients:
// a lock file under /var/run per connection and scope. A running ping
// holds an flock on it for as long as its test runs; a continuous test
// started by `start` leaves its mark in the file ("start PID") until a
// `stop` or a `ping --force` clears it. Until the daemon can report the
// state of its tests, these files are how atm-oamctl knows a channel is
// busy; the daemon itself knows nothing of them.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>

#include "tools/ctl/args.h"
#include "tools/ctl/message.h"

namespace atmoam::ctl {

inline constexpr unsigned kScopeEte = 0;
inline constexpr unsigned kScopeSeg = 1;

class ChannelLock {
 public:
  enum class Mark { kIdle, kPing, kStart };
  enum class Result { kLocked, kBusy, kInterrupted, kError };

  ChannelLock() = default;
  ~ChannelLock();  // closing the file releases the lock
  ChannelLock(const ChannelLock&) = delete;
  ChannelLock& operator=(const ChannelLock&) = delete;

  // Takes the lock of `conn` and `scope`. Busy (another client holds it)
  // fills holder_pid() and holder(); with `wait` it waits instead, in
  // steps of 50 ms with the signal mask `wait_mask`, until `*stop` is set.
  Result acquire(const Connection& conn, unsigned scope, bool wait, const sigset_t& wait_mask,
                 const volatile sig_atomic_t* stop, Message* why);

  // What the file says (read by acquire): who marked the channel, and the
  // pid; for a busy lock the holder's mark.
  Mark mark() const { return mark_; }
  pid_t holder_pid() const { return holder_pid_; }

  // Writes the mark ("ping PID", "start PID" or nothing); needs the lock.
  bool set_mark(Mark m, Message* why);

  // Clears a "start" mark if no client holds the lock (for `stop`).
  static void clear_start_mark(const Connection& conn, unsigned scope);

 private:
  void read_mark();

  int fd_ = -1;
  char path_[64] = {};
  Mark mark_ = Mark::kIdle;
  pid_t holder_pid_ = 0;
};

const char* scope_name(unsigned scope);  // "end-to-end" or "segment"

// Opens one of atm-oamctl's lock files for reading and writing, creating
// it (mode 0644) when `create`: never through a symbolic link, and only a
// regular file is used (root would otherwise write into whatever a link or
// a FIFO at the path leads to, or hang in the open). -1 and why otherwise.
int open_lock_file(const char* path, bool create, Message* why);

}  // namespace atmoam::ctl
