#include "protocol/record.h"

#include <cstdint>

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

// Out of line: built once, it must not weigh on every check.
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

// The last record checked (CRC field 0), its byte 5 then and its CRC-10.
// The daemon has one thread; the tools that use this file from several
// threads never check records, so for them this is only ever read.
static const OamRecord* checked_record = nullptr;
static uint8_t checked_ind = 0;
static uint16_t checked_crc = 0;

int checkCRC10(OamRecord* rec) {
  const uint16_t received = static_cast<uint16_t>(((rec->bytes[kCrcHigh] & 3) << 8) | rec->bytes[kCrcLow]);
  rec->bytes[kCrcHigh] = 0;
  rec->bytes[kCrcLow] = 0;
  const uint16_t c = crc10_calc(rec->bytes + kPayloadOffset);
  // The table an answer to this record takes its CRC-10 from.
  if (!crc10_ind_table_built) build_crc10_ind_table();
  checked_record = rec;
  checked_ind = rec->bytes[kLoopbackInd];
  checked_crc = c;
  return c == received ? 1 : 0;
}

bool crc10_good(const OamRecord& rec) {
  OamRecord copy = rec;
  const bool good = checkCRC10(&copy) != 0;
  // The copy is gone: no answer is made from it.
  checked_record = nullptr;
  return good;
}

static void put_crc10(OamRecord* rec, uint16_t c) {
  rec->bytes[kCrcHigh] = static_cast<uint8_t>(c >> 8);
  rec->bytes[kCrcLow] = static_cast<uint8_t>(c & 0xFF);
}

void fill_crc10_of_answer(OamRecord* rec) {
  if (rec != checked_record) {
    fill_crc10(rec);
    return;
  }
  // One answer per check: a record answered again has been changed since.
  checked_record = nullptr;
  // The CRC-10 is linear: the change of byte 5 changes it by the entry of
  // the two values' XOR.
  const uint8_t ind = rec->bytes[kLoopbackInd];
  put_crc10(rec, static_cast<uint16_t>(checked_crc ^ crc10_ind_table[checked_ind ^ ind]));
}

void fill_crc10(OamRecord* rec) {
  rec->bytes[kCrcHigh] = 0;
  rec->bytes[kCrcLow] = 0;
  put_crc10(rec, crc10_calc(rec->bytes + kPayloadOffset));
}

}  // namespace atmoam
