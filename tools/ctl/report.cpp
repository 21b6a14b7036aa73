#include "tools/ctl/report.h"

#include <cstdio>

namespace atmoam::ctl {

namespace {

constexpr int kNamedCounters = 4;

struct CounterLabel {
  const char* json;
  const char* text;
};

constexpr CounterLabel kCounterLabels[kNamedCounters] = {
    {"lb_requests_sent", "loopback requests sent by tests"},
    {"lb_responses_matched", "loopback responses matched"},
    {"far_end_requests_received", "far-end loopback requests received"},
    {"far_end_responses_sent", "far-end loopback requests answered"},
};

struct Percent {
  char s[32];
};

// "20" or "33.3", like ping.
Percent loss_percent(uint32_t lost, uint32_t count) {
  Percent p{"0"};
  if (count != 0) std::snprintf(p.s, sizeof p.s, "%.3g", 100.0 * lost / count);
  return p;
}

void print_conn_json(const Connection& conn) {
  std::printf("\"connection\":\"%s\",\"vpi\":%u,\"vci\":%u", conn.text().s, static_cast<unsigned>(conn.vpi),
              static_cast<unsigned>(conn.vci));
}

}  // namespace

const char* counter_name(int index) { return index >= 0 && index < kNamedCounters ? kCounterLabels[index].json : ""; }

void print_ping_banner(const Connection& conn, uint32_t count, uint32_t period_ms) {
  std::printf("PING %s: %u end-to-end loopback cell%s, one every %u ms\n", conn.text().s, count, count == 1 ? "" : "s",
              period_ms);
}

void print_ping_summary_text(const PingResult& r) {
  if (!r.counted) return;
  std::printf("--- %s OAM loopback statistics ---\n", r.conn.text().s);
  std::printf("%u cells transmitted, %u received, %u lost, %s%% cell loss", r.transmitted, r.received, r.lost,
              loss_percent(r.lost, r.transmitted).s);
  if (r.late_known && r.late > 0) {
    std::printf(", %u late (after the %u ms response timeout)\n", r.late, r.timeout_ms);
  } else {
    std::printf(", response timeout %u ms\n", r.timeout_ms);
  }
  if (r.status == PingStatus::kComplete && r.transmitted < r.count) {
    std::printf("late answers ended the test after %u of %u cells: the daemon takes a late answer for another cell\n",
                r.transmitted, r.count);
  }
  if (r.status == PingStatus::kInterrupted) {
    std::printf(
        "interrupted after %u of %u cells, test stopped; the daemon publishes round-trip times only at the "
        "end of a test\n",
        r.transmitted, r.count);
  }
  if (r.have_stats && r.stats.responses > 0) {
    std::printf("rtt min/avg/max = %u/%u/%u ms\n", r.stats.rtt_min, r.stats.rtt_mean, r.stats.rtt_max);
  }
}

namespace {

const char* status_name(PingStatus s) {
  switch (s) {
    case PingStatus::kComplete:
      return "complete";
    case PingStatus::kInterrupted:
      return "interrupted";
    case PingStatus::kNoReport:
      return "no-report";
    case PingStatus::kNoDaemon:
      return "no-daemon";
    default:
      return "error";
  }
}

// A JSON string: quotes, backslashes and control characters escaped.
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

void print_json_count(const char* name, bool known, uint32_t v) {
  if (known) {
    std::printf(",\"%s\":%u", name, v);
  } else {
    std::printf(",\"%s\":null", name);
  }
}

}  // namespace

void print_ping_summary_json(const PingResult& r) {
  const bool rtt = r.have_stats && r.stats.responses > 0;
  std::printf("{\"status\":\"%s\",", status_name(r.status));
  print_conn_json(r.conn);
  std::printf(",\"count\":%u,\"period_ms\":%u,\"timeout_ms\":%u", r.count, r.period_ms, r.timeout_ms);
  print_json_count("transmitted", r.counted, r.transmitted);
  print_json_count("received", r.counted, r.received);
  print_json_count("lost", r.counted, r.lost);
  print_json_count("late", r.counted && r.late_known, r.late);
  if (r.counted) {
    std::printf(",\"loss_percent\":%s", loss_percent(r.lost, r.transmitted).s);
  } else {
    std::fputs(",\"loss_percent\":null", stdout);
  }
  print_json_count("rtt_min_ms", rtt, r.stats.rtt_min);
  print_json_count("rtt_avg_ms", rtt, r.stats.rtt_mean);
  print_json_count("rtt_max_ms", rtt, r.stats.rtt_max);
  std::fputs(",\"error\":", stdout);
  if (r.error[0] != 0) {
    print_json_string(r.error);
  } else {
    std::fputs("null", stdout);
  }
  // The TR-181 diagnostics object, field for field: a success is an answer
  // within the response timeout; every other cell sent is a failure.
  const uint32_t late = r.late_known ? r.late : 0;
  const uint32_t success = r.counted && r.received > late ? r.received - late : 0;
  const uint32_t failure = r.counted && r.transmitted > success ? r.transmitted - success : 0;
  std::printf(
      ",\"Device.ATM.Diagnostics.F5Loopback.\":{\"DiagnosticsState\":\"%s\",\"NumberOfRepetitions\":%u,"
      "\"Timeout\":%u,\"SuccessCount\":%u,\"FailureCount\":%u,\"MinimumResponseTime\":%u,"
      "\"AverageResponseTime\":%u,\"MaximumResponseTime\":%u}}\n",
      r.status == PingStatus::kComplete ? "Complete" : "Error_Other", r.count, r.timeout_ms, success, failure,
      rtt ? r.stats.rtt_min : 0, rtt ? r.stats.rtt_mean : 0, rtt ? r.stats.rtt_max : 0);
}

void print_counters_text(const Connection& conn, const sim::CountersReport& c) {
  if (conn.is_f4()) {
    std::printf("OAM cell counters of %s (virtual path %u):\n", conn.text().s, static_cast<unsigned>(conn.vpi));
  } else {
    std::printf("OAM cell counters of %s:\n", conn.text().s);
  }
  for (int i = 0; i < kNamedCounters; ++i) std::printf("  %-36s %10u\n", kCounterLabels[i].text, c.counters[i]);
  for (int i = kNamedCounters; i < sim::kCellCounters; ++i) {
    if (c.counters[i] != 0) std::printf("  reserved counter %d: %u\n", i, c.counters[i]);
  }
}

void print_counters_json(const Connection& conn, const sim::CountersReport& c) {
  std::fputs("{", stdout);
  print_conn_json(conn);
  for (int i = 0; i < kNamedCounters; ++i) std::printf(",\"%s\":%u", kCounterLabels[i].json, c.counters[i]);
  std::fputs(",\"reserved\":[", stdout);
  for (int i = kNamedCounters; i < sim::kCellCounters; ++i) {
    std::printf("%s%u", i == kNamedCounters ? "" : ",", c.counters[i]);
  }
  std::fputs("]}\n", stdout);
}

}  // namespace atmoam::ctl
