#include "daemon/deferred.h"

#include <cstdio>

#include "base/core.h"
#include "daemon/dispatch.h"
#include "daemon/loop.h"
#include "protocol/command.h"
#include "protocol/connection.h"

namespace atmoam {

namespace {

// ---- which connection something concerns, as a key (protocol/connection.h)

// A command record names its connection by its VPI and VCI fields; the
// VCI escape (a wider VCI elsewhere in the record) is taken here as every
// channel of the path, the status report as every connection.
uint32_t connection_of_record(const OamRecord& rec) {
  const CellHeader h = decode_header(rec);
  if (h.vci != 0) return connection_key(h.vpi, h.vci);
  const uint8_t* b = rec.bytes;
  if (b[kCmdCode] == command_code::kStatusReport) return kEveryConnection;
  if (b[kCmdVci] == kCommandEscape) return connection_key(b[kCmdVpi], 0) | kAnyVci;
  return connection_key(b[kCmdVpi], b[kCmdVci]);
}

// Whether what concerns `conn` concerns the channel `channel` too: the
// same channel, every connection, or every channel of its path.
bool concerns_channel(uint32_t conn, uint32_t channel) {
  if (conn == channel || conn == kEveryConnection) return true;
  if (conn == kNoConnection || (conn & kAnyVci) == 0) return false;
  return key_vpi(conn) == key_vpi(channel);
}

// ---- the deferred sequence

DeferredEntry& deferred_at(DeferredRecords& d, std::size_t i) {
  const std::size_t at = d.head + i;
  return d.entry[at < kDeferredEntries ? at : at - kDeferredEntries];
}

// Something takes its place at the end: a record (signo 0) or an expiry.
DeferredEntry& defer(DeferredRecords& d, int signo, uint32_t conn) {
  DeferredEntry& e = deferred_at(d, d.count++);
  e.signo = signo;
  e.conn = conn;
  return e;
}

// An expiry takes its place at the end once: a timer whose expiry waits
// already (here, or noted before the script and not run yet) keeps the
// place it has, as a pending signal stays pending once. An entry of a
// timer armed again since it took its place stands for no expiry (it will
// not run): it leaves the sequence, and the expiry of the new arming takes
// its place at the end, behind what came before it. So there is still one
// entry per timer, which fits beside the records.
void drop_deferred_entry(DeferredRecords& d, std::size_t at) {
  for (std::size_t i = at; i + 1 < d.count; ++i) deferred_at(d, i) = deferred_at(d, i + 1);
  --d.count;
}

void defer_expiry(Core& core, int signo) {
  const uint32_t generation = timer_generation(core, timer_of_signal(core, signo));
  DeferredRecords& d = core.deferred;
  for (std::size_t i = 0; i < d.count; ++i) {
    if (deferred_at(d, i).signo != signo) continue;
    if (deferred_at(d, i).generation == generation) return;
    drop_deferred_entry(d, i);
    break;
  }
  for (const int noted : waiting_expiries(core)) {
    if (noted == signo) return;
  }
  defer(d, signo, timer_connection(core, signo)).generation = generation;
}

// A deferred expiry runs unless its timer has been armed, disarmed or
// deleted since it took its place: a response replayed before it that
// stopped the response timer makes it stale, as that response, had it been
// handled when it came, would have kept the timer from expiring.
void run_deferred_expiry(Core& core, const DeferredEntry& e) {
  const TimerId id = timer_of_signal(core, e.signo);
  if (id == 0 || timer_generation(core, id) != e.generation) return;
  run_timer_callback(core, e.signo);
  std::fflush(core.out);
}

}  // namespace

void defer_record(Core& core, const OamRecord& rec) {
  DeferredRecords& d = core.deferred;
  if (d.records == kDeferredRecords) {
    ++d.dropped;
    return;
  }
  ++d.records;
  defer(d, 0, connection_of_record(rec)).rec = rec;
}

void defer_noted_expiries(Core& core) {
  for (int signo; (signo = core.sys.take_expiry()) != 0;) defer_expiry(core, signo);
}

bool deferred_concerns(Core& core, uint32_t vpi, uint32_t vci) {
  const uint32_t key = connection_key(vpi, vci);
  for (const int signo : waiting_expiries(core)) {
    if (concerns_channel(timer_connection(core, signo), key)) return true;
  }
  DeferredRecords& d = core.deferred;
  for (std::size_t i = 0; i < d.count; ++i) {
    if (concerns_channel(deferred_at(d, i).conn, key)) return true;
  }
  return false;
}

void flush_deferred_drops(Core& core) {
  DeferredRecords& d = core.deferred;
  if (d.dropped == 0) return;
  std::fprintf(core.out, "oam: %u records dropped while the event script ran\n", static_cast<unsigned>(d.dropped));
  d.dropped = 0;
}

void handle_deferred(Core& core) {
  DeferredRecords& d = core.deferred;
  const DeferredEntry e = d.entry[d.head];
  d.head = d.head + 1 < kDeferredEntries ? d.head + 1 : 0;
  --d.count;
  if (e.signo != 0) {
    run_deferred_expiry(core, e);
    return;
  }
  --d.records;
  LoopState& loop = core.loop;
  loop.slots->rec[0] = e.rec;
  loop.current = 0;
  handle_record(core, &loop.slots->rec[0]);
  loop.current = -1;
}

}  // namespace atmoam
