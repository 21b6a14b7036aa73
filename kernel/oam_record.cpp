#include "kernel/oam_record.h"

#include <cstring>

#include "daemon/core.h"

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

int checkCRC10(OamRecord* rec) {
  const uint16_t received = static_cast<uint16_t>(((rec->bytes[kCrcHigh] & 3) << 8) | rec->bytes[kCrcLow]);
  rec->bytes[kCrcHigh] = 0;
  rec->bytes[kCrcLow] = 0;
  return crc10_calc(rec->bytes + kPayloadOffset) == received ? 1 : 0;
}

void fill_crc10(OamRecord* rec) {
  rec->bytes[kCrcHigh] = 0;
  rec->bytes[kCrcLow] = 0;
  const uint16_t c = crc10_calc(rec->bytes + kPayloadOffset);
  rec->bytes[kCrcHigh] ^= static_cast<uint8_t>(c >> 8);
  rec->bytes[kCrcLow] ^= static_cast<uint8_t>(c & 0xFF);
}

OamRecord* create_lb(Core& core, uint32_t vpi, uint32_t vci, uint32_t pti, uint32_t tag) {
  auto* rec = static_cast<OamRecord*>(core.sys.allocate(sizeof(OamRecord)));
  if (rec == nullptr) {
    std::fputs("\n No Memory!!", core.out);
    return nullptr;
  }
  uint8_t* b = rec->bytes;
  put_be32(b + kSenderPid, core.pid);
  put_be32(b + kHeader, make_header(vpi, vci, pti));
  b[kOamType] = kOamLoopback;
  b[kLoopbackInd] = 0x01;
  put_be32(b + kCorrTag, tag);
  std::memset(b + kLocationId, 0xFF, 32);
  std::memset(b + kFiller, 0x6A, 8);
  // Bytes 50..51 are filled in by the send.
  b[kCrcHigh] = 0;
  b[kCrcLow] = 0;
  return rec;
}

void free_record(Core& core, OamRecord* rec) {
  if (rec != nullptr) core.sys.release(rec);
}

}  // namespace atmoam
