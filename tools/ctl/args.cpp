#include "tools/ctl/args.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

namespace atmoam::ctl {

namespace {

constexpr uint32_t kMaxCount = kMaxPingCount;
// 16 bits of the counted test's interval carry the period, a multiple of
// 10 ms: 65530 is the longest.
constexpr uint32_t kMaxPingPeriodMs = kMaxCountedPeriodMs / 10 * 10;
constexpr uint32_t kMaxPeriodMs = 4294967295u;
constexpr uint32_t kMaxFsmMs = 2147483647;
constexpr uint32_t kMaxSecondsMs = 86400000;
constexpr std::size_t kMaxOperands = 8;

const char kOverview[] =
    "Usage: atm-oamctl COMMAND [OPTIONS] CONN ...\n"
    "Drives atm-oamd. Commands: ping, start, stop, enable, counters, status,\n"
    "reset, fsm-timers; 'atm-oamctl COMMAND --help' and atm-oamctl(1) tell more.\n"
    "CONN is VPI/VCI (8/35) or [ITF.]VPI.VCI (0.8.35): VPI 0 to 255, VCI 1 to\n"
    "65535 (3 and 4: the path's F4 flows), interface 0.\n"
    "Exit status: 0 done, 1 ping without an answer in time or stop without a\n"
    "test, 2 usage error, no daemon, busy channel, no record, no report.\n";

struct Usage {
  const char* name;
  const char* text;
};

constexpr Usage kUsages[] = {
    {"ping",
     "Usage: atm-oamctl ping CONN [-c COUNT] [-i MS] [-w DEADLINE] [-W SECONDS] [-q] [--json] [--wait] [--force]\n"
     "Counted loopback test, a line per cell (answered, late, lost), a summary.\n"
     "  -c, --count COUNT      cells, 1 to 65535 (default 5; 65535 with -w)\n"
     "  -i, --interval MS      period in milliseconds (not seconds), 10 to 65530\n"
     "                         in steps of 10 (default 1000)\n"
     "  -w, --deadline SECONDS end the test after this long\n"
     "  -W, --timeout SECONDS  wait for each of the daemon's reports (default 5);\n"
     "                         not an answer's timeout, which the period sets\n"
     "  -q, --quiet            no cell lines; -j, --json: one JSON object\n"
     "  --wait                 wait for another ping; --force: end the test first\n"},
    {"start",
     "Usage: atm-oamctl start CONN [-s] [-i MS] [-W SECONDS] [--wait] [--force]\n"
     "Continuous loopback test (code 3); -s, --segment: segment. -i, -W,\n"
     "--wait and --force as for ping.\n"},
    {"status",
     "Usage: atm-oamctl status [CONN] [-l] [-W SECONDS] [--json]\n"
     "PVC view (code 14), a line per connection sorted by VPI/VCI: its test's\n"
     "state (up, late, failing, down, no timer, idle), alarm (AIS, RDI; VP AIS\n"
     "for the path's), cells sent/answered/late/lost, last RTT, last failure.\n"
     "  -l, --wide             a row per scope with every column\n"},
    {"stop",
     "Usage: atm-oamctl stop CONN [-s] [-W SECONDS]\n"
     "Stops the test (code 4; -s segment); exit 1 where none runs.\n"},
    {"enable",
     "Usage: atm-oamctl enable CONN\n"
     "Switches OAM on for the PVC (code 10); VCI 1 to 255.\n"},
    {"counters",
     "Usage: atm-oamctl counters CONN [-W SECONDS] [--json]\n"
     "The connection's OAM cell counters (code 11).\n"},
    {"reset",
     "Usage: atm-oamctl reset CONN\n"
     "Sets the cell counters to 0 (code 12).\n"},
    {"fsm-timers",
     "Usage: atm-oamctl fsm-timers CONN MS [MS [MS [MS [MS]]]]\n"
     "Sets FSM timers 0 to 4 (code 13), ms; 0 leaves one as it is.\n"},
};

bool all_digits(const char* s, std::size_t len) {
  if (len == 0) return false;
  for (std::size_t i = 0; i < len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}
bool all_digits(const char* s) { return all_digits(s, std::strlen(s)); }

// A piece of the connection text, as [begin, begin + len).
struct Span {
  const char* begin;
  std::size_t len;
};

// Splits at `sep` into at most `max` pieces; the number of pieces, or
// max + 1 when there are more.
std::size_t split(const char* s, char sep, Span* parts, std::size_t max) {
  std::size_t n = 0;
  const char* from = s;
  for (;;) {
    const char* at = std::strchr(from, sep);
    if (n == max) return max + 1;
    parts[n++] = Span{from, at == nullptr ? std::strlen(from) : static_cast<std::size_t>(at - from)};
    if (at == nullptr) return n;
    from = at + 1;
  }
}

struct ActionName {
  const char* name;
  Action action;
};

constexpr ActionName kActions[] = {
    {"start", Action::kStart},       {"stop", Action::kStop},     {"enable", Action::kEnable},
    {"counters", Action::kCounters}, {"reset", Action::kReset},   {"fsm-timers", Action::kFsmTimers},
    {"ping", Action::kPing},         {"status", Action::kStatus},
};

bool action_named(const char* name, Action* out) {
  for (const ActionName& a : kActions) {
    if (std::strcmp(a.name, name) == 0) {
      *out = a.action;
      return true;
    }
  }
  return false;
}

// Options of one subcommand: the short option string and the long table.
struct OptionSet {
  const char* shorts;
  const option* longs;
};

// Long-only options.
constexpr int kOptWait = 256;
constexpr int kOptForce = 257;

constexpr option kPingOptions[] = {
    {"help", no_argument, nullptr, 'h'},           {"wait", no_argument, nullptr, kOptWait},
    {"force", no_argument, nullptr, kOptForce},    {"count", required_argument, nullptr, 'c'},
    {"interval", required_argument, nullptr, 'i'}, {"timeout", required_argument, nullptr, 'W'},
    {"json", no_argument, nullptr, 'j'},           {"quiet", no_argument, nullptr, 'q'},
    {"deadline", required_argument, nullptr, 'w'}, {nullptr, 0, nullptr, 0},
};
constexpr option kStartOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"wait", no_argument, nullptr, kOptWait},
    {"force", no_argument, nullptr, kOptForce},
    {"segment", no_argument, nullptr, 's'},
    {"interval", required_argument, nullptr, 'i'},
    {"timeout", required_argument, nullptr, 'W'},
    {nullptr, 0, nullptr, 0},
};
constexpr option kStopOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"segment", no_argument, nullptr, 's'},
    {"timeout", required_argument, nullptr, 'W'},
    {nullptr, 0, nullptr, 0},
};
constexpr option kCountersOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"timeout", required_argument, nullptr, 'W'},
    {"json", no_argument, nullptr, 'j'},
    {nullptr, 0, nullptr, 0},
};
constexpr option kStatusOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"timeout", required_argument, nullptr, 'W'},
    {"json", no_argument, nullptr, 'j'},
    {"wide", no_argument, nullptr, 'l'},
    {nullptr, 0, nullptr, 0},
};
constexpr option kHelpOnly[] = {
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

OptionSet options_of(Action a) {
  switch (a) {
    case Action::kPing:
      return {"hc:i:W:jqw:", kPingOptions};
    case Action::kStart:
      return {"hsi:W:", kStartOptions};
    case Action::kStop:
      return {"hsW:", kStopOptions};
    case Action::kCounters:
      return {"hW:j", kCountersOptions};
    case Action::kStatus:
      return {"hW:jl", kStatusOptions};
    default:
      return {"h", kHelpOnly};
  }
}

// Applies one parsed option; false and why when its value is refused.
bool apply_option(Request& r, int c, const char* value, Message* why) {
  uint64_t n = 0;
  switch (c) {
    case 's':
      r.segment = true;
      return true;
    case 'j':
      r.json = true;
      return true;
    case 'q':
      r.quiet = true;
      return true;
    case 'l':
      r.wide = true;
      return true;
    case 'w':
      return parse_seconds(value, "deadline", &r.deadline_ms, why);
    case kOptWait:
      r.wait_lock = true;
      return true;
    case kOptForce:
      r.force = true;
      return true;
    case 'c':
      if (!parse_number(value, 1, kMaxCount, "count", &n, why)) return false;
      r.count = static_cast<uint32_t>(n);
      r.count_given = true;
      return true;
    case 'i':
      if (std::strchr(value, '.') != nullptr) {
        return fail(why, "period (ms) '%s' is not a whole number of milliseconds: -i takes milliseconds here", value);
      }
      if (!parse_number(value, kMinPeriodMs, r.action == Action::kPing ? kMaxPingPeriodMs : kMaxPeriodMs, "period (ms)",
                        &n, why)) {
        if (why != nullptr && all_digits(value) && std::strlen(value) < 3) {
          const std::size_t len = std::strlen(why->text);
          std::snprintf(why->text + len, sizeof why->text - len, " (the daemon counts periods in ticks of 10 ms)");
        }
        return false;
      }
      // The daemon would round the period down to whole ticks, and a test
      // announced at one period would run at another.
      // Within kMaxPeriodMs now: 32 bits, and a 32-bit remainder (a 64-bit
      // one pulls the C library's long division into the client).
      r.period_ms = static_cast<uint32_t>(n);
      if (r.period_ms % kMinPeriodMs != 0) {
        return fail(why,
                    "period (ms) %s is not a multiple of 10: the daemon counts periods in ticks of 10 ms and "
                    "would run the test every %u ms",
                    value, r.period_ms - r.period_ms % kMinPeriodMs);
      }
      return true;
    case 'W':
      return parse_seconds(value, "timeout", &r.wait_ms, why);
    default:
      return fail(why, "unknown option");
  }
}

// The argument getopt took last, or null. Where the last option lacks its
// value, musl's getopt_long moves argv's closing null pointer in among the
// arguments it reorders: that slot may be null although below argc.
const char* last_taken(int argc, char** argv) {
  const int at = optind - 1;
  return at >= 0 && at < argc ? argv[at] : nullptr;
}

// The option getopt refused, as the user wrote it.
const char* option_text(int argc, char** argv, int failed_optopt, char (&buf)[3]) {
  if (failed_optopt != 0) {
    buf[0] = '-';
    buf[1] = static_cast<char>(failed_optopt);
    buf[2] = 0;
    return buf;
  }
  const char* taken = last_taken(argc, argv);
  return taken != nullptr ? taken : "?";
}

// The long option without a value that was given one ("--json=yes"):
// its name, or null.
const char* valued_flag(int argc, char** argv, const option* longs) {
  const char* taken = last_taken(argc, argv);
  if (taken == nullptr || std::strncmp(taken, "--", 2) != 0) return nullptr;
  const char* arg = taken + 2;
  const char* eq = std::strchr(arg, '=');
  if (eq == nullptr) return nullptr;
  for (const option* o = longs; o->name != nullptr; ++o) {
    const std::size_t len = std::strlen(o->name);
    if (o->has_arg == no_argument && static_cast<std::size_t>(eq - arg) == len &&
        std::strncmp(arg, o->name, len) == 0) {
      return o->name;
    }
  }
  return nullptr;
}

struct Operands {
  const char* item[kMaxOperands];
  std::size_t count = 0;
  std::size_t given = 0;  // all of them, also those beyond kMaxOperands
};

// Reads the options of subcommand `name` from argv[1..]; the operands are
// left in `operands`. A --help turns the request into help on `name`.
bool read_options(Request& r, const char* name, int argc, char** argv, Operands& operands, Message* why) {
  const OptionSet set = options_of(r.action);
  optind = 0;  // a fresh scan
  opterr = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, set.shorts, set.longs, nullptr);
    if (c == -1) break;
    if (c == 'h') {
      r.help_topic = name;
      r.action = Action::kHelp;
      return true;
    }
    if (c == '?' || c == ':') {
      if (const char* flag = valued_flag(argc, argv, set.longs)) {
        return fail(why, "%s: option --%s takes no value", name, flag);
      }
      char buf[3];
      const char* opt = option_text(argc, argv, optopt, buf);
      const bool needs_value = optopt != 0 && std::strchr(set.shorts, optopt) != nullptr;
      return needs_value ? fail(why, "%s: option %s needs a value", name, opt)
                         : fail(why, "%s: unknown option %s", name, opt);
    }
    Message problem;
    if (!apply_option(r, c, optarg, &problem)) return fail(why, "%s: %s", name, problem.text);
  }
  for (int i = optind; i < argc && argv[i] != nullptr; ++i) {
    if (operands.count < kMaxOperands) operands.item[operands.count++] = argv[i];
    ++operands.given;
  }
  return true;
}

