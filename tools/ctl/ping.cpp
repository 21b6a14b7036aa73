#include "tools/ctl/ping.h"

#include <cstdio>

#include "protocol/periods.h"
#include "tools/ctl/daemon_pid.h"
#include "tools/ctl/report.h"
#include "tools/ctl/session.h"

namespace atmoam::ctl {

namespace {

// The status is asked a few times a period, so each cell's line comes
// soon after its fate is known and a daemon that went away is noticed
// within a period.
bool last_match_late(const StatusHistory& h) { return (h.flags & history_flag::kLastLate) != 0; }

uint32_t poll_interval_ms(uint32_t period_ms) {
  const uint32_t quarter = period_ms / 4;
  return quarter < 20 ? 20 : quarter > 250 ? 250 : quarter;
}

// The lines of the cells whose fate the polled history tells, in cell
// order. Cells are numbered from 1 by their tags. Between two polls
// usually one cell is decided; when several are, the last match is placed
// by its tag and the others, without times, take the rest in order.
class CellLines {
 public:
  void begin(uint32_t tag_before) { tag0_ = tag_before; }

  void show(const PingResult& r, const StatusEntry& e, bool quiet) {
    const StatusHistory& h = e.history[kScopeEte];
    // While the test runs its last cell may still be answered, late even
    // after its timeout; once it ended, a cell whose timeout had not run
    // out stays in flight and gets no line.
    const uint32_t decided = h.sent - (last_cell_open(e, kScopeEte) ? 1 : cells_in_flight(h));
    if (decided <= shown_) return;
    Left left{h.answered - answered_, h.late - late_};
    const uint32_t matched = match_cell(h, decided);
    if (matched != 0) --(last_match_late(h) ? left.late : left.answered);
    for (uint32_t cell = shown_ + 1; cell <= decided && !quiet; ++cell) print_cell(r, h, cell, cell == matched, left);
    shown_ = decided;
    answered_ = h.answered;
    late_ = h.late;
  }

 private:
  struct Left {
    uint32_t answered;
    uint32_t late;
  };

  // The cell of the last match when it is among the newly decided, else 0.
  uint32_t match_cell(const StatusHistory& h, uint32_t decided) const {
    if (h.since_match_ms == kStatusNever) return 0;
    const uint32_t cell = h.last_tag_matched - tag0_;
    return cell > shown_ && cell <= decided ? cell : 0;
  }

  static void print_cell(const PingResult& r, const StatusHistory& h, uint32_t cell, bool matched, Left& left) {
    if (matched) {
      ctl::print_cell(r, cell, last_match_late(h) ? CellFate::kLate : CellFate::kAnswered, true, h.last_rtt_ms);
    } else if (left.answered > 0) {
      --left.answered;
      ctl::print_cell(r, cell, CellFate::kAnswered, false, 0);
    } else if (left.late > 0) {
      --left.late;
      ctl::print_cell(r, cell, CellFate::kLate, false, 0);
    } else {
      ctl::print_cell(r, cell, CellFate::kLost, false, 0);
    }
  }

  uint32_t tag0_ = 0;
  uint32_t shown_ = 0;
  uint32_t answered_ = 0;
  uint32_t late_ = 0;
};

class PingRun {
 public:
  PingRun(const Request& r, OamSocket& sock) : r_(r), sock_(sock) {
    res_.conn = r.conn;
    res_.count = r.count;
    res_.count_given = r.count_given;
    res_.period_ms = r.period_ms;
    res_.deadline_ms = r.deadline_ms;
    res_.timeout_ms = response_timeout_ticks(interval_to_ticks(r.period_ms)) * 10;
  }

  int run() {
    if (take_channel() && look_before() && start_test() && poll(true)) follow();
    if (started_) end_test();
    return finish();
  }

 private:
  bool trouble(PingStatus s) {
    res_.status = s;
    return false;
  }

  bool take_channel() {
    if (!daemon_running(&why_, &daemon_pid_)) return trouble(PingStatus::kNoDaemon);
    bool interrupted = false;
    if (!lock_channel(r_, kScopeEte, lock_, signals_, &interrupted, &why_)) {
      return trouble(interrupted ? PingStatus::kInterrupted : PingStatus::kError);
    }
    return true;
  }

