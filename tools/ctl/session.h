// What atm-oamctl's commands share: the stop signals that end a wait, the
// command records they send, the status they ask before acting, the
// channel locks, and taking a channel over from a test that runs there.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>

#include "protocol/command.h"
#include "protocol/report.h"
#include "tools/ctl/args.h"
#include "tools/ctl/channel_lock.h"
#include "tools/ctl/fifo_reader.h"
#include "tools/ctl/message.h"
#include "tools/ctl/oam_socket.h"
#include "tools/ctl/status.h"

namespace atmoam::ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitNoResponse = 1;  // ping: no answer in time; stop: no test was running
inline constexpr int kExitTrouble = 2;

// Set by SIGINT, SIGTERM and SIGHUP.
extern volatile sig_atomic_t g_stop;

// Ctrl-C, a hang-up or a termination ends a wait for a report: the signals
// stay blocked outside the wait so none slips in before it starts.
void block_stop_signals(sigset_t* wait_mask);
struct StopSignals {
  sigset_t wait_mask{};
  StopSignals() { block_stop_signals(&wait_mask); }
};

bool send_record(OamSocket& sock, const Record& rec, Message* why);

struct Seconds {
  char s[32];
};
Seconds seconds_text(uint64_t ms);  // "5", "0.2"

// What the daemon's status report says of a connection: whether it
// answered, and the record it holds the connection in.
struct ChannelState {
  // How the request ended: kRecord (reported), kTimeout (it was sent and
  // no report came in time), kError (it could not be asked: see why).
  FifoReader::Result result = FifoReader::Result::kError;
  bool reported = false;
  bool has_record = false;
  StatusEntry entry;
};

// The status of one connection within r.wait_ms; `why` when none came.
ChannelState channel_state(const Request& r, OamSocket& sock, const StopSignals& signals,
                           const volatile sig_atomic_t* stop, Message* why = nullptr);

// Waits until the scope's timers are released (a stopped test's go one
// tick after the stop), asking the status a tick apart within r.wait_ms.
bool wait_timers_released(const Request& r, unsigned scope, OamSocket& sock, const StopSignals& signals, Message* why);

// Whether a test runs on the scope: the daemon's word when it answers;
// else the mark a test started by start left in the lock file.
bool test_on_channel(const ChannelState& st, unsigned scope, const ChannelLock& lock);

// The refusal of a channel where a test runs, naming it.
bool running_message(const Request& r, unsigned scope, const ChannelState& st, const ChannelLock& lock, Message* why);

// Ends the test that runs on the scope and waits until its timers are
// gone: a start over a running test would only change its fields and keep
// its period.
bool take_over(const Request& r, const char* name, unsigned scope, const ChannelState& st, const ChannelLock& lock,
               OamSocket& sock, const StopSignals& signals, Message* why);

// Warns on standard error when the test that runs on the scope got no
// timer to see its losses with (or none to send with).
void warn_missing_timers(const Request& r, const char* name, unsigned scope, const ChannelState& st);

// Takes the channel's lock for a command; false and why when it is busy or
// the wait was interrupted (*interrupted then).
bool lock_channel(const Request& r, unsigned scope, ChannelLock& lock, const StopSignals& signals, bool* interrupted,
                  Message* why);

}  // namespace atmoam::ctl
