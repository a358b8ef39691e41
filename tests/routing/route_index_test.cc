// The kernel route index: additions and removals applied as the kernel
// announces them, against a plain set of the same routes.
#include "host/route_index.h"

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_kernel_routes.h"

namespace quenzo::routing {
namespace {

using test::MakeRoute;
using test::RouteSpec;

// The tests feed a RouteIndex the adds, replacements and removals a kernel would announce, then
// ask it by key, by table and for the main table's default routes. A key is destination, table and
// metric, while the index counts routes, so two routes that differ only in gateway share a key and
// both count. This helper builds such a key from a full route through KeyOf, so lookups get the
// same normalizing as the routes, such as table 0 read as 254.
host::RouteKey Key(const std::string& dst, std::uint32_t table, std::uint32_t metric) {
  return host::KeyOf(MakeRoute({.dst = dst, .table = table, .metric = metric}));
}

TEST(RouteIndexTest, NotificationsKeepTheIndexCurrent) {
  struct Op {
    enum { kAdd, kReplace, kRemove } kind;
    RouteSpec route;
  };
  // The probe is looked up after the last operation. The size counts routes and not keys, which
  // tells a dropped duplicate from a kept second route.
  struct Case {
    const char* name;
    std::vector<Op> ops;
    host::RouteKey probe;
    bool contains;
    std::size_t size;
  };
  const RouteSpec a{.dst = "10.0.0.0/8", .gateway = "192.0.2.1", .oif = 2, .metric = 5};
  // Same destination, table and metric as the route above, so the same key, but another gateway
  // makes it a separate route.
  const RouteSpec a_other_hop{.dst = "10.0.0.0/8", .gateway = "192.0.2.9", .oif = 2, .metric = 5};
  // For example, adding both routes and removing the first leaves size 1 and the key still
  // present. If the second comes as a replacement instead, it pushes the first out, so removing it
  // leaves size 0.
  const std::vector<Case> cases = {
      {"added", {{Op::kAdd, a}}, Key("10.0.0.0/8", 254, 5), true, 1},
      {"another metric is another key", {{Op::kAdd, a}}, Key("10.0.0.0/8", 254, 6), false, 1},
      {"another table is another key", {{Op::kAdd, a}}, Key("10.0.0.0/8", 100, 5), false, 1},
      {"table 0 reads as main",
       {{Op::kAdd, {.dst = "10.0.0.0/8", .table = 0, .metric = 5}}},
       Key("10.0.0.0/8", 254, 5),
       true,
       1},
      {"no destination is the default", {{Op::kAdd, {.gateway = "192.0.2.1"}}}, Key("0.0.0.0/0", 254, 0), true, 1},
      {"the same announcement twice is one route", {{Op::kAdd, a}, {Op::kAdd, a}}, Key("10.0.0.0/8", 254, 5), true, 1},
      {"removed", {{Op::kAdd, a}, {Op::kRemove, a}}, Key("10.0.0.0/8", 254, 5), false, 0},
      {"removal of an unknown route changes nothing",
       {{Op::kRemove, a}, {Op::kAdd, a}},
       Key("10.0.0.0/8", 254, 5),
       true,
       1},
      {"appended route of the same key stays when one goes",
       {{Op::kAdd, a}, {Op::kAdd, a_other_hop}, {Op::kRemove, a}},
       Key("10.0.0.0/8", 254, 5),
       true,
       1},
      {"a replacement takes the place of the key's routes",
       {{Op::kAdd, a}, {Op::kReplace, a_other_hop}, {Op::kRemove, a_other_hop}},
       Key("10.0.0.0/8", 254, 5),
       false,
       0},
      {"removed before the dump, added again after it",
       {{Op::kRemove, a}, {Op::kAdd, a}, {Op::kAdd, a}},
       Key("10.0.0.0/8", 254, 5),
       true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh index for each case, so no route carries over.
    host::RouteIndex index;
    for (const Op& op : c.ops) {
      const host::Route r = MakeRoute(op.route);
      if (op.kind == Op::kRemove) {
        index.Remove(r);
      } else {
        // The flag separates a replacement, which drops the key's earlier routes, from an append,
        // which keeps them.
        index.Add(r, op.kind == Op::kReplace);
      }
    }
    EXPECT_EQ(index.Contains(c.probe), c.contains);
    EXPECT_EQ(index.size(), c.size);
  }
}

// Many keys through growth and backward-shift deletions: every answer must
// match a plain set, whatever order routes come and go in.
TEST(RouteIndexTest, AgreesWithASetThroughGrowthAndDeletion) {
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  host::RouteIndex index;
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, int>> model;  // dst, metric, table, gw
  auto route_of = [](std::uint32_t n, std::uint32_t metric, std::uint32_t table, int gw) {
    RouteSpec s;
    s.dst = "10." + std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255) + ".0/24";
    s.metric = metric;
    s.table = table;
    s.gateway = "192.0.2." + std::to_string(gw);
    return s;
  };
  // The ranges allow 3000 * 3 * 2 = 18000 keys with two gateways each. Over 40000 steps many adds
  // repeat a held route and many removals name an absent one, and neither may upset the count.
  for (int step = 0; step < 40000; ++step) {
    const std::uint32_t n = rng() % 3000;
    const std::uint32_t metric = rng() % 3;
    const std::uint32_t table = 254 + rng() % 2;
    const int gw = 1 + static_cast<int>(rng() % 2);
    const host::Route r = MakeRoute(route_of(n, metric, table, gw));
    if (rng() % 3 == 0) {
      index.Remove(r);
      model.erase({n, metric, table, gw});
    } else {
      index.Add(r);
      model.insert({n, metric, table, gw});
    }
  }
  EXPECT_EQ(index.size(), model.size());
  for (std::uint32_t n = 0; n < 3000; ++n) {
    for (std::uint32_t metric = 0; metric < 3; ++metric) {
      for (std::uint32_t table : {254U, 255U}) {
        // A key is present while either gateway's route is. The key below is built with gateway 1
        // in both cases, because the gateway is not part of it.
        const bool expected = model.contains({n, metric, table, 1}) || model.contains({n, metric, table, 2});
        const host::RouteKey key = host::KeyOf(MakeRoute(route_of(n, metric, table, 1)));
        ASSERT_EQ(index.Contains(key), expected) << n << " " << metric << " " << table;
      }
    }
  }
  // A table is held while any of its routes is, through replacements too.
  EXPECT_TRUE(index.HoldsTable(254) && index.HoldsTable(255) && index.HoldsTable(0));
  EXPECT_FALSE(index.HoldsTable(256));
  // A replacement (another gateway) of a key that table 255 holds drops
  // the routes it replaces; their removals later change nothing.
  auto held = std::find_if(model.begin(), model.end(), [](const auto& m) { return std::get<2>(m) == 255; });
  ASSERT_NE(held, model.end());
  // The loop only used gateways 1 and 2, so gateway 3 is sure to be a route the index has not
  // seen.
  const host::Route replacement = MakeRoute(route_of(std::get<0>(*held), std::get<1>(*held), 255, 3));
  index.Add(replacement, /*replace=*/true);
  // The model still lists the routes that the replacement dropped. Removing those again must not
  // lower table 255's count a second time, or the table would seem empty while the replacement is
  // there.
  for (const auto& [n, metric, table, gw] : model) {
    if (table == 255) {
      index.Remove(MakeRoute(route_of(n, metric, table, gw)));
    }
  }
  EXPECT_TRUE(index.HoldsTable(255)) << "the replacement is still held";
  // This is the last route of table 255, so the table must be let go now, while 254 keeps its own.
  index.Remove(replacement);
  EXPECT_FALSE(index.HoldsTable(255));
  EXPECT_TRUE(index.HoldsTable(254));
  index.Clear();
  EXPECT_FALSE(index.HoldsTable(254));
}

TEST(RouteIndexTest, KeepsTheMainTablesDefaultRoutes) {
  host::RouteIndex index;
  const RouteSpec dhcp{.gateway = "192.0.2.1", .oif = 2, .protocol = 16};
  const RouteSpec ours{.gateway = "192.0.2.2", .oif = 2, .metric = 1, .protocol = 4};
  index.Add(MakeRoute(dhcp));
  index.Add(MakeRoute(ours));
  index.Add(MakeRoute({.gateway = "192.0.2.3", .table = 100}));         // another table
  index.Add(MakeRoute({.dst = "10.0.0.0/8", .gateway = "192.0.2.3"}));  // not a default
  // Announced a second time, the route must not appear twice among the defaults.
  index.Add(MakeRoute(dhcp));
  ASSERT_EQ(index.MainDefaults().size(), 2U);
  // The DHCP route was added first and keeps its place after the repeat.
  EXPECT_EQ(index.MainDefaults()[0].protocol, 16);
  index.Remove(MakeRoute(dhcp));
  ASSERT_EQ(index.MainDefaults().size(), 1U);
  EXPECT_EQ(index.MainDefaults()[0].priority, 1U);
  // A replacement of metric 1 drops the route it replaced.
  index.Add(MakeRoute({.gateway = "192.0.2.9", .oif = 3, .metric = 1}), true);
  ASSERT_EQ(index.MainDefaults().size(), 1U);
  // The gateway tells the new route from the replaced one, as both have metric 1.
  EXPECT_EQ(index.MainDefaults()[0].gateway->ToString(), "192.0.2.9");
}

}  // namespace
}  // namespace quenzo::routing
