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

// "20%" or "33.3%", like ping.
std::string loss_percent(uint32_t lost, uint32_t count) {
  if (count == 0) return "0";
  char buf[32];
  const double p = 100.0 * lost / count;
  std::snprintf(buf, sizeof buf, "%.3g", p);
  return buf;
}

std::string conn_json(const Connection& conn) {
  return "\"connection\":\"" + conn.text() + "\",\"vpi\":" + std::to_string(conn.vpi) +
         ",\"vci\":" + std::to_string(conn.vci);
}

}  // namespace

const char* counter_name(int index) { return index >= 0 && index < kNamedCounters ? kCounterLabels[index].json : ""; }

std::string ping_banner(const Connection& conn, uint32_t count, uint32_t period_ms) {
  return "PING " + conn.text() + ": " + std::to_string(count) + " end-to-end loopback cell" + (count == 1 ? "" : "s") +
         ", one every " + std::to_string(period_ms) + " ms\n";
}

std::string ping_summary_text(const PingResult& r) {
  const uint32_t lost = lost_of(r);
  std::string s = "--- " + r.conn.text() + " OAM loopback statistics ---\n";
  s += std::to_string(r.count) + " cells transmitted, " + std::to_string(r.stats.responses) + " received, " +
       std::to_string(lost) + " lost, " + loss_percent(lost, r.count) + "% cell loss\n";
  if (r.stats.responses > 0) {
    s += "rtt min/avg/max = " + std::to_string(r.stats.rtt_min) + "/" + std::to_string(r.stats.rtt_mean) + "/" +
         std::to_string(r.stats.rtt_max) + " ms\n";
  }
  return s;
}

std::string ping_summary_json(const PingResult& r) {
  const uint32_t lost = lost_of(r);
  const bool any = r.stats.responses > 0;
  auto rtt = [any](uint32_t v) { return any ? std::to_string(v) : std::string("null"); };
  return "{" + conn_json(r.conn) + ",\"count\":" + std::to_string(r.count) +
         ",\"period_ms\":" + std::to_string(r.period_ms) + ",\"transmitted\":" + std::to_string(r.count) +
         ",\"received\":" + std::to_string(r.stats.responses) + ",\"lost\":" + std::to_string(lost) +
         ",\"loss_percent\":" + loss_percent(lost, r.count) + ",\"rtt_min_ms\":" + rtt(r.stats.rtt_min) +
         ",\"rtt_avg_ms\":" + rtt(r.stats.rtt_mean) + ",\"rtt_max_ms\":" + rtt(r.stats.rtt_max) + "}\n";
}

std::string counters_text(const Connection& conn, const sim::CountersReport& c) {
  std::string s = "OAM cell counters of " + conn.text() +
                  (conn.is_f4() ? " (virtual path " + std::to_string(conn.vpi) + ")" : "") + ":\n";
  for (int i = 0; i < kNamedCounters; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "  %-36s %10u\n", kCounterLabels[i].text, c.counters[i]);
    s += line;
  }
  for (int i = kNamedCounters; i < sim::kCellCounters; ++i) {
    if (c.counters[i] != 0)
      s += "  reserved counter " + std::to_string(i) + ": " + std::to_string(c.counters[i]) + "\n";
  }
  return s;
}

std::string counters_json(const Connection& conn, const sim::CountersReport& c) {
  std::string s = "{" + conn_json(conn);
  for (int i = 0; i < kNamedCounters; ++i)
    s += ",\"" + std::string(kCounterLabels[i].json) + "\":" + std::to_string(c.counters[i]);
  s += ",\"reserved\":[";
  for (int i = kNamedCounters; i < sim::kCellCounters; ++i) {
    s += (i == kNamedCounters ? "" : ",") + std::to_string(c.counters[i]);
  }
  return s + "]}\n";
}

}  // namespace atmoam::ctl