bool check_connection_use(const Request& r, const char* name, Message* why) {
  if (r.action == Action::kPing && r.conn.is_f4()) {
    return fail(why, "%s: %s is an F4 flow, which the daemon sends no cells on: ping needs a channel (VCI not 3 or 4)",
                name, r.conn.text().s);
  }
  if (r.action == Action::kEnable && r.conn.vci > kMaxEnableVci) {
    return fail(why, "%s: VCI %u is out of range for enable, which carries the VCI in one byte: 1 to 255", name,
                static_cast<unsigned>(r.conn.vci));
  }
  return true;
}

bool read_fsm_values(Request& r, const char* name, const Operands& ops, Message* why) {
  const std::size_t values = ops.given - 1;
  if (values == 0 || values > kFsmTimerCount)
    return fail(why, "%s: give one to five timer values in milliseconds", name);
  for (std::size_t i = 0; i < values; ++i) {
    char what[32];
    std::snprintf(what, sizeof what, "FSM timer %u (ms)", static_cast<unsigned>(i));
    Message problem;
    uint64_t v = 0;
    if (!parse_number(ops.item[i + 1], 0, kMaxFsmMs, what, &v, &problem))
      return fail(why, "%s: %s", name, problem.text);
    r.fsm_ms[i] = static_cast<int32_t>(v);
  }
  return true;
}

