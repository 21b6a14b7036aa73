#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/core.h"
#include "daemon/daemon.h"
#include "daemon/output.h"

int main(int argc, char** argv) {
  atmoam::Sys sys;
  atmoam::Core core(sys, atmoam::open_daemon_output(STDOUT_FILENO, stdout), stderr);
  // One record at a time instead of batches, for comparing the two.
  const char* batch = std::getenv("ATMOAM_BATCH");
  if (batch != nullptr && std::strcmp(batch, "0") == 0) core.batch.enabled = false;
  return atmoam::daemon_main(core, argc, argv);
}
