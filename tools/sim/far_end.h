// The far end of the daemon's ATM connections, on top of the simulated
// kernel module: per connection (VPI/VCI and F5 flow) it answers the
// daemon's loopback requests as a remote OAM endpoint would, loses a share
// of them or stays silent, and it sends loopback requests of its own and
// matches the daemon's answers to them.
//
// - An answer is the daemon's request record itself with byte 5 (loopback
//   indication) set to 0 and the CRC-10 resealed; header, tag, IDs and
//   filler go back as received. It leaves after the connection's delay plus
//   a uniform jitter in [0, jitter].
// - Loss draws come from a generator seeded at construction, one draw per
//   request in order of arrival, so a run with the same seed and the same
//   requests loses the same cells.
// - The daemon's answers to the far end's own requests are recognised by
//   byte 5 = 0 and a tag the far end sent on that connection.
// - As a switch downstream of a lost path, it sends AIS (or RDI) cells on
//   a connection once a period for a given time: the F5 flows of a
//   channel, or the F4 flows of a path (VCI 4 end to end, VCI 3 segment,
//   payload type 0). It counts the RDI cells the daemon sends back.
//
// The far end installs the simulator's record hook; set_observer() chains
// a hook of the caller's behind it. It must be destroyed before the
// simulator. All methods are safe from any thread; every wait is bounded
// and says why when the bound is reached. Deciders run with the far end's
// lock held and must not call back into it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alarm/alarm.h"
#include "tools/sim/kernel_sim.h"
#include "tools/sim/records.h"

namespace atmoam::sim {

// The F5 flow of a virtual channel, by the payload type of its cells.
enum class Flow : uint8_t { kSegment = 4, kEndToEnd = 5 };

// A channel's F5 flow, or with VCI 4 (end to end) or 3 (segment) and the
// matching flow, an F4 flow of the path.
struct Connection {
  uint8_t vpi = 0;
  uint16_t vci = 0;
  Flow flow = Flow::kEndToEnd;
  auto operator<=>(const Connection&) const = default;
};
std::string to_string(const Connection& c);  // "1/32 ete" or "1/32 seg"

inline bool is_f4(const Connection& c) { return c.vci == 3 || c.vci == 4; }
// The F4 flow VCI 3 or 4 names.
inline Connection f4_flow(uint8_t vpi, uint16_t vci) {
  return Connection{vpi, vci, vci == 4 ? Flow::kEndToEnd : Flow::kSegment};
}
// The connection and flow of an F4 or F5 cell; nullopt for anything else
// (the registration record, command records, user cells).
std::optional<Connection> cell_connection(const ReceivedRecord& rec);

// The fault management cells the far end sends, by byte 4's function.
enum class Alarm : uint8_t { kAis = 0, kRdi = 1 };
const char* to_string(Alarm a);  // "AIS" or "RDI"

// An AIS or RDI cell as a switch sends it on `conn`: the cell header (F5:
// payload type of the flow; F4: payload type 0), byte 4 0x10 or 0x11, the
// defect type, defect location and unused octets 0x6A, CRC-10 sealed,
// sender pid 0.
Record make_alarm_cell(const Connection& conn, Alarm alarm);

// One AIS or RDI cell the far end sent.
struct AlarmCell {
  Alarm alarm = Alarm::kAis;
  Record bytes{};
  Clock::time_point sent_at;  // taken right before the send
};

// How the far end treats the daemon's requests on a connection.
struct AnswerPolicy {
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds jitter{0};  // uniform extra delay, 0..jitter
  double loss = 0.0;                    // share of requests never answered, 0..1
  bool silent = false;                  // answers nothing
  bool duplicate = false;               // every answer leaves twice, the copy right after it
};

// One loopback request of the daemon, as the far end took it.
struct DaemonRequest {
  Connection conn;
  uint32_t tag = 0;
  std::size_t seq = 0;  // 0 for the first request seen on its connection
  Record bytes{};
  Clock::time_point received_at;
};

// A per-request choice that overrides the policy: the delay of the answer,
// or nullopt to lose the request. Runs on the simulator's receive thread.
using AnswerDecider = std::function<std::optional<std::chrono::milliseconds>(const DaemonRequest&)>;

// A request and what became of it.
struct Exchange {
  DaemonRequest request;
  bool answered = false;                     // false: lost (share, decider or silence)
  Clock::time_point due;                     // when the answer is to leave
  std::optional<Clock::time_point> sent_at;  // taken right before the send; nullopt before, and when it failed
};

// A request of the far end and the daemon's answer to it.
struct OwnRequest {
  uint32_t tag = 0;
  Record bytes{};
  Clock::time_point sent_at;
  std::optional<Clock::time_point> answered_at;
  bool answer_exact = false;  // the answer was the request with byte 5 = 0 and a valid CRC-10 (pid aside)
};

struct FarEndCounts {
  uint64_t requests = 0;       // daemon requests seen
  uint64_t answered = 0;       // answers that left
  uint64_t duplicates = 0;     // second copies of answers that left (duplicate)
  uint64_t lost = 0;           // requests not answered
  uint64_t own_sent = 0;       // far-end requests sent
  uint64_t own_answered = 0;   // daemon answers to them, first answer per tag
  uint64_t own_inexact = 0;    // of these, answers that were not the request with byte 5 = 0
  uint64_t own_unmatched = 0;  // daemon answers (byte 5 = 0) whose tag was not outstanding
  uint64_t failed_sends = 0;   // answers, own requests and alarm cells the simulator could not send
  uint64_t ais_sent = 0;       // AIS cells the far end sent
  uint64_t rdi_sent = 0;       // RDI cells the far end sent
  uint64_t rdi_received = 0;   // RDI cells the daemon sent
  uint64_t rdi_malformed = 0;  // of these, cells with a bad CRC-10 or fields other than 0x6A
};

class FarEnd {
 public:
  explicit FarEnd(KernelSim& sim, uint64_t seed = 1);
  ~FarEnd();
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  // Answer the daemon's requests on `conn` under `policy`.
  void answer(const Connection& conn, const AnswerPolicy& policy);
  // Let `decide` choose per request on `conn` (policy's loss and silence
  // then don't apply).
  void answer_with(const Connection& conn, AnswerDecider decide);
  // The policy of every connection that has none of its own; nullopt (the
  // default) leaves them unanswered and uncounted.
  void answer_others(std::optional<AnswerPolicy> policy);
  // Send every answer on `conn` twice (also under a decider).
  void duplicate_answers(const Connection& conn, bool on);
  // Stop answering on `conn` (its counts stay).
  void forget(const Connection& conn);

