// oam-bench: the daemon's benchmarks. Runs the shipped atm-oamd and the
// minimal answerers as processes in a private /var/run (a tmpfs on /run in
// a mount namespace of their own), floods them from a far end on the
// simulator's netlink port and prints one table per benchmark, led by the
// ratios to the answerers measured in the same run. Exit status 0 when
// every answer was the request's exact answer, once, and the heap did not
// grow, 1 otherwise, 2 when the benchmark could not be set up. Times are
// reported, never judged.
#include <sched.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "bench/options.h"
#include "bench/scenarios.h"

namespace {

using atmoam::bench::Options;

std::string private_run_dir() {
  if (::geteuid() != 0) return "needs root (a private /var/run in a mount namespace)";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount(/, MS_REC | MS_PRIVATE): ") + std::strerror(errno);
  }
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m") != 0) {
    return std::string("mount tmpfs on /run: ") + std::strerror(errno);
  }
  return "";
}

std::string cpu_model() {
  FILE* f = std::fopen("/proc/cpuinfo", "r");
  if (f == nullptr) return "?";
  char line[512];
  std::string model = "?";
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "model name", 10) == 0) {
      const char* colon = std::strchr(line, ':');
      if (colon != nullptr) model = colon + 2;
      while (!model.empty() && model.back() == '\n') model.pop_back();
      break;
    }
  }
  std::fclose(f);
  return model;
}

void print_header(const Options& o) {
  cpu_set_t set;
  const int usable = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
  utsname u{};
  ::uname(&u);
  char date[32] = "?";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) != nullptr) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &local);
  std::printf("oam-bench: %s against %s (one record at a time) and %s (batched), all under %s\n", o.daemon.c_str(),
              o.baseline.c_str(), o.batched.c_str(), o.preload.c_str());
  std::printf("date %s; machine: %s, nproc %d, Linux %s\n", date, cpu_model().c_str(), usable, u.release);
  std::printf("Absolute figures (cells/s, ns, us) move between machines and between sessions on the same one;\n");
  std::printf("the ratios, measured side by side in this run, are the figures to compare.\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int status = 0;
  if (!atmoam::bench::parse_options(argc, argv, &o, &status)) return status;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (const std::string why = private_run_dir(); !why.empty()) {
    std::fprintf(stderr, "oam-bench: %s\n", why.c_str());
    return 2;
  }
  print_header(o);
  atmoam::bench::Verdict v;
  if (o.wants("throughput")) run_throughput(o, v);
  if (o.wants("latency")) run_latency(o, v);
  if (o.wants("scaling")) run_scaling(o, v);
  if (o.wants("memory")) run_memory(o, v);
  if (o.wants("answering")) run_answering(o, v);
  if (o.wants("paced")) run_paced(o, v);
  if (o.wants("status")) run_status_drain(o, v);
  if (v.ok()) {
    std::printf(
        "\noam-bench: every answer was the request's exact answer, once; floods answered in full; heap steady\n");
    return 0;
  }
  std::printf("\noam-bench: FAILED\n");
  for (const auto& f : v.failures) std::printf("  %s\n", f.c_str());
  return 1;
}
