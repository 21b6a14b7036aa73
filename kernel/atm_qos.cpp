#include "kernel/atm_qos.h"

#include <linux/atm.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace atmoam {

namespace {

// SO_ATMQOS carries the structure's size: (SOL_ATM << 22) | (2 << 16) | size.
constexpr int qos_option(std::size_t size) { return (SOL_ATM << 22) | (2 << 16) | static_cast<int>(size); }

static_assert(kTargetAtmQos.option == qos_option(kTargetAtmQos.size));
static_assert(kMainlineAtmQos.option == qos_option(kMainlineAtmQos.size));
static_assert(kTargetAtmQos.size <= kAtmQosMax && kMainlineAtmQos.size <= kAtmQosMax && sizeof(atm_qos) <= kAtmQosMax);

constexpr AtmQosLayout kHostAtmQos{sizeof(atm_qos),
                                   static_cast<int>(SO_ATMQOS),
                                   sizeof(atm_trafprm),
                                   offsetof(atm_qos, txtp),
                                   offsetof(atm_qos, rxtp),
                                   offsetof(atm_qos, aal),
                                   offsetof(atm_trafprm, traffic_class),
                                   offsetof(atm_trafprm, max_sdu)};
static_assert(kHostAtmQos.option == qos_option(kHostAtmQos.size));

}  // namespace

const AtmQosLayout& host_atm_qos() { return kHostAtmQos; }

AtmQosChoice built_atm_qos() {
#if defined(ATMOAM_ATM_LAYOUT_BOTH)
  return kTargetThenMainline;
#elif defined(ATMOAM_ATM_LAYOUT_TARGET)
  return {&kTargetAtmQos, nullptr};
#else
  return {&kHostAtmQos, nullptr};
#endif
}

// A mainline kernel answers an atm_qos of another size, or an option number
// it does not know, with EINVAL; ENOPROTOOPT is the usual answer of a socket
// layer to an option it does not know. Anything else (EPERM, EFAULT, a
// socket in the wrong state) is no question of layout.
bool refuses_atm_qos_layout(int err) { return err == EINVAL || err == ENOPROTOOPT; }

std::size_t fill_ubr_aal0_qos(const AtmQosLayout& layout, uint8_t* buf) {
  std::memset(buf, 0, layout.size);
  // The receive block first, then copied whole over the transmit block.
  uint8_t* rx = buf + layout.rxtp;
  rx[layout.traffic_class] = ATM_UBR;
  const int32_t max_sdu = 0;
  std::memcpy(rx + layout.max_sdu, &max_sdu, sizeof max_sdu);
  std::memcpy(buf + layout.txtp, rx, layout.block);
  buf[layout.aal] = ATM_AAL0;
  return layout.size;
}

}  // namespace atmoam
