// The connection registry: lookup order, creation with defaults, and what
// an allocation failure leaves behind.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/report.h"
#include "registry/registry.h"
#include "tests/support/fake_core.h"
#include "tests/support/registry_view.h"

namespace atmoam::test {
namespace {

using Pair = std::pair<int, int>;

const int32_t kDefaults[kFsmTimerCount] = {350, 250, 350, 250, 0};
const int32_t kZeros[kFsmTimerCount] = {0, 0, 0, 0, 0};

bool fsm_is(const VpciRecord* r, const int32_t (&want)[kFsmTimerCount]) {
  return std::memcmp(r->fsm_timer, want, sizeof want) == 0;
}

// The registry flattened: each VP record followed by its VC records.
std::vector<Pair> layout(const Core& core) {
  std::vector<Pair> v;
  for (const VpciRecord* vp = core.registry.vpciHead; vp != nullptr; vp = vp->next) {
    v.emplace_back(vp->vpi, vp->vci);
    for (const VpciRecord* vc = vp->child; vc != nullptr; vc = vc->next) {
      v.emplace_back(vc->vpi, vc->vci);
      EXPECT_EQ(vc->child, nullptr) << "VC record " << int{vc->vpi} << "/" << vc->vci << " has a child";
    }
  }
  return v;
}

const VpciRecord* find(const Core& core, int vpi, int vci) { return find_record(core, vpi, vci); }

// A new record is zero apart from its address and, where it gets them,
// the FSM defaults.
void expect_fresh(const VpciRecord* r) {
  EXPECT_EQ(r->lb_state, 0);
  EXPECT_EQ(r->lb_active[0] | r->lb_active[1], 0);
  EXPECT_EQ(r->corr_tag[0] | r->corr_tag[1], 0u);
  EXPECT_EQ(r->resp_timer[0] | r->resp_timer[1] | r->tx_timer[0] | r->tx_timer[1], 0u);
  EXPECT_EQ(r->remaining | r->rx_count | r->rtt_max | r->rtt_min | r->rtt_sum | r->resp_timeout, 0u);
  EXPECT_EQ(r->counted, 0);
  EXPECT_EQ(r->fail_count, 0u);
  for (uint32_t c : r->counters) EXPECT_EQ(c, 0u);
}

TEST(GetVpciPtr, CreationOrderAndDefaults) {
  // Each case: lookups in order; then the registry layout and which records
  // hold the FSM defaults.
  const struct {
    const char* name;
    std::vector<Pair> lookups;
    std::vector<Pair> layout;
    std::vector<Pair> with_defaults;
  } cases[] = {
      {"first VC creates its VP without defaults", {{1, 32}}, {{1, 0}, {1, 32}}, {{1, 32}}},
      {"first VP gets the defaults", {{1, 0}}, {{1, 0}}, {{1, 0}}},
      {"VP found later keeps zeros", {{1, 32}, {1, 0}}, {{1, 0}, {1, 32}}, {{1, 32}}},
      {"new VP appended", {{1, 32}, {2, 40}}, {{1, 0}, {1, 32}, {2, 0}, {2, 40}}, {{1, 32}, {2, 40}}},
      {"VCs appended in creation order",
       {{1, 32}, {1, 33}, {1, 34}},
       {{1, 0}, {1, 32}, {1, 33}, {1, 34}},
       {{1, 32}, {1, 33}, {1, 34}}},
      {"first VC below an existing VP", {{1, 0}, {1, 32}}, {{1, 0}, {1, 32}}, {{1, 0}, {1, 32}}},
      {"VPs keep creation order, not numeric",
       {{9, 0}, {3, 0}, {200, 5}},
       {{9, 0}, {3, 0}, {200, 0}, {200, 5}},
       {{9, 0}, {3, 0}, {200, 5}}},
      {"VPI 0 is ordinary", {{0, 0}, {0, 35}}, {{0, 0}, {0, 35}}, {{0, 0}, {0, 35}}},
      {"VCI 3 and 4 are ordinary VCIs", {{5, 3}, {5, 4}}, {{5, 0}, {5, 3}, {5, 4}}, {{5, 3}, {5, 4}}},
      {"top VCI and VPI", {{255, 65535}}, {{255, 0}, {255, 65535}}, {{255, 65535}}},
      {"repeated lookups change nothing", {{1, 32}, {1, 32}, {1, 0}, {1, 32}}, {{1, 0}, {1, 32}}, {{1, 32}}},
      {"VCs of different VPs stay apart",
       {{1, 32}, {2, 32}, {1, 33}},
       {{1, 0}, {1, 32}, {1, 33}, {2, 0}, {2, 32}},
       {{1, 32}, {2, 32}, {1, 33}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCore fc;
    for (const auto& [vpi, vci] : tc.lookups) {
      const VpciRecord* r = getVpciPtr(fc.core, static_cast<uint8_t>(vpi), static_cast<uint16_t>(vci));
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->vpi, vpi);
      EXPECT_EQ(r->vci, vci);
      EXPECT_EQ(r, find(fc.core, vpi, vci));
    }
    EXPECT_EQ(layout(fc.core), tc.layout);
    for (const auto& [vpi, vci] : tc.layout) {
      const VpciRecord* r = find(fc.core, vpi, vci);
      bool wants_defaults = false;
      for (const auto& d : tc.with_defaults) wants_defaults |= d == Pair{vpi, vci};
      EXPECT_TRUE(fsm_is(r, wants_defaults ? kDefaults : kZeros)) << vpi << "/" << vci;
      expect_fresh(r);
    }
    EXPECT_EQ(fc.output(), "");
    EXPECT_EQ(fc.sys.live_allocations(), tc.layout.size());
  }
}

TEST(GetVpciPtr, SamePairTwiceIsTheSamePointerAndChangesNothing) {
  FakeCore fc;
  VpciRecord* first = getVpciPtr(fc.core, 7, 70);
  ASSERT_NE(first, nullptr);
  first->counters[kCounterFarEndRequests] = 5;
  first->fsm_timer[0] = 123;
  const std::size_t allocations = fc.sys.allocation_calls();
  VpciRecord* again = getVpciPtr(fc.core, 7, 70);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->counters[kCounterFarEndRequests], 5u);
  EXPECT_EQ(again->fsm_timer[0], 123);  // the defaults are not given again
  EXPECT_EQ(fc.sys.allocation_calls(), allocations);

  VpciRecord* vp = getVpciPtr(fc.core, 7, 0);
  vp->fail_count = 9;
  EXPECT_EQ(getVpciPtr(fc.core, 7, 0), vp);
  EXPECT_EQ(vp->fail_count, 9u);
  EXPECT_TRUE(fsm_is(vp, kZeros));
}

TEST(GetVpciPtr, AllocationFailures) {
  // Each case: lookups that succeed first, then the failing lookup with
  // the n-th allocation of that call failing; what is printed, and the
  // layout left behind.
  const struct {
    const char* name;
    std::vector<Pair> before;
    Pair lookup;
    std::size_t failing_allocation;
    const char* message;
    std::vector<Pair> layout;
  } cases[] = {
      {"empty registry, VP", {}, {1, 0}, 1, "\n No Memory!!", {}},
      {"empty registry, VP of a VC", {}, {1, 32}, 1, "\n No Memory!!", {}},
      {"empty registry, first VC", {}, {1, 32}, 2, "\n No Memory!!", {{1, 0}}},
      {"new VP behind others", {{1, 0}}, {2, 0}, 1, "\n No Memory!!", {{1, 0}}},
      {"new VP's first VC", {{1, 0}}, {2, 40}, 2, "\n No Memory!!", {{1, 0}, {2, 0}}},
      {"first VC of an existing VP", {{1, 0}}, {1, 32}, 1, "\n No Memory!!", {{1, 0}}},
      {"VC behind other VCs", {{1, 32}, {1, 33}}, {1, 34}, 1, "\n malloc failue no memory", {{1, 0}, {1, 32}, {1, 33}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCore fc;
    for (const auto& [vpi, vci] : tc.before) ASSERT_NE(getVpciPtr(fc.core, vpi, vci), nullptr);
    fc.sys.fail_allocation_at(tc.failing_allocation);
    EXPECT_EQ(getVpciPtr(fc.core, static_cast<uint8_t>(tc.lookup.first), static_cast<uint16_t>(tc.lookup.second)),
              nullptr);
    EXPECT_EQ(fc.output(), tc.message);
    EXPECT_EQ(layout(fc.core), tc.layout);
    EXPECT_EQ(fc.sys.live_allocations(), tc.layout.size());

    // Nothing was half-linked: the next lookup creates what is missing and
    // reuses what is there.
    VpciRecord* r = getVpciPtr(fc.core, static_cast<uint8_t>(tc.lookup.first), static_cast<uint16_t>(tc.lookup.second));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->vpi, tc.lookup.first);
    EXPECT_EQ(r->vci, tc.lookup.second);
    EXPECT_TRUE(fsm_is(r, kDefaults));
    std::vector<Pair> grown = layout(fc.core);
    EXPECT_EQ(std::count(grown.begin(), grown.end(), Pair{tc.lookup.first, 0}), 1);
    EXPECT_EQ(std::count(grown.begin(), grown.end(), tc.lookup), 1);
  }
}

TEST(GetVpciPtr, VpLeftByAFailedVcAllocationIsUsableAndKeepsZeros) {
  FakeCore fc;
  fc.sys.fail_allocation_at(2);
  EXPECT_EQ(getVpciPtr(fc.core, 1, 32), nullptr);
  EXPECT_EQ(fc.new_output(), "\n No Memory!!");
  const VpciRecord* vp = fc.core.registry.vpciHead;
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(vp->vpi, 1);
  EXPECT_EQ(vp->vci, 0);
  EXPECT_EQ(vp->child, nullptr);
  EXPECT_EQ(vp->next, nullptr);
  // It was made as a parent, so it keeps zeros; a lookup of it now finds
  // it and does not give it the defaults.
  EXPECT_TRUE(fsm_is(vp, kZeros));
  EXPECT_EQ(getVpciPtr(fc.core, 1, 0), vp);
  EXPECT_TRUE(fsm_is(vp, kZeros));
  const std::size_t before = fc.sys.allocation_calls();
  const VpciRecord* vc = getVpciPtr(fc.core, 1, 32);
  ASSERT_NE(vc, nullptr);
  EXPECT_EQ(fc.sys.allocation_calls(), before + 1);  // only the VC record
  EXPECT_EQ(vp->child, vc);
  EXPECT_EQ(fc.new_output(), "");
}

// Connections made in an order that mixes paths and channels: the expected
// layout (each path in the order of its first connection, its channels in
// the order they came) and the pairs in the order they are made.
struct Mixed {
  std::vector<Pair> pairs;
  std::vector<Pair> layout;
};

Mixed mixed_connections(std::size_t n) {
  constexpr int kVpis[] = {1, 0, 255, 8, 77};
  Mixed m;
  std::vector<std::vector<Pair>> per_path(std::size(kVpis));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t path = i % std::size(kVpis);
    // A step prime to 65535 visits every VCI from 1 up once, out of order.
    const int vci = static_cast<int>((i * 7919) % 65535) + 1;
    m.pairs.emplace_back(kVpis[path], vci);
    per_path[path].emplace_back(kVpis[path], vci);
  }
  for (std::size_t path = 0; path < std::size(kVpis) && path < n; ++path) {
    m.layout.emplace_back(kVpis[path], 0);
    m.layout.insert(m.layout.end(), per_path[path].begin(), per_path[path].end());
  }
  return m;
}

void expect_each_found_as_itself(FakeCore& fc, const std::vector<Pair>& pairs,
                                 const std::vector<const VpciRecord*>& made) {
  const std::size_t calls = fc.sys.allocation_calls();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto [vpi, vci] = pairs[i];
    ASSERT_EQ(find(fc.core, vpi, vci), made[i]) << vpi << "/" << vci;
    ASSERT_EQ(getVpciPtr(fc.core, static_cast<uint8_t>(vpi), static_cast<uint16_t>(vci)), made[i]) << vpi << "/" << vci;
  }
  EXPECT_EQ(fc.sys.allocation_calls(), calls);  // found, nothing made
  EXPECT_EQ(fc.new_output(), "");
}

TEST(RegistryIndex, ManyConnectionsKeepTheirOrderAndEachIsFoundAsItself) {
  // Enough for the table to grow several times, and for collisions.
  for (const std::size_t n : {std::size_t{1}, std::size_t{17}, std::size_t{5000}}) {
    SCOPED_TRACE(n);
    FakeCore fc;
    const Mixed m = mixed_connections(n);
    std::vector<const VpciRecord*> made;
    for (const auto& [vpi, vci] : m.pairs) {
      made.push_back(getVpciPtr(fc.core, static_cast<uint8_t>(vpi), static_cast<uint16_t>(vci)));
      ASSERT_NE(made.back(), nullptr);
      ASSERT_TRUE(fsm_is(made.back(), kDefaults));
    }
    EXPECT_EQ(layout(fc.core), m.layout);
    expect_each_found_as_itself(fc, m.pairs, made);
    // Pairs never made are not found: a channel of a path that exists, a
    // path that does not.
    EXPECT_EQ(find(fc.core, 1, 65535), nullptr);
    EXPECT_EQ(find(fc.core, 2, 32), nullptr);
  }
}

TEST(RegistryIndex, ATableThatCannotGrowLeavesTheRecordsToTheWalkAndSaysNothing) {
  FakeCore fc;
  // Every allocation but a record's fails: the index stays at its first
  // size, and the records beyond it are made all the same.
  fc.sys.fail_allocation_if = [](std::size_t size) { return size != sizeof(VpciRecord); };
  const Mixed m = mixed_connections(300);
  std::vector<const VpciRecord*> made;
  for (std::size_t i = 0; i < m.pairs.size(); ++i) {
    const auto [vpi, vci] = m.pairs[i];
    if (i == 200) fc.sys.fail_allocation_if = nullptr;  // memory again: the walk stays
    made.push_back(getVpciPtr(fc.core, static_cast<uint8_t>(vpi), static_cast<uint16_t>(vci)));
    ASSERT_NE(made.back(), nullptr) << vpi << "/" << vci;
  }
  EXPECT_GT(fc.sys.failed_allocations(), 0u);
  EXPECT_EQ(fc.new_output(), "");
  EXPECT_EQ(layout(fc.core), m.layout);
  expect_each_found_as_itself(fc, m.pairs, made);
}

}  // namespace
}  // namespace atmoam::test
