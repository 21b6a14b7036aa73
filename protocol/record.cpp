#include "protocol/record.h"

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

// The payload of the last record checked (CRC field 0) and its CRC-10.
// The daemon has one thread; the tools that use this file from several
// threads never check records, so for them this is only ever read.
static uint8_t checked_payload[kPayloadSize];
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

int checkCRC10(OamRecord* rec) {
  const uint16_t received = static_cast<uint16_t>(((rec->bytes[kCrcHigh] & 3) << 8) | rec->bytes[kCrcLow]);
  rec->bytes[kCrcHigh] = 0;
  rec->bytes[kCrcLow] = 0;
  const uint16_t c = crc10_calc(rec->bytes + kPayloadOffset);
  std::memcpy(checked_payload, rec->bytes + kPayloadOffset, kPayloadSize);
  checked_crc = c;
  checked_valid = 1;
  return c == received ? 1 : 0;
}

// Whether n bytes at a and b (any alignment) are equal, a word at a time
// without a branch per word: a small C library's memcmp goes byte by
// byte, which would cost half of the pass saved.
template <std::size_t n>
static bool same_bytes(const uint8_t* a, const uint8_t* b) {
  static_assert(n % 4 == 0);
  uint32_t diff = 0;
  for (std::size_t i = 0; i < n; i += 4) {
    uint32_t x = 0;
    uint32_t y = 0;
    std::memcpy(&x, a + i, 4);
    std::memcpy(&y, b + i, 4);
    diff |= x ^ y;
  }
  return diff == 0;
}

bool crc10_from_checked(const OamRecord* rec, uint16_t* crc) {
  if (!checked_valid) return false;
  // Byte 5 may differ; bytes 50..51 are 0 in both when the CRC-10 is
  // computed; every other payload byte must be the checked one.
  const uint8_t* p = rec->bytes + kPayloadOffset;
  constexpr std::size_t ind = kLoopbackInd - kPayloadOffset;
  constexpr std::size_t rest = kCrcHigh - kLoopbackInd - 1;
  if (p[0] != checked_payload[0] || !same_bytes<rest>(p + ind + 1, checked_payload + ind + 1)) return false;
  if (!crc10_ind_table_built) build_crc10_ind_table();
  *crc = static_cast<uint16_t>(checked_crc ^ crc10_ind_table[checked_payload[ind] ^ p[ind]]);
  return true;
}

void fill_crc10(OamRecord* rec) {
  rec->bytes[kCrcHigh] = 0;
  rec->bytes[kCrcLow] = 0;
  // An answer differs from the request it answers in byte 5 alone: its
  // CRC-10 comes from the one checked on receipt, without a second pass.
  uint16_t c = 0;
  if (!crc10_from_checked(rec, &c)) c = crc10_calc(rec->bytes + kPayloadOffset);
  rec->bytes[kCrcHigh] ^= static_cast<uint8_t>(c >> 8);
  rec->bytes[kCrcLow] ^= static_cast<uint8_t>(c & 0xFF);
}

}  // namespace atmoam
