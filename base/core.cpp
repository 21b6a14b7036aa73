#include "base/core.h"

#include <cerrno>
#include <cstring>

namespace atmoam {

void out_line(Core& core, const char* text) {
  std::fputs(text, core.out);
  std::fputc('\n', core.out);
}

void err_perror(Core& core, const char* what) {
  const int e = errno;
  std::fprintf(core.err, "%s: %s\n", what, std::strerror(e));
}

}  // namespace atmoam
