// What the fuzz targets share: the checks every input passes after each
// step, on what the test double's seam can see.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "daemon/core_states.h"
#include "tests/support/fake_core.h"
#include "tests/support/registry_view.h"
#include "timer/timer.h"

namespace atmoam::fuzz {

using atmoam::test::FakeCore;
using atmoam::test::FakeSys;

[[noreturn]] inline void fail(const char* what, std::size_t value) {
  std::fprintf(stderr, "fuzz: %s (%zu)\n", what, value);
  std::abort();
}

inline std::size_t event_env_allocations(const Core& core) {
  std::size_t n = 0;
  for (const EnvCacheNode* node = &core.env.env_cache; node != nullptr; node = node->next) {
    if (node != &core.env.env_cache) ++n;
    if (node->text != nullptr) ++n;
  }
  return n;
}

// A connection under alarm surveillance keeps its node for good, and its
// record points at the node's state.
inline std::size_t alarm_nodes(const Core& core) {
  std::size_t n = 0;
  for (const AlarmNode* node = core.alarm_watch.head; node != nullptr; node = node->next) {
    if (node->rec == nullptr || node->rec->alarms != &node->state) fail("alarm node not its record's state", n);
    ++n;
  }
  return n;
}

inline void check_invariants(FakeCore& fc) {
  FakeSys& sys = fc.sys;
  if (sys.bad_releases() != 0) fail("release of memory that is not live", sys.bad_releases());
  if (sys.bad_timer_calls != 0) fail("timer call on an unknown or deleted timer", sys.bad_timer_calls);
  if (sys.bad_closes != 0) fail("close of an unknown descriptor", sys.bad_closes);

  std::size_t entries = 0;
  for (int slot = 0; slot < kTimerSlots; ++slot) {
    const TimerEntry* e = fc.core.timers.timerTable[slot];
    if (e == nullptr) continue;
    if (slot == 0) fail("timer entry in slot 0", 0);
    ++entries;
    const FakeSys::FakeTimer* t = sys.timer(e->timer);
    if (t == nullptr || t->deleted) fail("timer slot without a live timer", static_cast<std::size_t>(slot));
  }
  if (sys.live_timers() != entries) fail("live timers not held by any slot", sys.live_timers());

  const std::size_t waiting_status = fc.core.reports.status.records != nullptr ? 1 : 0;
  // The deferred sequence, grown past its first room, and its index of
  // alarm cells to merge: both given back once it is empty.
  const DeferredRecords& d = fc.core.deferred;
  if (d.count == 0 && (d.grown != nullptr || d.merge != nullptr)) fail("an empty deferred sequence keeps memory", 0);
  const std::size_t deferred = (d.grown != nullptr ? 1 : 0) + (d.merge != nullptr ? 1 : 0);
  // The registry's index holds one table of its own once it outgrew its inline slots.
  const RegistryIndex& index = fc.core.registry.index;
  const std::size_t index_table = index.slots != index.inline_slots ? 1 : 0;
  const std::size_t kept = test::record_count(fc.core) + entries + event_env_allocations(fc.core) + waiting_status +
                           alarm_nodes(fc.core) + index_table + deferred;
  if (sys.live_allocations() != kept) fail("allocations alive beyond what the daemon keeps", sys.live_allocations());
}

// The logs of the fake grow with every call; nothing here reads them.
inline void drop_logs(FakeSys& sys) {
  sys.sent.clear();
  sys.atm_calls.clear();
  sys.settime_log.clear();
  sys.expiry_log.clear();
  sys.wait_calls.clear();
  sys.script_waits_log.clear();
  sys.writes.clear();
  sys.putenv_log.clear();
  sys.system_calls.clear();
  sys.socket_calls.clear();
}

}  // namespace atmoam::fuzz
