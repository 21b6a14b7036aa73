#include "tools/sim/far_end.h"

#include <algorithm>

namespace atmoam::sim {

namespace {

std::string timeout_text(std::chrono::milliseconds timeout) {
  return " after " + std::to_string(timeout.count()) + " ms";
}

// The connection and flow of an F5 loopback cell the daemon sent; nullopt
// for anything else (the registration record, other OAM types).
std::optional<Connection> loopback_connection(const ReceivedRecord& rec) {
  if (rec.length != kRecordSize || rec.bytes[kOamType] != kOamLoopback) return std::nullopt;
  const CellHeader h = header_of(rec.bytes);
  if (h.vci == 0 || (h.pti != 4 && h.pti != 5)) return std::nullopt;
  return Connection{static_cast<uint8_t>(h.vpi), static_cast<uint16_t>(h.vci),
                    h.pti == 5 ? Flow::kEndToEnd : Flow::kSegment};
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

std::optional<Clock::time_point> FarEnd::next_due() const {
  std::optional<Clock::time_point> due;
  for (const PendingAnswer& p : pending_) {
    if (!due || p.due < *due) due = p.due;
  }
  for (const auto& [conn, line] : lines_) {
    if (line.source && (!due || line.source->next_at < *due)) due = line.source->next_at;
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
  return false;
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

}  // namespace atmoam::sim
