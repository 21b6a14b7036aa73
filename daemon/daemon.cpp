#include "daemon/daemon.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "alarm/watch.h"
#include "daemon/core_states.h"
#include "daemon/pid_file.h"
#include "event/event.h"
#include "loopback/command.h"
#include "loopback/process.h"
#include "report/fifo.h"

namespace atmoam {

namespace {

// Long options without a short one.
constexpr int kNoCellMarks = 256;
constexpr int kSendRdi = 257;

constexpr option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"script", required_argument, nullptr, 's'},
    {"recovery-event", no_argument, nullptr, 'r'},
    {"script-timeout", required_argument, nullptr, 't'},
    {"no-cell-marks", no_argument, nullptr, kNoCellMarks},
    {"alarms", no_argument, nullptr, 'a'},
    {"send-rdi", no_argument, nullptr, kSendRdi},
    {nullptr, 0, nullptr, 0},
};

constexpr std::size_t kScriptMax = 254;
constexpr uint32_t kScriptTimeoutMaxS = 86400;

// How long a receive that failed for another reason than an empty queue
// waits before the next try, so a broken socket never spins.
constexpr int kReceiveRetryMs = static_cast<int>(kTickMs);

void print_usage(Core& core, const char* program) {
  std::fprintf(core.out, "Usage: %s [options]\n", program);
  out_line(core, "-s, --script=<file>      Event script file");
  out_line(core, "-t, --script-timeout=<s> End the event script after <s> seconds (default 60)");
  out_line(core, "    --no-cell-marks      Print no \"l\" for every loopback cell received");
  out_line(core, "-a, --alarms             Watch AIS and RDI cells, run the event script on them");
  out_line(core, "    --send-rdi           Send an RDI cell a second while in AIS (implies -a)");
  out_line(core, "-h, --help               Print help (this message) and exit");
}

void print_banner(Core& core) {
  out_line(core,
           "\n----------------------------------------------------------\n"
           "ATM OAM daemon: answers and runs ATM F5 OAM loopback tests\n"
           "---------------------------------------------------------");
}

// Whole seconds from 1 to a day, in decimal digits only.
bool parse_script_timeout(const char* text, uint32_t* seconds) {
  uint32_t v = 0;
  do {
    if (*text < '0' || *text > '9' || v > kScriptTimeoutMaxS) return false;
    v = v * 10 + static_cast<uint32_t>(*text - '0');
  } while (*++text != '\0');
  if (v == 0 || v > kScriptTimeoutMaxS) return false;
  *seconds = v;
  return true;
}

// -1 when start-up must end, 0 when it goes on.
int read_options(Core& core, int argc, char** argv) {
  optind = 0;  // a fresh scan, also when a test runs start-up twice
  for (;;) {
    const int c = getopt_long(argc, argv, "hvras:t:", kOptions, nullptr);
    if (c == -1) return 0;
    if (c == 'h') {
      print_usage(core, argv[0]);
      return -1;
    }
    if (c == 'r') core.recovery_event = true;
    if (c == kNoCellMarks) core.cell_marks = false;
    if (c == 'a') core.alarms = true;
    // RDI cells answer the AIS the surveillance finds: it comes with them.
    if (c == kSendRdi) core.alarms = core.send_rdi = true;
    if (c == 't' && !parse_script_timeout(optarg, &core.script_timeout_s)) {
      std::fprintf(core.out, "ERROR - Event script timeout must be 1 to %u seconds: %s\n",
                   static_cast<unsigned>(kScriptTimeoutMaxS), optarg);
      return -1;
    }
    if (c == 's') {
      const std::size_t len = std::strlen(optarg);
      if (len > kScriptMax) {
        out_line(core, "ERROR - Event Script file path is too long!");
        return -1;
      }
      std::memcpy(core.script_cmd, optarg, len + 1);
    }
  }
}

bool passes_type_test(uint8_t type) { return (type & 0x10) != 0 || (type & 0x81) == 0x81; }

// Where a record goes by its cell header: the dispatch of handle_record.
enum class Handler { kF4EndToEnd, kF4Segment, kCommand, kF5EndToEnd, kF5Segment, kInvalid };

Handler handler_of(const CellHeader& h) {
  if (h.vci == 4) return Handler::kF4EndToEnd;
  if (h.vci == 3) return Handler::kF4Segment;
  if (h.vci == 0) return Handler::kCommand;
  // VCI 6 and 7 carry no F5 OAM flow.
  if (h.vci == 6 || h.vci == 7) return Handler::kInvalid;
  if (h.pti == 5) return Handler::kF5EndToEnd;
  if (h.pti == 4) return Handler::kF5Segment;
  return Handler::kInvalid;
}

