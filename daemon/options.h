// The daemon's command line and its banner.
#pragma once

namespace atmoam {

struct Core;

// Reads the options into the core: -1 when start-up must end (-h printed
// the usage; a bad -t value or a too long -s value said why), 0 when it
// goes on.
int read_options(Core& core, int argc, char** argv);

void print_banner(Core& core);

}  // namespace atmoam
