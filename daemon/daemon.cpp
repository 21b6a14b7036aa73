#include "daemon/daemon.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/core.h"
#include "loopback/loopback.h"

namespace atmoam {

namespace {

constexpr option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"script", required_argument, nullptr, 's'},
    {nullptr, 0, nullptr, 0},
};

constexpr std::size_t kScriptMax = 254;
constexpr char kPidFileName[] = "oam.pid";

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
    const int c = getopt_long(argc, argv, "hvs:", kOptions, nullptr);
    if (c == -1) return 0;
    if (c == 'h') {
      print_usage(core, argv[0]);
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

int write_pid_file(Core& core) {
  char path[256];
  std::snprintf(path, sizeof path, "%s/%s", core.run_dir, kPidFileName);
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return -1;
  std::fprintf(f, "%d", static_cast<int>(core.pid));
  std::fclose(f);
  return 0;
}

bool passes_type_test(uint8_t type) { return (type & 0x10) != 0 || (type & 0x81) == 0x81; }

}  // namespace

int daemon_main(Core& core, int argc, char** argv) {
  if (read_options(core, argc, argv) != 0) return -1;
  print_banner(core);
  create_nl_socket(core);
  if (write_pid_file(core) != 0) return -1;
  oam_daemon(core);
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
  // VCI 6 and 7 carry no F5 OAM flow.
  const bool f5_vci = h.vci != 6 && h.vci != 7;
  if (h.vci == 4) {
    process_f4_ete(core, rec, h.vpi);
  } else if (h.vci == 3) {
    process_f4_seg(core, rec, h.vpi);
  } else if (h.vci == 0) {
    command(core, rec);
  } else if (f5_vci && h.pti == 5) {
    process_f5_ete(core, rec, h.vpi, h.vci);
  } else if (f5_vci && h.pti == 4) {
    process_f5_seg(core, rec, h.vpi, h.vci);
  } else {
    out_line(core, "Invalid Cell received");
  }
  std::fflush(core.out);
}

void daemon_step(Core& core, Receiver& rx) {
  // The receive is one of the two waits: timer callbacks run here, and an
  // expiry ends the wait.
  if (run_timer_expiries(core) > 0) return;
  const ssize_t n = receive_record(core, rx);
  if (n == static_cast<ssize_t>(kRecordSize)) {
    if (from_kernel(rx)) handle_record(core, rx.buffer);
    return;
  }
  if (n >= 0) return;  // a short message is no record
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    core.sys.wait_readable(core.oam_socket, -1);
  } else if (core.oam_socket < 0) {
    core.sys.wait_readable(-1, -1);  // no socket: only timers can wake us
  } else {
    core.sys.wait_readable(-1, kReceiveRetryMs);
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
