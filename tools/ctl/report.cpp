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

uint32_t lost_of(const PingResult& r) { return r.stats.responses >= r.count ? 0 : r.count - r.stats.responses; }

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
  const uint32_t lost = lost_of(r);
  std::printf("--- %s OAM loopback statistics ---\n", r.conn.text().s);
  std::printf("%u cells transmitted, %u received, %u lost, %s%% cell loss\n", r.count, r.stats.responses, lost,
              loss_percent(lost, r.count).s);
  if (r.stats.responses > 0) {
    std::printf("rtt min/avg/max = %u/%u/%u ms\n", r.stats.rtt_min, r.stats.rtt_mean, r.stats.rtt_max);
  }
}

void print_ping_summary_json(const PingResult& r) {
  const uint32_t lost = lost_of(r);
  std::fputs("{", stdout);
  print_conn_json(r.conn);
  std::printf(",\"count\":%u,\"period_ms\":%u,\"transmitted\":%u,\"received\":%u,\"lost\":%u,\"loss_percent\":%s",
              r.count, r.period_ms, r.count, r.stats.responses, lost, loss_percent(lost, r.count).s);
  if (r.stats.responses > 0) {
    std::printf(",\"rtt_min_ms\":%u,\"rtt_avg_ms\":%u,\"rtt_max_ms\":%u}\n", r.stats.rtt_min, r.stats.rtt_mean,
                r.stats.rtt_max);
  } else {
    std::fputs(",\"rtt_min_ms\":null,\"rtt_avg_ms\":null,\"rtt_max_ms\":null}\n", stdout);
  }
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