  // What runs on the channel before the start, and the tag its cells go on
  // from. Nothing is started without the daemon's word.
  bool look_before() {
    Message problem;
    const ChannelState st = channel_state(r_, sock_, signals_, &g_stop, &problem);
    if (g_stop) {
      res_.counted = true;  // nothing was sent
      fail(&why_, "interrupted before the start");
      return trouble(PingStatus::kInterrupted);
    }
    if (st.result == FifoReader::Result::kError) {
      fail(&why_, "cannot ask the daemon for its status before the start: %s; nothing started", problem.text);
      return trouble(PingStatus::kError);
    }
    if (!st.reported) {
      // A reason only where one is known: a request relayed to nowhere
      // leaves none.
      fail(&why_, "no status report from the daemon within %s s before the start; nothing started%s%s%s",
           seconds_text(r_.wait_ms).s, problem.text[0] != 0 ? " (" : "", problem.text, problem.text[0] != 0 ? ")" : "");
      return trouble(PingStatus::kNoReport);
    }
    if (test_on_channel(st, kScopeEte, lock_)) {
      if (!r_.force) {
        running_message(r_, kScopeEte, st, lock_, &why_);
        return trouble(PingStatus::kError);
      }
      if (!take_over(r_, "ping", kScopeEte, st, lock_, sock_, signals_, &why_)) return trouble(PingStatus::kError);
    }
    tag_before_ = st.has_record ? st.entry.history[kScopeEte].last_tag_sent : 0;
    lines_.begin(tag_before_);
    if (!lock_.set_mark(ChannelLock::Mark::kPing, &why_)) return trouble(PingStatus::kError);
    marked_ = true;
    return true;
  }

  bool start_test() {
    char path[kFifoPathMax];
    format_fifo_path(path, sizeof path, ReportFifo::kStats, r_.conn.vpi, r_.conn.vci);
    if (!stats_.open(path, &why_)) return trouble(PingStatus::kError);
    stats_.watch(daemon_pid_);
    if (!r_.json) print_ping_banner(res_);
    std::fflush(stdout);
    const auto start = counted_start_command(r_.conn.vpi, r_.conn.vci, static_cast<uint16_t>(r_.count),
                                             static_cast<uint16_t>(r_.period_ms));
    if (!send_record(sock_, start, &why_)) {
      stats_.remove_if_created();
      return trouble(PingStatus::kError);
    }
    started_ = true;
    started_ms_ = now_ms();
    // The last cell goes out count periods after the start; its response
    // timer ends within one more period.
    end_bound_ms_ = started_ms_ + (uint64_t{r_.count} + 1) * r_.period_ms + r_.wait_ms;
    if (r_.deadline_ms != 0) deadline_ms_ = started_ms_ + r_.deadline_ms;
    return true;
  }

  uint64_t next_wake(uint64_t now) const {
    uint64_t next = now + poll_interval_ms(r_.period_ms);
    if (next > end_bound_ms_) next = end_bound_ms_;
    if (deadline_ms_ != 0 && next > deadline_ms_) next = deadline_ms_;
    return next;
  }

  // Until the statistics tell the test's end, the deadline, Ctrl-C, or
  // trouble; the status is polled between.
  void follow() {
    uint8_t buf[kStatsReportSize];
    for (;;) {
      const uint64_t now = now_ms();
      if (deadline_ms_ != 0 && now >= deadline_ms_) return void(res_.status = PingStatus::kDeadline);
      if (now >= end_bound_ms_) {
        fail(&why_, "no statistics from the daemon within %s s after the test's end; test stopped",
             seconds_text(r_.wait_ms).s);
        return void(res_.status = PingStatus::kNoReport);
      }
      const auto got = stats_.read_record(buf, sizeof buf, next_wake(now), signals_.wait_mask, &g_stop, &why_);
      if (got == FifoReader::Result::kRecord) return void(res_.status = PingStatus::kComplete);
      if (got == FifoReader::Result::kTimeout && poll(false)) continue;
      if (got == FifoReader::Result::kInterrupted) res_.status = PingStatus::kInterrupted;
      if (got == FifoReader::Result::kGone) daemon_gone();
      if (got == FifoReader::Result::kError) res_.status = PingStatus::kError;
      return;
    }
  }

