#include "tools/oamsim/line.h"

#include <algorithm>

namespace atmoam::oamsim {

namespace {

using std::chrono::milliseconds;

// How long a cell is held before it is written: longer than the time
// between polls plus the time a far-end send takes to be noted.
constexpr milliseconds kCaptureHold{500};

sim::Record answer_of(const sim::Record& request) {
  sim::Record r = request;
  r[kLoopbackInd] = 0;
  sim::seal(r);
  return r;
}

constexpr std::size_t kRelayLogMax = 1000;

const char* command_name(uint8_t code) {
  switch (code) {
    case 3:
      return "start";
    case 4:
      return "stop";
    case 10:
      return "enable";
    case 11:
      return "counters report";
    case 12:
      return "counters reset";
    case 13:
      return "fsm timers";
    default:
      return "unknown";
  }
}

sim::Connection conn_of(const ChannelSetup& c, sim::Flow flow) {
  return c.f4() ? sim::f4_flow(c.vpi, c.vci) : sim::Connection{c.vpi, c.vci, flow};
}

// The pieces of a connection's summary, joined by "; ". Each begins with
// a std::string, not a literal: GCC 12 at -O2 and above reports a false
// -Wrestrict inside `"text" + std::to_string(...)`.
std::vector<std::string> channel_pieces(const sim::FarEndCounts& c) {
  std::vector<std::string> pieces;
  if (c.requests > 0) {
    pieces.push_back(std::to_string(c.requests) + " requests, " + std::to_string(c.answered) + " answered, " +
                     std::to_string(c.lost) + " lost");
  }
  if (c.own_sent > 0) {
    pieces.push_back(std::string("far end sent ") + std::to_string(c.own_sent) + ", daemon answered " +
                     std::to_string(c.own_answered));
  }
  if (c.ais_sent > 0) {
    pieces.push_back(std::string("far end sent ") + std::to_string(c.ais_sent) + " AIS, daemon sent back " +
                     std::to_string(c.rdi_received) + " RDI");
  } else if (c.rdi_received > 0) {
    pieces.push_back(std::string("daemon sent ") + std::to_string(c.rdi_received) + " RDI");
  }
  if (c.rdi_sent > 0) pieces.push_back(std::string("far end sent ") + std::to_string(c.rdi_sent) + " RDI");
  return pieces;
}

bool busy(const sim::FarEndCounts& c) {
  return c.requests > 0 || c.own_sent > 0 || c.ais_sent > 0 || c.rdi_sent > 0 || c.rdi_received > 0;
}

}  // namespace

std::string ChannelSetup::text() const { return std::to_string(vpi) + "/" + std::to_string(vci); }

std::string describe_client_record(const sim::ReceivedRecord& rec) {
  const std::string from = "from port " + std::to_string(rec.source_port) + ": ";
  if (rec.length != kRecordSize) return from + std::to_string(rec.length) + "-byte message";
  const sim::Record& b = rec.bytes;
  if (sim::header_of(b).vci != 0) return from + "a cell, VCI " + std::to_string(sim::header_of(b).vci);
  std::string s = from + "command " + std::to_string(b[9]) + " (" + command_name(b[9]) + ") VPI " +
                  std::to_string(b[5]) + " VCI " + (b[6] == 255 ? "in escape field" : std::to_string(b[6]));
  return s;
}

bool relay_to_daemon(sim::KernelSim& kernel, const sim::ReceivedRecord& rec, std::string* why) {
  if (rec.source_port == kernel.daemon_port()) return false;
  // A kernel module that relays by cloning keeps the sender's credentials,
  // and the daemon would drop what a non-root process sent.
  if (rec.source_uid != 0) {
    if (why != nullptr) *why = "sent by uid " + std::to_string(rec.source_uid) + ", not root";
    return false;
  }
  // Never blocking, as a kernel's relay: a full queue drops the record.
  const std::size_t len = std::min(rec.length, rec.bytes.size());
  return kernel.send_bytes_now(rec.bytes.data(), len, why);
}

SimulatedLine::SimulatedLine(const LineConfig& config) : config_(config) {
  const auto steady = sim::Clock::now().time_since_epoch();
  const auto wall = sim::WallClock::now().time_since_epoch();
  wall_offset_ = wall - std::chrono::duration_cast<sim::WallClock::duration>(steady);
  if (!kernel_.ok()) {
    error_ = kernel_.error();
    return;
  }
  if (!config_.capture_path.empty() && !capture_.open(config_.capture_path, &error_)) return;
  far_end_ = std::make_unique<sim::FarEnd>(kernel_, config_.seed);
  far_end_->answer_others(config_.others);
  for (const ChannelSetup& c : config_.channels) {
    if (c.f4()) continue;  // the daemon sends no F4 loopback cells
    far_end_->answer(conn_of(c, sim::Flow::kEndToEnd), c.policy);
    far_end_->answer(conn_of(c, sim::Flow::kSegment), c.policy);
  }
  far_end_->set_observer([this](sim::KernelSim&, const sim::ReceivedRecord& rec) { observe(rec); });
}

SimulatedLine::~SimulatedLine() {
  // The far end goes first: its threads and hook use the simulator. The
  // sync lets a record being handled finish before the hook goes.
  if (far_end_) far_end_->set_observer(nullptr);
  kernel_.sync(milliseconds(1000));
  far_end_.reset();
}

void SimulatedLine::start_requests() {
  const sim::Clock::time_point now = sim::Clock::now();
  for (const ChannelSetup& c : config_.channels) {
    for (const AlarmSetup& a : c.alarms) far_end_->send_alarms(conn_of(c, a.flow), a.alarm, now + a.start, a.duration);
    if (c.requests.count() > 0) far_end_->start_requests(conn_of(c, sim::Flow::kEndToEnd), c.requests);
    if (c.segment_requests.count() > 0) {
      far_end_->start_requests(conn_of(c, sim::Flow::kSegment), c.segment_requests);
    }
  }
}

void SimulatedLine::observe(const sim::ReceivedRecord& rec) {
  if (rec.source_port != kernel_.daemon_port()) {
    std::string why;
    const bool relayed = relay_to_daemon(kernel_, rec, &why);
    std::lock_guard<std::mutex> lock(mu_);
    ++(relayed ? totals_.relayed : totals_.relay_failures);
    if (relay_log_.size() < kRelayLogMax) {
      relay_log_.push_back((relayed ? "relayed " : "could not relay ") + describe_client_record(rec) +
                           (relayed ? "" : " (" + why + ")"));
    }
    return;
  }
  if (rec.length != kRecordSize || !sim::is_line_cell(rec.bytes)) return;
  const auto conn = sim::cell_connection(rec);
  std::lock_guard<std::mutex> lock(mu_);
  ++totals_.cells_from_daemon;
  if (conn) seen_.insert(*conn);
  held_.push_back(HeldCell{rec.at, rec.bytes, sim::CellDirection::kFromDaemon});
}

void SimulatedLine::hold(sim::Clock::time_point at, const sim::Record& rec, sim::CellDirection dir) {
  held_.push_back(HeldCell{at, rec, dir});
}

std::vector<sim::Connection> SimulatedLine::connections() const {
  std::set<sim::Connection> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all = seen_;
  }
  for (const ChannelSetup& c : config_.channels) {
    all.insert(conn_of(c, sim::Flow::kEndToEnd));
    all.insert(conn_of(c, sim::Flow::kSegment));
  }
  return {all.begin(), all.end()};
}

