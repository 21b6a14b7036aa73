// The simulated kernel module's relay of client records: it hands on what
// root sends, drops what anyone else sends (the daemon would), and never
// blocks, so a flood of client records cannot lock it and the daemon up.
#include <string>
#include <vector>

#include "tests/process/ctl_fixture.h"

namespace atmoam::ptest {
namespace {

class RelayTest : public CtlTest {};

TEST_F(RelayTest, ARecordOfANonRootSenderIsNotRelayed) {
  sim::ReceivedRecord rec;
  rec.bytes = sim::make_loopback_request(1, 32, 5, 1);
  rec.length = rec.bytes.size();
  rec.source_port = kernel().daemon_port() + 1;
  rec.source_uid = 65534;
  std::string why;
  EXPECT_FALSE(oamsim::relay_to_daemon(kernel(), rec, &why));
  EXPECT_EQ(why, "sent by uid 65534, not root");
  rec.source_uid = 0;
  EXPECT_TRUE(oamsim::relay_to_daemon(kernel(), rec, &why)) << why;
  ASSERT_TRUE(settle());
  EXPECT_TRUE(is_banner_then(daemon.out(), "l"));
}

TEST_F(RelayTest, AFloodOfClientRecordsDoesNotLockTheRelayAndTheDaemon) {
  // Every relayed record draws an answer from the daemon to the simulator:
  // with blocking sends both queues fill and both senders wait for ever.
  sim::NetlinkPort client;
  ASSERT_TRUE(client.ok()) << client.error();
  const sim::Record request = sim::make_loopback_request(1, 32, 5, 1);
  for (int i = 0; i < 20000; ++i) {
    std::string why;
    ASSERT_TRUE(client.send_to(kernel().port(), request.data(), request.size(), &why)) << why;
  }
  ASSERT_TRUE(settle());
  EXPECT_FALSE(daemon.exited()) << daemon.describe();
  // Whatever was dropped on the way, the daemon still answers.
  const std::size_t before = answers().size();
  ASSERT_TRUE(send(sim::make_loopback_request(1, 33, 5, 2)));
  ASSERT_TRUE(settle());
  EXPECT_EQ(answers().size(), before + 1);
}

}  // namespace
}  // namespace atmoam::ptest
