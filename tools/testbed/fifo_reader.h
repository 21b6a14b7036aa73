// The reading end of one of the daemon's report FIFOs, as the whole-process
// tests and the benchmarks hold it. Never blocks: every read is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/testbed/fd.h"

namespace atmoam::testbed {

class FifoReader {
 public:
  // Creates the FIFO when it is missing and opens it without waiting for a
  // writer, as a requester does before it asks for a report: a statistics
  // report is written only to a reader already there, and a counters
  // report waits in the daemon's queue (looked at once a tick) for one.
  bool open_now(const std::string& path, std::string* why);
  // Opens a FIFO whose writer is there: the open returns at once.
  bool open_blocking(const std::string& path, std::string* why);
  // Until the writer has written and closed its end, at most `timeout`;
  // `bytes` gets all it wrote.
  bool read_all(std::vector<uint8_t>* bytes, std::chrono::milliseconds timeout, std::string* why);
  // What the FIFO holds now, without waiting.
  std::vector<uint8_t> read_now();
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  Fd fd_;
};

}  // namespace atmoam::testbed
