// The reading end of one of the daemon's report FIFOs. It is created and
// opened before the command that makes the daemon write is sent: the
// daemon publishes statistics only to a reader that already holds the
// FIFO open.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "protocol/command.h"
#include "protocol/report.h"
#include "tools/ctl/message.h"

namespace atmoam::ctl {

class FifoReader {
 public:
  // kGone: the watched process ended during the wait.
  enum class Result { kRecord, kTimeout, kInterrupted, kError, kGone };

  FifoReader() = default;
  ~FifoReader();
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  // Creates the FIFO (mode 0644) unless it exists, refuses a path that is
  // not a FIFO, and opens it for reading without waiting for a writer.
  bool open(const char* path, Message* why);
  // The same for a FIFO that only its owner may read (mode 0600): one
  // found with more rights (made by an older release) is made again, so
  // that no reader who opened it before stays on it.
  bool open_private(const char* path, Message* why);
  // Makes read_record end with kGone within 100 ms once process `pid`
  // (the writer) is gone; 0 watches nothing.
  void watch(long pid) { watch_pid_ = pid; }
  // Removes the FIFO when open() created it: for a command that could not
  // be sent, so nothing is left behind that the daemon did not make.
  void remove_if_created();

  // Waits for one record of `size` bytes until `deadline_ms` (now_ms()
  // time). The wait runs with the signal mask `wait_mask`, so signals
  // blocked outside it end the wait (kInterrupted once `*stop` is set)
  // without a race.
  Result read_record(uint8_t* out, std::size_t size, uint64_t deadline_ms, const sigset_t& wait_mask,
                     const volatile sig_atomic_t* stop, Message* why);

 private:
  bool reopen(Message* why);

  char path_[kFifoPathMax] = {};
  int fd_ = -1;
  bool created_ = false;
  long watch_pid_ = 0;
};

}  // namespace atmoam::ctl
