// The simulated OAM kernel module: a netlink port of its own that plays
// port 0 for a daemon started with the preload library (ATMOAM_SIM_PORT set
// to port()).
//
// - It learns the daemon's port from the source of the first record it
//   receives (the registration record).
// - A receive thread records every message sent to it, with its source
//   port, length and arrival time, then runs the record hook, if any.
// - It sends records to the daemon's port, at once or after a delay (on a
//   thread of its own), so a far end can answer, drop or originate cells.
//
// All waits are bounded: they return false and say why when the bound is
// reached. The methods are safe to call from any thread, the hook included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/netlink_port.h"
#include "tools/sim/records.h"

namespace atmoam::sim {

using Clock = std::chrono::steady_clock;

struct ReceivedRecord {
  Record bytes{};            // the first 56 bytes of the message, zero-filled when shorter
  std::size_t length = 0;    // length of the message as it was sent
  uint32_t source_port = 0;  // netlink port of the sender
  uint32_t source_uid = 0;   // the sender's uid, from its credentials
  Clock::time_point at;      // when the receive thread took it
  std::size_t index = 0;     // 0 for the first record received, and so on
};

class KernelSim {
 public:
  // Runs on the receive thread for every record, after it is recorded.
  // It may send, schedule sends and read the records; it must not wait for
  // further records (none arrive while it runs).
  using RecordHook = std::function<void(KernelSim& sim, const ReceivedRecord& rec)>;

  KernelSim();
  ~KernelSim();
  KernelSim(const KernelSim&) = delete;
  KernelSim& operator=(const KernelSim&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The simulator's port: the value for ATMOAM_SIM_PORT.
  uint32_t port() const { return port_.port(); }
  // The daemon's port once its first record arrived; 0 before.
  uint32_t daemon_port() const;

  void set_record_hook(RecordHook hook);

  // Every record received so far, in order of arrival.
  std::vector<ReceivedRecord> records() const;
  std::size_t record_count() const;
  // Receive errors of the receive thread (for example ENOBUFS after an
  // overrun) and failed sends of send_after, as text.
  std::vector<std::string> errors() const;

  // Until at least n records have arrived.
  bool wait_for_records(std::size_t n, std::chrono::milliseconds timeout, std::string* why = nullptr) const;
  // Until the daemon's port is known.
  bool wait_for_daemon(std::chrono::milliseconds timeout, std::string* why = nullptr) const;
  // A barrier: when it returns true, every message sent to the simulator
  // before the call has been recorded and its hook has run. A sender's
  // messages are queued before its send returns, so after a process has
  // exited, sync() shows all it ever sent.
  bool sync(std::chrono::milliseconds timeout, std::string* why = nullptr);

  // One record, or any bytes, to the daemon's port (false before the
  // daemon is known), or to any port.
  bool send(const Record& rec, std::string* why = nullptr) const;
  bool send_bytes(const uint8_t* data, std::size_t len, std::string* why = nullptr) const;
  bool send_to(uint32_t port, const uint8_t* data, std::size_t len, std::string* why = nullptr) const;
  // Without waiting: when the daemon's receive queue is full the send
  // fails (EAGAIN), as a kernel's would drop the message.
  bool send_bytes_now(const uint8_t* data, std::size_t len, std::string* why = nullptr) const;
  // Sends rec to the daemon's port once `delay` has passed; a failure is
  // noted in errors().
  void send_after(std::chrono::milliseconds delay, const Record& rec);

 private:
  struct Scheduled {
    Clock::time_point due;
    Record rec;
  };

  void receive_loop();
  void schedule_loop();
  void take_message(const uint8_t* data, std::size_t len, uint32_t source, uint32_t uid);
  void note_error(std::string text);

  NetlinkPort port_;
  NetlinkPort sync_port_;  // sends the sync() markers
  int stop_fd_ = -1;       // eventfd that ends the receive thread
  std::string error_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedRecord> records_;
  std::vector<std::string> errors_;
  uint32_t daemon_port_ = 0;
  uint64_t syncs_sent_ = 0;
  uint64_t syncs_seen_ = 0;
  RecordHook hook_;
  std::vector<Scheduled> scheduled_;
  bool stopping_ = false;

  std::thread receiver_;
  std::thread scheduler_;
};

}  // namespace atmoam::sim
