#include "kernel/atm_pvc.h"

#include <linux/atm.h>
#include <sys/socket.h>

#include <cstring>

#include "daemon/core.h"

namespace atmoam {

int enable_oam(Core& core, uint32_t vpi, uint32_t vci) {
  const int fd = core.sys.socket(AF_ATMPVC, SOCK_DGRAM, ATM_AAL0);
  if (fd < 0) {
    out_line(core, "error opening socket");
    return -1;
  }

  // UBR both ways on raw cells; these are the kernel's own structures, in
  // host order, not wire bytes.
  atm_qos qos;
  std::memset(&qos, 0, sizeof qos);
  qos.rxtp.traffic_class = ATM_UBR;
  qos.rxtp.max_sdu = 0;
  qos.txtp = qos.rxtp;
  qos.aal = ATM_AAL0;
  if (core.sys.setsockopt(fd, SOL_ATM, SO_ATMQOS, &qos, sizeof qos) < 0) {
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