// Operands: the connection, then (fsm-timers only) the values.
bool read_operands(Request& r, const char* name, const Operands& ops, Message* why) {
  if (r.action == Action::kStatus && ops.given == 0) return true;
  r.has_conn = true;
  if (ops.given == 0) return fail(why, "%s: no connection given (for example 8/35)", name);
  Message problem;
  if (!parse_connection(ops.item[0], &r.conn, &problem, r.action == Action::kStatus)) {
    return fail(why, "%s: %s", name, problem.text);
  }
  if (!check_connection_use(r, name, why)) return false;
  if (r.action == Action::kFsmTimers) return read_fsm_values(r, name, ops, why);
  if (ops.given > 1) return fail(why, "%s: unexpected argument '%s'", name, ops.item[1]);
  return true;
}

}  // namespace

ConnectionText Connection::text() const {
  ConnectionText t;
  std::snprintf(t.s, sizeof t.s, "%u/%u", static_cast<unsigned>(vpi), static_cast<unsigned>(vci));
  return t;
}

bool parse_number(const char* text, uint64_t min, uint64_t max, const char* what, uint64_t* out, Message* why) {
  if (!all_digits(text)) return fail(why, "%s '%s' is not a decimal number", what, text);
  // Digits beyond 19 cannot be below any limit used here.
  const char* digits = text;
  while (*digits == '0') ++digits;
  const std::size_t len = std::strlen(digits);
  uint64_t v = 0;
  const bool huge = len > 19;
  for (std::size_t i = 0; !huge && i < len; ++i) v = v * 10 + static_cast<uint64_t>(digits[i] - '0');
  if (huge || v < min || v > max) {
    return fail(why, "%s %s is out of range: %llu to %llu", what, text, static_cast<unsigned long long>(min),
                static_cast<unsigned long long>(max));
  }
  *out = v;
  return true;
}

