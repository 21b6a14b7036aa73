#include "protocol/record_value.h"

#include <cstring>

namespace atmoam {

namespace {

OamRecord as_oam(const Record& rec) {
  OamRecord r;
  std::memcpy(r.bytes, rec.data(), kRecordSize);
  return r;
}

}  // namespace

Record make_cell(uint32_t vpi, uint32_t vci, uint32_t pti, uint8_t type, uint8_t indication, uint32_t tag) {
  OamRecord r{};
  build_oam_cell(&r, vpi, vci, pti, type, indication, tag);
  Record out;
  std::memcpy(out.data(), r.bytes, kRecordSize);
  seal(out);
  return out;
}

Record make_loopback_request(uint32_t vpi, uint32_t vci, uint32_t pti, uint32_t tag) {
  return make_cell(vpi, vci, pti, kOamLoopback, 1, tag);
}

void seal(Record& rec) {
  OamRecord r = as_oam(rec);
  fill_crc10(&r);
  rec[kCrcHigh] = r.bytes[kCrcHigh];
  rec[kCrcLow] = r.bytes[kCrcLow];
}

uint16_t crc_field(const Record& rec) { return static_cast<uint16_t>(((rec[kCrcHigh] & 3) << 8) | rec[kCrcLow]); }

uint16_t crc_expected(const Record& rec) {
  OamRecord r = as_oam(rec);
  r.bytes[kCrcHigh] = 0;
  r.bytes[kCrcLow] = 0;
  return crc10_calc(r.bytes + kPayloadOffset);
}

bool crc_valid(const Record& rec) { return (rec[kCrcHigh] & 0xFC) == 0 && crc_field(rec) == crc_expected(rec); }

uint32_t sender_pid(const Record& rec) { return get_be32(rec.data() + kSenderPid); }

CellHeader header_of(const Record& rec) { return decode_header(as_oam(rec)); }

}  // namespace atmoam