// An AIS or RDI cell of an F4 or F5 flow, after its handler has found or
// made the connection's record: VCI 4 and PTI 5 end to end, VCI 3 and PTI
// 4 segment.
void watch_alarm_cell(Core& core, const OamRecord& rec, const CellHeader& h, Handler to, bool crc_ok) {
  const bool ete = to == Handler::kF4EndToEnd || to == Handler::kF5EndToEnd;
  alarm_watch_cell(core, rec, crc_ok, h.vpi, h.vci, ete ? kEndToEnd : kSegment);
}

// Whether the record is a far-end loopback request that the handlers
// would answer now: a loopback cell for an F5 handler that the request
// test of process_loopback sends back. Reads the record only.
bool is_far_end_request(const Core& core, const OamRecord& rec) {
  if (rec.bytes[kOamType] != kOamLoopback) return false;  // passes the type test too
  const CellHeader h = decode_header(rec);
  const Handler to = handler_of(h);
  if (to != Handler::kF5EndToEnd && to != Handler::kF5Segment) return false;
  const unsigned scope = to == Handler::kF5EndToEnd ? kEndToEnd : kSegment;
  const VpciRecord* vc = findVpciPtr(core.registry, static_cast<uint8_t>(h.vpi), static_cast<uint16_t>(h.vci));
  return is_loopback_request(vc, scope, rec.bytes[kLoopbackInd]);
}

// ---- which connection something concerns, as a key (protocol/connection.h)

// A command record names its connection by the VPI in byte 5 and the VCI
// in byte 6; 255 there escapes to a wider VCI elsewhere in the record,
// taken here as every channel of the path.
constexpr std::size_t kCommandVpi = 5;
constexpr std::size_t kCommandVci = 6;
constexpr std::size_t kCommandCode = 9;
constexpr uint8_t kCommandStatusReport = 14;
constexpr uint8_t kVciEscape = 255;

uint32_t connection_of_record(const OamRecord& rec) {
  const CellHeader h = decode_header(rec);
  if (h.vci != 0) return connection_key(h.vpi, h.vci);
  const uint8_t* b = rec.bytes;
  if (b[kCommandCode] == kCommandStatusReport) return kEveryConnection;
  if (b[kCommandVci] == kVciEscape) return connection_key(b[kCommandVpi], 0) | kAnyVci;
  return connection_key(b[kCommandVpi], b[kCommandVci]);
}

bool concerns(uint32_t conn, uint32_t key) {
  return conn == key || conn == kEveryConnection ||
         (conn != kNoConnection && (conn & kAnyVci) != 0 && (conn ^ key) >> 16 == kAnyVci >> 16);
}

// ---- the deferred sequence

DeferredEntry& deferred_at(DeferredRecords& d, std::size_t i) {
  const std::size_t at = d.head + i;
  return d.entry[at < kDeferredEntries ? at : at - kDeferredEntries];
}

// Something takes its place at the end: a record (signo 0) or an expiry.
DeferredEntry& defer(DeferredRecords& d, int signo, uint32_t conn) {
  DeferredEntry& e = deferred_at(d, d.count++);
  e.signo = signo;
  e.conn = conn;
  return e;
}

void defer_record(Core& core, const OamRecord& rec) {
  DeferredRecords& d = core.deferred;
  if (d.records == kDeferredRecords) {
    ++d.dropped;
    return;
  }
  ++d.records;
  defer(d, 0, connection_of_record(rec)).rec = rec;
}

// An expiry takes its place at the end once: a timer whose expiry waits
// already (here, or noted before the script and not run yet) keeps the
// place it has, as a pending signal stays pending once. An entry of a
// timer armed again since it took its place stands for no expiry (it will
// not run): it leaves the sequence, and the expiry of the new arming takes
// its place at the end, behind what came before it. So there is still one
// entry per timer, which fits beside the records.
void drop_deferred_entry(DeferredRecords& d, std::size_t at) {
  for (std::size_t i = at; i + 1 < d.count; ++i) deferred_at(d, i) = deferred_at(d, i + 1);
  --d.count;
}

void defer_expiry(Core& core, int signo) {
  const uint32_t generation = timer_generation(core, timer_of_signal(core, signo));
  DeferredRecords& d = core.deferred;
  for (std::size_t i = 0; i < d.count; ++i) {
    if (deferred_at(d, i).signo != signo) continue;
    if (deferred_at(d, i).generation == generation) return;
    drop_deferred_entry(d, i);
    break;
  }
  for (const int noted : waiting_expiries(core)) {
    if (noted == signo) return;
  }
  defer(d, signo, timer_connection(core, signo)).generation = generation;
}

