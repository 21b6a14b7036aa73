#include "tools/oamsim/options.h"

#include <getopt.h>

#include <cstdlib>
#include <cstring>

namespace atmoam::oamsim {

namespace {

using std::chrono::milliseconds;

constexpr uint64_t kMaxMs = 3600000;  // an hour

const char kUsage[] =
    "Usage: atm-oamsim [OPTIONS] [-- DAEMON [ARGS...]]\n"
    "\n"
    "Plays the OAM kernel module, the ATM line and the far end for one atm-oamd\n"
    "started with the preload library. Given a daemon command line after --, it\n"
    "starts the daemon itself, with LD_PRELOAD and ATMOAM_SIM_PORT set, and stops\n"
    "it when it ends; without one it prints the environment to start it with.\n"
    "Command records from other programs run with that environment (atm-oamctl)\n"
    "are handed on to the daemon as if from the kernel.\n"
    "\n"
    "  -c, --channel VPI/VCI[,SETTING...]\n"
    "                         the far end of one channel, with comma-separated\n"
    "                         settings:\n"
    "                           delay=MS      answer loopback requests after MS ms\n"
    "                           jitter=MS     plus 0 to MS ms, at random\n"
    "                           loss=PERCENT  leave that share of requests unanswered\n"
    "                           silent        answer nothing\n"
    "                           duplicate     send every answer twice\n"
    "                           requests=MS   send an end-to-end loopback request\n"
    "                                         every MS ms\n"
    "                           segment-requests=MS  the same on the segment flow\n"
    "                           ais=[START+]SECONDS  send an end-to-end AIS cell once\n"
    "                                         a second for SECONDS, from START\n"
    "                                         seconds after the daemon registered\n"
    "                           rdi=[START+]SECONDS  the same with RDI cells\n"
    "                           segment-ais=..., segment-rdi=...  the same on the\n"
    "                                         segment flow\n"
    "                         for example -c 8/35,delay=20,jitter=10,loss=20; VPI/3\n"
    "                         and VPI/4 are the path's F4 segment and end-to-end\n"
    "                         flows and take ais= and rdi= alone (-c 8/4,ais=2+5)\n"
    "  -d, --default SETTINGS how channels not named are answered (default\n"
    "                         delay=5; 'silent' for not at all)\n"
    "  -w, --capture FILE     write every cell on the line, both ways, to FILE\n"
    "                         (pcap with ERF ATM records, for tshark/Wireshark)\n"
    "  -e, --env-file FILE    write the clients' environment to FILE (NAME=value\n"
    "                         lines) once the simulator is ready\n"
    "  -o, --daemon-output FILE\n"
    "                         standard output and error of the started daemon\n"
    "  -p, --preload FILE     the preload library (default: the one built or\n"
    "                         installed with this program)\n"
    "  -t, --duration SECONDS end after that long (default: at SIGINT or SIGTERM)\n"
    "  -i, --summary SECONDS  period of the live summary (default 1; 0 for none)\n"
    "  -s, --seed N           seed of the jitter and loss draws (default: clock)\n"
    "  -v, --verbose          a line for every record handed on to the daemon\n"
    "  -h, --help             this text\n";

bool fail(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return false;
}

std::optional<uint64_t> number(const std::string& text, uint64_t max, const std::string& what, std::string* why) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12) {
    fail(why, what + " '" + text + "' is not a decimal number");
    return std::nullopt;
  }
  const uint64_t v = std::strtoull(text.c_str(), nullptr, 10);
  if (v > max) {
    fail(why, what + " " + text + " is out of range: 0 to " + std::to_string(max));
    return std::nullopt;
  }
  return v;
}

// Seconds with up to three decimals, in milliseconds.
std::optional<milliseconds> seconds(const std::string& text, const std::string& what, std::string* why) {
  const std::size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  // push_back, not `= "0"`: GCC 12 at -O3 reports a false -Wrestrict in
  // the assignment of a literal to a string it has just built.
  if (whole.empty()) whole.push_back('0');
  if (frac.size() > 3 || (dot != std::string::npos && frac.empty())) {
    fail(why, what + " '" + text + "' is not a number of seconds (for example 2 or 0.5)");
    return std::nullopt;
  }
  frac.resize(3, '0');
  auto s = number(whole, kMaxMs / 1000, what, why);
  auto ms = s ? number(frac, 999, what, why) : std::nullopt;
  if (!ms) return std::nullopt;
  return milliseconds(*s * 1000 + *ms);
}

