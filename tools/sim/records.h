// 56-byte OAM records on the simulator's side of the netlink channel: the
// wire's records (protocol/record.h) and their text form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/command.h"
#include "protocol/record_value.h"

namespace atmoam::sim {

// The simulator's code and the tests name the wire's records, builders and
// decoders (protocol/) as sim:: too.
using namespace ::atmoam;

// Lower-case hex, two digits per byte, no separators (record_text.cpp: the
// test bed's, not atm-oamctl's).
std::string hex(const uint8_t* data, std::size_t len);
inline std::string hex(const Record& rec) { return hex(rec.data(), rec.size()); }

}  // namespace atmoam::sim
