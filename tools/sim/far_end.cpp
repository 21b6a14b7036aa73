#include "tools/sim/far_end.h"

#include <algorithm>
#include <cstring>

namespace atmoam::sim {

namespace {

std::string timeout_text(std::chrono::milliseconds timeout) {
  return " after " + std::to_string(timeout.count()) + " ms";
}

// The connection and flow of an F5 loopback cell the daemon sent; nullopt
// for anything else (the registration record, other OAM types, F4 cells).
std::optional<Connection> loopback_connection(const ReceivedRecord& rec) {
  if (rec.bytes[kOamType] != kOamLoopback) return std::nullopt;
  const auto conn = cell_connection(rec);
  if (!conn || is_f4(*conn)) return std::nullopt;
  return conn;
}

// An RDI cell as the far end expects it: the 0x6A fields and a good CRC-10.
bool is_exact_rdi(const Record& rec) {
  for (std::size_t i = kDefectType; i < kDefectType + kAlarmFieldsSize; ++i) {
    if (rec[i] != kUnusedOctet) return false;
  }
  return crc_valid(rec);
}

Record answer_to(const Record& request) {
  Record r = request;
  r[kLoopbackInd] = 0;
  seal(r);
  return r;
}

// The daemon answers with the request as sent, byte 5 cleared, a fresh
// CRC-10 and its own pid.
bool is_exact_answer(const Record& request, const Record& answer) {
  Record want = answer_to(request);
  return crc_valid(answer) && std::equal(want.begin(), want.begin() + kSenderPid, answer.begin());
}

}  // namespace

std::string to_string(const Connection& c) {
  return std::to_string(c.vpi) + "/" + std::to_string(c.vci) + (c.flow == Flow::kEndToEnd ? " ete" : " seg");
}

std::optional<Connection> cell_connection(const ReceivedRecord& rec) {
  if (rec.length != kRecordSize) return std::nullopt;
  const CellHeader h = header_of(rec.bytes);
  const auto vpi = static_cast<uint8_t>(h.vpi);
  const auto vci = static_cast<uint16_t>(h.vci);
  if (vci == 3 || vci == 4) return f4_flow(vpi, vci);
  if (vci == 0 || (h.pti != 4 && h.pti != 5)) return std::nullopt;
  return Connection{vpi, vci, h.pti == 5 ? Flow::kEndToEnd : Flow::kSegment};
}

const char* to_string(Alarm a) { return a == Alarm::kAis ? "AIS" : "RDI"; }

Record make_alarm_cell(const Connection& conn, Alarm alarm) {
  OamRecord cell{};
  const uint32_t pti = is_f4(conn) ? 0 : static_cast<uint32_t>(conn.flow);
  build_rdi(&cell, conn.vpi, conn.vci, pti, 0);
  Record r;
  std::memcpy(r.data(), cell.bytes, kRecordSize);
  r[kOamType] = alarm == Alarm::kAis ? kOamAis : kOamRdi;
  seal(r);
  return r;
}

FarEnd::FarEnd(KernelSim& sim, uint64_t seed) : sim_(sim), rng_(seed) {
  sender_ = std::thread([this] { run(); });
  sim_.set_record_hook([this](KernelSim&, const ReceivedRecord& rec) { on_record(rec); });
}

FarEnd::~FarEnd() {
  sim_.set_record_hook(nullptr);
  // A hook that is running already finishes before the simulator takes
  // the sync marker.
  sim_.sync(std::chrono::seconds(10));
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  sender_.join();
}

void FarEnd::answer(const Connection& conn, const AnswerPolicy& policy) {
  std::lock_guard<std::mutex> lock(mu_);
  Line& line = lines_[conn];
  line.policy = policy;
  line.decide = nullptr;
  line.duplicate = policy.duplicate;
}

void FarEnd::duplicate_answers(const Connection& conn, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_[conn].duplicate = on;
}

void FarEnd::answer_with(const Connection& conn, AnswerDecider decide) {
  std::lock_guard<std::mutex> lock(mu_);
  Line& line = lines_[conn];
  line.policy.reset();
  line.decide = std::move(decide);
}

void FarEnd::answer_others(std::optional<AnswerPolicy> policy) {
  std::lock_guard<std::mutex> lock(mu_);
  others_ = policy;
}

void FarEnd::forget(const Connection& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lines_.find(conn);
  if (it == lines_.end()) return;
  it->second.policy.reset();
  it->second.decide = nullptr;
}

void FarEnd::set_observer(KernelSim::RecordHook observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

void FarEnd::on_record(const ReceivedRecord& rec) {
  if (const auto conn = loopback_connection(rec)) {
    if (rec.bytes[kLoopbackInd] & 1) {
      take_request(*conn, rec);
    } else if (rec.bytes[kLoopbackInd] == 0) {
      take_answer(*conn, rec);
    }
  } else if (rec.bytes[kOamType] == kOamRdi) {
    if (const auto cell = cell_connection(rec)) take_rdi(*cell, rec);
  }
  KernelSim::RecordHook observer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    observer = observer_;
  }
  if (observer) observer(sim_, rec);
}

FarEnd::Line* FarEnd::line_for_request(const Connection& conn) {
  auto it = lines_.find(conn);
  if (it != lines_.end()) return &it->second;
  if (!others_) return nullptr;
  return &lines_[conn];
}

std::optional<std::chrono::milliseconds> FarEnd::choose(Line& line, const DaemonRequest& req) {
  if (line.decide) return line.decide(req);
  const std::optional<AnswerPolicy> policy = line.policy ? line.policy : others_;
  if (!policy || policy->silent) return std::nullopt;
  // One loss draw per request, whatever the share, keeps the sequence of
  // draws the same when only the share changes.
  const double draw = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  if (draw < policy->loss) return std::nullopt;
  std::chrono::milliseconds delay = policy->delay;
  if (policy->jitter.count() > 0) {
    delay += std::chrono::milliseconds(
        std::uniform_int_distribution<std::chrono::milliseconds::rep>(0, policy->jitter.count())(rng_));
  }
  return delay;
}

void FarEnd::take_request(const Connection& conn, const ReceivedRecord& rec) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Line* line = line_for_request(conn);
    if (line == nullptr) return;
    Exchange ex;
    ex.request.conn = conn;
    ex.request.tag = get_be32(rec.bytes.data() + kCorrTag);
    ex.request.seq = line->exchanges.size();
    ex.request.bytes = rec.bytes;
    ex.request.received_at = rec.at;
    ++line->counts.requests;
    const auto delay = choose(*line, ex.request);
    if (delay) {
      ex.answered = true;
      ex.due = rec.at + *delay;
      pending_.push_back(PendingAnswer{ex.due, conn, line->exchanges.size()});
      const bool duplicate = line->duplicate || (!line->policy && !line->decide && others_ && others_->duplicate);
      if (duplicate) pending_.push_back(PendingAnswer{ex.due, conn, line->exchanges.size(), true});
    } else {
      ++line->counts.lost;
    }
    line->exchanges.push_back(ex);
  }
  changed_.notify_all();
}

