#include "protocol/record.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace atmoam {

uint16_t crc10_table[256];
static uint8_t crc10_table_built = 0;

static void build_crc10_table() {
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t r = static_cast<uint16_t>(i << 2);
    for (int bit = 0; bit < 8; ++bit) {
      r = static_cast<uint16_t>(r << 1);
      if (r & 0x400) r ^= 0x633;
    }
    crc10_table[i] = r;
  }
  crc10_table_built = 1;
}

uint16_t crc10_calc(const uint8_t* payload) {
  if (!crc10_table_built) build_crc10_table();
  uint16_t c = 0;
  for (std::size_t i = 0; i < kPayloadSize; ++i) {
    c = static_cast<uint16_t>((((c << 8) & 0x3FF) ^ payload[i]) ^ crc10_table[(c >> 2) & 0xFF]);
  }
  return c;
}

uint16_t crc10_ind_table[256];
static uint8_t crc10_ind_table_built = 0;

// The payload of the last record checked (CRC field 0) in memory order, a
// word at a time, the record it was checked in, and its CRC-10.
// The daemon has one thread; the tools that use this file from several
// threads never check records, so for them this is only ever read.
static uint32_t checked_words[kPayloadSize / 4];
static const OamRecord* checked_record = nullptr;
static uint16_t checked_crc = 0;
static uint8_t checked_valid = 0;

// Out of line: built once, it must not weigh on every answer's call.
[[gnu::noinline, gnu::cold]] static void build_crc10_ind_table() {
  // The CRC-10 is linear: the entry of an indication is the XOR of the
  // entries of its bits, and the entry of one bit is a CRC-10 pass over a
  // payload holding that bit alone.
  uint8_t payload[kPayloadSize] = {};
  crc10_ind_table[0] = 0;
  for (unsigned bit = 1; bit < 256; bit <<= 1) {
    payload[kLoopbackInd - kPayloadOffset] = static_cast<uint8_t>(bit);
    crc10_ind_table[bit] = crc10_calc(payload);
  }
  for (unsigned i = 1; i < 256; ++i) {
    const unsigned low = i & (~i + 1);
    if (i != low) crc10_ind_table[i] = crc10_ind_table[i & (i - 1)] ^ crc10_ind_table[low];
  }
  crc10_ind_table_built = 1;
}

// The records the daemon receives into start on a word boundary, and so
// do their payloads (byte 4): those are copied and compared a word at a
// time, as raw memory whose byte order does not matter. The words are
// read through a type that may alias the bytes: one load at every
// optimisation level, where a copy may become a call to the C library's
// memcpy, which on a small box costs more than the pass it would save.
using AliasingWord [[gnu::may_alias]] = uint32_t;

static bool word_aligned(const uint8_t* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }

static uint32_t word_at(const uint8_t* aligned, std::size_t i) {
  return reinterpret_cast<const AliasingWord*>(aligned)[i];
}

static void keep_checked(const OamRecord* rec, uint16_t crc) {
  const uint8_t* p = rec->bytes + kPayloadOffset;
  if (word_aligned(p)) {
    for (std::size_t i = 0; i < kPayloadSize / 4; ++i) checked_words[i] = word_at(p, i);
  } else {
    std::memcpy(checked_words, p, kPayloadSize);  // a record of the tools, never the daemon's
  }
  checked_record = rec;
  checked_crc = crc;
  checked_valid = 1;
}

int checkCRC10(OamRecord* rec) {
  const uint16_t received = static_cast<uint16_t>(((rec->bytes[kCrcHigh] & 3) << 8) | rec->bytes[kCrcLow]);
  rec->bytes[kCrcHigh] = 0;
  rec->bytes[kCrcLow] = 0;
  const uint16_t c = crc10_calc(rec->bytes + kPayloadOffset);
  keep_checked(rec, c);
  return c == received ? 1 : 0;
}

// Whether the payload at p is the checked one but for byte 5 and the CRC
// field (record bytes 50..51), without a branch per byte or word: a small
// C library's memcmp goes byte by byte and costs half of the pass saved.
// The first and the last word count but for those bytes: their masks hold
// the bytes in memory order, whatever the CPU's byte order.
static constexpr uint32_t kFirstWordMask = std::bit_cast<uint32_t>(std::array<uint8_t, 4>{0xFF, 0, 0xFF, 0xFF});
static constexpr uint32_t kLastWordMask = std::bit_cast<uint32_t>(std::array<uint8_t, 4>{0xFF, 0xFF, 0, 0});
static_assert(kLoopbackInd - kPayloadOffset == 1 && kCrcHigh - kPayloadOffset == kPayloadSize - 2);

[[gnu::always_inline]] static inline bool checked_but_indication(const uint8_t* p) {
  constexpr std::size_t last = kPayloadSize / 4 - 1;
  uint32_t diff = 0;
  if (word_aligned(p)) {
    diff = ((word_at(p, 0) ^ checked_words[0]) & kFirstWordMask) |
           ((word_at(p, last) ^ checked_words[last]) & kLastWordMask);
    for (std::size_t i = 1; i < last; ++i) diff |= word_at(p, i) ^ checked_words[i];
  } else {
    const auto* c = reinterpret_cast<const uint8_t*>(checked_words);
    for (std::size_t i = 0; i < kPayloadSize - 2; ++i) {
      if (i != kLoopbackInd - kPayloadOffset) diff |= static_cast<uint32_t>(p[i] ^ c[i]);
    }
  }
  return diff == 0;
}

// The checked CRC-10 turned into that of the same payload with byte 5
// `ind`: the CRC-10 is linear, so the difference is the entry of the two
// bytes' XOR.
static uint16_t checked_crc_with(uint8_t ind) {
  if (!crc10_ind_table_built) build_crc10_ind_table();
  const auto* c = reinterpret_cast<const uint8_t*>(checked_words);
  return static_cast<uint16_t>(checked_crc ^ crc10_ind_table[c[kLoopbackInd - kPayloadOffset] ^ ind]);
}

// Inlined into fill_crc10 as well: the call would cost a good part of
// what the derivation saves.
[[gnu::always_inline]] static inline bool derive_from_checked(const OamRecord* rec, uint16_t* crc) {
  if (!checked_valid) return false;
  const uint8_t* p = rec->bytes + kPayloadOffset;
  if (!checked_but_indication(p)) return false;
  *crc = checked_crc_with(p[kLoopbackInd - kPayloadOffset]);
  return true;
}

bool crc10_from_checked(const OamRecord* rec, uint16_t* crc) { return derive_from_checked(rec, crc); }

static void put_crc10(OamRecord* rec, uint16_t c) {
  rec->bytes[kCrcHigh] = static_cast<uint8_t>(c >> 8);
  rec->bytes[kCrcLow] = static_cast<uint8_t>(c & 0xFF);
}

void fill_crc10_of_answer(OamRecord* rec) {
  if (rec != checked_record || !checked_valid) {
    fill_crc10(rec);
    return;
  }
  put_crc10(rec, checked_crc_with(rec->bytes[kLoopbackInd]));
}

void fill_crc10(OamRecord* rec) {
  rec->bytes[kCrcHigh] = 0;
  rec->bytes[kCrcLow] = 0;
  // An answer differs from the request it answers in byte 5 alone: its
  // CRC-10 comes from the one checked on receipt, without a second pass.
  uint16_t c = 0;
  if (!derive_from_checked(rec, &c)) c = crc10_calc(rec->bytes + kPayloadOffset);
  put_crc10(rec, c);
}

}  // namespace atmoam
