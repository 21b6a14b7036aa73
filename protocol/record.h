// The 56-byte record exchanged with the OAM kernel module: ATM cell header
// without HEC, the 48-byte I.610 OAM payload ending in its CRC-10, and the
// sender's process id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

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

// Whole records copied a word at a time where both start on a word
// boundary, as the daemon's receive slots and held sends do: on a small
// box the C library's memcpy of 56 bytes, where a record assignment at -Os
// goes, and a loop of words each cost several times the 14 loads and
// stores written out here. The words are raw memory, read and written
// through a type that may alias the bytes, whose order does not matter.
using RecordWord [[gnu::may_alias]] = uint32_t;

inline bool word_aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

template <std::size_t... I>
inline void copy_record_words(RecordWord* to, const RecordWord* from, std::index_sequence<I...> /*words*/) {
  ((to[I] = from[I]), ...);
}

inline void copy_record(OamRecord* to, const OamRecord& from) {
  if (word_aligned(to) && word_aligned(&from)) {
    copy_record_words(reinterpret_cast<RecordWord*>(to->bytes), reinterpret_cast<const RecordWord*>(from.bytes),
                      std::make_index_sequence<kRecordSize / 4>{});
  } else {
    *to = from;
  }
}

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

// Whether a record's CRC-10 field matches its payload, judged on a copy:
// the record keeps its bytes, and no answer takes its CRC-10 from this
// check.
bool crc10_good(const OamRecord& rec);

// Clears bytes 50..51 and fills in the CRC-10 of the payload: a full pass.
void fill_crc10(OamRecord* rec);

// Fills in the CRC-10 of an answer made in place from the record that
// checkCRC10 checked last, by a caller that changed nothing in its payload
// but byte 5 since: an answer differs from the request in byte 5 alone, so
// its CRC-10 comes from the one of the check, without a second pass and
// without comparing the payload. Once per check: any other record, and the
// checked one once it has been answered, gets fill_crc10.
void fill_crc10_of_answer(OamRecord* rec);

// Entry i: the CRC-10 of a payload that is 0 but for byte 5, which is i.
// Filled on the first checkCRC10.
extern uint16_t crc10_ind_table[256];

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
