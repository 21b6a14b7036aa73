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

// ---- the index

static uint32_t channel_key(uint8_t vpi, uint16_t vci) { return (uint32_t{vpi} << 16) | vci; }

static uint32_t channel_key(const VpciRecord* r) { return channel_key(r->vpi, r->vci); }

// The first slot to look at for a key: a multiplicative hash, whose high
// bits mix all of the key's.
static uint32_t first_slot(uint32_t key, uint32_t capacity) {
  return static_cast<uint32_t>((key * 2654435769u) >> 8) & (capacity - 1);
}

static VpciRecord* indexed_channel(const RegistryIndex& ix, uint8_t vpi, uint16_t vci) {
  VpciRecord* const* slots = ix.slots;
  const uint32_t key = channel_key(vpi, vci);
  for (uint32_t i = first_slot(key, ix.capacity);; i = (i + 1) & (ix.capacity - 1)) {
    VpciRecord* r = slots[i];
    if (r == nullptr || channel_key(r) == key) return r;
  }
}

static void put_in_slots(VpciRecord** slots, uint32_t capacity, VpciRecord* rec) {
  uint32_t i = first_slot(channel_key(rec), capacity);
  while (slots[i] != nullptr) i = (i + 1) & (capacity - 1);
  slots[i] = rec;
}

// Twice the slots, or false (the table as it was) when memory runs out.
static bool grow_index(Core& core, RegistryIndex& ix) {
  const uint32_t capacity = ix.capacity * 2;
  constexpr std::size_t kSlotBytes = sizeof(RegistryIndex::inline_slots) / RegistryIndex::kInitialSlots;
  auto** grown = static_cast<VpciRecord**>(core.sys.allocate(capacity * kSlotBytes));
  if (grown == nullptr) return false;
  for (uint32_t i = 0; i < capacity; ++i) grown[i] = nullptr;
  for (uint32_t i = 0; i < ix.capacity; ++i) {
    if (ix.slots[i] != nullptr) put_in_slots(grown, capacity, ix.slots[i]);
  }
  if (ix.slots != ix.inline_slots) core.sys.release(ix.slots);
  ix.slots = grown;
  ix.capacity = capacity;
  return true;
}

// A new VC record goes into the table; one that does not fit (no memory
// to grow it) is left to the walk of its path.
static void index_channel(Core& core, RegistryIndex& ix, VpciRecord* vc) {
  ix.last_channel[vc->vpi] = vc;
  if (!ix.complete) return;
  if ((ix.channels + 1) * 2 > ix.capacity && !grow_index(core, ix)) {
    ix.complete = false;
    return;
  }
  put_in_slots(ix.slots, ix.capacity, vc);
  ++ix.channels;
}

// The channels the table misses, after it could not grow.
[[gnu::noinline]] static const VpciRecord* walk_channels(const VpciRecord* vp, uint16_t vci) {
  const VpciRecord* vc = vp->child;
  while (vc != nullptr && vc->vci != vci) vc = vc->next;
  return vc;
}

static const VpciRecord* find_channel(const RegistryIndex& ix, const VpciRecord* vp, uint16_t vci) {
  if (const VpciRecord* vc = indexed_channel(ix, vp->vpi, vci); vc != nullptr || ix.complete) return vc;
  return walk_channels(vp, vci);
}

// ---- the lists
// What creates records is out of line: a lookup that finds its record,
// the path of every answer, then needs no registers saved for it.

// Creates the first VC record of a path, or returns the VP record itself.
[[gnu::noinline]] static VpciRecord* first_below(Core& core, VpciRecord* vp, uint16_t vci) {
  if (vci == 0) return with_defaults(vp);
  vp->child = new_record(core, vp->vpi, vci);
  if (vp->child == nullptr) return out_of_memory(core, kNoMemory);
  index_channel(core, core.registry.index, vp->child);
  return with_defaults(vp->child);
}

// A new VP record at the end of the paths, and below it what first_below
// makes.
[[gnu::noinline]] static VpciRecord* new_path(Core& core, uint8_t vpi, uint16_t vci) {
  Registry& reg = core.registry;
  VpciRecord* vp = new_record(core, vpi, 0);
  if (vp == nullptr) return out_of_memory(core, kNoMemory);
  if (reg.vpciHead == nullptr) {
    reg.vpciHead = vp;
  } else {
    reg.index.last_path->next = vp;
  }
  reg.index.last_path = vp;
  reg.index.path[vpi] = vp;
  return first_below(core, vp, vci);
}

// A new VC record at the end of its path's channels.
[[gnu::noinline]] static VpciRecord* new_last_channel(Core& core, uint8_t vpi, uint16_t vci) {
  RegistryIndex& ix = core.registry.index;
  VpciRecord* last = ix.last_channel[vpi];
  last->next = new_record(core, vpi, vci);
  if (last->next == nullptr) return out_of_memory(core, "\n malloc failue no memory");
  index_channel(core, ix, last->next);
  return with_defaults(last->next);
}

VpciRecord* getVpciPtr(Core& core, uint8_t vpi, uint16_t vci) {
  const RegistryIndex& ix = core.registry.index;
  VpciRecord* vp = ix.path[vpi];
  if (vp == nullptr) return new_path(core, vpi, vci);
  if (vci == 0) return vp;
  if (vp->child == nullptr) return first_below(core, vp, vci);
  if (const VpciRecord* vc = find_channel(ix, vp, vci); vc != nullptr) return const_cast<VpciRecord*>(vc);
  return new_last_channel(core, vpi, vci);
}

const VpciRecord* findVpciPtr(const Registry& reg, uint8_t vpi, uint16_t vci) {
  const VpciRecord* vp = reg.index.path[vpi];
  if (vp == nullptr || vci == 0) return vp;
  return find_channel(reg.index, vp, vci);
}

}  // namespace atmoam
