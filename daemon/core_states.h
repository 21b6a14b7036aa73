// The states of the subsystems that the one Core reaches by reference,
// owned together: the daemon holds one CoreStates beside its Core, and so
// do the test doubles. The receive loop's own states are here too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alarm/watch.h"
#include "base/core.h"
#include "daemon/deferred.h"
#include "daemon/loop.h"
#include "event/event.h"
#include "kernel/netlink.h"
#include "protocol/record.h"
#include "registry/registry.h"
#include "report/queue.h"
#include "timer/timer.h"

namespace atmoam {

struct CoreStates {
  Registry registry;
  TimerService timers;
  EventEnv env;
  ReportQueue reports;
  DeferredRecords deferred;
  NetlinkBatch batch;
  LoopState loop;
  AlarmWatch alarm_watch;
};

}  // namespace atmoam
