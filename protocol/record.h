// The 56-byte record exchanged with the OAM kernel module: ATM cell header
// without HEC, the 48-byte I.610 OAM payload ending in its CRC-10, and the
// sender's process id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/bytes.h"

namespace atmoam {

inline constexpr std::size_t kRecordSize = 56;
inline constexpr std::size_t kPayloadOffset = 4;
inline constexpr std::size_t kPayloadSize = 48;

// Byte offsets inside a record.
enum RecordOffset : std::size_t {
  kHeader = 0,
  kOamType = 4,      // OAM type (bits 7..4) and function type (bits 3..0)
  kLoopbackInd = 5,  // bit 0: 1 request, 0 looped back
  kCorrTag = 6,      // 32 bits, not 4-byte aligned
  kLocationId = 10,  // 16 bytes
  kSourceId = 26,    // 16 bytes
  kFiller = 42,      // 8 bytes
  kCrcHigh = 50,     // bits 7..2 reserved, bits 1..0 CRC bits 9..8
  kCrcLow = 51,
  kSenderPid = 52,  // 32 bits
};

inline constexpr uint8_t kOamLoopback = 0x18;  // fault management / loopback

struct OamRecord {
  uint8_t bytes[kRecordSize];
};
static_assert(sizeof(OamRecord) == kRecordSize);

// Cell header word fields.
struct CellHeader {
  uint32_t vpi;  // 8 bits
  uint32_t vci;  // 16 bits
  uint32_t pti;  // 3 bits
};

inline uint32_t header_word(const OamRecord& r) { return get_be32(r.bytes + kHeader); }

inline CellHeader decode_header(const OamRecord& r) {
  const uint32_t w = header_word(r);
  return CellHeader{(w >> 20) & 0xFF, (w >> 4) & 0xFFFF, (w >> 1) & 7};
}

inline uint32_t make_header(uint32_t vpi, uint32_t vci, uint32_t pti) {
  return ((vpi & 0xFF) << 20) | ((vci & 0xFFFF) << 4) | ((pti & 7) << 1);
}

inline uint32_t corr_tag_of(const OamRecord& r) { return get_be32(r.bytes + kCorrTag); }

// 256 entries, each (i * x^10) mod the I.610 generator; filled on first use.
extern uint16_t crc10_table[256];

// CRC-10 over the 48 payload bytes starting at `payload` (byte 4 of a record).
uint16_t crc10_calc(const uint8_t* payload);

// Returns 1 when the record's CRC-10 field matches its payload, else 0.
// Bytes 50 and 51 are 0 afterwards whatever the verdict.
int checkCRC10(OamRecord* rec);

// Clears bytes 50..51 and fills in the CRC-10 of the payload. When the
// payload is the last checked one but for byte 5 (an answer to a far-end
// request), the CRC-10 comes from crc10_from_checked instead of a pass.
void fill_crc10(OamRecord* rec);

// Fills in the CRC-10 of an answer made in place from the record that
// checkCRC10 checked last, by a caller that changed nothing in its payload
// but byte 5 since: derived from the checked CRC-10, without comparing the
// payload. Any other record gets fill_crc10.
void fill_crc10_of_answer(OamRecord* rec);

// Entry i: the CRC-10 of a payload that is 0 but for byte 5, which is i.
// Filled on first use by crc10_from_checked.
extern uint16_t crc10_ind_table[256];

// The CRC-10 that `rec` will have with bytes 50..51 cleared, derived from
// the one checkCRC10 computed for the last record it checked: true, with
// `*crc` set, when the payload of `rec` (bytes 50..51 aside) is that
// record's but for byte 5; false otherwise, and `*crc` is untouched.
bool crc10_from_checked(const OamRecord* rec, uint16_t* crc);

// Bytes 0..51 of an I.610 OAM cell: the header of VPI/VCI/PTI, byte 4
// `type`, byte 5 `indication`, the tag at 6..9, location and source IDs of
// 0xFF, filler of 0x6A, and the CRC-10 field cleared (filled in by the
// send). Bytes 52..55, the sender's pid, are the caller's.
inline void build_oam_cell(OamRecord* rec, uint32_t vpi, uint32_t vci, uint32_t pti, uint8_t type, uint8_t indication,
                           uint32_t tag) {
  uint8_t* b = rec->bytes;
  put_be32(b + kHeader, make_header(vpi, vci, pti));
  b[kOamType] = type;
  b[kLoopbackInd] = indication;
  put_be32(b + kCorrTag, tag);
  std::memset(b + kLocationId, 0xFF, 32);
  std::memset(b + kFiller, 0x6A, 8);
  b[kCrcHigh] = 0;
  b[kCrcLow] = 0;
}

}  // namespace atmoam
