#include "kernel/atm_pvc.h"

#include <linux/atm.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/core.h"
#include "kernel/atm_qos.h"

namespace atmoam {

namespace {

// Hands one layout's UBR/AAL0 setting to the socket; the setsockopt result.
int set_ubr_aal0_qos(Core& core, int fd, const AtmQosLayout& layout) {
  uint8_t qos[kAtmQosMax];
  const std::size_t qos_size = fill_ubr_aal0_qos(layout, qos);
  return core.sys.setsockopt(fd, SOL_ATM, layout.option, qos, static_cast<socklen_t>(qos_size));
}

// The first layout, and the fallback only where the kernel does not know
// the first: a refused setsockopt changes nothing on the socket, so the
// same socket takes the second.
int set_qos(Core& core, int fd, const AtmQosChoice& layouts) {
  if (set_ubr_aal0_qos(core, fd, *layouts.first) == 0) return 0;
  if (layouts.fallback == nullptr || !refuses_atm_qos_layout(errno)) return -1;
  return set_ubr_aal0_qos(core, fd, *layouts.fallback);
}

}  // namespace

int enable_oam(Core& core, uint32_t vpi, uint32_t vci) { return enable_oam(core, vpi, vci, built_atm_qos()); }

int enable_oam(Core& core, uint32_t vpi, uint32_t vci, const AtmQosChoice& layouts) {
  const int fd = core.sys.socket(AF_ATMPVC, SOCK_DGRAM, ATM_AAL0);
  if (fd < 0) {
    out_line(core, "error opening socket");
    return -1;
  }

  // UBR both ways on raw cells, in the kernel's own atm_qos layout.
  if (set_qos(core, fd, layouts) < 0) {
    std::fputs("setsockopt:", core.out);
    core.sys.close(fd);
    return -1;
  }

  sockaddr_atmpvc addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sap_family = AF_ATMPVC;
  addr.sap_addr.itf = 0;
  addr.sap_addr.vpi = static_cast<short>(vpi);
  addr.sap_addr.vci = static_cast<int>(vci);
  const int bound = core.sys.bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ? -1 : 0;
  core.sys.close(fd);
  return bound;
}

}  // namespace atmoam