// Expiries noted since the last look take their place behind what is
// deferred.
void defer_noted_expiries(Core& core) {
  for (int signo; (signo = core.sys.take_expiry()) != 0;) defer_expiry(core, signo);
}

// Whether something deferred concerns the channel vpi/vci: a request on it
// then waits behind it, so each connection keeps its order.
bool deferred_concerns(Core& core, uint32_t vpi, uint32_t vci) {
  const uint32_t key = connection_key(vpi, vci);
  for (const int signo : waiting_expiries(core)) {
    if (concerns(timer_connection(core, signo), key)) return true;
  }
  DeferredRecords& d = core.deferred;
  for (std::size_t i = 0; i < d.count; ++i) {
    if (concerns(deferred_at(d, i).conn, key)) return true;
  }
  return false;
}

void flush_deferred_drops(Core& core) {
  DeferredRecords& d = core.deferred;
  if (d.dropped == 0) return;
  std::fprintf(core.out, "oam: %u records dropped while the event script ran\n", static_cast<unsigned>(d.dropped));
  d.dropped = 0;
}

// A deferred expiry runs unless its timer has been armed, disarmed or
// deleted since it took its place: a response replayed before it that
// stopped the response timer makes it stale, as that response, had it been
// handled when it came, would have kept the timer from expiring.
void run_deferred_expiry(Core& core, const DeferredEntry& e) {
  const TimerId id = timer_of_signal(core, e.signo);
  if (id == 0 || timer_generation(core, id) != e.generation) return;
  timer_handler(core, e.signo, nullptr, nullptr);
  std::fflush(core.out);
}

void handle_deferred(Core& core) {
  DeferredRecords& d = core.deferred;
  const DeferredEntry e = d.entry[d.head];
  d.head = d.head + 1 < kDeferredEntries ? d.head + 1 : 0;
  --d.count;
  if (e.signo != 0) {
    run_deferred_expiry(core, e);
    return;
  }
  --d.records;
  LoopState& loop = core.loop;
  loop.slots->rec[0] = e.rec;
  loop.current = 0;
  handle_record(core, &loop.slots->rec[0]);
  loop.current = -1;
}

// ---- the records of one receive

// Timer expiries noted while a record was handled run before the next
// record, at the point they were noted, as they would with one record at
// a time. The answers and output so far go out first.
// (Nothing is deferred here: a receive is taken only when nothing is, and
// a script that runs meanwhile takes the rest of the receive itself.)
void run_expiries_between_records(Core& core) {
  if (take_noted_expiries(core) > 0) {
    const bool was_holding = holding_sends(core);
    release_held_sends(core);
    run_noted_expiries(core);
    std::fflush(core.out);
    if (was_holding) start_holding_sends(core);
  }
  // As one record at a time, where every turn looks at the reports.
  try_pending_reports(core);
}

// The records of a receive, in arrival order, each exactly as alone; the
// answers and the output of a batch go out at its end, those of a single
// record at once.
void handle_received(Core& core, unsigned count) {
  LoopState& loop = core.loop;
  loop.next = 0;
  loop.count = count;
  if (count > 1) start_holding_sends(core);
  while (loop.next < loop.count) {
    const unsigned i = loop.next++;
    if (slot_holds_record(*loop.slots, i)) {
      loop.current = static_cast<int>(i);
      handle_record(core, &loop.slots->rec[i]);
      loop.current = -1;
    }
    if (loop.next < loop.count) run_expiries_between_records(core);
  }
  loop.next = loop.count = 0;
  release_held_sends(core);
}

unsigned receive_max(const Core& core) { return core.batch.enabled ? kBatchRecords : 1; }

// ---- the wait while the event script runs

// A record taken while the script runs: a far-end request on a channel
// with nothing deferred is answered, anything else deferred. An expiry
// noted meanwhile takes its place before the next record, as between the
// records of a batch.
void take_during_script(Core& core, OamRecord& rec) {
  const CellHeader h = decode_header(rec);
  if (is_far_end_request(core, rec) && !deferred_concerns(core, h.vpi, h.vci)) {
    handle_record(core, &rec);
  } else {
    defer_record(core, rec);
  }
  defer_noted_expiries(core);
}