const char* f4_flow_name(uint16_t vci) { return vci == 4 ? "end-to-end" : "segment"; }

bool is_alarm_key(const std::string& key) {
  return key == "ais" || key == "rdi" || key == "segment-ais" || key == "segment-rdi";
}

// Something, or something + something, before the numbers are read.
bool is_start_plus_seconds(const std::string& value) {
  const std::size_t plus = value.find('+');
  if (plus == std::string::npos) return !value.empty();
  return plus != 0 && plus + 1 != value.size() && value.find('+', plus + 1) == std::string::npos;
}

// "[START+]SECONDS" of an alarm setting into `channel`, replacing an
// earlier one of the same alarm and flow.
bool apply_alarm(const std::string& key, const std::string& value, ChannelSetup& channel, std::string* why) {
  if (!is_start_plus_seconds(value)) {
    return fail(why, key + " '" + value + "' is not [START+]SECONDS (for example 5 or 2+5)");
  }
  const std::size_t plus = value.find('+');
  const bool has_start = plus != std::string::npos;
  AlarmSetup a;
  a.alarm = key.ends_with("rdi") ? sim::Alarm::kRdi : sim::Alarm::kAis;
  a.flow = key.starts_with("segment-") ? sim::Flow::kSegment : sim::Flow::kEndToEnd;
  if (channel.f4()) a.flow = channel.vci == 4 ? sim::Flow::kEndToEnd : sim::Flow::kSegment;
  if (has_start) {
    const auto start = seconds(value.substr(0, plus), key + " start", why);
    if (!start) return false;
    a.start = *start;
  }
  const auto duration = seconds(has_start ? value.substr(plus + 1) : value, key, why);
  if (!duration) return false;
  if (duration->count() == 0) return fail(why, key + " needs a time above 0 s");
  a.duration = *duration;
  std::erase_if(channel.alarms, [&](const AlarmSetup& b) { return b.alarm == a.alarm && b.flow == a.flow; });
  channel.alarms.push_back(a);
  return true;
}

// One setting into the policy, the request periods or the alarms.
bool apply_setting(const std::string& setting, sim::AnswerPolicy& p, ChannelSetup* channel, std::string* why) {
  const std::size_t eq = setting.find('=');
  const std::string key = setting.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : setting.substr(eq + 1);
  if (channel != nullptr && channel->f4() && key != "ais" && key != "rdi") {
    return fail(why, "VCI " + std::to_string(channel->vci) + " carries the path's " + f4_flow_name(channel->vci) +
                         " F4 cells: only ais= and rdi= apply, not '" + setting + "'");
  }
  if (channel != nullptr && is_alarm_key(key)) {
    if (eq == std::string::npos) return fail(why, "setting '" + key + "' needs a value (" + key + "=...)");
    return apply_alarm(key, value, *channel, why);
  }
  if (key == "silent" && eq == std::string::npos) {
    p.silent = true;
    return true;
  }
  if (key == "duplicate" && eq == std::string::npos) {
    p.duplicate = true;
    return true;
  }
  const bool requests = key == "requests" || key == "segment-requests";
  if (key != "delay" && key != "jitter" && key != "loss" && !(requests && channel != nullptr)) {
    return fail(why, "unknown setting '" + setting + "'");
  }
  if (eq == std::string::npos) return fail(why, "setting '" + key + "' needs a value (" + key + "=...)");
  auto v = number(value, key == "loss" ? 100 : kMaxMs, key, why);
  if (!v) return false;
  if (key == "delay") p.delay = milliseconds(*v);
  if (key == "jitter") p.jitter = milliseconds(*v);
  if (key == "loss") p.loss = static_cast<double>(*v) / 100.0;
  if (requests && *v == 0) return fail(why, key + " needs a period above 0 ms");
  if (requests && channel != nullptr) {  // refused above without a channel
    (key == "requests" ? channel->requests : channel->segment_requests) = milliseconds(*v);
  }
  return true;
}

bool apply_settings(const std::string& list, sim::AnswerPolicy& p, ChannelSetup* channel, std::string* why) {
  std::size_t from = 0;
  while (from <= list.size()) {
    const std::size_t comma = list.find(',', from);
    const std::string one = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!one.empty() && !apply_setting(one, p, channel, why)) return false;
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return true;
}

