// The kernel's atm_qos structure as bytes: which layout the build uses and
// how its UBR/AAL0 setting is laid out. The modem's kernel has a larger
// structure than the generic <linux/atm.h> of a build machine, so the layout
// is chosen at build time rather than taken from whatever header is at hand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace atmoam {

// Where the fields the daemon sets lie in one kernel's atm_qos, and the
// SO_ATMQOS option number that goes with that size.
struct AtmQosLayout {
  std::size_t size;           // of atm_qos
  int option;                 // SO_ATMQOS
  std::size_t block;          // of atm_trafprm, one traffic-parameter block
  std::size_t txtp;           // transmit traffic-parameter block
  std::size_t rxtp;           // receive traffic-parameter block
  std::size_t aal;            // the AAL byte
  std::size_t traffic_class;  // byte within a block
  std::size_t max_sdu;        // 32-bit field within a block
};

// The largest atm_qos any layout may have: the buffer handed to setsockopt.
constexpr std::size_t kAtmQosMax = 128;

// The modem's kernel: 52-byte blocks, 108 bytes in all.
inline constexpr AtmQosLayout kTargetAtmQos{108, 0x4202006c, 52, 0, 52, 104, 0, 20};

// The layout of the <linux/atm.h> this is compiled against.
const AtmQosLayout& host_atm_qos();

// The layout this build hands the kernel (ATMOAM_ATM_LAYOUT).
const AtmQosLayout& built_atm_qos();

// Fills buf (at least layout.size bytes) with the setting enable_oam uses:
// UBR both ways with every other parameter 0, AAL0. The fields are the
// kernel's own, so they are stored in host order. Returns layout.size.
std::size_t fill_ubr_aal0_qos(const AtmQosLayout& layout, uint8_t* buf);

}  // namespace atmoam