  // One far-end request on `conn` with `tag`, sent at once.
  bool send_request(const Connection& conn, uint32_t tag, std::string* why = nullptr);
  // Far-end requests on `conn` every `period`, the first at once, tags
  // first_tag, first_tag + 1, ...; `count` of them, or until
  // stop_requests() when count is 0.
  void start_requests(const Connection& conn, std::chrono::milliseconds period, std::size_t count = 0,
                      uint32_t first_tag = 1);
  void stop_requests(const Connection& conn);

  // `alarm` cells on `conn` every `period` from `first` for `duration`:
  // the first at `first`, the last before first + duration. Replaces an
  // earlier run of the same alarm on the connection.
  void send_alarms(const Connection& conn, Alarm alarm, Clock::time_point first, std::chrono::milliseconds duration,
                   std::chrono::milliseconds period = std::chrono::milliseconds(kRdiPeriodMs));
  void stop_alarms(const Connection& conn, Alarm alarm);
  // Whether cells of `alarm` are still to come on `conn`.
  bool alarming(const Connection& conn, Alarm alarm) const;
  std::vector<AlarmCell> alarm_cells(const Connection& conn) const;

  // Runs for every record after the far end has handled it.
  void set_observer(KernelSim::RecordHook observer);

  FarEndCounts counts(const Connection& conn) const;
  FarEndCounts total() const;
  std::vector<Exchange> exchanges(const Connection& conn) const;
  std::vector<OwnRequest> own_requests(const Connection& conn) const;

  // Until `n` daemon requests were seen on `conn`.
  bool wait_requests(const Connection& conn, std::size_t n, std::chrono::milliseconds timeout,
                     std::string* why = nullptr) const;
  // Until `n` answers on `conn` have left.
  bool wait_answered(const Connection& conn, std::size_t n, std::chrono::milliseconds timeout,
                     std::string* why = nullptr) const;
  // Until the daemon has answered `n` of the far end's requests on `conn`.
  bool wait_own_answers(const Connection& conn, std::size_t n, std::chrono::milliseconds timeout,
                        std::string* why = nullptr) const;
  // Until the far end has sent `n` cells of `alarm` on `conn`.
  bool wait_alarms_sent(const Connection& conn, Alarm alarm, std::size_t n, std::chrono::milliseconds timeout,
                        std::string* why = nullptr) const;
  // Until the daemon has sent `n` RDI cells on `conn`.
  bool wait_rdi_received(const Connection& conn, std::size_t n, std::chrono::milliseconds timeout,
                         std::string* why = nullptr) const;

 private:
  struct Source {  // the far end's own requests on a connection
    std::chrono::milliseconds period{0};
    std::size_t left = 0;  // 0: until stopped
    bool unlimited = false;
    uint32_t next_tag = 1;
    Clock::time_point next_at;
  };
  struct AlarmSource {  // the far end's AIS or RDI cells on a connection
    std::chrono::milliseconds period{0};
    std::size_t left = 0;
    Clock::time_point next_at;
  };
  struct Line {  // everything about one connection
    std::optional<AnswerPolicy> policy;
    AnswerDecider decide;
    bool duplicate = false;
    FarEndCounts counts;
    std::vector<Exchange> exchanges;
    std::vector<OwnRequest> own;
    std::optional<Source> source;
    std::optional<AlarmSource> alarms[2];  // by Alarm
    std::vector<AlarmCell> alarm_cells;
  };
  struct PendingAnswer {
    Clock::time_point due;
    Connection conn;
    std::size_t exchange;
    bool copy = false;  // the second copy of a duplicated answer
  };

  void on_record(const ReceivedRecord& rec);
  void take_request(const Connection& conn, const ReceivedRecord& rec);
  void take_answer(const Connection& conn, const ReceivedRecord& rec);
  void take_rdi(const Connection& conn, const ReceivedRecord& rec);
  bool run_alarm_due(std::unique_lock<std::mutex>& lock, Clock::time_point now);
  std::optional<std::chrono::milliseconds> choose(Line& line, const DaemonRequest& req);
  Line* line_for_request(const Connection& conn);
  void run();
  bool run_due(std::unique_lock<std::mutex>& lock);
  std::optional<Clock::time_point> next_due() const;
  bool send_own(std::unique_lock<std::mutex>& lock, const Connection& conn, uint32_t tag, std::string* why);
  bool wait_until_count(const Connection& conn, std::size_t n, std::chrono::milliseconds timeout,
                        uint64_t FarEndCounts::*field, const char* what, std::string* why) const;

  KernelSim& sim_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<Connection, Line> lines_;
  std::optional<AnswerPolicy> others_;
  std::vector<PendingAnswer> pending_;
  std::mt19937_64 rng_;
  KernelSim::RecordHook observer_;
  bool stopping_ = false;
  std::thread sender_;
};

}  // namespace atmoam::sim