bool parse_vpi_vci(const std::string& text, ChannelSetup& channel, std::string* why) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return fail(why, "'" + text + "' is not VPI/VCI (for example 8/35)");
  const auto vpi = number(text.substr(0, slash), 255, "VPI", why);
  if (!vpi) return false;
  const auto vci = number(text.substr(slash + 1), 65535, "VCI", why);
  if (!vci) return false;
  if (*vci == 0) return fail(why, "VCI 0 is no channel of F5 loopback cells");
  channel.vpi = static_cast<uint8_t>(*vpi);
  channel.vci = static_cast<uint16_t>(*vci);
  return true;
}

bool apply_option(SimOptions& o, int c, const std::string& value, std::string* why) {
  std::optional<milliseconds> ms;
  std::optional<uint64_t> n;
  switch (c) {
    case 'c': {
      auto channel = parse_channel(value, why);
      if (channel) o.line.channels.push_back(*channel);
      return channel.has_value();
    }
    case 'd': {
      auto p = parse_policy(value, why);
      if (p) o.line.others = p->silent ? std::nullopt : std::optional<sim::AnswerPolicy>(*p);
      return p.has_value();
    }
    case 'w':
      o.line.capture_path = value;
      return true;
    case 'e':
      o.env_file = value;
      return true;
    case 'o':
      o.daemon_output = value;
      return true;
    case 'p':
      o.preload = value;
      return true;
    case 't':
      ms = seconds(value, "duration", why);
      if (ms) o.duration = *ms;
      return ms.has_value();
    case 'i':
      ms = seconds(value, "summary period", why);
      if (ms) o.summary = *ms;
      return ms.has_value();
    case 's':
      n = number(value, UINT64_MAX / 2, "seed", why);
      if (n) o.line.seed = *n;
      o.seeded = n.has_value();
      return n.has_value();
    case 'v':
      o.verbose = true;
      return true;
    default:
      return fail(why, "unknown option");
  }
}

}  // namespace

std::optional<ChannelSetup> parse_channel(const std::string& text, std::string* why) {
  ChannelSetup channel;
  const std::size_t comma = text.find(',');
  std::string problem;
  if (!parse_vpi_vci(text.substr(0, comma), channel, &problem) ||
      (comma != std::string::npos && !apply_settings(text.substr(comma + 1), channel.policy, &channel, &problem))) {
    fail(why, "channel '" + text + "': " + problem);
    return std::nullopt;
  }
  if (channel.f4() && channel.alarms.empty()) {
    fail(why, "channel '" + text + "': VCI " + std::to_string(channel.vci) + " carries the path's " +
                  f4_flow_name(channel.vci) + " F4 cells: give ais= or rdi=");
    return std::nullopt;
  }
  return channel;
}

std::optional<sim::AnswerPolicy> parse_policy(const std::string& text, std::string* why) {
  sim::AnswerPolicy p;
  std::string problem;
  if (!apply_settings(text, p, nullptr, &problem)) {
    fail(why, "default '" + text + "': " + problem);
    return std::nullopt;
  }
  return p;
}

std::optional<SimOptions> parse_sim_options(int argc, char** argv, std::string* why) {
  static const option kLong[] = {
      {"channel", required_argument, nullptr, 'c'},
      {"default", required_argument, nullptr, 'd'},
      {"capture", required_argument, nullptr, 'w'},
      {"env-file", required_argument, nullptr, 'e'},
      {"daemon-output", required_argument, nullptr, 'o'},
      {"preload", required_argument, nullptr, 'p'},
      {"duration", required_argument, nullptr, 't'},
      {"summary", required_argument, nullptr, 'i'},
      {"seed", required_argument, nullptr, 's'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  SimOptions o;
  optind = 0;
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, "+c:d:w:e:o:p:t:i:s:vh", kLong, nullptr);
    if (c == -1) break;
    if (c == 'h') {
      o.help = true;
      return o;
    }
    if (c == '?' || c == ':') {
      const std::string opt = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
      fail(why, optopt != 0 && std::strchr("cdweoptis", optopt) ? "option " + opt + " needs a value"
                                                                : "unknown option " + opt);
      return std::nullopt;
    }
    if (!apply_option(o, c, optarg != nullptr ? optarg : "", why)) return std::nullopt;
  }
  for (int i = optind; i < argc; ++i) o.daemon.emplace_back(argv[i]);
  if (!o.daemon.empty() && optind > 0 && std::strcmp(argv[optind - 1], "--") != 0) {
    fail(why, "unexpected argument '" + o.daemon[0] + "' (a daemon to start goes after --)");
    return std::nullopt;
  }
  return o;
}

std::string sim_usage() { return kUsage; }

}  // namespace atmoam::oamsim
