// The daemon's usage text as -h prints it, for the tests of its start-up
// on a fresh core and as a whole process.
#pragma once

#include <string>

namespace atmoam::test {

inline std::string usage_text(const std::string& program) {
  return "Usage: " + program +
         " [options]\n"
         "-s, --script=<file>      Event script file\n"
         "-r, --recovery-event     Also run the event script when a failed test answers again\n"
         "-t, --script-timeout=<s> End the event script after <s> seconds (default 60)\n"
         "    --no-cell-marks      Print no \"l\" for every loopback cell received\n"
         "-a, --alarms             Watch AIS and RDI cells, run the event script on them\n"
         "    --send-rdi           Send an RDI cell a second while in AIS (implies -a)\n"
         "-h, --help               Print help (this message) and exit\n";
}

}  // namespace atmoam::test
