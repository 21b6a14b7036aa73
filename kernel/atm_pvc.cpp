#include "kernel/atm_pvc.h"

#include <linux/atm.h>
#include <sys/socket.h>

#include <cstring>

#include "base/core.h"
#include "kernel/atm_qos.h"

namespace atmoam {

int enable_oam(Core& core, uint32_t vpi, uint32_t vci) {
  const int fd = core.sys.socket(AF_ATMPVC, SOCK_DGRAM, ATM_AAL0);
  if (fd < 0) {
    out_line(core, "error opening socket");
    return -1;
  }

  // UBR both ways on raw cells, in the kernel's own atm_qos layout.
  const AtmQosLayout& layout = built_atm_qos();
  uint8_t qos[kAtmQosMax];
  const std::size_t qos_size = fill_ubr_aal0_qos(layout, qos);
  if (core.sys.setsockopt(fd, SOL_ATM, layout.option, qos, static_cast<socklen_t>(qos_size)) < 0) {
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
