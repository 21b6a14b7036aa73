#include "tools/oamsim/daemon_child.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>

namespace atmoam::oamsim {

namespace {

constexpr auto kTermGrace = std::chrono::seconds(2);

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("ended by signal ") + strsignal(WTERMSIG(status));
  return "ended";
}

}  // namespace

bool DaemonChild::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& output, std::string* why) {
  testbed::ChildSetup setup;
  setup.path = argv.empty() ? "" : argv[0];
  setup.search_path = true;
  setup.argv = argv;
  setup.env = testbed::environment_with(env);
  setup.output_file = output;
  // The simulator blocks the signals it waits for; the daemon starts with
  // none blocked and default actions, in its own process group.
  setup.own_process_group = true;
  setup.clear_signal_mask = true;
  setup.default_signals = {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE};
  return child_.start(setup, why);
}

bool DaemonChild::ended(std::string* how) {
  if (!child_.started()) return false;
  if (!child_.reap(false)) return false;
  if (how != nullptr) *how = status_text(child_.wait_status());
  return true;
}

void DaemonChild::stop() { child_.stop(kTermGrace); }

}  // namespace atmoam::oamsim