void FarEnd::take_answer(const Connection& conn, const ReceivedRecord& rec) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Line& line = lines_[conn];
    const uint32_t tag = get_be32(rec.bytes.data() + kCorrTag);
    auto it = std::find_if(line.own.begin(), line.own.end(),
                           [tag](const OwnRequest& o) { return o.tag == tag && !o.answered_at; });
    if (it == line.own.end()) {
      ++line.counts.own_unmatched;
    } else {
      it->answered_at = rec.at;
      it->answer_exact = is_exact_answer(it->bytes, rec.bytes);
      ++line.counts.own_answered;
      if (!it->answer_exact) ++line.counts.own_inexact;
    }
  }
  changed_.notify_all();
}

void FarEnd::take_rdi(const Connection& conn, const ReceivedRecord& rec) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Line& line = lines_[conn];
    ++line.counts.rdi_received;
    if (!is_exact_rdi(rec.bytes)) ++line.counts.rdi_malformed;
  }
  changed_.notify_all();
}

bool FarEnd::send_request(const Connection& conn, uint32_t tag, std::string* why) {
  std::unique_lock<std::mutex> lock(mu_);
  return send_own(lock, conn, tag, why);
}

bool FarEnd::send_own(std::unique_lock<std::mutex>& lock, const Connection& conn, uint32_t tag, std::string* why) {
  OwnRequest own;
  own.tag = tag;
  own.bytes = make_loopback_request(conn.vpi, conn.vci, static_cast<uint32_t>(conn.flow), tag);
  own.sent_at = Clock::now();
  // Noted before the send: the daemon may answer before send() returns.
  Line& line = lines_[conn];
  line.own.push_back(own);
  ++line.counts.own_sent;
  const std::size_t index = line.own.size() - 1;
  lock.unlock();
  const bool sent = sim_.send(own.bytes, why);
  lock.lock();
  if (!sent) {
    Line& again = lines_[conn];
    again.own.erase(again.own.begin() + static_cast<std::ptrdiff_t>(index));
    --again.counts.own_sent;
    ++again.counts.failed_sends;
  }
  changed_.notify_all();
  return sent;
}

