// Read-only views of a core's registry for tests: they never create a
// record, unlike getVpciPtr.
#pragma once

#include <cstddef>

#include "daemon/core_states.h"

namespace atmoam::test {

// The record of vpi/vci (vci 0: the VP record), or null.
inline VpciRecord* find_record(const Core& core, unsigned vpi, unsigned vci) {
  if (vpi > 0xFF || vci > 0xFFFF) return nullptr;  // no record holds them
  // The daemon's own lookup; the tests change what they find.
  return const_cast<VpciRecord*>(findVpciPtr(core.registry, static_cast<uint8_t>(vpi), static_cast<uint16_t>(vci)));
}

// VP and VC records together.
inline std::size_t record_count(const Core& core) {
  std::size_t n = 0;
  for (const VpciRecord* vp = core.registry.vpciHead; vp != nullptr; vp = vp->next) {
    ++n;
    for (const VpciRecord* vc = vp->child; vc != nullptr; vc = vc->next) ++n;
  }
  return n;
}

}  // namespace atmoam::test
