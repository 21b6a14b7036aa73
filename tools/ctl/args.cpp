#include "tools/ctl/args.h"

#include <getopt.h>

#include <cstring>
#include <map>
#include <vector>

namespace atmoam::ctl {

namespace {

constexpr uint32_t kMaxVpi = 255;
constexpr uint32_t kMaxVci = 65535;
constexpr uint32_t kMaxEnableVci = 255;  // code 10 carries the VCI in one byte
constexpr uint32_t kMaxCount = 65535;    // 16 bits of the counted test's interval
constexpr uint32_t kMaxPingPeriodMs = 65535;
constexpr uint32_t kMaxPeriodMs = 4294967295u;
constexpr uint32_t kMaxFsmMs = 2147483647;
constexpr uint64_t kMaxSecondsMs = 86400000;

const char kOverview[] =
    "Usage: atm-oamctl COMMAND [OPTIONS] CONNECTION ...\n"
    "\n"
    "Drives atm-oamd: sends command records to the OAM kernel module (netlink\n"
    "port 0), which hands them to the daemon, and reads the daemon's reports\n"
    "from the FIFOs under /var/run.\n"
    "\n"
    "Commands:\n"
    "  ping CONN [-c COUNT] [-i MS] [-W SECONDS] [--json]\n"
    "                        counted end-to-end loopback test, with its statistics\n"
    "  start CONN [-s] [-i MS]\n"
    "                        start a loopback test (end-to-end; segment with -s)\n"
    "  stop CONN [-s]        stop the end-to-end (segment with -s) loopback test\n"
    "  enable CONN           switch OAM on for the PVC\n"
    "  counters CONN [-W SECONDS] [--json]\n"
    "                        print the connection's OAM cell counters\n"
    "  reset CONN            set the connection's cell counters to 0\n"
    "  fsm-timers CONN MS [MS [MS [MS [MS]]]]\n"
    "                        set the connection's five FSM timer values\n"
    "\n"
    "A connection is VPI/VCI (8/35) or [ITF.]VPI.VCI (0.8.35 or 8.35): VPI 0 to\n"
    "255, VCI 1 to 65535, interface 0. VCI 3 and 4 are the F4 segment and\n"
    "end-to-end flows of the virtual path.\n"
    "\n"
    "'atm-oamctl COMMAND --help' tells more about a command.\n"
    "Exit status: 0 done (ping: at least one response), 1 ping without any\n"
    "response, 2 usage error, or no answer from the kernel module or the daemon.\n";

const std::map<std::string, std::string>& usages() {
  static const std::map<std::string, std::string> texts = {
      {"ping",
       "Usage: atm-oamctl ping CONN [-c COUNT] [-i MS] [-W SECONDS] [--json]\n"
       "\n"
       "Runs a counted end-to-end loopback test on the channel and prints what\n"
       "was sent, received and lost and the round-trip times, like ping. The\n"
       "daemon sends COUNT loopback cells, one every MS milliseconds, the first\n"
       "one period after the start, and publishes the statistics after the last\n"
       "one; Ctrl-C stops the test.\n"
       "\n"
       "  -c, --count COUNT     cells to send, 1 to 65535 (default 5)\n"
       "  -i, --interval MS     period in milliseconds, 10 to 65535 (default 1000)\n"
       "  -W, --timeout SECONDS how long to wait for the statistics after the\n"
       "                        test's last cell (default 5)\n"
       "  -j, --json            print the result as one JSON object\n"
       "\n"
       "Exit status: 0 when at least one response came back, 1 when none did,\n"
       "2 for a usage error or when the daemon did not report in time.\n"},
      {"start",
       "Usage: atm-oamctl start CONN [-s] [-i MS]\n"
       "\n"
       "Starts a continuous loopback test (command code 3): the daemon sends a\n"
       "loopback cell every MS milliseconds, prints every response that does not\n"
       "come back in time, and runs its event script at every third consecutive\n"
       "failure. A test on VCI 3 or 4 (F4) is accepted by the daemon, which sends\n"
       "no F4 cells.\n"
       "\n"
       "  -s, --segment         segment test (default: end-to-end)\n"
       "  -i, --interval MS     period in milliseconds, 10 or more (default 1000)\n"},
      {"stop",
       "Usage: atm-oamctl stop CONN [-s]\n"
       "\n"
       "Stops the connection's loopback test (command code 4).\n"
       "\n"
       "  -s, --segment         stop the segment test (default: end-to-end)\n"},
      {"enable",
       "Usage: atm-oamctl enable CONN\n"
       "\n"
       "Switches OAM on for the PVC (command code 10). This command carries the\n"
       "VCI in one byte: VCI 1 to 255.\n"},
      {"counters",
       "Usage: atm-oamctl counters CONN [-W SECONDS] [--json]\n"
       "\n"
       "Asks the daemon for the connection's OAM cell counters (command code 11)\n"
       "and prints them: loopback requests sent by its tests, responses matched,\n"
       "far-end loopback requests received and answered. VCI 3 and 4 give the\n"
       "counters of the virtual path.\n"
       "\n"
       "  -W, --timeout SECONDS how long to wait for the report (default 5)\n"
       "  -j, --json            print the result as one JSON object\n"
       "\n"
       "Exit status: 0 with the counters printed, 2 when none came in time.\n"},
      {"reset",
       "Usage: atm-oamctl reset CONN\n"
       "\n"
       "Sets the connection's twelve cell counters to 0 (command code 12).\n"},
      {"fsm-timers",
       "Usage: atm-oamctl fsm-timers CONN MS [MS [MS [MS [MS]]]]\n"
       "\n"
       "Sets the connection's FSM timer values 0 to 4 (command code 13), in\n"
       "milliseconds, 0 to 2147483647. A value of 0, or one left out, leaves\n"
       "that timer as it is.\n"},
  };
  return texts;
}

bool fail(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return false;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = s.find(sep, from);
    parts.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

std::optional<Action> action_named(const std::string& name) {
  static const std::map<std::string, Action> actions = {
      {"start", Action::kStart},       {"stop", Action::kStop},   {"enable", Action::kEnable},
      {"counters", Action::kCounters}, {"reset", Action::kReset}, {"fsm-timers", Action::kFsmTimers},
      {"ping", Action::kPing},
  };
  auto it = actions.find(name);
  if (it == actions.end()) return std::nullopt;
  return it->second;
}

// Options of one subcommand: the short option string and the long table.
struct OptionSet {
  const char* shorts;
  std::vector<option> longs;
};

OptionSet options_of(Action a) {
  const option help{"help", no_argument, nullptr, 'h'};
  const option end{nullptr, 0, nullptr, 0};
  switch (a) {
    case Action::kPing:
      return {"hc:i:W:j",
              {help,
               {"count", required_argument, nullptr, 'c'},
               {"interval", required_argument, nullptr, 'i'},
               {"timeout", required_argument, nullptr, 'W'},
               {"json", no_argument, nullptr, 'j'},
               end}};
    case Action::kStart:
      return {"hsi:",
              {help, {"segment", no_argument, nullptr, 's'}, {"interval", required_argument, nullptr, 'i'}, end}};
    case Action::kStop:
      return {"hs", {help, {"segment", no_argument, nullptr, 's'}, end}};
    case Action::kCounters:
      return {"hW:j", {help, {"timeout", required_argument, nullptr, 'W'}, {"json", no_argument, nullptr, 'j'}, end}};
    default:
      return {"h", {help, end}};
  }
}

// Applies one parsed option; false and why when its value is refused.
bool apply_option(Request& r, int c, const char* value, std::string* why) {
  std::optional<uint64_t> n;
  std::optional<uint32_t> ms;
  switch (c) {
    case 's':
      r.segment = true;
      return true;
    case 'j':
      r.json = true;
      return true;
    case 'c':
      n = parse_number(value, 1, kMaxCount, "count", why);
      if (n) r.count = static_cast<uint32_t>(*n);
      return n.has_value();
    case 'i':
      n = parse_number(value, kMinPeriodMs, r.action == Action::kPing ? kMaxPingPeriodMs : kMaxPeriodMs, "period (ms)",
                       why);
      if (n) r.period_ms = static_cast<uint32_t>(*n);
      if (!n && why != nullptr && all_digits(value) && std::strlen(value) < 3) {
        *why += " (the daemon counts periods in ticks of 10 ms)";
      }
      return n.has_value();
    case 'W':
      ms = parse_seconds(value, "timeout", why);
      if (ms) r.wait_ms = *ms;
      return ms.has_value();
    default:
      return fail(why, "unknown option");
  }
}

std::string option_text(int argc, char** argv, int failed_optopt) {
  if (failed_optopt != 0) return std::string("-") + static_cast<char>(failed_optopt);
  const int at = optind - 1;
  return at >= 0 && at < argc ? std::string(argv[at]) : std::string("?");
}

// Reads the options of subcommand `name` from argv[1..]; the operands are
// left in `operands`. A --help turns the request into help on `name`.
bool read_options(Request& r, const std::string& name, int argc, char** argv, std::vector<std::string>& operands,
                  std::string* why) {
  OptionSet set = options_of(r.action);
  optind = 0;  // a fresh scan
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, set.shorts, set.longs.data(), nullptr);
    if (c == -1) break;
    if (c == 'h') {
      r.help_topic = name;
      r.action = Action::kHelp;
      return true;
    }
    if (c == '?' || c == ':') {
      const std::string opt = option_text(argc, argv, optopt);
      const bool needs_value = optopt != 0 && std::strchr(set.shorts, optopt) != nullptr;
      return fail(why, name + ": " + (needs_value ? "option " + opt + " needs a value" : "unknown option " + opt));
    }
    std::string problem;
    if (!apply_option(r, c, optarg, &problem)) return fail(why, name + ": " + problem);
  }
  for (int i = optind; i < argc; ++i) operands.emplace_back(argv[i]);
  return true;
}

bool check_connection_use(const Request& r, const std::string& name, std::string* why) {
  if (r.action == Action::kPing && r.conn.is_f4()) {
    return fail(why, name + ": " + r.conn.text() +
                         " is an F4 flow; the daemon sends no F4 loopback cells, so ping needs a channel "
                         "(VCI other than 3 and 4)");
  }
  if (r.action == Action::kEnable && r.conn.vci > kMaxEnableVci) {
    return fail(why, name + ": VCI " + std::to_string(r.conn.vci) +
                         " is out of range for enable, which carries the VCI in one byte: 1 to 255");
  }
  return true;
}

bool read_fsm_values(Request& r, const std::string& name, const std::vector<std::string>& values, std::string* why) {
  if (values.empty() || values.size() > kFsmTimerCount) {
    return fail(why, name + ": give one to five timer values in milliseconds");
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string problem;
    auto v = parse_number(values[i], 0, kMaxFsmMs, "FSM timer " + std::to_string(i) + " (ms)", &problem);
    if (!v) return fail(why, name + ": " + problem);
    r.fsm_ms[i] = static_cast<int32_t>(*v);
  }
  return true;
}

// Operands: the connection, then (fsm-timers only) the values.
bool read_operands(Request& r, const std::string& name, const std::vector<std::string>& operands, std::string* why) {
  if (operands.empty()) return fail(why, name + ": no connection given (for example 8/35)");
  std::string problem;
  auto conn = parse_connection(operands[0], &problem);
  if (!conn) return fail(why, name + ": " + problem);
  r.conn = *conn;
  if (!check_connection_use(r, name, why)) return false;
  const std::vector<std::string> rest(operands.begin() + 1, operands.end());
  if (r.action == Action::kFsmTimers) return read_fsm_values(r, name, rest, why);
  if (!rest.empty()) return fail(why, name + ": unexpected argument '" + rest[0] + "'");
  return true;
}

}  // namespace