// The rest of the current receive, still to be handled when the script
// started, is taken as if it came now, first: so it is with one record at
// a time, where it is still on the socket. (Expiries noted before the
// script and not run yet stay where they are: they run when the script's
// callback returns, before anything deferred.)
void take_rest_of_receive(Core& core) {
  LoopState& loop = core.loop;
  const unsigned count = loop.count;
  loop.count = loop.next;
  for (unsigned i = loop.next; i < count; ++i) {
    if (slot_holds_record(*loop.slots, i)) take_during_script(core, loop.slots->rec[i]);
  }
}

// Takes what is queued on the socket, up to a batch's worth (received at
// once, or one by one without batches: the script's end is looked at after
// as many records either way). False when the socket is unusable; *more
// when the batch's worth was taken (more may be queued).
bool take_queued_during_script(Core& core, bool* more) {
  LoopState& loop = core.loop;
  *more = false;
  for (unsigned taken = 0; taken < kBatchRecords;) {
    const int n = receive_records(core, *loop.slots, kBatchRecords - taken);
    if (n < 0) {
      if (errno == ENOBUFS || errno == EINTR) {
        *more = true;
        return true;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) return true;
    for (unsigned i = 0; i < static_cast<unsigned>(n); ++i) {
      if (slot_holds_record(*loop.slots, i)) take_during_script(core, loop.slots->rec[i]);
    }
    taken += static_cast<unsigned>(n);
  }
  *more = true;
  return true;
}

constexpr uint32_t kScriptKillAfterMs = 1000;
constexpr uint32_t kNotYet = 0xFFFFFFFF;

// The event script's process group is ended with SIGTERM, then SIGKILL a
// second later if its shell still runs. Times are milliseconds since the
// script started, in 32 bits (a day is 86,400,000).
struct ScriptEnd {
  int pid;
  uint32_t started;               // low 32 bits of the monotonic clock
  uint32_t timeout;               // the bound
  uint32_t terminated = kNotYet;  // when SIGTERM went
  bool killed = false;
};

uint32_t script_elapsed(Core& core, const ScriptEnd& s) {
  return static_cast<uint32_t>(core.sys.monotonic_ms()) - s.started;
}

// Milliseconds to the next thing the script wait must do by itself, or to
// the next look at the reports, whichever is sooner; -1 for neither.
int script_wait_ms(const ScriptEnd& s, uint32_t now, int reports_ms) {
  if (s.killed) return reports_ms;
  const uint32_t due = s.terminated == kNotYet ? s.timeout : s.terminated + kScriptKillAfterMs;
  const int ms = due > now ? static_cast<int>(due - now) : 0;
  return reports_ms >= 0 && reports_ms < ms ? reports_ms : ms;
}

// Ends the script when its time is up or the daemon is told to go.
void bound_script(Core& core, ScriptEnd& s) {
  const uint32_t now = script_elapsed(core, s);
  if (s.terminated == kNotYet) {
    const bool ending = core.sys.termination_signal() != 0;
    if (!ending && now < s.timeout) return;
    core.sys.signal_process_group(s.pid, SIGTERM);
    s.terminated = now;
    if (ending) return;
    std::fprintf(core.out, "oam: event script still running after %u s: ended\n",
                 static_cast<unsigned>(core.script_timeout_s));
    std::fflush(core.out);
  } else if (!s.killed && now - s.terminated >= kScriptKillAfterMs) {
    core.sys.signal_process_group(s.pid, SIGKILL);
    s.killed = true;
  }
}

}  // namespace

int daemon_main(Core& core, int argc, char** argv) {
  if (read_options(core, argc, argv) != 0) return -1;
  register_script_wait(core, answer_while_script_runs);
  // Without them SIGTERM ends the daemon without its last lines, and a
  // reader of standard output that goes ends it too: said, not fatal.
  if (core.sys.setup_process_signals() != 0) err_perror(core, "sigaction");
  print_banner(core);
  create_nl_socket(core);
  const int pid_file = write_pid_file(core);  // locked for as long as the daemon runs
  if (pid_file < 0) return -1;
  oam_daemon(core);
  core.sys.close(pid_file);
  return 0;
}

void handle_record(Core& core, OamRecord* rec) {
  // Only alarm surveillance looks at the verdict; every other record is
  // handled whatever its CRC-10. The field is cleared.
  const bool crc_ok = checkCRC10(rec) != 0;
  const CellHeader h = decode_header(*rec);
  put_be32(rec->bytes + kSenderPid, core.pid);
  if (!passes_type_test(rec->bytes[kOamType])) {
    out_line(core, "ERROR Wrong type and function");
    return;  // not flushed
  }
  int handled = -1;  // 0: an F4 or F5 handler has the connection's record
  const Handler to = handler_of(h);
  switch (to) {
    case Handler::kF4EndToEnd:
      handled = process_f4_ete(core, rec, h.vpi);
      break;
    case Handler::kF4Segment:
      handled = process_f4_seg(core, rec, h.vpi);
      break;
    case Handler::kCommand:
      command(core, rec);
      break;
    case Handler::kF5EndToEnd:
      handled = process_f5_ete(core, rec, h.vpi, h.vci);
      break;
    case Handler::kF5Segment:
      handled = process_f5_seg(core, rec, h.vpi, h.vci);
      break;
    case Handler::kInvalid:
      out_line(core, "Invalid Cell received");
      break;
  }
  if (handled == 0 && core.alarms && is_alarm_cell(*rec)) watch_alarm_cell(core, *rec, h, to, crc_ok);
  flush_after_record(core);
}

