// A connection as the daemon holds it: the loopback scopes of its
// per-scope fields, the VCI its record is kept under, and the key that
// names it in the receive loop's order.
#pragma once

#include <cstdint>

namespace atmoam {

// Loopback scope index of the per-scope fields.
enum Scope : unsigned { kEndToEnd = 0, kSegment = 1 };

// The VCI under which a connection is held: the F4 flows (VCI 3 and 4)
// live in the record of their virtual path.
inline uint32_t record_vci(uint32_t vci) { return (vci == 3 || vci == 4) ? 0 : vci; }

// A record with VCI 0, 3 or 4 is reported as an F4 connection.
inline bool is_f4_vci(uint32_t vci) { return vci == 0 || vci == 3 || vci == 4; }

// The key of a connection: the VPI in bits 23..16 and the VCI as held in
// 15..0 (0 for the F4 flows of a path); kNoConnection names none (a timer
// of no test, the status report).
inline constexpr uint32_t kNoConnection = 0xFFFFFFFE;

inline uint32_t connection_key(uint32_t vpi, uint32_t vci) { return (vpi & 0xFF) << 16 | (record_vci(vci) & 0xFFFF); }

}  // namespace atmoam
