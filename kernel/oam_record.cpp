#include "kernel/oam_record.h"

#include <cstdio>

#include "base/core.h"

namespace atmoam {

OamRecord* create_lb(Core& core, uint32_t vpi, uint32_t vci, uint32_t pti, uint32_t tag) {
  auto* rec = static_cast<OamRecord*>(core.sys.allocate(sizeof(OamRecord)));
  if (rec == nullptr) {
    std::fputs("\n No Memory!!", core.out);
    return nullptr;
  }
  put_be32(rec->bytes + kSenderPid, core.pid);
  build_oam_cell(rec, vpi, vci, pti, kOamLoopback, 0x01, tag);
  return rec;
}

void free_record(Core& core, OamRecord* rec) {
  if (rec != nullptr) core.sys.release(rec);
}

}  // namespace atmoam
