#include "registry/registry.h"

#include <cstring>

#include "base/core.h"

namespace atmoam {

static constexpr int32_t kFsmDefaults[kFsmTimerCount] = {350, 250, 350, 250, 0};

static VpciRecord* new_record(Core& core, uint8_t vpi, uint16_t vci) {
  auto* rec = static_cast<VpciRecord*>(core.sys.allocate(sizeof(VpciRecord)));
  if (rec == nullptr) return nullptr;
  std::memset(static_cast<void*>(rec), 0, sizeof(VpciRecord));
  rec->vpi = vpi;
  rec->vci = vci;
  return rec;
}

// Only the record a call returns gets the FSM defaults; a VP record made
// as the parent of a new channel keeps zeros.
static VpciRecord* with_defaults(VpciRecord* rec) {
  std::memcpy(rec->fsm_timer, kFsmDefaults, sizeof kFsmDefaults);
  return rec;
}

static VpciRecord* out_of_memory(Core& core, const char* message) {
  std::fputs(message, core.out);
  return nullptr;
}

static constexpr char kNoMemory[] = "\n No Memory!!";

// Creates the first VC record of a path, or returns the VP record itself.
static VpciRecord* first_below(Core& core, VpciRecord* vp, uint16_t vci) {
  if (vci == 0) return with_defaults(vp);
  vp->child = new_record(core, vp->vpi, vci);
  if (vp->child == nullptr) return out_of_memory(core, kNoMemory);
  return with_defaults(vp->child);
}

VpciRecord* getVpciPtr(Core& core, uint8_t vpi, uint16_t vci) {
  Registry& reg = core.registry;
  if (reg.vpciHead == nullptr) {
    reg.vpciHead = new_record(core, vpi, 0);
    if (reg.vpciHead == nullptr) return out_of_memory(core, kNoMemory);
    return first_below(core, reg.vpciHead, vci);
  }

  VpciRecord* vp = reg.vpciHead;
  VpciRecord* last_vp = nullptr;
  for (; vp != nullptr; vp = vp->next) {
    if (vp->vpi == vpi) break;
    last_vp = vp;
  }
  if (vp == nullptr) {
    last_vp->next = new_record(core, vpi, 0);
    if (last_vp->next == nullptr) return out_of_memory(core, kNoMemory);
    return first_below(core, last_vp->next, vci);
  }

  if (vci == 0) return vp;
  if (vp->child == nullptr) return first_below(core, vp, vci);

  VpciRecord* vc = vp->child;
  for (;; vc = vc->next) {
    if (vc->vci == vci) return vc;
    if (vc->next == nullptr) break;
  }
  vc->next = new_record(core, vpi, vci);
  if (vc->next == nullptr) return out_of_memory(core, "\n malloc failue no memory");
  return with_defaults(vc->next);
}

const VpciRecord* findVpciPtr(const Registry& reg, uint8_t vpi, uint16_t vci) {
  const VpciRecord* vp = reg.vpciHead;
  while (vp != nullptr && vp->vpi != vpi) vp = vp->next;
  if (vp == nullptr || vci == 0) return vp;
  const VpciRecord* vc = vp->child;
  while (vc != nullptr && vc->vci != vci) vc = vc->next;
  return vc;
}

}  // namespace atmoam
