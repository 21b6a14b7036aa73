// The far end without a daemon: a plain netlink port plays the daemon's
// side of the simulated kernel module.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/process/daemon_process.h"
#include "tools/sim/far_end.h"
#include "tools/sim/kernel_sim.h"
#include "tools/sim/netlink_port.h"

namespace atmoam::ptest {

struct StandIn {
  sim::KernelSim kernel;
  sim::NetlinkPort daemon;

  // The simulator takes the first sender as the daemon.
  ::testing::AssertionResult register_daemon() {
    const sim::Record reg = sim::make_cell(0, 0, 0, 0, 0, 0);
    std::string why;
    if (!daemon.send_to(kernel.port(), reg.data(), reg.size(), &why) || !kernel.wait_for_daemon(kWait, &why)) {
      return ::testing::AssertionFailure() << why;
    }
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult send(const sim::Record& r) {
    std::string why;
    if (!daemon.send_to(kernel.port(), r.data(), r.size(), &why)) return ::testing::AssertionFailure() << why;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult request(const sim::Connection& c, uint32_t tag) {
    return send(sim::make_loopback_request(c.vpi, c.vci, static_cast<uint32_t>(c.flow), tag));
  }
  // The next record the simulator sent the stand-in, within kWait.
  ::testing::AssertionResult receive(sim::Record* r) {
    pollfd p{daemon.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kWait.count())) != 1) {
      return ::testing::AssertionFailure() << "nothing for the stand-in within " << kWait.count() << " ms";
    }
    *r = sim::Record{};
    if (::recv(daemon.fd(), r->data(), r->size(), 0) < 0) return ::testing::AssertionFailure() << "recv failed";
    return ::testing::AssertionSuccess();
  }
};

}  // namespace atmoam::ptest
