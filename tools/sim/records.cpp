#include "tools/sim/records.h"

#include <cstring>

namespace atmoam::sim {

namespace {

OamRecord as_oam(const Record& rec) {
  OamRecord r;
  std::memcpy(r.bytes, rec.data(), kRecordSize);
  return r;
}

}  // namespace

Record make_cell(uint32_t vpi, uint32_t vci, uint32_t pti, uint8_t type, uint8_t indication, uint32_t tag) {
  Record r{};
  put_be32(r.data() + kHeader, make_header(vpi, vci, pti));
  r[kOamType] = type;
  r[kLoopbackInd] = indication;
  put_be32(r.data() + kCorrTag, tag);
  std::memset(r.data() + kLocationId, 0xFF, 32);
  std::memset(r.data() + kFiller, 0x6A, 8);
  seal(r);
  return r;
}

Record make_loopback_request(uint32_t vpi, uint32_t vci, uint32_t pti, uint32_t tag) {
  return make_cell(vpi, vci, pti, kOamLoopback, 1, tag);
}

Record make_command(uint8_t code, uint8_t vpi, uint8_t vci, uint8_t type) {
  Record r{};
  r[kOamType] = type;
  r[5] = vpi;
  r[6] = vci;
  r[9] = code;
  seal(r);
  return r;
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

}  // namespace atmoam::sim
