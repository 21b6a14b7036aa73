#include "tools/ctl/report.h"

#include <cstdio>

#include "tools/ctl/status.h"

namespace atmoam::ctl {

namespace {

struct CounterLabel {
  const char* json;
  const char* text;
};

// By CellCounter.
constexpr CounterLabel kCounterLabels[kNamedCounters] = {
    {"lb_requests_sent", "loopback requests sent by tests"},
    {"lb_responses_matched", "loopback responses matched"},
    {"far_end_requests_received", "far-end loopback requests received"},
    {"far_end_responses_sent", "far-end loopback requests answered"},
};

struct Number {
  char s[32];
};

// "20" or "33.3", like ping: of the cells that had their verdict, those
// lost.
Number loss_percent(const PingResult& r) {
  Number p{"0"};
  const uint32_t decided = r.transmitted - r.in_flight;
  if (decided != 0) std::snprintf(p.s, sizeof p.s, "%.3g", 100.0 * r.lost / decided);
  return p;
}

void print_conn_json(const Connection& conn) {
  std::printf("\"connection\":\"%s\",\"vpi\":%u,\"vci\":%u", conn.text().s, static_cast<unsigned>(conn.vpi),
              static_cast<unsigned>(conn.vci));
}

// The square root by Newton's steps: the client links no maths library.
double square_root(double v) {
  if (v <= 0) return 0;
  double x = v > 1 ? v : 1;
  for (int i = 0; i < 64; ++i) x = (x + v / x) / 2;
  return x;
}

struct RttFigures {
  double min, avg, max, mdev;
};

// As iputils computes them: mdev is the standard deviation,
// sqrt(mean of squares - square of the mean).
RttFigures rtt_figures(const PingResult& r) {
  const double n = r.answered;
  const double avg = r.rtt_sum / n;
  const double var = static_cast<double>(r.rtt_sum_squares) / n - avg * avg;
  return RttFigures{static_cast<double>(r.rtt_min), avg, static_cast<double>(r.rtt_max), square_root(var)};
}

// By PingStatus.
constexpr const char* kStatusNames[] = {"complete",  "deadline",    "interrupted", "no-report",
                                        "no-daemon", "daemon-gone", "error"};
constexpr const char* kDiagnosticsStates[] = {"Complete",       "Complete",       "Canceled",   "Error_Internal",
                                              "Error_Internal", "Error_Internal", "Error_Other"};

struct Flight {
  char s[40];
};

// "1 in flight at the end", or nothing when every cell had its verdict.
Flight in_flight_text(const PingResult& r) {
  Flight f{""};
  if (r.in_flight != 0) std::snprintf(f.s, sizeof f.s, "%u in flight at the end", r.in_flight);
  return f;
}

const char* status_name(PingStatus s) { return kStatusNames[static_cast<int>(s)]; }

void print_json_count(const char* name, bool known, uint32_t v) {
  if (known) {
    std::printf(",\"%s\":%u", name, v);
  } else {
    std::printf(",\"%s\":null", name);
  }
}

void print_json_ms(const char* name, bool known, double v) {
  if (known) {
    std::printf(",\"%s\":%.3f", name, v);
  } else {
    std::printf(",\"%s\":null", name);
  }
}

// The successes are the answers within the timeout; the failures the
// other cells that had their verdict. The repetitions are the count asked
// for, or those sent where the deadline alone set how many.
void print_tr181_json(const PingResult& r) {
  const bool rtt = r.counted && r.answered > 0;
  const uint32_t failures = r.counted ? r.transmitted - r.in_flight - r.answered : 0;
  const uint32_t repetitions = r.count_given || r.deadline_ms == 0 ? r.count : r.transmitted;
  std::printf(
      ",\"Device.ATM.Diagnostics.F5Loopback.\":{\"DiagnosticsState\":\"%s\",\"NumberOfRepetitions\":%u,"
      "\"Timeout\":%u,\"SuccessCount\":%u,\"FailureCount\":%u,\"MinimumResponseTime\":%u,"
      "\"AverageResponseTime\":%u,\"MaximumResponseTime\":%u}",
      diagnostics_state(r.status), repetitions, r.timeout_ms, r.counted ? r.answered : 0, failures, rtt ? r.rtt_min : 0,
      rtt ? r.rtt_sum / r.answered : 0, rtt ? r.rtt_max : 0);
}

}  // namespace

const char* counter_name(int index) { return index >= 0 && index < kNamedCounters ? kCounterLabels[index].json : ""; }

void print_json_string(const char* s) {
  std::fputc('"', stdout);
  for (; *s != 0; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      std::printf("\\%c", c);
    } else if (c < 0x20) {
      std::printf("\\u%04x", c);
    } else {
      std::fputc(c, stdout);
    }
  }
  std::fputc('"', stdout);
}

void take_counts(const StatusHistory& h, PingResult* r) {
  r->counted = true;
  r->transmitted = h.sent;
  r->received = h.answered + h.late;
  r->answered = h.answered;
  r->late = h.late;
  r->lost = cells_lost(h);
  r->in_flight = cells_in_flight(h);
  r->rtt_min = h.rtt_min;
  r->rtt_max = h.rtt_max;
  r->rtt_sum = h.rtt_sum;
  r->rtt_sum_squares = h.rtt_sum_squares;
}

const char* diagnostics_state(PingStatus s) { return kDiagnosticsStates[static_cast<int>(s)]; }

void print_ping_banner(const PingResult& r) {
  std::printf("PING %s: %u end-to-end loopback cell%s, one every %u ms, response timeout %u ms\n", r.conn.text().s,
              r.count, r.count == 1 ? "" : "s", r.period_ms, r.timeout_ms);
}