bool parse_seconds(const char* text, const char* what, uint32_t* out_ms, Message* why) {
  const char* dot = std::strchr(text, '.');
  const std::size_t whole_len = dot == nullptr ? std::strlen(text) : static_cast<std::size_t>(dot - text);
  const char* frac = dot == nullptr ? "" : dot + 1;
  const std::size_t frac_len = std::strlen(frac);
  const bool shaped = (all_digits(text, whole_len) || (whole_len == 0 && frac_len > 0)) &&
                      (frac_len == 0 || all_digits(frac, frac_len)) && !(dot != nullptr && frac_len == 0);
  if (!shaped || whole_len > 6) {
    return fail(why, "%s '%s' is not a number of seconds (for example 5 or 0.5)", what, text);
  }
  // At most six whole digits: 999999999 ms fits 32 bits.
  uint32_t ms = 0;
  for (std::size_t i = 0; i < whole_len; ++i) ms = ms * 10 + static_cast<uint32_t>(text[i] - '0');
  ms *= 1000;
  // Milliseconds; finer digits are dropped.
  uint32_t scale = 100;
  for (std::size_t i = 0; i < frac_len && i < 3; ++i, scale /= 10) ms += scale * static_cast<uint32_t>(frac[i] - '0');
  if (ms == 0 || ms > kMaxSecondsMs) {
    return fail(why, "%s %s is out of range: above 0 and at most 86400 seconds", what, text);
  }
  *out_ms = ms;
  return true;
}