void SimulatedLine::collect(const sim::Connection& conn) {
  const std::vector<sim::Exchange> answers = far_end_->exchanges(conn);
  const std::vector<sim::OwnRequest> own = far_end_->own_requests(conn);
  const std::vector<sim::AlarmCell> alarms = far_end_->alarm_cells(conn);
  std::lock_guard<std::mutex> lock(mu_);
  Progress& p = progress_[conn];
  p.answers.resize(answers.size(), false);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (p.answers[i] || !answers[i].sent_at) continue;
    hold(*answers[i].sent_at, answer_of(answers[i].request.bytes), sim::CellDirection::kToDaemon);
    p.answers[i] = true;
  }
  for (std::size_t i = p.own; i < own.size(); ++i) hold(own[i].sent_at, own[i].bytes, sim::CellDirection::kToDaemon);
  p.own = std::max(p.own, own.size());
  for (std::size_t i = p.alarms; i < alarms.size(); ++i) {
    hold(alarms[i].sent_at, alarms[i].bytes, sim::CellDirection::kToDaemon);
  }
  p.alarms = std::max(p.alarms, alarms.size());
}

void SimulatedLine::write_older_than(sim::Clock::time_point limit) {
  std::lock_guard<std::mutex> lock(mu_);
  std::stable_sort(held_.begin(), held_.end(), [](const HeldCell& a, const HeldCell& b) { return a.at < b.at; });
  std::size_t n = 0;
  while (n < held_.size() && held_[n].at < limit) {
    const HeldCell& c = held_[n];
    if (capture_.is_open()) {
      const auto wall = sim::WallClock::time_point(
          std::chrono::duration_cast<sim::WallClock::duration>(c.at.time_since_epoch()) + wall_offset_);
      if (capture_.write_cell(c.rec, c.dir, wall)) ++totals_.captured;
    }
    ++n;
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
}

void SimulatedLine::poll() {
  if (!far_end_) return;
  for (const sim::Connection& conn : connections()) collect(conn);
  write_older_than(sim::Clock::now() - kCaptureHold);
}

void SimulatedLine::finish() {
  if (!far_end_) return;
  for (const sim::Connection& conn : connections()) collect(conn);
  write_older_than(sim::Clock::time_point::max());
  capture_.close();
}

LineTotals SimulatedLine::totals() const {
  LineTotals t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t = totals_;
  }
  if (far_end_) {
    const sim::FarEndCounts f = far_end_->total();
    t.cells_to_daemon = f.answered + f.own_sent + f.ais_sent + f.rdi_sent;
  }
  return t;
}

