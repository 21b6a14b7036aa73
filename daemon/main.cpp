#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/core_states.h"
#include "daemon/daemon.h"
#include "daemon/output.h"

int main(int argc, char** argv) {
  atmoam::Sys sys;
  // First of all: a closed standard descriptor would be taken by the next
  // open, and the daemon would write its output into its own wake pipe.
  if (atmoam::open_closed_standard_descriptors(sys) != 0) {
    const int e = errno;
    std::fprintf(stderr, "atm-oamd: /dev/null: %s\n", std::strerror(e));
    return -1;
  }
  atmoam::CoreStates states;
  atmoam::Core core(sys, stdout, stderr, states);
  core.out = atmoam::open_daemon_output(sys, STDOUT_FILENO, stdout, &core.out_direct);
  // One record at a time instead of batches, for comparing the two.
  const char* batch = std::getenv("ATMOAM_BATCH");
  if (batch != nullptr && std::strcmp(batch, "0") == 0) core.batch.enabled = false;
  const int status = atmoam::daemon_main(core, argc, argv);
  // Now, while `sys`, through which the stream writes, is still there:
  // exit() would flush it only after main has returned.
  if (core.out != stdout) std::fclose(core.out);
  return status;
}