void FarEnd::start_requests(const Connection& conn, std::chrono::milliseconds period, std::size_t count,
                            uint32_t first_tag) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Source s;
    s.period = period;
    s.left = count;
    s.unlimited = count == 0;
    s.next_tag = first_tag;
    s.next_at = Clock::now();
    lines_[conn].source = s;
  }
  changed_.notify_all();
}

void FarEnd::stop_requests(const Connection& conn) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lines_.find(conn);
  if (it != lines_.end()) it->second.source.reset();
}

void FarEnd::send_alarms(const Connection& conn, Alarm alarm, Clock::time_point first,
                         std::chrono::milliseconds duration, std::chrono::milliseconds period) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = lines_[conn].alarms[static_cast<std::size_t>(alarm)];
    slot.reset();
    if (duration.count() > 0 && period.count() > 0) {
      // Every cell that starts within the duration: 5 s at 1 s are 5 cells.
      const auto cells = static_cast<std::size_t>((duration.count() + period.count() - 1) / period.count());
      slot = AlarmSource{period, cells, first};
    }
  }
  changed_.notify_all();
}

void FarEnd::stop_alarms(const Connection& conn, Alarm alarm) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lines_.find(conn);
  if (it != lines_.end()) it->second.alarms[static_cast<std::size_t>(alarm)].reset();
}

bool FarEnd::alarming(const Connection& conn, Alarm alarm) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lines_.find(conn);
  return it != lines_.end() && it->second.alarms[static_cast<std::size_t>(alarm)].has_value();
}

std::vector<AlarmCell> FarEnd::alarm_cells(const Connection& conn) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lines_.find(conn);
  return it == lines_.end() ? std::vector<AlarmCell>{} : it->second.alarm_cells;
}

std::optional<Clock::time_point> FarEnd::next_due() const {
  std::optional<Clock::time_point> due;
  for (const PendingAnswer& p : pending_) {
    if (!due || p.due < *due) due = p.due;
  }
  for (const auto& [conn, line] : lines_) {
    if (line.source && (!due || line.source->next_at < *due)) due = line.source->next_at;
    for (const auto& a : line.alarms) {
      if (a && (!due || a->next_at < *due)) due = a->next_at;
    }
  }
  return due;
}

// Sends one thing that is due; false when nothing is.
bool FarEnd::run_due(std::unique_lock<std::mutex>& lock) {
  const Clock::time_point now = Clock::now();
  auto first = std::min_element(pending_.begin(), pending_.end(),
                                [](const PendingAnswer& a, const PendingAnswer& b) { return a.due < b.due; });
  if (first != pending_.end() && first->due <= now) {
    const PendingAnswer p = *first;
    pending_.erase(first);
    const Record answer = answer_to(lines_[p.conn].exchanges[p.exchange].request.bytes);
    lock.unlock();
    // Stamped before the send: the daemon may take the answer, and this
    // thread be held up, before send() returns, and a stamp taken after
    // it could then be later than the answer's arrival.
    const Clock::time_point at = Clock::now();
    const bool sent = sim_.send(answer);
    lock.lock();
    Line& line = lines_[p.conn];
    if (sent && p.copy) {
      ++line.counts.duplicates;
    } else if (sent) {
      line.exchanges[p.exchange].sent_at = at;
      ++line.counts.answered;
    } else {
      ++line.counts.failed_sends;
    }
    changed_.notify_all();
    return true;
  }
  for (auto& [conn, line] : lines_) {
    if (!line.source || line.source->next_at > now) continue;
    Source& s = *line.source;
    const uint32_t tag = s.next_tag++;
    s.next_at += s.period;
    if (!s.unlimited && --s.left == 0) line.source.reset();
    const Connection c = conn;
    send_own(lock, c, tag, nullptr);
    return true;
  }
  return run_alarm_due(lock, now);
}