std::vector<std::string> SimulatedLine::take_relay_log() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.swap(relay_log_);
  return out;
}

std::string SimulatedLine::channel_text(const sim::Connection& conn, const sim::FarEndCounts& c) const {
  std::string s = sim::to_string(conn) + ":";
  const char* separator = " ";
  for (const std::string& piece : channel_pieces(c)) {
    s += separator;
    s += piece;
    separator = "; ";
  }
  return s;
}

std::string SimulatedLine::summary_line() const {
  const LineTotals t = totals();
  std::string s = "line: " + std::to_string(t.cells_from_daemon) + " cells out, " + std::to_string(t.cells_to_daemon) +
                  " in; " + std::to_string(t.relayed) + " commands relayed";
  if (!far_end_) return s;
  for (const sim::Connection& conn : connections()) {
    const sim::FarEndCounts c = far_end_->counts(conn);
    if (busy(c)) s += " | " + channel_text(conn, c);
  }
  return s;
}

std::string SimulatedLine::final_summary() const {
  const LineTotals t = totals();
  std::string s = "  line: " + std::to_string(t.cells_from_daemon) + " cells from the daemon, " +
                  std::to_string(t.cells_to_daemon) + " to it; " + std::to_string(t.relayed) +
                  " client records relayed to the daemon";
  if (t.relay_failures > 0) s += " (" + std::to_string(t.relay_failures) + " could not be)";
  s += "\n";
  if (far_end_) {
    for (const sim::Connection& conn : connections()) {
      const sim::FarEndCounts c = far_end_->counts(conn);
      if (busy(c)) s += "  " + channel_text(conn, c) + "\n";
    }
  }
  if (!config_.capture_path.empty()) {
    s += "  capture: " + std::to_string(t.captured) + " cells in " + config_.capture_path + "\n";
  }
  return s;
}

}  // namespace atmoam::oamsim