std::string Connection::text() const { return std::to_string(vpi) + "/" + std::to_string(vci); }

std::optional<uint64_t> parse_number(const std::string& text, uint64_t min, uint64_t max, const std::string& what,
                                     std::string* why) {
  if (!all_digits(text)) {
    fail(why, what + " '" + text + "' is not a decimal number");
    return std::nullopt;
  }
  // Digits beyond 19 cannot be below any limit used here.
  const std::string digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  uint64_t v = 0;
  bool huge = digits.size() > 19;
  for (std::size_t i = 0; !huge && i < digits.size(); ++i) v = v * 10 + static_cast<uint64_t>(digits[i] - '0');
  if (huge || v < min || v > max) {
    fail(why, what + " " + text + " is out of range: " + std::to_string(min) + " to " + std::to_string(max));
    return std::nullopt;
  }
  return v;
}

std::optional<uint32_t> parse_seconds(const std::string& text, const std::string& what, std::string* why) {
  const std::size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  const bool shaped = (all_digits(whole) || (whole.empty() && !frac.empty())) && (frac.empty() || all_digits(frac)) &&
                      !(dot != std::string::npos && frac.empty());
  if (!shaped || whole.size() > 6) {
    fail(why, what + " '" + text + "' is not a number of seconds (for example 5 or 0.5)");
    return std::nullopt;
  }
  frac.resize(3, '0');  // milliseconds; finer digits are dropped
  const uint64_t ms = (whole.empty() ? 0 : std::stoull(whole)) * 1000 + std::stoull(frac.substr(0, 3));
  if (ms == 0 || ms > kMaxSecondsMs) {
    fail(why, what + " " + text + " is out of range: above 0 and at most 86400 seconds");
    return std::nullopt;
  }
  return static_cast<uint32_t>(ms);
}

