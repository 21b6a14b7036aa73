// The daemon's loopback cells: allocated through the seam, built with the
// record format's builder.
#pragma once

#include <cstdint>

#include "protocol/record.h"

namespace atmoam {

struct Core;

// A newly allocated I.610 loopback request cell, owned by the caller and
// released with free_record; null (after "\n No Memory!!") when memory is
// exhausted.
OamRecord* create_lb(Core& core, uint32_t vpi, uint32_t vci, uint32_t pti, uint32_t tag);
void free_record(Core& core, OamRecord* rec);

}  // namespace atmoam
