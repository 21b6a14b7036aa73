// atm-oamsim's channel settings for the far end's AIS and RDI cells: what
// each text sets up, and the message for each text it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/oamsim/options.h"

namespace atmoam::oamsim {
namespace {

using sim::Flow;
using std::chrono::milliseconds;

std::string to_text(const AlarmSetup& a) {
  return std::string(sim::to_string(a.alarm)) + (a.flow == Flow::kEndToEnd ? " ete " : " seg ") +
         std::to_string(a.start.count()) + "+" + std::to_string(a.duration.count());
}

std::string to_text(const std::vector<AlarmSetup>& alarms) {
  std::string s;
  for (const AlarmSetup& a : alarms) s += (s.empty() ? "" : ", ") + to_text(a);
  return s;
}

TEST(OamsimChannelTest, AlarmSettingsSetUpTheirCells) {
  struct Case {
    const char* text;
    uint16_t vci;
    const char* alarms;  // alarm, flow, start+duration in ms
  };
  const Case cases[] = {
      {"8/35,ais=5", 35, "AIS ete 0+5000"},
      {"8/35,ais=2+5", 35, "AIS ete 2000+5000"},
      {"8/35,rdi=0.5+1.25", 35, "RDI ete 500+1250"},
      {"8/35,segment-ais=3,segment-rdi=1+2", 35, "AIS seg 0+3000, RDI seg 1000+2000"},
      {"8/35,ais=5,segment-ais=5,rdi=0+3600", 35, "AIS ete 0+5000, AIS seg 0+5000, RDI ete 0+3600000"},
      {"8/35,ais=5,ais=1+2", 35, "AIS ete 1000+2000"},  // the later one replaces the earlier
      {"8/35,delay=20", 35, ""},
      // A path's F4 flows: the VCI says which.
      {"8/4,ais=2+5", 4, "AIS ete 2000+5000"},
      {"8/3,rdi=5", 3, "RDI seg 0+5000"},
      {"8/3,ais=1,rdi=2", 3, "AIS seg 0+1000, RDI seg 0+2000"},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto ch = parse_channel(c.text, &why);
    ASSERT_TRUE(ch.has_value()) << c.text << ": " << why;
    EXPECT_EQ(ch->vpi, 8) << c.text;
    EXPECT_EQ(ch->vci, c.vci) << c.text;
    EXPECT_EQ(to_text(ch->alarms), c.alarms) << c.text;
  }
  // The alarms leave the loopback settings as they were.
  std::string why;
  const auto both = parse_channel("8/35,delay=20,ais=5,loss=10,requests=500", &why);
  ASSERT_TRUE(both.has_value()) << why;
  EXPECT_EQ(both->policy.delay, milliseconds(20));
  EXPECT_DOUBLE_EQ(both->policy.loss, 0.1);
  EXPECT_EQ(both->requests, milliseconds(500));
  EXPECT_EQ(to_text(both->alarms), "AIS ete 0+5000");
}

TEST(OamsimChannelTest, BadAlarmSettingsAreRefusedWithWhy) {
  struct Case {
    const char* text;
    const char* why;  // after "channel 'TEXT': "
  };
  const Case cases[] = {
      {"8/35,ais", "setting 'ais' needs a value (ais=...)"},
      {"8/35,ais=", "ais '' is not [START+]SECONDS (for example 5 or 2+5)"},
      {"8/35,ais=+5", "ais '+5' is not [START+]SECONDS (for example 5 or 2+5)"},
      {"8/35,rdi=2+", "rdi '2+' is not [START+]SECONDS (for example 5 or 2+5)"},
      {"8/35,ais=1+2+3", "ais '1+2+3' is not [START+]SECONDS (for example 5 or 2+5)"},
      {"8/35,ais=0", "ais needs a time above 0 s"},
      {"8/35,segment-rdi=2+0", "segment-rdi needs a time above 0 s"},
      {"8/35,ais=x", "ais 'x' is not a decimal number"},
      {"8/35,ais=x+5", "ais start 'x' is not a decimal number"},
      {"8/35,ais=1.2345", "ais '1.2345' is not a number of seconds (for example 2 or 0.5)"},
      {"8/35,ais=3601", "ais 3601 is out of range: 0 to 3600"},
      {"8/35,aiss=5", "unknown setting 'aiss=5'"},
      {"8/4,delay=5,ais=5", "VCI 4 carries the path's end-to-end F4 cells: only ais= and rdi= apply, not 'delay=5'"},
      {"8/3,segment-ais=5", "VCI 3 carries the path's segment F4 cells: only ais= and rdi= apply, not 'segment-ais=5'"},
      {"8/4", "VCI 4 carries the path's end-to-end F4 cells: give ais= or rdi="},
      {"8/0,ais=5", "VCI 0 is no channel of F5 loopback cells"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(parse_channel(c.text, &why).has_value()) << c.text;
    EXPECT_EQ(why, std::string("channel '") + c.text + "': " + c.why);
  }
  std::string why;
  EXPECT_FALSE(parse_policy("ais=5", &why).has_value());
  EXPECT_EQ(why, "default 'ais=5': unknown setting 'ais=5'") << "alarms belong to a channel";
}

}  // namespace
}  // namespace atmoam::oamsim
