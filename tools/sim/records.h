// Building and checking 56-byte OAM records on the simulator's side of the
// netlink channel. Records are plain byte arrays; every multi-byte field is
// written byte by byte, big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel/oam_record.h"

namespace atmoam::sim {

using Record = std::array<uint8_t, kRecordSize>;

// An I.610 OAM cell: header VPI/VCI/PTI, byte 4 `type`, byte 5
// `indication`, the tag at 6..9, 0xFF location and source IDs, 0x6A filler,
// a valid CRC-10 and sender pid 0.
Record make_cell(uint32_t vpi, uint32_t vci, uint32_t pti, uint8_t type, uint8_t indication, uint32_t tag);

// A loopback request (byte 4 0x18, byte 5 1) as the far end sends it.
Record make_loopback_request(uint32_t vpi, uint32_t vci, uint32_t pti, uint32_t tag);

// A command record: header VCI 0, byte 4 `type` (must pass the daemon's
// type test), VPI in byte 5, VCI in byte 6, code in byte 9, everything else
// 0; CRC-10 filled in. Set further fields with put_be16/put_be32 on
// data() and call seal() again.
Record make_command(uint8_t code, uint8_t vpi, uint8_t vci, uint8_t type = kOamLoopback);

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

// Lower-case hex, two digits per byte, no separators (record_text.cpp: the
// test bed's, not atm-oamctl's).
std::string hex(const uint8_t* data, std::size_t len);
inline std::string hex(const Record& rec) { return hex(rec.data(), rec.size()); }

}  // namespace atmoam::sim