  void daemon_gone() {
    res_.status = PingStatus::kDaemonGone;
    fail(&why_, "atm-oamd (pid %ld) went away during the test", daemon_pid_);
  }

  // One status of the channel: the lines of the cells it decides. False
  // (and the status set) when none came.
  bool poll(bool first) {
    StatusView view;
    Message problem;
    const uint64_t now = now_ms();
    const uint32_t wait = end_bound_ms_ > now ? static_cast<uint32_t>(end_bound_ms_ - now) : r_.wait_ms;
    const StatusQuery q{true, r_.conn, daemon_pid_};
    const auto got = read_status(q, wait, sock_, signals_.wait_mask, &g_stop, &view, &problem);
    if (got == FifoReader::Result::kInterrupted) return trouble(PingStatus::kInterrupted);
    if (got == FifoReader::Result::kGone) return (daemon_gone(), false);
    if (got != FifoReader::Result::kRecord) {
      fail(&why_, "no status report from the daemon during the test: %s", problem.text);
      return trouble(PingStatus::kNoReport);
    }
    ChannelState st;
    st.reported = true;
    st.has_record = view.find(r_.conn, &st.entry);
    if (first) warn_missing_timers(r_, "ping", kScopeEte, st);
    if (st.has_record) note(st.entry);
    return true;
  }

  // The scope's history once it is this test's: the test ran, or its tags
  // went on from where they stood before the start. A start that never
  // reached the daemon leaves the previous test's history, which is not
  // taken for this one's.
  void note(const StatusEntry& e) {
    seen_test_ = seen_test_ || test_runs(e, kScopeEte) || e.history[kScopeEte].last_tag_sent != tag_before_;
    if (!seen_test_) return;
    lines_.show(res_, e, r_.quiet || r_.json);
    take_counts(e.history[kScopeEte], &res_);
    std::fflush(stdout);
  }

  // Stops a test that did not end by itself, takes its last counts and
  // waits until its timers are released, so the next test finds the
  // channel idle.
  void end_test() {
    res_.duration_ms = now_ms() - started_ms_;
    if (res_.status == PingStatus::kDaemonGone) return;
    if (res_.status != PingStatus::kComplete) {
      send_record(sock_, stop_command(r_.conn.vpi, r_.conn.vci, kScopeEndToEnd), nullptr);
    }
    Message problem;
    const ChannelState st = channel_state(r_, sock_, signals_, nullptr, &problem);
    if (st.reported && st.has_record) note(st.entry);
    if (!st.reported || !wait_timers_released(r_, kScopeEte, sock_, signals_, &problem)) after_trouble(problem);
  }

  void after_trouble(const Message& problem) {
    if (res_.status != PingStatus::kComplete && res_.status != PingStatus::kInterrupted &&
        res_.status != PingStatus::kDeadline) {
      return;
    }
    res_.status = PingStatus::kNoReport;
    fail(&why_, "after the test: %s", problem.text);
  }

  bool ended_well() const {
    return res_.status == PingStatus::kComplete || res_.status == PingStatus::kInterrupted ||
           res_.status == PingStatus::kDeadline;
  }

  int finish() {
    if (marked_) lock_.set_mark(ChannelLock::Mark::kIdle, nullptr);
    res_.error = why_.text;
    if (!ended_well()) std::fprintf(stderr, "atm-oamctl: ping %s: %s\n", r_.conn.text().s, why_.text);
    if (r_.json) {
      print_ping_summary_json(res_);
    } else {
      print_ping_summary_text(res_);
    }
    std::fflush(stdout);
    if (!ended_well()) return kExitTrouble;
    return res_.counted && res_.answered > 0 ? kExitOk : kExitNoResponse;
  }

  const Request& r_;
  OamSocket& sock_;
  StopSignals signals_;
  ChannelLock lock_;
  PingResult res_;
  Message why_;
  FifoReader stats_;
  CellLines lines_;
  long daemon_pid_ = 0;
  uint32_t tag_before_ = 0;
  bool seen_test_ = false;
  bool marked_ = false;
  bool started_ = false;
  uint64_t started_ms_ = 0;
  uint64_t end_bound_ms_ = 0;
  uint64_t deadline_ms_ = 0;
};

}  // namespace

int run_ping(const Request& r, OamSocket& sock) {
  PingRun run(r, sock);
  return run.run();
}

}  // namespace atmoam::ctl
