// The daemon's status report (command code 14) as atm-oamctl reads it:
// the connection records with the state and history of their tests, for
// `status` (a PVC view), for `ping` (polled once a few times a period for
// its live lines), and for the commands that first ask whether a
// connection or a test is there.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "protocol/command.h"
#include "protocol/report.h"
#include "tools/ctl/args.h"
#include "tools/ctl/fifo_reader.h"
#include "tools/ctl/message.h"
#include "tools/ctl/oam_socket.h"

namespace atmoam::ctl {

// A whole report, decoded one entry at a time from the bytes read.
class StatusView {
 public:
  uint32_t count() const { return header_.count; }
  // Whether the daemon watches AIS and RDI: its entries carry their state.
  bool has_alarms() const { return header_.has_alarms(); }
  StatusEntry entry(uint32_t i) const { return decode_status_entry(data_, header_, i); }
  // The record the daemon holds `conn` in (VCI 3 and 4: the path's);
  // false when it has none.
  bool find(const Connection& conn, StatusEntry* out) const;
  // The bytes of a whole report (status_report_size(h) of them).
  void set(const uint8_t* data, const StatusHeader& h) {
    data_ = data;
    header_ = h;
  }

 private:
  const uint8_t* data_ = nullptr;
  StatusHeader header_;
};

// What a status request covers: every record, or only `conn`'s.
struct StatusQuery {
  bool one = false;
  Connection conn;
  long watch_pid = 0;  // the daemon: its end ends the wait (kGone)
};

// Creates and opens the status FIFO, sends the request and reads the whole
// report within `wait_ms`. The report is kept in one buffer of the
// program, as large as the report: the view is valid until the next call.
// A report older than version 2 is refused with a message saying so.
FifoReader::Result read_status(const StatusQuery& q, uint32_t wait_ms, OamSocket& sock, const sigset_t& wait_mask,
                               const volatile sig_atomic_t* stop, StatusView* out, Message* why);

// Whether a test runs on the entry's scope (kScopeEte, kScopeSeg).
bool test_runs(const StatusEntry& e, unsigned scope);
// Whether the running test's last cell still awaits its answer (within
// its timeout, or past it: an answer then is late); and whether it is past
// its timeout.
bool last_cell_open(const StatusEntry& e, unsigned scope);
bool last_cell_timed_out(const StatusEntry& e, unsigned scope);
// The cells of a scope's last test as the daemon counted them: lost are
// those whose response timeout passed with no answer, not even a late one;
// in flight those neither answered nor past their timeout (at most the
// last cell sent: within its timeout, or cut off by the test's end before
// its timeout ran out).
uint32_t cells_lost(const StatusHistory& h);
uint32_t cells_in_flight(const StatusHistory& h);
// Whether the scope still holds a timer (a stopped test's go at their next
// expiry).
bool holds_timers(const StatusEntry& e, unsigned scope);

// The state of a scope as a router shows a PVC: idle (no test), no timer
// (the test has no transmit timer: it sends nothing), up (the last cell
// due was answered, or none is due yet), late (answers come, after the
// timeout), failing (cells lost in a row, no failure event yet), down (the
// failure event ran and nothing answered since).
const char* state_word(const StatusEntry& e, unsigned scope);

// What a running test lacks, as a warning ("8/35 end-to-end test has no
// response timer ..."); false when it has both timers or does not run.
bool timer_warning(const StatusEntry& e, unsigned scope, Message* out);

// "a continuous end-to-end loopback test (one cell every 1000 ms, 0
// failures in a row)": what runs on the scope, for the refusals.
void describe_test(const StatusEntry& e, unsigned scope, Message* out);

// The AIS/RDI state of a scope: "AIS", "RDI", "AIS,RDI" or "-".
const char* alarm_word(const StatusAlarms& a);

// The report as a table like a router's PVC view, a row per connection
// and scope, with a warning line for each test without its timers; or as
// one JSON object. A report with alarms adds the alarm word of each row
// beside its state (a scope that saw alarm cells gets a row of its own),
// and the state and counts of each scope in JSON.
void print_status_text(const StatusView& v);
void print_status_json(const StatusView& v);
// The view for a serial console: a line per connection within 80 columns,
// sorted by VPI and VCI, path records only when they hold something. A
// channel not in AIS or RDI itself shows its path's state ("VP AIS").
void print_status_lines(const StatusView& v);
// The same view of one record, asked for by name (a path's too, empty or
// not); `path_alarms` the alarm_flag bits of a channel's path.
void print_status_line(const StatusEntry& e, uint8_t path_alarms);
// The AIS/RDI state of a record over both flows (alarm_flag bits).
uint8_t path_alarm_flags(const StatusEntry& path);
// Whether neither flow of the record is in AIS or RDI.
bool alarm_free(const StatusEntry& e);

}  // namespace atmoam::ctl
