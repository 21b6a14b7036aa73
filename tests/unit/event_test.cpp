// The loopback failure event: decimal conversion, the environment variable
// cache, and the run of the event script.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event/event.h"
#include "registry/registry.h"
#include "tests/support/fake_core.h"

namespace atmoam::test {
namespace {

using Env = std::map<std::string, std::string>;

const char* const kEventVars[] = {"OAM_VPI", "OAM_VCI", "OAM_SCOPE", "OAM_NUM_FAIL", "OAM_EVENT"};

// A core whose environment is private to the test, so the host's
// variables neither leak in nor get changed.
struct EventCore : FakeCore {
  EventCore() { sys.env_passthrough = false; }

  std::size_t cache_nodes() const {
    std::size_t n = 0;
    for (const EnvCacheNode* node = &core.env.env_cache; node != nullptr; node = node->next) ++n;
    return n;
  }

  VpciRecord* record(uint8_t vpi, uint16_t vci) {
    VpciRecord* r = getVpciPtr(core, vpi, vci);
    EXPECT_NE(r, nullptr);
    return r;
  }
};

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

TEST(IntToDec, Values) {
  const struct {
    int32_t value;
    const char* text;
  } cases[] = {
      {0, "0"},          {1, "1"},           {9, "9"},           {10, "10"},
      {100, "100"},      {35, "35"},         {65535, "65535"},   {-1, "-1"},
      {-42, "-42"},      {-10, "-10"},       {INT32_MAX, "2147483647"},
      {INT32_MIN, "-2147483648"},
  };
  for (const auto& tc : cases) {
    char out[16];
    std::memset(out, 'X', sizeof out);
    int_to_dec(tc.value, out);
    EXPECT_STREQ(out, tc.text) << tc.value;
  }
}

TEST(SetEnvVar, ValueLengthAndNameChecks) {
  const std::string forty(40, 'v');
  const std::string forty_one(41, 'v');
  const struct {
    const char* name;
    const char* value;
    int result;
    const char* entry;  // the resulting environment entry, null when none
  } cases[] = {
      {"OAM_VPI", "12", 0, "OAM_VPI=12"},
      {"OAM_VPI", forty.c_str(), 0, nullptr},  // checked below
      {"OAM_VPI", forty_one.c_str(), -1, nullptr},
      {"", "1", -1, nullptr},
      {"OAM_VPI", nullptr, 0, "OAM_VPI="},
      {"OAM_VPI", "", 0, "OAM_VPI="},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "name '" << tc.name << "' value "
                                    << (tc.value != nullptr ? std::to_string(std::strlen(tc.value)) : "null"));
    EventCore fc;
    EXPECT_EQ(set_env_var(fc.core, tc.name, tc.value), tc.result);
    if (tc.result != 0) {
      EXPECT_TRUE(fc.sys.putenv_log.empty());
      EXPECT_EQ(fc.sys.allocation_calls(), 0u);
      EXPECT_EQ(fc.core.env.env_cache.text, nullptr);
      continue;
    }
    ASSERT_EQ(fc.sys.putenv_log.size(), 1u);
    const std::string want = tc.entry != nullptr ? tc.entry : std::string(tc.name) + "=" + tc.value;
    EXPECT_EQ(fc.sys.putenv_log[0], want);
    EXPECT_EQ(fc.sys.env(tc.name), want.substr(want.find('=') + 1));
    // Room for the name, "=", 40 characters and the terminator.
    ASSERT_EQ(fc.sys.allocation_sizes().size(), 1u);
    EXPECT_EQ(fc.sys.allocation_sizes()[0], std::strlen(tc.name) + 42);
  }
}

TEST(SetEnvVar, TooLongValueLeavesTheVariableAsItWas) {
  EventCore fc;
  ASSERT_EQ(set_env_var(fc.core, "OAM_SCOPE", "ETE"), 0);
  const std::size_t allocations = fc.sys.allocation_calls();
  EXPECT_EQ(set_env_var(fc.core, "OAM_SCOPE", std::string(41, 'x').c_str()), -1);
  EXPECT_EQ(fc.sys.env("OAM_SCOPE"), "ETE");
  EXPECT_STREQ(fc.core.env.env_cache.text, "OAM_SCOPE=ETE");
  EXPECT_EQ(fc.sys.allocation_calls(), allocations);
  EXPECT_EQ(fc.sys.putenv_log.size(), 1u);
}

TEST(SetEnvVar, SameVariableReusesItsBufferAndTheListKeepsOneNodePerName) {
  EventCore fc;
  ASSERT_EQ(set_env_var(fc.core, "OAM_VCI", "32"), 0);
  const char* buffer = fc.core.env.env_cache.text;
  ASSERT_EQ(set_env_var(fc.core, "OAM_VCI", std::string(40, '9').c_str()), 0);
  ASSERT_EQ(set_env_var(fc.core, "OAM_VCI", "7"), 0);
  EXPECT_EQ(fc.core.env.env_cache.text, buffer);
  EXPECT_STREQ(buffer, "OAM_VCI=7");
  EXPECT_EQ(fc.sys.env("OAM_VCI"), "7");
  EXPECT_EQ(fc.cache_nodes(), 1u);
  EXPECT_EQ(fc.sys.allocation_calls(), 1u);

  ASSERT_EQ(set_env_var(fc.core, "OAM_VPI", "1"), 0);
  ASSERT_EQ(set_env_var(fc.core, "OAM_EVENT", "E"), 0);
  ASSERT_EQ(set_env_var(fc.core, "OAM_VPI", "2"), 0);
  EXPECT_EQ(fc.cache_nodes(), 3u);
  EXPECT_EQ(fc.sys.allocation_calls(), 5u);  // a buffer, then node and buffer twice
  EXPECT_EQ(fc.sys.env("OAM_VPI"), "2");
  EXPECT_EQ(fc.sys.env("OAM_VCI"), "7");
  // Every buffer handed to putenv stays allocated.
  EXPECT_EQ(fc.sys.live_allocations(), 5u);
}

TEST(SetEnvVar, AllocationFailures) {
  {
    SCOPED_TRACE("buffer of the first node");
    EventCore fc;
    fc.sys.fail_allocation_at(1);
    EXPECT_EQ(set_env_var(fc.core, "OAM_VPI", "1"), -1);
    EXPECT_EQ(fc.core.env.env_cache.text, nullptr);
    EXPECT_TRUE(fc.sys.putenv_log.empty());
    EXPECT_EQ(set_env_var(fc.core, "OAM_VPI", "1"), 0);  // the node is used on the next try
    EXPECT_EQ(fc.cache_nodes(), 1u);
  }
  {
    SCOPED_TRACE("a new node");
    EventCore fc;
    ASSERT_EQ(set_env_var(fc.core, "OAM_VPI", "1"), 0);
    fc.sys.fail_allocation_at(1);
    EXPECT_EQ(set_env_var(fc.core, "OAM_VCI", "2"), -1);
    EXPECT_EQ(fc.cache_nodes(), 1u);
    EXPECT_EQ(fc.sys.env("OAM_VCI"), std::nullopt);
  }
  {
    SCOPED_TRACE("the buffer of a new node");
    EventCore fc;
    ASSERT_EQ(set_env_var(fc.core, "OAM_VPI", "1"), 0);
    fc.sys.fail_allocation_at(2);
    EXPECT_EQ(set_env_var(fc.core, "OAM_VCI", "2"), -1);
    EXPECT_EQ(fc.cache_nodes(), 2u);  // linked, without buffer
    EXPECT_EQ(fc.core.env.env_cache.next->text, nullptr);
    EXPECT_EQ(set_env_var(fc.core, "OAM_VCI", "2"), 0);
    EXPECT_EQ(fc.cache_nodes(), 2u);
    EXPECT_EQ(fc.sys.env("OAM_VCI"), "2");
  }
}

TEST(RaiseLbFailEvent, SetsTheFiveVariablesInOrderAndRunsTheScript) {
  const struct {
    const char* name;
    uint8_t vpi;
    uint16_t vci;
    int seg;
    Env env;
  } cases[] = {
      {"segment test on 0/35", 0, 35, 1,
       {{"OAM_VPI", "0"}, {"OAM_VCI", "35"}, {"OAM_SCOPE", "SEG"}, {"OAM_NUM_FAIL", "3"}, {"OAM_EVENT", "OAM_F5_LB_FAIL"}}},
      {"end-to-end test on path 8", 8, 0, 0,
       {{"OAM_VPI", "8"}, {"OAM_VCI", "0"}, {"OAM_SCOPE", "ETE"}, {"OAM_NUM_FAIL", "3"}, {"OAM_EVENT", "OAM_F4_LB_FAIL"}}},
      {"VCI 3 is F4", 2, 3, 1,
       {{"OAM_VPI", "2"}, {"OAM_VCI", "3"}, {"OAM_SCOPE", "SEG"}, {"OAM_NUM_FAIL", "3"}, {"OAM_EVENT", "OAM_F4_LB_FAIL"}}},
      {"VCI 4 is F4", 2, 4, 0,
       {{"OAM_VPI", "2"}, {"OAM_VCI", "4"}, {"OAM_SCOPE", "ETE"}, {"OAM_NUM_FAIL", "3"}, {"OAM_EVENT", "OAM_F4_LB_FAIL"}}},
      {"VCI 5 is F5", 2, 5, 0,
       {{"OAM_VPI", "2"}, {"OAM_VCI", "5"}, {"OAM_SCOPE", "ETE"}, {"OAM_NUM_FAIL", "3"}, {"OAM_EVENT", "OAM_F5_LB_FAIL"}}},
      {"largest VPI and VCI, any nonzero seg", 255, 65535, 7,
       {{"OAM_VPI", "255"}, {"OAM_VCI", "65535"}, {"OAM_SCOPE", "SEG"}, {"OAM_NUM_FAIL", "3"},
        {"OAM_EVENT", "OAM_F5_LB_FAIL"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EventCore fc;
    VpciRecord* rec = fc.record(tc.vpi, tc.vci);
    rec->fail_count = 6;  // the running count is not what is reported
    EXPECT_EQ(raise_lb_fail_event(fc.core, rec, tc.seg), 0);
    ASSERT_EQ(fc.sys.putenv_log.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(name_of(fc.sys.putenv_log[i]), kEventVars[i]);
    ASSERT_EQ(fc.sys.system_calls.size(), 1u);
    EXPECT_EQ(fc.sys.system_calls[0].command, "oam_event.sh 2> /dev/null");
    EXPECT_EQ(fc.sys.system_calls[0].oam_env, tc.env);
    EXPECT_EQ(fc.output(), "");
    // The variables stay set after the script.
    for (const auto& [name, value] : tc.env) EXPECT_EQ(fc.sys.env(name), value) << name;
  }
}

TEST(RaiseLbFailEvent, RunsTheConfiguredCommandLineAndIgnoresWhetherItStarted) {
  for (int spawn_errno : {0, ENOMEM, EAGAIN}) {
    EventCore fc;
    std::strcpy(fc.core.script_cmd, "/usr/local/bin/on-oam-fail --verbose >> /tmp/log");
    fc.sys.fail_spawn_errno = spawn_errno;
    EXPECT_EQ(raise_lb_fail_event(fc.core, fc.record(1, 32), 0), 0) << "errno " << spawn_errno;
    ASSERT_EQ(fc.sys.system_calls.size(), 1u);
    EXPECT_EQ(fc.sys.system_calls[0].command, "/usr/local/bin/on-oam-fail --verbose >> /tmp/log");
  }
}

TEST(RaiseLbFailEvent, SecondEventOverwritesAndAllocatesNothing) {
  EventCore fc;
  ASSERT_EQ(raise_lb_fail_event(fc.core, fc.record(0, 35), 1), 0);
  EXPECT_EQ(fc.cache_nodes(), 5u);
  const std::size_t allocations = fc.sys.allocation_calls();
  ASSERT_EQ(raise_lb_fail_event(fc.core, fc.record(8, 0), 0), 0);
  EXPECT_EQ(fc.sys.allocation_calls(), allocations + 1);  // only the VP record 8
  EXPECT_EQ(fc.cache_nodes(), 5u);
  ASSERT_EQ(fc.sys.system_calls.size(), 2u);
  const Env second = {{"OAM_VPI", "8"},
                      {"OAM_VCI", "0"},
                      {"OAM_SCOPE", "ETE"},
                      {"OAM_NUM_FAIL", "3"},
                      {"OAM_EVENT", "OAM_F4_LB_FAIL"}};
  EXPECT_EQ(fc.sys.system_calls[1].oam_env, second);
}

TEST(RaiseLbFailEvent, AVariableThatCannotBeSetStopsTheEventBeforeTheScript) {
  // The first event allocates a buffer for the static first node, then a
  // node and a buffer for each further variable: 9 allocations. Failing
  // each one in turn: -1, no script, earlier variables keep their values.
  for (std::size_t failing = 1; failing <= 9; ++failing) {
    SCOPED_TRACE(testing::Message() << "allocation " << failing << " fails");
    EventCore fc;
    VpciRecord* rec = fc.record(4, 44);
    fc.sys.fail_allocation_at(failing);
    EXPECT_EQ(raise_lb_fail_event(fc.core, rec, 1), -1);
    EXPECT_TRUE(fc.sys.system_calls.empty());
    const std::size_t set_before = failing / 2;  // 1: none, 2 and 3: one, 4 and 5: two, ...
    const Env full = {{"OAM_VPI", "4"},
                      {"OAM_VCI", "44"},
                      {"OAM_SCOPE", "SEG"},
                      {"OAM_NUM_FAIL", "3"},
                      {"OAM_EVENT", "OAM_F5_LB_FAIL"}};
    for (std::size_t i = 0; i < 5; ++i) {
      if (i < set_before) {
        EXPECT_EQ(fc.sys.env(kEventVars[i]), full.at(kEventVars[i])) << kEventVars[i];
      } else {
        EXPECT_EQ(fc.sys.env(kEventVars[i]), std::nullopt) << kEventVars[i];
      }
    }
    EXPECT_EQ(fc.output(), "");
    // Memory back: the next event goes through.
    EXPECT_EQ(raise_lb_fail_event(fc.core, rec, 1), 0);
    ASSERT_EQ(fc.sys.system_calls.size(), 1u);
    EXPECT_EQ(fc.sys.system_calls[0].oam_env, full);
    EXPECT_EQ(fc.cache_nodes(), 5u);
  }
}

// The real shell, with the real environment.
class RealShellEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    fc.sys.env_passthrough = true;
    fc.sys.run_shell = true;
  }

  std::string write_script(const std::string& name, const std::string& body) {
    const std::string path = fc.run_dir() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }

  void set_command(const std::string& cmd) {
    ASSERT_LT(cmd.size(), sizeof fc.core.script_cmd);
    std::strcpy(fc.core.script_cmd, cmd.c_str());
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  FakeCore fc;
};

TEST_F(RealShellEvent, ScriptSeesTheVariablesInItsEnvironment) {
  const std::string dump = fc.run_dir() + "/env.txt";
  const std::string script = write_script("dump.sh", "env > \"$1\"\n");
  set_command("sh " + script + " " + dump + " 2> /dev/null");
  VpciRecord* rec = getVpciPtr(fc.core, 0, 35);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(raise_lb_fail_event(fc.core, rec, 1), 0);

  const std::string env = read(dump);
  ASSERT_FALSE(env.empty()) << "the script did not run: " << dump;
  std::vector<std::string> lines;
  std::istringstream in(env);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("OAM_", 0) == 0) lines.push_back(line);
  }
  for (const char* want :
       {"OAM_VPI=0", "OAM_VCI=35", "OAM_SCOPE=SEG", "OAM_NUM_FAIL=3", "OAM_EVENT=OAM_F5_LB_FAIL"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << " missing in:\n" << env;
  }
}

TEST_F(RealShellEvent, ScriptThatExitsOneGivesZero) {
  const std::string marker = fc.run_dir() + "/ran";
  const std::string script = write_script("fail.sh", "echo \"$OAM_EVENT\" > \"$1\"\nexit 1\n");
  set_command("sh " + script + " " + marker);
  VpciRecord* rec = getVpciPtr(fc.core, 8, 0);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(raise_lb_fail_event(fc.core, rec, 0), 0);
  EXPECT_EQ(read(marker), "OAM_F4_LB_FAIL\n");
}

TEST_F(RealShellEvent, MissingScriptGivesZeroAndPrintsNothing) {
  set_command(fc.run_dir() + "/no-such-script.sh 2> /dev/null");
  VpciRecord* rec = getVpciPtr(fc.core, 1, 32);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(raise_lb_fail_event(fc.core, rec, 0), 0);
  EXPECT_EQ(fc.output(), "");
}

}  // namespace
}  // namespace atmoam::test
