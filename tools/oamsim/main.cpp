// atm-oamsim: the OAM kernel module, ATM line and far end for one atm-oamd
// on a machine without ATM hardware.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/oamsim/daemon_child.h"
#include "tools/oamsim/line.h"
#include "tools/oamsim/options.h"

#ifndef ATMOAM_PRELOAD_FROM_BINDIR
#define ATMOAM_PRELOAD_FROM_BINDIR "../lib"
#endif

namespace {

using namespace std::chrono_literals;
using atmoam::oamsim::SimOptions;
using atmoam::oamsim::SimulatedLine;
using Clock = std::chrono::steady_clock;

constexpr char kPreloadName[] = "libatmoam_preload.so";
constexpr auto kTick = 100ms;
constexpr auto kRegistrationWait = 10s;

std::string program_dir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// The preload library: the one given, or the one of the build tree or the
// installation this program belongs to. An absolute path, "" when none.
std::string find_preload(const std::string& given) {
  std::vector<std::string> candidates;
  if (!given.empty()) {
    candidates.push_back(given);
  } else {
    const std::string dir = program_dir();
    candidates = {dir + "/../lib/" + kPreloadName, dir + "/" + ATMOAM_PRELOAD_FROM_BINDIR + "/" + kPreloadName};
  }
  for (const std::string& c : candidates) {
    char real[PATH_MAX];
    if (::realpath(c.c_str(), real) != nullptr && ::access(real, R_OK) == 0) return real;
  }
  return "";
}

std::vector<std::string> client_env(const std::string& preload, uint32_t port) {
  return {"LD_PRELOAD=" + preload, "ATMOAM_SIM_PORT=" + std::to_string(port)};
}

bool write_env_file(const std::string& path, const std::vector<std::string>& env, std::string* why) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const std::string& e : env) out << e << "\n";
    if (!out) {
      *why = "cannot write " + tmp;
      return false;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    *why = "cannot rename " + tmp + " to " + path;
    return false;
  }
  return true;
}

sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Waits up to `d` for a signal of `set`; the signal, or 0.
int wait_signal(const sigset_t& set, std::chrono::milliseconds d) {
  const timespec ts{static_cast<time_t>(d.count() / 1000), static_cast<long>(d.count() % 1000) * 1000000};
  const int s = sigtimedwait(&set, nullptr, &ts);
  return s > 0 ? s : 0;
}

std::string elapsed_text(Clock::time_point start) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[%6.1f s]", std::chrono::duration<double>(Clock::now() - start).count());
  return buf;
}

struct Run {
  const SimOptions& opts;
  SimulatedLine& line;
  atmoam::oamsim::DaemonChild daemon;
  sigset_t signals;
  std::string preload;
  int status = 0;
};

// Until the daemon's registration record has arrived; false when the
// daemon ended or a stop signal came first.
bool wait_registration(Run& run) {
  const auto until = Clock::now() + kRegistrationWait;
  while (Clock::now() < until) {
    if (run.line.kernel().wait_for_daemon(kTick)) return true;
    std::string how;
    if (run.daemon.ended(&how)) {
      std::fprintf(stderr, "atm-oamsim: the daemon %s before it registered\n", how.c_str());
      return false;
    }
    const int s = wait_signal(run.signals, 0ms);
    if (s != 0 && s != SIGCHLD) return false;
  }
  std::fprintf(stderr, "atm-oamsim: no registration record from the daemon within %lld s\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kRegistrationWait).count()));
  return false;
}

bool start(Run& run) {
  const auto env = client_env(run.preload, run.line.port());
  std::printf("atm-oamsim: playing the OAM kernel module on netlink port %u\n", run.line.port());
  if (!run.opts.daemon.empty()) {
    std::string why;
    if (!run.daemon.start(run.opts.daemon, env, run.opts.daemon_output, &why)) {
      std::fprintf(stderr, "atm-oamsim: %s\n", why.c_str());
      return false;
    }
    std::printf("atm-oamsim: started %s (pid %d)\n", run.opts.daemon[0].c_str(), static_cast<int>(run.daemon.pid()));
    std::fflush(stdout);
    if (!wait_registration(run)) return false;
    std::printf("atm-oamsim: the daemon registered from netlink port %u\n", run.line.kernel().daemon_port());
  }
  std::printf("atm-oamsim: run %s with:\n  %s %s\n", run.opts.daemon.empty() ? "atm-oamd and its clients" : "clients",
              env[0].c_str(), env[1].c_str());
  if (!run.opts.env_file.empty()) {
    std::string why;
    if (!write_env_file(run.opts.env_file, env, &why)) {
      std::fprintf(stderr, "atm-oamsim: %s\n", why.c_str());
      return false;
    }
  }
  std::fflush(stdout);
  return true;
}

// One pass of the main loop; false when the run is over.
bool step(Run& run, Clock::time_point started, bool& requests_started) {
  const int s = wait_signal(run.signals, kTick);
  if (s == SIGINT || s == SIGTERM || s == SIGHUP) return false;
  std::string how;
  if (!run.opts.daemon.empty() && run.daemon.ended(&how)) {
    std::fprintf(stderr, "atm-oamsim: the daemon %s\n", how.c_str());
    run.status = 1;
    return false;
  }
  if (!requests_started && run.line.kernel().daemon_port() != 0) {
    run.line.start_requests();
    requests_started = true;
  }
  run.line.poll();
  for (const std::string& r : run.line.take_relay_log()) {
    if (run.opts.verbose) std::printf("%s %s\n", elapsed_text(started).c_str(), r.c_str());
  }
  return run.opts.duration.count() == 0 || Clock::now() - started < run.opts.duration;
}

void loop(Run& run) {
  const auto started = Clock::now();
  auto next_summary = started + run.opts.summary;
  std::string last;
  bool requests_started = false;
  while (step(run, started, requests_started)) {
    if (run.opts.summary.count() == 0 || Clock::now() < next_summary) continue;
    next_summary += run.opts.summary;
    const std::string now = run.line.summary_line();
    if (now != last) std::printf("%s %s\n", elapsed_text(started).c_str(), now.c_str());
    std::fflush(stdout);
    last = now;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  auto opts = atmoam::oamsim::parse_sim_options(argc, argv, &why);
  if (!opts) {
    std::fprintf(stderr, "atm-oamsim: %s\nTry 'atm-oamsim --help'.\n", why.c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(atmoam::oamsim::sim_usage().c_str(), stdout);
    return 0;
  }
  if (!opts->seeded) opts->line.seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  const std::string preload = find_preload(opts->preload);
  if (preload.empty()) {
    std::fprintf(stderr, "atm-oamsim: preload library not found%s%s (give it with --preload)\n",
                 opts->preload.empty() ? "" : ": ", opts->preload.c_str());
    return 2;
  }
  const sigset_t signals = block_stop_signals();
  SimulatedLine line(opts->line);
  if (!line.ok()) {
    std::fprintf(stderr, "atm-oamsim: %s\n", line.error().c_str());
    return 1;
  }
  Run run{*opts, line, {}, signals, preload};
  if (start(run)) {
    loop(run);
  } else {
    run.status = 1;
  }
  run.daemon.stop();
  line.finish();
  std::printf("atm-oamsim: done\n%s", line.final_summary().c_str());
  std::fflush(stdout);
  return run.status;
}
