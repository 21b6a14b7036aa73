// The fixture of the whole-process tests of atm-oamctl: the shipped daemon
// behind the simulated kernel module, a far end on the line, and the relay
// that hands the client's command records on to the daemon as the kernel
// module does. atm-oamctl runs as a child with the preload library.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/process/ctl_child.h"
#include "tests/process/fixture.h"
#include "tests/process/loopback_process.h"
#include "tools/oamsim/line.h"
#include "tools/sim/far_end.h"

namespace atmoam::ptest {

// Bound of an atm-oamctl run; every run ends by itself well before.
inline constexpr std::chrono::milliseconds kCtlRun{20000};

class CtlTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    if (HasFatalFailure()) return;
    far_ = std::make_unique<sim::FarEnd>(kernel(), 1);
    far_->set_observer([this](sim::KernelSim& k, const sim::ReceivedRecord& rec) {
      if (rec.source_port != k.daemon_port() && relay_ && rec.bytes[9] != dropped_code_) {
        oamsim::relay_to_daemon(k, rec);
      }
    });
    ASSERT_TRUE(start_registered(daemon_options()));
  }

  // The options the fixture starts the daemon with.
  virtual DaemonOptions daemon_options() { return options(); }

  void TearDown() override {
    far_.reset();  // before the simulator it hooks into goes
    ProcessTest::TearDown();
  }

  std::vector<std::string> client_env() {
    return {"LD_PRELOAD=" + preload_path(), "ATMOAM_SIM_PORT=" + std::to_string(kernel().port())};
  }

  // Starts atm-oamctl with `args`.
  ::testing::AssertionResult start_ctl(const std::vector<std::string>& args, ToolProcess& p) {
    std::vector<std::string> argv{ctl_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return p.start(argv, client_env());
  }
  // Runs atm-oamctl to its end.
  ::testing::AssertionResult ctl(const std::vector<std::string>& args, ToolProcess& p) {
    if (::testing::AssertionResult started = start_ctl(args, p); !started) return started;
    return p.wait_exit(kCtlRun);
  }

  // Starts a daemon in `next` after the fixture's one was killed, and waits
  // until its registration has reached the simulator and it is idle.
  ::testing::AssertionResult start_next_daemon(DaemonProcess& next) {
    if (::testing::AssertionResult started = next.start(options()); !started) return started;
    if (::testing::AssertionResult registered = wait_until(
            [&] {
              for (const sim::ReceivedRecord& r : kernel().records()) {
                if (r.source_port == static_cast<uint32_t>(next.pid())) return true;
              }
              return false;
            },
            kWait, "the new daemon's registration\n" + next.describe());
        !registered) {
      return registered;
    }
    return next.wait_idle();
  }

  // Every record that reached the simulator from a port other than the
  // daemon's: the clients' records. Call settle() first.
  std::vector<sim::ReceivedRecord> client_records() {
    std::vector<sim::ReceivedRecord> out;
    for (const sim::ReceivedRecord& r : kernel().records()) {
      if (r.source_port != kernel().daemon_port()) out.push_back(r);
    }
    return out;
  }

  sim::FarEnd& far_end() { return *far_; }
  // Whether the clients' records reach the daemon.
  void set_relay(bool on) { relay_ = on; }
  // Client records with this command code (byte 9) do not reach it.
  void drop_command(uint8_t code) { dropped_code_ = code; }

  // The command codes (byte 9) of the clients' records, in order.
  std::vector<int> client_codes() {
    std::vector<int> codes;
    for (const sim::ReceivedRecord& r : client_records()) codes.push_back(r.bytes[9]);
    return codes;
  }

 private:
  std::unique_ptr<sim::FarEnd> far_;
  std::atomic<bool> relay_{true};
  std::atomic<int> dropped_code_{-1};
};

}  // namespace atmoam::ptest
