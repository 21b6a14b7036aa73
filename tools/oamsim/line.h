// The simulated OAM kernel module, ATM line and far end that atm-oamsim
// plays for one atm-oamd started with the preload library:
//
// - records from the daemon's port are cells for the line: the far end
//   answers, loses or ignores them per channel;
// - records from any other port (atm-oamctl and other clients on the box)
//   are handed on to the daemon as if from the kernel, unchanged;
// - the far end's own loopback requests go out at a rate per channel, and
//   its AIS or RDI cells once a second for a time;
// - every cell that crosses the line, both ways, goes to the capture.
//
// The capture is written in time order: cells are held for a short while
// and written once no earlier cell can still turn up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/sim/capture.h"
#include "tools/sim/far_end.h"
#include "tools/sim/kernel_sim.h"

namespace atmoam::oamsim {

// AIS or RDI cells from the far end, once a second from `start` (after the
// daemon registered) for `duration`.
struct AlarmSetup {
  sim::Alarm alarm = sim::Alarm::kAis;
  sim::Flow flow = sim::Flow::kEndToEnd;
  std::chrono::milliseconds start{0};
  std::chrono::milliseconds duration{0};
  bool operator==(const AlarmSetup&) const = default;
};

// A channel (VPI/VCI), or with VCI 3 or 4 an F4 flow of the path, which
// has alarms only.
struct ChannelSetup {
  uint8_t vpi = 0;
  uint16_t vci = 0;
  sim::AnswerPolicy policy;
  std::chrono::milliseconds requests{0};          // far-end end-to-end requests every ..., 0: none
  std::chrono::milliseconds segment_requests{0};  // far-end segment requests every ..., 0: none
  std::vector<AlarmSetup> alarms;                 // one per alarm and flow at most
  std::string text() const;                       // "8/35"
  bool f4() const { return vci == 3 || vci == 4; }
};

struct LineConfig {
  std::vector<ChannelSetup> channels;
  // How channels not named are answered; nullopt: not at all.
  std::optional<sim::AnswerPolicy> others = sim::AnswerPolicy{std::chrono::milliseconds(5), {}, 0.0, false};
  std::string capture_path;  // "" for none
  uint64_t seed = 1;
};

// Hands a record from a client on to the daemon as if from the kernel;
// false when it is the daemon's own record, when its sender is not root
// (the daemon would drop it), or when the send failed: a full receive
// queue drops the record instead of blocking, as a kernel would.
bool relay_to_daemon(sim::KernelSim& kernel, const sim::ReceivedRecord& rec, std::string* why = nullptr);

struct LineTotals {
  uint64_t cells_from_daemon = 0;  // F4/F5 cells the daemon put on the line
  uint64_t cells_to_daemon = 0;    // cells the far end sent it
  uint64_t relayed = 0;            // client records handed on to the daemon
  uint64_t relay_failures = 0;
  uint64_t captured = 0;  // cells written to the capture
};

class SimulatedLine {
 public:
  explicit SimulatedLine(const LineConfig& config);
  ~SimulatedLine();
  SimulatedLine(const SimulatedLine&) = delete;
  SimulatedLine& operator=(const SimulatedLine&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  uint32_t port() const { return kernel_.port(); }

  sim::KernelSim& kernel() { return kernel_; }
  sim::FarEnd& far_end() { return *far_end_; }

  // Starts the far end's own requests and its alarm cells (their times
  // count from now); call once the daemon is known.
  void start_requests();

  // Moves the far end's cells into the capture and writes what is old
  // enough; call every 100 ms or so.
  void poll();
  // Writes every held cell and closes the capture.
  void finish();

  LineTotals totals() const;
  // A line for every client record handed on since the last call.
  std::vector<std::string> take_relay_log();
  // One line: the counts of the line and of every busy channel.
  std::string summary_line() const;
  // Several lines, for the end of a run.
  std::string final_summary() const;

 private:
  struct HeldCell {
    sim::Clock::time_point at;
    sim::Record rec;
    sim::CellDirection dir;
  };
  struct Progress {  // what of a connection's far-end cells is captured
    std::vector<bool> answers;
    std::size_t own = 0;
    std::size_t alarms = 0;
  };

  void observe(const sim::ReceivedRecord& rec);
  void hold(sim::Clock::time_point at, const sim::Record& rec, sim::CellDirection dir);
  void collect(const sim::Connection& conn);
  void write_older_than(sim::Clock::time_point limit);
  std::vector<sim::Connection> connections() const;
  std::string channel_text(const sim::Connection& conn, const sim::FarEndCounts& c) const;

  LineConfig config_;
  sim::KernelSim kernel_;
  std::unique_ptr<sim::FarEnd> far_end_;
  sim::CaptureWriter capture_;
  std::string error_;
  // Steady time to wall-clock time for the capture's timestamps.
  sim::WallClock::duration wall_offset_{};

  mutable std::mutex mu_;
  std::set<sim::Connection> seen_;
  std::map<sim::Connection, Progress> progress_;
  std::vector<HeldCell> held_;
  LineTotals totals_;
  std::vector<std::string> relay_log_;
};

// "command 3 (start) VPI 8 VCI 35" and so on, for a client record.
std::string describe_client_record(const sim::ReceivedRecord& rec);

}  // namespace atmoam::oamsim
