#include "daemon/core_states.h"

#include <cstring>

namespace atmoam {

Core::Core(Sys& system, FILE* output, FILE* errors, CoreStates& states)
    : sys(system),
      out(output),
      err(errors),
      registry(states.registry),
      timers(states.timers),
      env(states.env),
      reports(states.reports),
      deferred(states.deferred),
      batch(states.batch),
      loop(states.loop),
      alarm_watch(states.alarm_watch) {
  std::memcpy(script_cmd, kDefaultScriptCmd, sizeof kDefaultScriptCmd);
  std::memset(script_cmd + sizeof kDefaultScriptCmd, 0, sizeof script_cmd - sizeof kDefaultScriptCmd);
  pid = static_cast<uint32_t>(sys.getpid());
}

}  // namespace atmoam
