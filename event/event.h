// The loopback failure event: describes the failure in OAM_* environment
// variables and runs the operator's event script.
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

struct EventEnv {
  EnvCacheNode env_cache{nullptr, nullptr};
};

void int_to_dec(int32_t value, char* out);
int set_env_var(Core& core, const char* name, const char* value);
int raise_lb_fail_event(Core& core, VpciRecord* rec, int seg);

}  // namespace atmoam