std::optional<Connection> parse_connection(const std::string& text, std::string* why) {
  std::vector<std::string> parts = split(text, '/');
  if (parts.size() != 2) {
    parts = split(text, '.');
    if (parts.size() == 3 && all_digits(parts[0]) && all_digits(parts[1]) && all_digits(parts[2])) {
      if (parts[0].find_first_not_of('0') != std::string::npos) {
        fail(why, "connection '" + text + "': interface " + parts[0] + ": the daemon serves ATM interface 0 only");
        return std::nullopt;
      }
      parts.erase(parts.begin());
    }
  }
  if (parts.size() != 2) {
    fail(why, "connection '" + text + "' is not VPI/VCI (8/35) or [ITF.]VPI.VCI (0.8.35)");
    return std::nullopt;
  }
  std::string problem;
  auto vpi = parse_number(parts[0], 0, kMaxVpi, "VPI", &problem);
  auto vci = vpi ? parse_number(parts[1], 1, kMaxVci, "VCI", &problem) : std::nullopt;
  if (!vpi || !vci) {
    fail(why, "connection '" + text + "': " + problem);
    return std::nullopt;
  }
  return Connection{static_cast<uint8_t>(*vpi), static_cast<uint16_t>(*vci)};
}

std::optional<Request> parse_command_line(int argc, char** argv, std::string* why) {
  Request r;
  if (argc < 2) {
    fail(why, "no command given");
    return std::nullopt;
  }
  const std::string name = argv[1];
  if (name == "-h" || name == "--help" || name == "help") {
    r.help_topic = argc > 2 && name == "help" ? argv[2] : "";
    return r;
  }
  auto action = action_named(name);
  if (!action) {
    fail(why, "unknown command '" + name + "'");
    return std::nullopt;
  }
  r.action = *action;
  std::vector<std::string> operands;
  // The subcommand's own argv: its name as argv[0], then its arguments.
  if (!read_options(r, name, argc - 1, argv + 1, operands, why)) return std::nullopt;
  if (r.action == Action::kHelp) return r;
  if (!read_operands(r, name, operands, why)) return std::nullopt;
  return r;
}

std::string overview_usage() { return kOverview; }

std::string command_usage(const std::string& name) {
  auto it = usages().find(name);
  return it == usages().end() ? std::string() : it->second;
}

}  // namespace atmoam::ctl