// Sends the AIS or RDI cell that has been due longest; false when none is.
// The earliest first, so cells leave in the order of their times even
// when the sender was held up.
bool FarEnd::run_alarm_due(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
  std::optional<AlarmSource>* first = nullptr;
  Connection conn;
  Alarm alarm = Alarm::kAis;
  for (auto& [c, line] : lines_) {
    for (std::size_t i = 0; i < 2; ++i) {
      auto& source = line.alarms[i];
      if (!source || source->next_at > now || (first != nullptr && (*first)->next_at <= source->next_at)) continue;
      first = &source;
      conn = c;
      alarm = static_cast<Alarm>(i);
    }
  }
  if (first == nullptr) return false;
  auto& source = *first;
  source->next_at += source->period;
  if (--source->left == 0) source.reset();
  const Record cell = make_alarm_cell(conn, alarm);
  lock.unlock();
  const Clock::time_point at = Clock::now();  // before the send, as for answers
  const bool sent = sim_.send(cell);
  lock.lock();
  Line& line = lines_[conn];
  if (sent) {
    line.alarm_cells.push_back(AlarmCell{alarm, cell, at});
    ++(alarm == Alarm::kAis ? line.counts.ais_sent : line.counts.rdi_sent);
  } else {
    ++line.counts.failed_sends;
  }
  changed_.notify_all();
  return true;
}

void FarEnd::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (run_due(lock)) continue;
    const auto due = next_due();
    if (due) {
      changed_.wait_until(lock, *due);
    } else {
      changed_.wait(lock);
    }
  }
}

FarEndCounts FarEnd::counts(const Connection& conn) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lines_.find(conn);
  return it == lines_.end() ? FarEndCounts{} : it->second.counts;
}

FarEndCounts FarEnd::total() const {
  std::lock_guard<std::mutex> lock(mu_);
  FarEndCounts t;
  for (const auto& [conn, line] : lines_) {
    t.requests += line.counts.requests;
    t.answered += line.counts.answered;
    t.duplicates += line.counts.duplicates;
    t.lost += line.counts.lost;
    t.own_sent += line.counts.own_sent;
    t.own_answered += line.counts.own_answered;
    t.own_inexact += line.counts.own_inexact;
    t.own_unmatched += line.counts.own_unmatched;
    t.failed_sends += line.counts.failed_sends;
    t.ais_sent += line.counts.ais_sent;
    t.rdi_sent += line.counts.rdi_sent;
    t.rdi_received += line.counts.rdi_received;
    t.rdi_malformed += line.counts.rdi_malformed;
  }
  return t;
}

std::vector<Exchange> FarEnd::exchanges(const Connection& conn) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lines_.find(conn);
  return it == lines_.end() ? std::vector<Exchange>{} : it->second.exchanges;
}

std::vector<OwnRequest> FarEnd::own_requests(const Connection& conn) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lines_.find(conn);
  return it == lines_.end() ? std::vector<OwnRequest>{} : it->second.own;
}

bool FarEnd::wait_until_count(const Connection& conn, std::size_t n, std::chrono::milliseconds timeout,
                              uint64_t FarEndCounts::*field, const char* what, std::string* why) const {
  std::unique_lock<std::mutex> lock(mu_);
  auto count = [&]() -> uint64_t {
    auto it = lines_.find(conn);
    return it == lines_.end() ? 0 : it->second.counts.*field;
  };
  if (changed_.wait_for(lock, timeout, [&] { return count() >= n; })) return true;
  if (why != nullptr) {
    *why = "far end " + to_string(conn) + ": waited for " + std::to_string(n) + " " + what + ", got " +
           std::to_string(count()) + timeout_text(timeout);
  }
  return false;
}

bool FarEnd::wait_requests(const Connection& conn, std::size_t n, std::chrono::milliseconds timeout,
                           std::string* why) const {
  return wait_until_count(conn, n, timeout, &FarEndCounts::requests, "daemon request(s)", why);
}

bool FarEnd::wait_answered(const Connection& conn, std::size_t n, std::chrono::milliseconds timeout,
                           std::string* why) const {
  return wait_until_count(conn, n, timeout, &FarEndCounts::answered, "answer(s) sent", why);
}

bool FarEnd::wait_own_answers(const Connection& conn, std::size_t n, std::chrono::milliseconds timeout,
                              std::string* why) const {
  return wait_until_count(conn, n, timeout, &FarEndCounts::own_answered, "daemon answer(s) to own requests", why);
}

bool FarEnd::wait_alarms_sent(const Connection& conn, Alarm alarm, std::size_t n, std::chrono::milliseconds timeout,
                              std::string* why) const {
  return alarm == Alarm::kAis ? wait_until_count(conn, n, timeout, &FarEndCounts::ais_sent, "AIS cell(s) sent", why)
                              : wait_until_count(conn, n, timeout, &FarEndCounts::rdi_sent, "RDI cell(s) sent", why);
}

bool FarEnd::wait_rdi_received(const Connection& conn, std::size_t n, std::chrono::milliseconds timeout,
                               std::string* why) const {
  return wait_until_count(conn, n, timeout, &FarEndCounts::rdi_received, "RDI cell(s) from the daemon", why);
}

}  // namespace atmoam::sim
