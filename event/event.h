// The loopback failure and recovery events and the alarm events: describe them in OAM_* environment
// variables and run the operator's event script.
#pragma once

#include <cstddef>
#include <cstdint>

namespace atmoam {

struct Core;
struct VpciRecord;

inline constexpr std::size_t kEnvValueMax = 40;

struct EnvCacheNode {
  EnvCacheNode* next;
  char* text;  // "NAME=value", handed to putenv and rewritten in place
};

// What the daemon does while the event script (child pid) runs, registered
// by the top floor as an event loop registers its handlers: the script is
// started here and waited for there. With none registered the script runs
// on its own.
using ScriptWait = void (*)(Core& core, int pid);

struct EventEnv {
  EnvCacheNode env_cache{nullptr, nullptr};
  ScriptWait script_wait = nullptr;
};

void register_script_wait(Core& core, ScriptWait wait);

void int_to_dec(int32_t value, char* out);
int set_env_var(Core& core, const char* name, const char* value);
int raise_lb_fail_event(Core& core, VpciRecord* rec, int seg);
// The first matched response after a failure event: the same script, told
// how many failures in a row the connection had reached.
int raise_lb_recover_event(Core& core, VpciRecord* rec, int seg, uint32_t num_fail);
// An AIS or RDI state of the record's scope entered or left: the same
// script, with OAM_EVENT the given name and OAM_NUM_FAIL 0.
int raise_alarm_event(Core& core, VpciRecord* rec, unsigned scope, const char* event);

}  // namespace atmoam
