// One loopback test per connection and scope at a time, among the clients:
// a lock file under /var/run per connection and scope. A running ping
// holds an flock on it for as long as its test runs; a continuous test
// started by `start` leaves its mark in the file ("start PID DAEMON_PID
// DAEMON_START": the client, and the run of the daemon it started the test
// in) until a `stop` or a `ping --force` clears it. A mark of a daemon
// that no longer runs is stale: that daemon's tests went with it. Until the daemon can report the
// state of its tests, these files are how atm-oamctl knows a channel is
// busy; the daemon itself knows nothing of them.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "tools/ctl/args.h"
#include "tools/ctl/daemon_pid.h"
#include "tools/ctl/message.h"

namespace atmoam::ctl {

inline constexpr unsigned kScopeEte = 0;
inline constexpr unsigned kScopeSeg = 1;

// Where atm-oamctl keeps its lock files and the modes it makes them with:
// one place for all of them. The directory is root's alone (0700): a lock
// that any local user could take (flock works on a descriptor opened for
// reading) would keep every client out.
inline constexpr mode_t kLockDirMode = 0700;
inline constexpr mode_t kLockFileMode = 0600;
inline constexpr std::size_t kLockPathMax = 64;
inline constexpr char kLockDir[] = "/var/run/atm-oamctl";
// "/var/run/atm-oamctl/VPI_VCI_ete.lock" (seg for the segment scope; VCI 3
// and 4 use the path's record, VCI 0).
void channel_lock_path(const Connection& conn, unsigned scope, char (&out)[kLockPathMax]);
// "/var/run/atm-oamctl/status.lock": the turns at the one status FIFO.
void status_turn_lock_path(char (&out)[kLockPathMax]);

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

  // Writes the mark ("ping PID", "start PID DAEMON_PID DAEMON_START" with
  // the daemon the test was started in, or nothing); needs the lock.
  bool set_mark(Mark m, Message* why, const DaemonId& daemon = {});

  // Clears a "start" mark if no client holds the lock (for `stop`).
  static void clear_start_mark(const Connection& conn, unsigned scope);

 private:
  void read_mark();
  // A start mark of a daemon that no longer runs is taken for none, and
  // cleared when this client holds the lock.
  void drop_stale_mark(bool locked);

  int fd_ = -1;
  char path_[kLockPathMax] = {};
  Mark mark_ = Mark::kIdle;
  pid_t holder_pid_ = 0;
  DaemonId daemon_;  // of a start mark that names it
};

const char* scope_name(unsigned scope);  // "end-to-end" or "segment"

// Opens one of atm-oamctl's lock files for reading and writing, creating
// it (kLockFileMode) and its directory (kLockDirMode) when `create`: never
// through a symbolic link, and only a regular file is used (root would
// otherwise write into whatever a link or a FIFO at the path leads to, or
// hang in the open); the directory is used only when it is a directory of
// this user that no one else may enter. -1 and why otherwise.
int open_lock_file(const char* path, bool create, Message* why);

}  // namespace atmoam::ctl
