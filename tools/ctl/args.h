// The command line of atm-oamctl: connections as ATM users write them
// (VPI/VCI, [ITF.]VPI.VCI), numbers in the ranges the command records
// carry, and one request per subcommand. Nothing here sends anything:
// input is refused before a record is built.
#pragma once

#include <cstdint>

#include "protocol/command.h"
#include "tools/ctl/message.h"

namespace atmoam::ctl {

struct ConnectionText {
  char s[16];
};

struct Connection {
  uint8_t vpi = 0;
  uint16_t vci = 0;
  bool is_f4() const { return vci == 3 || vci == 4; }
  ConnectionText text() const;  // "8/35"
};

// "8/35", "8.35" or "0.8.35". VPI 0..255, VCI 1..65535 (0 too with
// `allow_path`: the record of the virtual path), interface 0 (the daemon
// serves interface 0 only). false and why otherwise.
bool parse_connection(const char* text, Connection* out, Message* why, bool allow_path = false);

// A decimal number from `min` to `max`; `what` names it in the message.
bool parse_number(const char* text, uint64_t min, uint64_t max, const char* what, uint64_t* out, Message* why);

// A decimal number of seconds, fractions allowed ("0.5"), above 0 and at
// most a day; in milliseconds.
bool parse_seconds(const char* text, const char* what, uint32_t* out_ms, Message* why);

enum class Action { kHelp, kStart, kStop, kEnable, kCounters, kReset, kFsmTimers, kPing, kStatus };

inline constexpr uint32_t kDefaultPeriodMs = 1000;
inline constexpr uint32_t kDefaultPingCount = 5;
// The counted test carries its cell count in 16 bits: with -w and no -c a
// ping sends this many cells, ended by its deadline.
inline constexpr uint32_t kMaxPingCount = kMaxCountedCells;
inline constexpr uint32_t kDefaultWaitMs = 5000;
inline constexpr int kFsmTimerCount = kFsmTimerValues;
// The daemon counts periods in ticks of 10 ms: a shorter period never sends.
inline constexpr uint32_t kMinPeriodMs = 10;

struct Request {
  Action action = Action::kHelp;
  const char* help_topic = "";  // for kHelp: "" for the overview, else the subcommand
  Connection conn;
  bool has_conn = false;                  // status: only this connection
  bool segment = false;                   // start, stop
  uint32_t period_ms = kDefaultPeriodMs;  // start, ping
  uint32_t count = kDefaultPingCount;     // ping
  bool count_given = false;               // ping: -c given
  uint32_t deadline_ms = 0;               // ping -w: 0 for none
  bool quiet = false;                     // ping -q: the summary only
  uint32_t wait_ms = kDefaultWaitMs;      // ping: beyond the test; counters, status: in all; start: each report
  bool json = false;                      // counters, ping, status
  bool wide = false;                      // status -l: the wide table, a row per scope
  bool wait_lock = false;                 // ping, start: wait for a busy channel
  bool force = false;                     // ping, start: end the test that runs on the channel
  int32_t fsm_ms[kFsmTimerCount] = {};    // 0 leaves a timer unchanged
};

// The request, or false and the message for the user.
bool parse_command_line(int argc, char** argv, Request* out, Message* why);

// Usage texts: the overview and one per subcommand (null when unknown).
const char* overview_usage();
const char* command_usage(const char* name);

}  // namespace atmoam::ctl
