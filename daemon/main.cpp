#include <cstdio>

#include "daemon/core.h"
#include "daemon/daemon.h"

int main(int argc, char** argv) {
  atmoam::Sys sys;
  atmoam::Core core(sys, stdout, stderr);
  return atmoam::daemon_main(core, argc, argv);
}
