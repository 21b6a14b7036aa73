// The fixture of the whole-process tests: a fresh tmpfs on /run (so the
// daemon's /var/run/oam.pid and FIFOs are at their real paths and visible
// here), a simulated kernel module, and the daemon under test, killed at
// the end of every test.
//
// The test executable runs in a private mount namespace made by its main();
// when that, or the tmpfs, cannot be had, every test fails saying why.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/process/daemon_process.h"
#include "tests/support/usage_text.h"
#include "tools/sim/kernel_sim.h"

namespace atmoam::ptest {

using test::usage_text;  // the usage text for argv[0] `program`

inline constexpr char kPidFile[] = "/var/run/oam.pid";
inline constexpr char kAtmLog[] = "/run/atm-calls.log";

// Set by main(): empty when the private mount namespace is in place.
void set_namespace_error(std::string error);
const std::string& namespace_error();

// Splits captured standard output at the end of the banner: an empty line,
// 58 '-', "ATM OAM daemon: " and the notice, 57 '-' and a newline.
// `rest` gets what follows it.
::testing::AssertionResult starts_with_banner(const std::string& out, std::string* rest = nullptr);
// Standard output that is the banner followed by exactly `rest`.
::testing::AssertionResult is_banner_then(const std::string& out, const std::string& rest);

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Options that point the daemon at the simulator and log its ATM calls
  // to kAtmLog.
  DaemonOptions options(std::vector<std::string> args = {}) const;

  // Starts the daemon and waits until its registration record has reached
  // the simulator and it is idle in its receive wait.
  ::testing::AssertionResult start_registered(const DaemonOptions& opts);
  ::testing::AssertionResult start_registered() { return start_registered(options()); }

  // Sends a record (or any bytes) from the kernel, i.e. the simulator.
  ::testing::AssertionResult send(const sim::Record& rec);
  ::testing::AssertionResult send_bytes(const std::vector<uint8_t>& bytes);

  // Waits until everything sent to the simulator so far has been taken
  // (and relayed), the daemon is idle, and everything it sent has reached
  // the simulator; then its flushed output and its records are all in.
  ::testing::AssertionResult settle();

  // The records the daemon sent after its registration record.
  std::vector<sim::ReceivedRecord> answers() const;

  // Makes /run read-only (a remount of the test's tmpfs).
  ::testing::AssertionResult make_run_read_only();

  sim::KernelSim& kernel() { return *sim_; }

  DaemonProcess daemon;

 private:
  std::unique_ptr<sim::KernelSim> sim_;
  bool run_mounted_ = false;
};

}  // namespace atmoam::ptest
