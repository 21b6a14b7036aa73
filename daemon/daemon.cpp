#include "daemon/daemon.h"

#include <fcntl.h>
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/core.h"
#include "daemon/pid_file.h"
#include "event/event.h"
#include "loopback/command.h"
#include "loopback/fifo.h"
#include "loopback/process.h"

namespace atmoam {

namespace {

constexpr option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"script", required_argument, nullptr, 's'},
    {"recovery-event", no_argument, nullptr, 'r'},
    {nullptr, 0, nullptr, 0},
};

constexpr std::size_t kScriptMax = 254;

// How long a receive that failed for another reason than an empty queue
// waits before the next try, so a broken socket never spins.
constexpr int kReceiveRetryMs = static_cast<int>(kTickMs);

void print_usage(Core& core, const char* program) {
  std::fprintf(core.out, "Usage: %s [options]\n", program);
  out_line(core, "-s, --script=<file>      Event script file");
  out_line(core, "-h, --help               Print help (this message) and exit");
}

void print_banner(Core& core) {
  out_line(core,
           "\n----------------------------------------------------------\n"
           "ATM OAM daemon: answers and runs ATM F5 OAM loopback tests\n"
           "---------------------------------------------------------");
}

// -1 when start-up must end, 0 when it goes on.
int read_options(Core& core, int argc, char** argv) {
  optind = 0;  // a fresh scan, also when a test runs start-up twice
  for (;;) {
    const int c = getopt_long(argc, argv, "hvrs:", kOptions, nullptr);
    if (c == -1) return 0;
    if (c == 'h') {
      print_usage(core, argv[0]);
      return -1;
    }
    if (c == 'r') core.recovery_event = true;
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

// Records taken from the socket while the event script runs before its end
// is looked at again.
constexpr int kScriptDrainBatch = 64;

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

void defer(Core& core, const OamRecord& rec) {
  DeferredRecords& d = core.deferred;
  if (d.count == kDeferredRecords) {
    ++d.dropped;
    return;
  }
  d.rec[(d.head + d.count) % kDeferredRecords] = rec;
  ++d.count;
}

void handle_deferred(Core& core, Receiver& rx) {
  DeferredRecords& d = core.deferred;
  *rx.buffer = d.rec[d.head];
  d.head = (d.head + 1) % kDeferredRecords;
  --d.count;
  handle_record(core, rx.buffer);
}

// Takes what is queued on the socket; false when the socket is unusable.
bool take_during_script(Core& core, Receiver& rx, bool* more) {
  for (int taken = 0; taken < kScriptDrainBatch; ++taken) {
    const ssize_t n = receive_record(core, rx);
    if (n < 0) {
      if (errno == ENOBUFS || errno == EINTR) continue;
      *more = false;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n != static_cast<ssize_t>(kRecordSize) || !from_trusted_sender(rx)) continue;
    if (is_far_end_request(core, *rx.buffer)) {
      handle_record(core, rx.buffer);
    } else {
      defer(core, *rx.buffer);
    }
  }
  *more = true;
  return true;
}

// The records of a batch, in arrival order, each exactly as alone; the
// answers and the output go out at the end.
void handle_batch(Core& core, unsigned count) {
  NetlinkBatch& b = core.batch;
  begin_batch(core);
  for (unsigned i = 0; i < count; ++i) {
    if (b.rx_msg[i].msg_len != kRecordSize) continue;  // a short message is no record
    if (from_trusted_sender(b.rx_msg[i].msg_hdr)) handle_record(core, &b.rx[i]);
  }
  end_batch(core);
}

}  // namespace

int daemon_main(Core& core, int argc, char** argv) {
  if (read_options(core, argc, argv) != 0) return -1;
  core.sys.setup_process_signals();
  print_banner(core);
  create_nl_socket(core);
  const int pid_file = write_pid_file(core);  // locked for as long as the daemon runs
  if (pid_file < 0) return -1;
  oam_daemon(core);
  core.sys.close(pid_file);
  return 0;
}

void handle_record(Core& core, OamRecord* rec) {
  checkCRC10(rec);  // the verdict is not used; it clears the CRC field
  const CellHeader h = decode_header(*rec);
  put_be32(rec->bytes + kSenderPid, core.pid);
  if (!passes_type_test(rec->bytes[kOamType])) {
    out_line(core, "ERROR Wrong type and function");
    return;  // not flushed
  }
  switch (handler_of(h)) {
    case Handler::kF4EndToEnd:
      process_f4_ete(core, rec, h.vpi);
      break;
    case Handler::kF4Segment:
      process_f4_seg(core, rec, h.vpi);
      break;
    case Handler::kCommand:
      command(core, rec);
      break;
    case Handler::kF5EndToEnd:
      process_f5_ete(core, rec, h.vpi, h.vci);
      break;
    case Handler::kF5Segment:
      process_f5_seg(core, rec, h.vpi, h.vci);
      break;
    case Handler::kInvalid:
      out_line(core, "Invalid Cell received");
      break;
  }
  flush_after_record(core);
}

void answer_while_script_runs(Core& core, int pid) {
  // A long wait: what a batch holds goes out first, and the records taken
  // meanwhile are answered one by one.
  const bool in_batch = core.batch.active;
  end_batch(core);
  // A buffer of its own: the script may be run while a record is handled.
  OamRecord buffer;
  Receiver rx;
  setup_receiver(rx, &buffer);
  bool socket_usable = core.oam_socket >= 0;
  while (core.sys.child_ended(pid) == 0 && core.sys.termination_signal() == 0) {
    bool more = false;
    if (socket_usable) socket_usable = take_during_script(core, rx, &more);
    if (more) continue;
    try_pending_reports(core);
    core.sys.wait_readable_or_child(socket_usable ? core.oam_socket : -1, pending_reports_wait_ms(core));
  }
  DeferredRecords& d = core.deferred;
  if (d.dropped != 0) {
    std::fprintf(core.out, "oam: %u records dropped while the event script ran\n", static_cast<unsigned>(d.dropped));
    d.dropped = 0;
  }
  if (in_batch) begin_batch(core);
}

void daemon_step(Core& core, Receiver& rx) {
  if (const int signo = core.sys.termination_signal(); signo != 0) {
    std::fflush(core.out);
    core.sys.end_by_signal(signo);
    return;
  }
  // The receive is one of the waits: timer callbacks run here, and an
  // expiry ends the wait. What they printed goes out now, not with the
  // next record.
  if (run_timer_expiries(core) > 0) {
    std::fflush(core.out);
    return;
  }
  try_pending_reports(core);
  if (core.deferred.count > 0) {
    handle_deferred(core, rx);
    return;
  }
  int e = 0;
  if (core.batch.enabled && core.batch.recvmmsg_ok) {
    const int n = receive_batch(core);
    if (n > 0) {
      handle_batch(core, static_cast<unsigned>(n));
      return;
    }
    e = errno;
  }
  if (!core.batch.enabled || !core.batch.recvmmsg_ok) {
    const ssize_t n = receive_record(core, rx);
    if (n == static_cast<ssize_t>(kRecordSize)) {
      if (from_trusted_sender(rx)) handle_record(core, rx.buffer);
      return;
    }
    if (n >= 0) return;  // a short message is no record
    e = errno;
  }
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

  auto* buffer = static_cast<OamRecord*>(core.sys.allocate(sizeof(OamRecord)));
  if (buffer == nullptr) return -1;
  Receiver rx;
  setup_receiver(rx, buffer);
  for (;;) daemon_step(core, rx);
}

}  // namespace atmoam
