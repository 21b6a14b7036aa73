#include "daemon/core.h"

#include <cerrno>
#include <cstring>

namespace atmoam {

Core::Core(Sys& system, FILE* output, FILE* errors) : sys(system), out(output), err(errors) {
  std::memcpy(script_cmd, kDefaultScriptCmd, sizeof kDefaultScriptCmd);
  std::memset(script_cmd + sizeof kDefaultScriptCmd, 0, sizeof script_cmd - sizeof kDefaultScriptCmd);
  pid = static_cast<uint32_t>(sys.getpid());
}

void out_line(Core& core, const char* text) {
  std::fputs(text, core.out);
  std::fputc('\n', core.out);
}

void err_perror(Core& core, const char* what) {
  const int e = errno;
  std::fprintf(core.err, "%s: %s\n", what, std::strerror(e));
}

}  // namespace atmoam
