// Received loopback cells: far-end requests are handed back, responses to
// the daemon's own tests are matched by their tag.
#pragma once

#include <cstdint>

#include "protocol/record.h"
#include "registry/registry.h"

namespace atmoam {

struct Core;

int process_f4_ete(Core& core, OamRecord* cell, uint32_t vpi);
int process_f4_seg(Core& core, OamRecord* cell, uint32_t vpi);
int process_f5_ete(Core& core, OamRecord* cell, uint32_t vpi, uint32_t vci);
int process_f5_seg(Core& core, OamRecord* cell, uint32_t vpi, uint32_t vci);
void process_loopback(Core& core, VpciRecord* rec, OamRecord* cell, unsigned scope);
// Whether a loopback cell with this indication byte is a request to hand
// back: while the record's test of that scope runs any set bit, otherwise
// bit 0. A record that does not exist yet runs no test.
bool is_loopback_request(const VpciRecord* rec, unsigned scope, uint8_t indication);

}  // namespace atmoam
