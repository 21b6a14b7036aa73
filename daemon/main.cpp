#include <unistd.h>

#include <cstdio>

#include "daemon/core.h"
#include "daemon/daemon.h"
#include "daemon/output.h"

int main(int argc, char** argv) {
  atmoam::Sys sys;
  atmoam::Core core(sys, atmoam::open_daemon_output(STDOUT_FILENO, stdout), stderr);
  return atmoam::daemon_main(core, argc, argv);
}