void print_cell(const PingResult& r, uint32_t cell, CellFate fate, bool time_known, uint32_t rtt_ms) {
  static const char* const kWhat[] = {"answer", "late answer", "no answer"};
  std::printf("%s from %s: cell=%u", kWhat[static_cast<int>(fate)], r.conn.text().s, cell);
  if (fate == CellFate::kLost) std::fputs(" lost", stdout);
  if (time_known) std::printf(" time=%u ms", rtt_ms);
  if (fate == CellFate::kLate) std::printf(" (after the %u ms timeout)", r.timeout_ms);
  if (fate == CellFate::kLost) std::printf(" (timeout %u ms)", r.timeout_ms);
  std::fputc('\n', stdout);
}

void print_ping_summary_text(const PingResult& r) {
  if (!r.counted) return;
  std::printf("\n--- %s OAM loopback statistics ---\n", r.conn.text().s);
  std::printf("%u cells transmitted, %u received", r.transmitted, r.received);
  if (r.late != 0) std::printf(" (%u late)", r.late);
  std::printf(", %u lost, %s%% cell loss, time %llums\n", r.lost, loss_percent(r).s,
              static_cast<unsigned long long>(r.duration_ms));
  if (r.answered > 0) {
    const RttFigures f = rtt_figures(r);
    std::printf("rtt min/avg/max/mdev = %.3f/%.3f/%.3f/%.3f ms\n", f.min, f.avg, f.max, f.mdev);
  }
  if (r.status == PingStatus::kComplete && r.transmitted < r.count) {
    std::printf("late answers ended the test after %u of %u cells: the daemon takes a late answer for another cell\n",
                r.transmitted, r.count);
  }
  const Flight flight = in_flight_text(r);
  if (r.status == PingStatus::kInterrupted || r.status == PingStatus::kDeadline) {
    std::printf("%s after %u of %u cells%s%s, test stopped\n",
                r.status == PingStatus::kDeadline ? "deadline reached" : "interrupted", r.transmitted, r.count,
                flight.s[0] != 0 ? ", " : "", flight.s);
  } else if (flight.s[0] != 0) {
    std::printf("%s\n", flight.s);
  }
}

void print_ping_summary_json(const PingResult& r) {
  const bool rtt = r.counted && r.answered > 0;
  const RttFigures f = rtt ? rtt_figures(r) : RttFigures{0, 0, 0, 0};
  std::printf("{\"status\":\"%s\",", status_name(r.status));
  print_conn_json(r.conn);
  std::printf(",\"count\":%u,\"period_ms\":%u,\"timeout_ms\":%u", r.count, r.period_ms, r.timeout_ms);
  print_json_count("deadline_ms", r.deadline_ms != 0, r.deadline_ms);
  const struct {
    const char* name;
    uint32_t value;
  } counts[] = {{"transmitted", r.transmitted},
                {"received", r.received},
                {"late", r.late},
                {"lost", r.lost},
                {"in_flight", r.in_flight}};
  for (const auto& c : counts) print_json_count(c.name, r.counted, c.value);
  if (r.counted) {
    std::printf(",\"loss_percent\":%s", loss_percent(r).s);
  } else {
    std::fputs(",\"loss_percent\":null", stdout);
  }
  print_json_count("duration_ms", r.counted, static_cast<uint32_t>(r.duration_ms));
  const struct {
    const char* name;
    double value;
  } times[] = {{"rtt_min_ms", f.min}, {"rtt_avg_ms", f.avg}, {"rtt_max_ms", f.max}, {"rtt_mdev_ms", f.mdev}};
  for (const auto& t : times) print_json_ms(t.name, rtt, t.value);
  std::fputs(",\"error\":", stdout);
  if (r.error[0] != 0) {
    print_json_string(r.error);
  } else {
    std::fputs("null", stdout);
  }
  print_tr181_json(r);
  std::fputs("}\n", stdout);
}

void print_error_json(const char* command, const Connection* conn, const char* status, const char* error) {
  std::printf("{\"status\":\"%s\",\"command\":\"%s\"", status, command);
  if (conn != nullptr) {
    std::fputs(",", stdout);
    print_conn_json(*conn);
  }
  std::fputs(",\"error\":", stdout);
  print_json_string(error);
  std::fputs("}\n", stdout);
}

void print_counters_text(const Connection& conn, const CountersReport& c) {
  if (conn.is_f4()) {
    std::printf("OAM cell counters of %s (virtual path %u):\n", conn.text().s, static_cast<unsigned>(conn.vpi));
  } else {
    std::printf("OAM cell counters of %s:\n", conn.text().s);
  }
  for (int i = 0; i < kNamedCounters; ++i) std::printf("  %-36s %10u\n", kCounterLabels[i].text, c.counters[i]);
  for (int i = kNamedCounters; i < kCellCounters; ++i) {
    if (c.counters[i] != 0) std::printf("  reserved counter %d: %u\n", i, c.counters[i]);
  }
}

void print_counters_json(const Connection& conn, const CountersReport& c) {
  std::fputs("{\"status\":\"ok\",", stdout);
  print_conn_json(conn);
  for (int i = 0; i < kNamedCounters; ++i) std::printf(",\"%s\":%u", kCounterLabels[i].json, c.counters[i]);
  std::fputs(",\"reserved\":[", stdout);
  for (int i = kNamedCounters; i < kCellCounters; ++i) {
    std::printf("%s%u", i == kNamedCounters ? "" : ",", c.counters[i]);
  }
  std::fputs("]}\n", stdout);
}

}  // namespace atmoam::ctl
