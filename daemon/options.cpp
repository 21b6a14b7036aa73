/*
 * Turns the command line into settings in the core, and prints the usage text and the banner. The
 * scan writes each accepted option to the core as it is met, so a repeated option's last value
 * wins, and what came before a refused one stays set. Messages go to the core's output stream,
 * which must be in place before the scan.
 */
#include "daemon/options.h"

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/core.h"

namespace atmoam {

namespace {

// Long options without a short one.
constexpr int kNoCellMarks = 256;
// Above any character value, so it can't collide with a short option's letter in the scan.
constexpr int kSendRdi = 257;

// With a null flag, getopt_long returns the row's last value, so long and short forms share one
// branch; the all-zero row ends the table.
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

void print_usage(Core& core, const char* program) {
  std::fprintf(core.out,
               "Usage: %s [options]\n"
               "-s, --script=<file>      Event script file\n"
               "-r, --recovery-event     Also run the event script when a failed test answers again\n"
               "-t, --script-timeout=<s> End the event script after <s> seconds (default 60)\n"
               "    --no-cell-marks      Print no \"l\" for every loopback cell received\n"
               "-a, --alarms             Watch AIS and RDI cells, run the event script on them\n"
               "    --send-rdi           Send an RDI cell a second while in AIS (implies -a)\n"
               "-h, --help               Print help (this message) and exit\n",
               program);
}

// Whole seconds from 1 to a day, in decimal digits only.
bool parse_script_timeout(const char* text, uint32_t* seconds) {
  uint32_t v = 0;
  // Tested at the bottom so that an empty text fails on its terminator instead of passing with no
  // digits.
  do {
    // Checking v before it grows keeps it from wrapping: it is at most 86400 here, so at most
    // 864009 after the next digit.
    if (*text < '0' || *text > '9' || v > kScriptTimeoutMaxS) return false;
    v = v * 10 + static_cast<uint32_t>(*text - '0');
  } while (*++text != '\0');
  // Catches what the last digit made too large: "86401" leaves the loop as 86401 and fails here.
  if (v == 0 || v > kScriptTimeoutMaxS) return false;
  *seconds = v;
  return true;
}

}  // namespace

void print_banner(Core& core) {
  out_line(core,
           "\n----------------------------------------------------------\n"
           "ATM OAM daemon: answers and runs ATM F5 OAM loopback tests\n"
           "---------------------------------------------------------");
}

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
      // Copies the terminator too, so script_cmd must hold 255 bytes for a path of 254.
      std::memcpy(core.script_cmd, optarg, len + 1);
    }
  }
}

}  // namespace atmoam
