#include "daemon/daemon.h"

#include "base/core.h"
#include "daemon/loop.h"
#include "daemon/options.h"
#include "daemon/pid_file.h"
#include "daemon/script_wait.h"
#include "event/event.h"
#include "kernel/netlink.h"

namespace atmoam {

int daemon_main(Core& core, int argc, char** argv) {
  if (read_options(core, argc, argv) != 0) return -1;
  register_script_wait(core, answer_while_script_runs);
  // Without them SIGTERM ends the daemon without its last lines, and a
  // reader of standard output that goes ends it too: said, not fatal.
  if (core.sys.setup_process_signals() != 0) err_perror(core, "sigaction");
  print_banner(core);
  // Under a service manager standard output is a pipe: the banner shows
  // that the daemon started before any record comes.
  std::fflush(core.out);
  create_nl_socket(core);
  const int pid_file = write_pid_file(core);  // the lock, held for as long as the daemon runs
  if (pid_file < 0) return -1;
  oam_daemon(core);
  core.sys.close(pid_file);
  return 0;
}

}  // namespace atmoam
