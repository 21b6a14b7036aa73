// The command line of atm-oamctl: connections as ATM users write them
// (VPI/VCI, [ITF.]VPI.VCI), numbers in the ranges the command records
// carry, and one request per subcommand. Nothing here sends anything:
// input is refused before a record is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace atmoam::ctl {

struct Connection {
  uint8_t vpi = 0;
  uint16_t vci = 0;
  bool is_f4() const { return vci == 3 || vci == 4; }
  std::string text() const;  // "8/35"
};

// "8/35", "8.35" or "0.8.35". VPI 0..255, VCI 1..65535, interface 0 (the
// daemon serves interface 0 only). nullopt and why otherwise.
std::optional<Connection> parse_connection(const std::string& text, std::string* why);

// A decimal number from `min` to `max`; `what` names it in the message.
std::optional<uint64_t> parse_number(const std::string& text, uint64_t min, uint64_t max, const std::string& what,
                                     std::string* why);

// A decimal number of seconds, fractions allowed ("0.5"), above 0 and at
// most a day; in milliseconds.
std::optional<uint32_t> parse_seconds(const std::string& text, const std::string& what, std::string* why);

enum class Action { kHelp, kStart, kStop, kEnable, kCounters, kReset, kFsmTimers, kPing };

inline constexpr uint32_t kDefaultPeriodMs = 1000;
inline constexpr uint32_t kDefaultPingCount = 5;
inline constexpr uint32_t kDefaultWaitMs = 5000;
inline constexpr int kFsmTimerCount = 5;
// The daemon counts periods in ticks of 10 ms: a shorter period never sends.
inline constexpr uint32_t kMinPeriodMs = 10;

struct Request {
  Action action = Action::kHelp;
  std::string help_topic;  // for kHelp: "" for the overview, else the subcommand
  Connection conn;
  bool segment = false;                   // start, stop
  uint32_t period_ms = kDefaultPeriodMs;  // start, ping
  uint32_t count = kDefaultPingCount;     // ping
  uint32_t wait_ms = kDefaultWaitMs;      // ping: beyond the test; counters: in all
  bool json = false;                      // counters, ping
  int32_t fsm_ms[kFsmTimerCount] = {};    // 0 leaves a timer unchanged
};

// The request, or nullopt and the message for the user.
std::optional<Request> parse_command_line(int argc, char** argv, std::string* why);

// Usage texts: the overview and one per subcommand ("" when unknown).
std::string overview_usage();
std::string command_usage(const std::string& name);

}  // namespace atmoam::ctl
