#include "event/event.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/core.h"
#include "registry/registry.h"

namespace atmoam {

void int_to_dec(int32_t value, char* out) {
  // Work on the magnitude as unsigned so the most negative value is right.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  std::size_t n = 0;
  do {
    out[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) out[n++] = '-';
  out[n] = '\0';
  for (std::size_t i = 0, j = n - 1; i < j; ++i, --j) {
    const char t = out[i];
    out[i] = out[j];
    out[j] = t;
  }
}

int set_env_var(Core& core, const char* name, const char* value) {
  const std::size_t n = std::strlen(name);
  if (n == 0) return -1;
  if (value != nullptr && std::strlen(value) > kEnvValueMax) return -1;

  EnvCacheNode* node = &core.env.env_cache;
  for (;;) {
    if (node->text == nullptr) {
      const std::size_t size = n + kEnvValueMax + 2;
      node->text = static_cast<char*>(core.sys.allocate(size));
      if (node->text == nullptr) return -1;
      std::memset(node->text, 0, size);
      break;
    }
    if (std::strncmp(node->text, name, n) == 0) break;
    if (node->next == nullptr) {
      auto* fresh = static_cast<EnvCacheNode*>(core.sys.allocate(sizeof(EnvCacheNode)));
      if (fresh == nullptr) return -1;
      fresh->next = nullptr;
      fresh->text = nullptr;
      node->next = fresh;
    }
    node = node->next;
  }
  // The buffer was sized for this name, so the value always fits.
  std::snprintf(node->text, n + kEnvValueMax + 2, "%s=%s", name, value != nullptr ? value : "");
  core.sys.putenv(node->text);
  return 0;
}

void register_script_wait(Core& core, ScriptWait wait) { core.env.script_wait = wait; }

namespace {

int run_event(Core& core, const VpciRecord* rec, int seg, uint32_t num_fail, const char* event) {
  char number[12];
  int_to_dec(rec->vpi, number);
  if (set_env_var(core, "OAM_VPI", number) != 0) return -1;
  int_to_dec(rec->vci, number);
  if (set_env_var(core, "OAM_VCI", number) != 0) return -1;
  if (set_env_var(core, "OAM_SCOPE", seg == 0 ? "ETE" : "SEG") != 0) return -1;
  std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(num_fail));
  if (set_env_var(core, "OAM_NUM_FAIL", number) != 0) return -1;
  if (set_env_var(core, "OAM_EVENT", event) != 0) return -1;
  // What led to the event reaches the log before the script's own output.
  std::fflush(core.out);
  const int pid = core.sys.spawn_shell(core.script_cmd);
  if (pid > 0 && core.env.script_wait != nullptr) core.env.script_wait(core, pid);
  return 0;
}

}  // namespace

int raise_lb_fail_event(Core& core, VpciRecord* rec, int seg) {
  const bool f4 = is_f4_vci(rec->vci);
  return run_event(core, rec, seg, 3, f4 ? "OAM_F4_LB_FAIL" : "OAM_F5_LB_FAIL");
}

int raise_lb_recover_event(Core& core, VpciRecord* rec, int seg, uint32_t num_fail) {
  const bool f4 = is_f4_vci(rec->vci);
  return run_event(core, rec, seg, num_fail, f4 ? "OAM_F4_LB_RECOVER" : "OAM_F5_LB_RECOVER");
}

int raise_alarm_event(Core& core, VpciRecord* rec, unsigned scope, const char* event) {
  return run_event(core, rec, static_cast<int>(scope), 0, event);
}

}  // namespace atmoam
