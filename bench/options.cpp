#include "bench/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace atmoam::bench {

namespace {

constexpr char kUsage[] =
    "Usage: %s [options]\n"
    "Measures the shipped atm-oamd against minimal answerers in the same run\n"
    "(needs root: the programs get a private /var/run).\n"
    "  --quick              short run for CI: 20,000 cells, 2,000 round trips,\n"
    "                       1 round, 20,000 cells and 500 starts/stops for memory,\n"
    "                       situations of 1,500 ms with a 1 s event script\n"
    "  --cells=N            cells per measured flood (default 1,000,000)\n"
    "  --warmup=N           cells before each measured flood (default 20,000)\n"
    "  --samples=N          latency round trips per program and round (default 100,000)\n"
    "  --rounds=N           runs of each program; the tables show medians (default 5)\n"
    "  --window=N           outstanding requests, 1..200 (default 128)\n"
    "  --sink=pipe|null     the programs' standard output: a pipe drained by the\n"
    "                       benchmark (default) or /dev/null\n"
    "  --memory-cells=N     answered cells of the memory run (default 1,000,000)\n"
    "  --start-stops=N      test starts and stops of the memory run (default 10,000)\n"
    "  --test-periods=A,B   periods in ms of the running-test rows (default 100,10)\n"
    "  --only=LIST          comma list of throughput, latency, scaling, memory, answering,\n"
    "                       paced, status\n"
    "  --one-record-daemon  also run atm-oamd with ATMOAM_BATCH=0 (one record at a time)\n"
    "                       as a row of its own in the throughput and latency tables\n"
    "  --before-daemon=PATH also run this atm-oamd build (for example the one before a\n"
    "                       change) as a row of its own in the throughput table, side\n"
    "                       by side with --daemon, and compare the two\n"
    "  --probe-period=MS    answering: a request on the healthy channel every MS ms (default 20)\n"
    "  --situation-ms=MS    answering: each situation measured this long (default 6,000)\n"
    "  --grace-ms=MS        answering: answers waited for afterwards (default 1,000)\n"
    "  --script-seconds=N   answering: the event script's run time (default 4)\n"
    "  --paced-rates=A,B    paced: the rates in cells/s of its rows (default 2000,300000)\n"
    "  --paced-ms=MS        paced: how long each run lasts (default 2,000)\n"
    "  --daemon=PATH --baseline=PATH --batched=PATH --preload=PATH --overrun-shim=PATH\n"
    "                       programs and libraries to run (default: this build's)\n";

bool value_of(const char* arg, const char* name, const char** value) {
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

bool number(const char* text, uint64_t max, uint64_t* out) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

std::vector<std::string> split(const char* list) {
  std::vector<std::string> parts;
  std::string cur;
  for (const char* p = list;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  return parts;
}

void set_quick(Options* o) {
  o->cells = 20000;
  o->warmup = 2000;
  o->samples = 2000;
  o->rounds = 1;
  o->memory_cells = 20000;
  o->start_stops = 500;
  o->situation_ms = 1500;
  o->grace_ms = 500;
  o->script_s = 1;
  o->paced_ms = 400;
}

bool take_number(const char* arg, Options* o, bool* ok) {
  struct Field {
    const char* name;
    uint64_t min;
    uint64_t max;
    void (*set)(Options*, uint64_t);
  };
  static const Field kFields[] = {
      {"--cells", 1, 1u << 30, [](Options* p, uint64_t v) { p->cells = v; }},
      {"--warmup", 0, 1u << 30, [](Options* p, uint64_t v) { p->warmup = v; }},
      {"--samples", 1, 1u << 24, [](Options* p, uint64_t v) { p->samples = static_cast<unsigned>(v); }},
      {"--rounds", 1, 100, [](Options* p, uint64_t v) { p->rounds = static_cast<unsigned>(v); }},
      {"--window", 1, 200, [](Options* p, uint64_t v) { p->window = static_cast<unsigned>(v); }},
      {"--memory-cells", 1, 1u << 30, [](Options* p, uint64_t v) { p->memory_cells = v; }},
      {"--start-stops", 1, 1u << 24, [](Options* p, uint64_t v) { p->start_stops = static_cast<unsigned>(v); }},
      {"--probe-period", 1, 1000, [](Options* p, uint64_t v) { p->probe_period_ms = static_cast<unsigned>(v); }},
      {"--situation-ms", 200, 600000, [](Options* p, uint64_t v) { p->situation_ms = static_cast<unsigned>(v); }},
      {"--grace-ms", 10, 60000, [](Options* p, uint64_t v) { p->grace_ms = static_cast<unsigned>(v); }},
      {"--script-seconds", 1, 60, [](Options* p, uint64_t v) { p->script_s = static_cast<unsigned>(v); }},
      {"--paced-ms", 100, 600000, [](Options* p, uint64_t v) { p->paced_ms = static_cast<unsigned>(v); }},
  };
  for (const Field& f : kFields) {
    const char* v = nullptr;
    if (!value_of(arg, f.name, &v)) continue;
    uint64_t n = 0;
    *ok = number(v, f.max, &n) && n >= f.min;
    if (*ok) f.set(o, n);
    return true;
  }
  return false;
}

bool take_text(const char* arg, Options* o, bool* ok) {
  const char* v = nullptr;
  *ok = true;
  if (value_of(arg, "--sink", &v)) {
    *ok = std::strcmp(v, "pipe") == 0 || std::strcmp(v, "null") == 0;
    o->sink = std::strcmp(v, "null") == 0 ? Sink::kDevNull : Sink::kPipe;
  } else if (value_of(arg, "--only", &v)) {
    o->only = split(v);
    for (const auto& s : o->only) *ok = *ok && std::find(kScenarios.begin(), kScenarios.end(), s) != kScenarios.end();
  } else if (value_of(arg, "--test-periods", &v)) {
    o->test_periods_ms.clear();
    for (const auto& s : split(v)) {
      uint64_t ms = 0;
      *ok = *ok && number(s.c_str(), 254, &ms) && ms >= 10;
      o->test_periods_ms.push_back(static_cast<unsigned>(ms));
    }
  } else if (value_of(arg, "--paced-rates", &v)) {
    o->paced_rates.clear();
    for (const auto& s : split(v)) {
      uint64_t rate = 0;
      *ok = *ok && number(s.c_str(), 2000000, &rate) && rate >= 10;
      o->paced_rates.push_back(static_cast<unsigned>(rate));
    }
  } else if (value_of(arg, "--daemon", &v)) {
    o->daemon = v;
  } else if (value_of(arg, "--before-daemon", &v)) {
    o->before_daemon = v;
  } else if (value_of(arg, "--baseline", &v)) {
    o->baseline = v;
  } else if (value_of(arg, "--batched", &v)) {
    o->batched = v;
  } else if (value_of(arg, "--preload", &v)) {
    o->preload = v;
  } else if (value_of(arg, "--overrun-shim", &v)) {
    o->overrun_shim = v;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool Options::wants(const std::string& scenario) const {
  return only.empty() || std::find(only.begin(), only.end(), scenario) != only.end();
}

bool parse_options(int argc, char** argv, Options* opts, int* status) {
  opts->daemon = std::string(ATMOAM_BIN_DIR) + "/atm-oamd";
  opts->baseline = std::string(ATMOAM_BIN_DIR) + "/oam-echo-baseline";
  opts->batched = std::string(ATMOAM_BIN_DIR) + "/oam-batch-answerer";
  opts->preload = std::string(ATMOAM_LIB_DIR) + "/libatmoam_preload.so";
  opts->overrun_shim = std::string(ATMOAM_LIB_DIR) + "/libatmoam_bench_overrun.so";
  // --quick first, so the options after it can change its values.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) set_quick(opts);
  }
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    bool ok = true;
    if (std::strcmp(arg, "--quick") == 0) continue;
    if (std::strcmp(arg, "--one-record-daemon") == 0) {
      opts->one_record_daemon = true;
      continue;
    }
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::printf(kUsage, argv[0]);
      *status = 0;
      return false;
    }
    if (!take_number(arg, opts, &ok) && !take_text(arg, opts, &ok)) ok = false;
    if (!ok) {
      std::fprintf(stderr, "%s: bad option %s\n", argv[0], arg);
      std::fprintf(stderr, kUsage, argv[0]);
      *status = 2;
      return false;
    }
  }
  return true;
}

}  // namespace atmoam::bench