bool parse_connection(const char* text, Connection* out, Message* why, bool allow_path) {
  Span parts[3];
  std::size_t n = split(text, '/', parts, 3);
  if (n != 2) {
    n = split(text, '.', parts, 3);
    if (n == 3 && all_digits(parts[0].begin, parts[0].len) && all_digits(parts[1].begin, parts[1].len) &&
        all_digits(parts[2].begin, parts[2].len)) {
      for (std::size_t i = 0; i < parts[0].len; ++i) {
        if (parts[0].begin[i] != '0') {
          return fail(why, "connection '%s': interface %.*s: the daemon serves ATM interface 0 only", text,
                      static_cast<int>(parts[0].len), parts[0].begin);
        }
      }
      parts[0] = parts[1];
      parts[1] = parts[2];
      n = 2;
    }
  }
  if (n != 2) return fail(why, "connection '%s' is not VPI/VCI (8/35) or [ITF.]VPI.VCI (0.8.35)", text);
  char vpi_text[64];
  char vci_text[64];
  std::snprintf(vpi_text, sizeof vpi_text, "%.*s", static_cast<int>(parts[0].len), parts[0].begin);
  std::snprintf(vci_text, sizeof vci_text, "%.*s", static_cast<int>(parts[1].len), parts[1].begin);
  if (parts[0].len >= sizeof vpi_text || parts[1].len >= sizeof vci_text) {
    return fail(why, "connection '%s': VPI or VCI too long", text);
  }
  Message problem;
  uint64_t vpi = 0;
  uint64_t vci = 0;
  if (!parse_number(vpi_text, 0, kMaxVpi, "VPI", &vpi, &problem) ||
      !parse_number(vci_text, allow_path ? 0 : 1, kMaxVci, "VCI", &vci, &problem)) {
    return fail(why, "connection '%s': %s", text, problem.text);
  }
  *out = Connection{static_cast<uint8_t>(vpi), static_cast<uint16_t>(vci)};
  return true;
}

bool parse_command_line(int argc, char** argv, Request* out, Message* why) {
  Request r;
  if (argc < 2) return fail(why, "no command given");
  const char* name = argv[1];
  if (std::strcmp(name, "-h") == 0 || std::strcmp(name, "--help") == 0 || std::strcmp(name, "help") == 0) {
    r.help_topic = argc > 2 && std::strcmp(name, "help") == 0 ? argv[2] : "";
    *out = r;
    return true;
  }
  if (!action_named(name, &r.action)) return fail(why, "unknown command '%s'", name);
  Operands operands;
  // The subcommand's own argv: its name as argv[0], then its arguments.
  if (!read_options(r, name, argc - 1, argv + 1, operands, why)) return false;
  if (r.action != Action::kHelp && !read_operands(r, name, operands, why)) return false;
  if (r.action == Action::kPing && r.deadline_ms != 0 && !r.count_given) r.count = kMaxPingCount;
  *out = r;
  return true;
}

const char* overview_usage() { return kOverview; }

const char* command_usage(const char* name) {
  for (const Usage& u : kUsages) {
    if (std::strcmp(u.name, name) == 0) return u.text;
  }
  return nullptr;
}

}  // namespace atmoam::ctl
