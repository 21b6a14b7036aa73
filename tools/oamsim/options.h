// The command line of atm-oamsim.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/oamsim/line.h"

namespace atmoam::oamsim {

struct SimOptions {
  bool help = false;
  LineConfig line;
  bool seeded = false;                      // --seed given
  std::string env_file;                     // "" for none
  std::string daemon_output;                // "" to inherit
  std::string preload;                      // "" for the one next to the program
  std::chrono::milliseconds duration{0};    // 0: until a signal
  std::chrono::milliseconds summary{1000};  // 0: no live summary
  bool verbose = false;                     // a line per relayed command
  std::vector<std::string> daemon;          // after "--": the daemon to start
};

// "8/35,delay=20,jitter=10,loss=20,requests=500": nullopt and why when
// malformed.
std::optional<ChannelSetup> parse_channel(const std::string& text, std::string* why);
// The settings alone, for --default: "delay=5", "silent".
std::optional<sim::AnswerPolicy> parse_policy(const std::string& text, std::string* why);

std::optional<SimOptions> parse_sim_options(int argc, char** argv, std::string* why);
std::string sim_usage();

}  // namespace atmoam::oamsim
