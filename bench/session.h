// One program under measurement and its far end, from start-up to its
// registration record, and the check of a run's tally.
#pragma once

#include <string>
#include <vector>

#include "bench/far_end.h"
#include "bench/options.h"
#include "bench/scenarios.h"
#include "bench/subject.h"

namespace atmoam::bench {

struct Session {
  FarEnd far;
  Subject subject;

  bool open(const SubjectPlan& plan, const Options& o, std::string* why) {
    if (!far.ok()) {
      *why = "far end: " + far.error();
      return false;
    }
    if (!subject.start(plan, far.port(), o.sink, why)) return false;
    if (!far.wait_registration(subject.pid(), why)) {
      *why += "; " + subject.describe();
      return false;
    }
    return true;
  }

  bool send_all(const std::vector<sim::Record>& records, std::string* why) {
    for (const auto& r : records) {
      if (!far.send(r, why)) return false;
    }
    return true;
  }

  // Every record sent before it has been handled once its answer is in.
  Tally barrier(const std::vector<Connection>& conns) { return far.flood(FloodPlan{1, 1, conns}).tally; }
};

// Checks a tally and the program after a run; false when it failed.
inline bool check(Verdict& v, Session& s, const std::string& what, const Tally& t) {
  bool ok = true;
  if (!t.clean()) {
    v.fail(s.subject.label() + ", " + what + ": " + t.summary());
    ok = false;
  }
  if (!s.subject.running()) {
    v.fail(s.subject.label() + ", " + what + ": the program is gone: " + s.subject.describe());
    ok = false;
  }
  return ok;
}

}  // namespace atmoam::bench
