// Records as values, for the programs that build records to send or check
// what came back (atm-oamctl, the simulator, the benchmarks, the tests).
#pragma once

#include <array>
#include <cstdint>

#include "protocol/record.h"

namespace atmoam {

// A record as a value, for the programs that build records to send or
// check what came back (the client, the simulator, the benchmarks, the
// tests): the same 56 bytes.
using Record = std::array<uint8_t, kRecordSize>;

// An I.610 OAM cell as build_oam_cell lays it out, with a valid CRC-10 and
// sender pid 0.
Record make_cell(uint32_t vpi, uint32_t vci, uint32_t pti, uint8_t type, uint8_t indication, uint32_t tag);

// A loopback request (byte 4 0x18, byte 5 1) as the far end sends it.
Record make_loopback_request(uint32_t vpi, uint32_t vci, uint32_t pti, uint32_t tag);

// Fills in the CRC-10 over bytes 4..51 (bytes 50..51 cleared first).
void seal(Record& rec);

// The CRC-10 field as it stands (bits 1..0 of byte 50, byte 51), and the
// CRC-10 the payload should carry; crc_valid also wants the six reserved
// bits of byte 50 clear.
uint16_t crc_field(const Record& rec);
uint16_t crc_expected(const Record& rec);
bool crc_valid(const Record& rec);

// The sender pid in bytes 52..55.
uint32_t sender_pid(const Record& rec);

CellHeader header_of(const Record& rec);

}  // namespace atmoam
