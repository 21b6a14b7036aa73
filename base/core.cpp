#include "base/core.h"

#include <stdio.h>

#include <cerrno>
#include <cstring>

namespace atmoam {

void out_line(Core& core, const char* text) {
  std::fputs(text, core.out);
  // One thread writes the output: no lock, and one C library call fewer
  // to link than fputc beside the cell marks' putc_unlocked.
  putc_unlocked('\n', core.out);
}

void err_perror(Core& core, const char* what) {
  const int e = errno;
  std::fprintf(core.err, "%s: %s\n", what, std::strerror(e));
}

}  // namespace atmoam
