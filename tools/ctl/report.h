// What atm-oamctl prints for the daemon's reports: a ping-like run of a
// counted test (a line per cell, then the summary), and the named cell
// counters, as text or as one JSON object for scripts, on standard output.
#pragma once

#include "protocol/command.h"
#include "protocol/report.h"
#include "tools/ctl/args.h"

namespace atmoam::ctl {

// How a ping ended. Complete and deadline are TR-181's Complete,
// interrupted its Canceled; no report, no daemon and a daemon that went
// away its Error_Internal; anything else Error_Other.
enum class PingStatus { kComplete, kDeadline, kInterrupted, kNoReport, kNoDaemon, kDaemonGone, kError };

// What a ping found out, all from the history of the test's scope in the
// daemon's status report: one set of counts for the text, the exit status
// and the JSON. Received are the answers, late ones included; answered
// those within the response timeout (TR-181's successes, the round-trip
// times are theirs); lost the cells whose timeout passed unanswered. A
// cell whose timeout had not run out when the test ended is in flight:
// neither lost nor answered, and left out of the loss.
struct PingResult {
  Connection conn;
  uint32_t count = 0;        // cells asked for
  bool count_given = false;  // -c given (else the count follows from the deadline)
  uint32_t period_ms = 0;
  uint32_t timeout_ms = 0;   // the daemon's response timeout for that period
  uint32_t deadline_ms = 0;  // -w, 0 for none
  PingStatus status = PingStatus::kError;
  bool counted = false;  // the counts below are known
  uint32_t transmitted = 0;
  uint32_t received = 0;
  uint32_t answered = 0;
  uint32_t late = 0;
  uint32_t lost = 0;
  uint32_t in_flight = 0;
  uint32_t rtt_min = 0;
  uint32_t rtt_max = 0;
  uint32_t rtt_sum = 0;
  uint64_t rtt_sum_squares = 0;
  uint64_t duration_ms = 0;  // from the start to the test's end
  const char* error = "";    // why, for the statuses other than complete, deadline and interrupted
};

// The counts of a scope's history.
void take_counts(const StatusHistory& h, PingResult* r);

void print_ping_banner(const PingResult& r);
// One line per cell as its fate is known: answered (with its time when
// known), late (answered after the timeout) or lost.
enum class CellFate { kAnswered, kLate, kLost };
void print_cell(const PingResult& r, uint32_t cell, CellFate fate, bool time_known, uint32_t rtt_ms);
// The summary on standard output, on a line of its own after an empty
// one: text when there are counts to show, and with `json` one object for
// every outcome.
void print_ping_summary_text(const PingResult& r);
void print_ping_summary_json(const PingResult& r);
// TR-181's DiagnosticsState of the outcome.
const char* diagnostics_state(PingStatus s);

void print_counters_text(const Connection& conn, const CountersReport& c);
void print_counters_json(const Connection& conn, const CountersReport& c);
// {"status":"error","command":...,"connection":...,"error":...}: the JSON
// of a command that could not be carried out.
void print_error_json(const char* command, const Connection* conn, const char* status, const char* error);

// Names of the four counters the daemon advances (0 to 3).
const char* counter_name(int index);

// A JSON string: quotes, backslashes and control characters escaped.
void print_json_string(const char* s);

}  // namespace atmoam::ctl
