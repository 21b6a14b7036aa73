#include "daemon/dispatch.h"

#include <cstdint>

#include "alarm/watch.h"
#include "base/core.h"
#include "kernel/netlink.h"
#include "loopback/command.h"
#include "loopback/received.h"
#include "registry/registry.h"

namespace atmoam {

namespace {

bool passes_type_test(uint8_t type) { return (type & 0x10) != 0 || (type & 0x81) == 0x81; }

// Where a record goes by its cell header: the dispatch of handle_record.
enum class Handler { kF4EndToEnd, kF4Segment, kCommand, kF5EndToEnd, kF5Segment, kInvalid };

Handler handler_of(const CellHeader& h) {
  if (h.vci == 4) return Handler::kF4EndToEnd;
  if (h.vci == 3) return Handler::kF4Segment;
  if (h.vci == 0) return Handler::kCommand;
  // VCI 6 and 7 carry no F5 OAM flow.
  if (h.vci == 6 || h.vci == 7) return Handler::kInvalid;
  if (h.pti == 5) return Handler::kF5EndToEnd;
  if (h.pti == 4) return Handler::kF5Segment;
  return Handler::kInvalid;
}

// An AIS or RDI cell of an F4 or F5 flow, after its handler has found or
// made the connection's record: VCI 4 and PTI 5 end to end, VCI 3 and PTI
// 4 segment.
void watch_alarm_cell(Core& core, const OamRecord& rec, const CellHeader& h, Handler to, bool crc_ok) {
  const bool ete = to == Handler::kF4EndToEnd || to == Handler::kF5EndToEnd;
  alarm_watch_cell(core, rec, crc_ok, h.vpi, h.vci, ete ? kEndToEnd : kSegment);
}

// The record handled, from its check on: its answer may take the check's
// CRC-10. Cleared at the end, and so by any record handled meanwhile.
class Dispatched {
 public:
  Dispatched(Core& core, const OamRecord* rec) : core_(core) { core_.dispatched = rec; }
  ~Dispatched() { core_.dispatched = nullptr; }
  Dispatched(const Dispatched&) = delete;
  Dispatched& operator=(const Dispatched&) = delete;

 private:
  Core& core_;
};

}  // namespace

int alarm_cell_scope(const CellHeader& h) {
  switch (handler_of(h)) {
    case Handler::kF4EndToEnd:
    case Handler::kF5EndToEnd:
      return kEndToEnd;
    case Handler::kF4Segment:
    case Handler::kF5Segment:
      return kSegment;
    default:
      return -1;
  }
}

bool is_far_end_request(const Core& core, const OamRecord& rec) {
  if (rec.bytes[kOamType] != kOamLoopback) return false;  // passes the type test too
  const CellHeader h = decode_header(rec);
  const Handler to = handler_of(h);
  if (to != Handler::kF5EndToEnd && to != Handler::kF5Segment) return false;
  const unsigned scope = to == Handler::kF5EndToEnd ? kEndToEnd : kSegment;
  const VpciRecord* vc = findVpciPtr(core.registry, static_cast<uint8_t>(h.vpi), static_cast<uint16_t>(h.vci));
  return is_loopback_request(vc, scope, rec.bytes[kLoopbackInd]);
}

void handle_record(Core& core, OamRecord* rec) {
  // Only alarm surveillance looks at the verdict; every other record is
  // handled whatever its CRC-10. The field is cleared.
  const bool crc_ok = checkCRC10(rec) != 0;
  const Dispatched dispatched(core, rec);
  const CellHeader h = decode_header(*rec);
  put_be32(rec->bytes + kSenderPid, core.pid);
  if (!passes_type_test(rec->bytes[kOamType])) {
    out_line(core, "ERROR Wrong type and function");
    return;  // not flushed
  }
  bool has_record = false;  // an F4 or F5 handler found or made the connection's record
  const Handler to = handler_of(h);
  switch (to) {
    case Handler::kF4EndToEnd:
      has_record = process_f4_ete(core, rec, h.vpi) == 0;
      break;
    case Handler::kF4Segment:
      has_record = process_f4_seg(core, rec, h.vpi) == 0;
      break;
    case Handler::kCommand:
      command(core, rec);
      break;
    case Handler::kF5EndToEnd:
      has_record = process_f5_ete(core, rec, h.vpi, h.vci) == 0;
      break;
    case Handler::kF5Segment:
      has_record = process_f5_seg(core, rec, h.vpi, h.vci) == 0;
      break;
    case Handler::kInvalid:
      out_line(core, "Invalid Cell received");
      break;
  }
  if (has_record && core.alarms && is_alarm_cell(*rec)) watch_alarm_cell(core, *rec, h, to, crc_ok);
  flush_after_record(core);
}

}  // namespace atmoam