void answer_while_script_runs(Core& core, int pid) {
  // A script already ended leaves the loop as it was: nothing is deferred,
  // and the rest of a batch goes on as one record at a time would, where
  // it is still on the socket.
  if (core.sys.child_ended(pid) != 0) return;
  LoopState& loop = core.loop;
  // A long wait: what a batch holds goes out first.
  const bool was_holding = holding_sends(core);
  release_held_sends(core);
  // The script's records go through the loop's slots; the record being
  // handled, if any, is put back afterwards.
  OamRecord handled{};
  if (loop.current >= 0) handled = loop.slots->rec[loop.current];
  loop.script_running = true;
  defer_noted_expiries(core);
  take_rest_of_receive(core);

  ScriptEnd bound{pid, static_cast<uint32_t>(core.sys.monotonic_ms()), core.script_timeout_s * 1000};
  bool socket_usable = core.oam_socket >= 0;
  while (core.sys.child_ended(pid) == 0) {
    bound_script(core, bound);
    // Expiries noted so far take their place before the records taken now.
    defer_noted_expiries(core);
    bool more = false;
    if (socket_usable) socket_usable = take_queued_during_script(core, &more);
    if (more) continue;
    try_pending_reports(core);
    const int wait_ms = script_wait_ms(bound, script_elapsed(core, bound), pending_reports_wait_ms(core));
    core.sys.wait_readable_or_child(socket_usable ? core.oam_socket : -1, wait_ms);
  }
  // A shell ended by the bound may leave the rest of its group running.
  if (bound.terminated != kNotYet && !bound.killed) core.sys.signal_process_group(pid, SIGKILL);
  defer_noted_expiries(core);
  flush_deferred_drops(core);
  if (loop.current >= 0) loop.slots->rec[loop.current] = handled;
  loop.script_running = false;
  if (was_holding) start_holding_sends(core);
}

void daemon_step(Core& core) {
  if (const int signo = core.sys.termination_signal(); signo != 0) {
    std::fflush(core.out);
    core.sys.end_by_signal(signo);
    return;
  }
  if (core.deferred.count > 0) {
    // What is deferred goes first, and what is noted now goes behind it.
    defer_noted_expiries(core);
  } else if (run_timer_expiries(core) > 0) {
    // The receive is one of the waits: timer callbacks run here, and an
    // expiry ends the wait. What they printed goes out now, not with the
    // next record.
    std::fflush(core.out);
    return;
  }
  try_pending_reports(core);
  if (core.deferred.count > 0) {
    handle_deferred(core);
    return;
  }
  const int n = receive_records(core, *core.loop.slots, receive_max(core));
  if (n > 0) {
    handle_received(core, static_cast<unsigned>(n));
    return;
  }
  const int e = n < 0 ? errno : EAGAIN;
  if (e == ENOBUFS) return;  // the kernel dropped records: take the queued ones at once
  const int reports_ms = pending_reports_wait_ms(core);
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
    core.sys.wait_readable(core.oam_socket, reports_ms);
  } else if (core.oam_socket < 0) {
    core.sys.wait_readable(-1, reports_ms);  // no socket: only timers and reports wake us
  } else {
    // Only an error that repeats at once (a dead socket) waits a tick.
    const bool reports_sooner = reports_ms >= 0 && reports_ms < kReceiveRetryMs;
    core.sys.wait_readable(-1, reports_sooner ? reports_ms : kReceiveRetryMs);
  }
}

int oam_daemon(Core& core) {
  OamRecord* reg = create_lb(core, 0, 0, 0, 0);
  send_oam(core, reg);
  free_record(core, reg);

  // The receive slots, allocated once and never freed.
  void* slots = core.sys.allocate(sizeof(RecordSlots));
  if (slots == nullptr) return -1;
  core.loop.slots = new (slots) RecordSlots;
  for (;;) daemon_step(core);
}

}  // namespace atmoam
