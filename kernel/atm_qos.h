// The kernel's atm_qos structure as bytes: which layouts the build hands the
// kernel and how its UBR/AAL0 setting is laid out. The modem's kernel has a
// larger structure than the mainline <linux/atm.h> of a build machine, so
// the layouts are built in rather than taken from whatever header is at
// hand.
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

// The mainline kernel's ATM layer (OpenWrt's DSL targets, Debian): 40-byte
// blocks, 84 bytes in all, on every architecture.
inline constexpr AtmQosLayout kMainlineAtmQos{84, 0x42020054, 40, 0, 40, 80, 0, 20};

// The layout of the <linux/atm.h> this is compiled against.
const AtmQosLayout& host_atm_qos();

// The layouts handed to the kernel, in order: `first`, and `fallback` (when
// not null) only where the kernel refuses the first as a structure it does
// not know.
struct AtmQosChoice {
  const AtmQosLayout* first;
  const AtmQosLayout* fallback;
};

// The target's layout, then the mainline one.
inline constexpr AtmQosChoice kTargetThenMainline{&kTargetAtmQos, &kMainlineAtmQos};

// What this build hands the kernel (ATMOAM_ATM_LAYOUT): both, target or host.
AtmQosChoice built_atm_qos();

// Whether a setsockopt errno says the kernel does not know the structure or
// its option number, as a mainline kernel answers the target's.
bool refuses_atm_qos_layout(int err);

// Fills buf (at least layout.size bytes) with the setting enable_oam uses:
// UBR both ways with every other parameter 0, AAL0. The fields are the
// kernel's own, so they are stored in host order. Returns layout.size.
std::size_t fill_ubr_aal0_qos(const AtmQosLayout& layout, uint8_t* buf);

}  // namespace atmoam
