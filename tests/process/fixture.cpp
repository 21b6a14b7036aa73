#include "tests/process/fixture.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace atmoam::ptest {

namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

std::string g_namespace_error = "main() did not set up the mount namespace";

const std::string kBannerHead = "\n" + std::string(58, '-') + "\nATM OAM daemon: ";
const std::string kBannerTail = "\n" + std::string(57, '-') + "\n";

}  // namespace

void set_namespace_error(std::string error) { g_namespace_error = std::move(error); }
const std::string& namespace_error() { return g_namespace_error; }

AssertionResult starts_with_banner(const std::string& out, std::string* rest) {
  if (out.compare(0, kBannerHead.size(), kBannerHead) != 0) {
    return AssertionFailure() << "stdout does not begin with the banner head (empty line, 58 '-', "
                                 "\"ATM OAM daemon: \"): \""
                              << out << "\"";
  }
  const std::size_t tail = out.find(kBannerTail, kBannerHead.size());
  if (tail == std::string::npos) {
    return AssertionFailure() << "stdout has no closing rule of 57 '-' and a newline after the banner head: \"" << out
                              << "\"";
  }
  if (rest != nullptr) *rest = out.substr(tail + kBannerTail.size());
  return AssertionSuccess();
}

AssertionResult is_banner_then(const std::string& out, const std::string& rest) {
  std::string after;
  if (AssertionResult banner = starts_with_banner(out, &after); !banner) return banner;
  if (after == rest) return AssertionSuccess();
  return AssertionFailure() << "after the banner stdout is \"" << after << "\", expected \"" << rest << "\"";
}

void ProcessTest::SetUp() {
  ASSERT_EQ(namespace_error(), "") << "whole-process tests need a private mount namespace (run them as root)";
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m"), 0)
      << "cannot mount a fresh tmpfs on /run: " << std::strerror(errno);
  run_mounted_ = true;
  sim_ = std::make_unique<sim::KernelSim>();
  ASSERT_TRUE(sim_->ok()) << sim_->error();
}

void ProcessTest::TearDown() {
  daemon.kill();
  sim_.reset();
  if (run_mounted_) {
    EXPECT_EQ(::umount2("/run", MNT_DETACH), 0) << "umount /run: " << std::strerror(errno);
  }
}

DaemonOptions ProcessTest::options(std::vector<std::string> args) const {
  DaemonOptions o;
  o.args = std::move(args);
  o.sim_port = sim_->port();
  o.atm_log = kAtmLog;
  return o;
}

AssertionResult ProcessTest::start_registered(const DaemonOptions& opts) {
  if (AssertionResult started = daemon.start(opts); !started) return started;
  std::string why;
  if (!sim_->wait_for_records(1, kWait, &why)) return AssertionFailure() << why << "\n" << daemon.describe();
  return daemon.wait_idle();
}

AssertionResult ProcessTest::send(const sim::Record& rec) {
  std::string why;
  if (!sim_->send(rec, &why)) return AssertionFailure() << why;
  return AssertionSuccess();
}

AssertionResult ProcessTest::send_bytes(const std::vector<uint8_t>& bytes) {
  std::string why;
  if (!sim_->send_bytes(bytes.data(), bytes.size(), &why)) return AssertionFailure() << why;
  return AssertionSuccess();
}

AssertionResult ProcessTest::settle() {
  // First everything sent to the simulator is in and its hooks have run
  // (a client's record relayed to the daemon), then the daemon has handled
  // all it was sent, then what it sent meanwhile is in.
  std::string why;
  if (!sim_->sync(kWait, &why)) return AssertionFailure() << why;
  if (AssertionResult idle = daemon.wait_idle(); !idle) return idle;
  if (!sim_->sync(kWait, &why)) return AssertionFailure() << why;
  return AssertionSuccess();
}

std::vector<sim::ReceivedRecord> ProcessTest::answers() const {
  std::vector<sim::ReceivedRecord> all = sim_->records();
  if (!all.empty()) all.erase(all.begin());
  return all;
}

AssertionResult ProcessTest::make_run_read_only() {
  if (::mount(nullptr, "/run", nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
    return AssertionFailure() << "remount /run read-only: " << std::strerror(errno);
  }
  return AssertionSuccess();
}

}  // namespace atmoam::ptest
