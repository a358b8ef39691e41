// The route listing from recorded kernel routes: protocol names, "kr-" ids,
// the merge with stored routes, ECMP flags, order, and the JSON answer.
#include "routing/listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "fake_kernel_routes.h"
#include "routing/routes.h"
#include "test_util.h"

namespace quenzo::routing {
namespace {

using ::testing::ElementsAre;
using test::MakeRoute;
using test::Route;
using test::RouteSpec;

// The listing tests turn RouteSpec records into kernel routes with MakeRoute, hand them one by one
// to AddKernelRoute, call Finish with table names, link names and stored routes, and then read the
// result with ToItems or ToJSON. The smaller tests below call the name, table and destination
// helpers directly. The link numbers here differ from the digits in the names, as 4 is eth1, so a
// listing that built the name from the number would fail.
const std::unordered_map<int, std::string> kLinks = {{2, "eth0"}, {3, "eth3"}, {4, "eth1"}};

// Only table 200 gets a name. Main is known without an entry, and a table such as 300 has to fall
// back to its number.
TableMap Tables() {
  TableMap t;
  t.Set(200, "isp2");
  return t;
}

// Finish runs once, after the last kernel route is added, because it matches the stored routes
// against what was collected. Without stored routes the result holds kernel entries only.
RouteListing List(const std::vector<RouteSpec>& kernel, const std::vector<RouteItem>& stored = {}) {
  RouteListing l;
  for (const RouteSpec& s : kernel) {
    l.AddKernelRoute(MakeRoute(s));
  }
  l.Finish(Tables(), kLinks, stored);
  return l;
}

TEST(RouteProtocolNameTest, ByProtocolAndMetric) {
  struct Case {
    int protocol;
    std::uint32_t metric;
    bool direct;
    bool multicast;
    const char* name;
  };
  // The rows fix which input wins. Multicast beats direct, so the first row is not "connected".
  // For protocol 12 the metric decides: 200 gives ibgp, 110 ospf, 120 rip, and an unlisted 999
  // falls back to bgp. The unknown protocol 99 is connected when direct; otherwise metric 110
  // still gives ospf, and 7 ends as static.
  const Case cases[] = {
      {2, 0, true, true, "multicast"},   {2, 0, true, false, "connected"}, {3, 0, false, false, "boot"},
      {4, 20, false, false, "static"},   {11, 0, false, false, "zebra"},   {12, 20, false, false, "bgp"},
      {12, 200, false, false, "ibgp"},   {12, 110, false, false, "ospf"},  {12, 120, false, false, "rip"},
      {12, 999, false, false, "bgp"},    {186, 0, false, false, "bgp"},    {16, 0, false, false, "dhcp"},
      {42, 0, false, false, "babel"},    {188, 0, false, false, "ospf"},   {189, 0, false, false, "rip"},
      {99, 0, true, false, "connected"}, {99, 110, false, false, "ospf"},  {99, 7, false, false, "static"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RouteProtocolName(c.protocol, c.metric, c.direct, c.multicast), c.name) << c.protocol << " " << c.metric;
  }
}

TEST(RouteListingTest, KernelEntries) {
  struct Case {
    const char* name;
    RouteSpec route;
    const char* id;
    const char* protocol;
    bool connect, dynamic, is_static;
    const char* table;
  };
  const std::vector<Case> cases = {
      {"a default route",
       {.gateway = "192.0.2.1", .oif = 2, .protocol = 3},
       "kr-254-0.0.0.0_0-192.0.2.1",
       "boot",
       false,
       false,
       true,
       "main"},
      {"a route onto a link",
       {.dst = "10.9.0.0/16", .oif = 3, .protocol = 3},
       "kr-254-10.9.0.0_16-eth3",
       "boot",
       false,
       false,
       true,
       "main"},
      {"a connected network",
       {.dst = "10.0.0.0/24", .oif = 2, .protocol = 2, .scope = 253},
       "kr-254-10.0.0.0_24-eth0",
       "connected",
       true,
       false,
       false,
       "main"},
      {"BGP from the routing daemon",
       {.dst = "198.18.0.0/15", .gateway = "192.0.2.7", .metric = 20, .protocol = 12},
       "kr-254-198.18.0.0_15-192.0.2.7",
       "bgp",
       false,
       true,
       false,
       "main"},
      {"iBGP",
       {.dst = "198.18.0.0/15", .gateway = "192.0.2.7", .metric = 200, .protocol = 12},
       "kr-254-198.18.0.0_15-192.0.2.7",
       "ibgp",
       false,
       true,
       false,
       "main"},
      {"OSPF",
       {.dst = "198.18.0.0/15", .gateway = "192.0.2.7", .metric = 110, .protocol = 12},
       "kr-254-198.18.0.0_15-192.0.2.7",
       "ospf",
       false,
       true,
       false,
       "main"},
      {"DHCP",
       {.gateway = "192.0.2.1", .oif = 2, .metric = 100, .protocol = 16},
       "kr-254-0.0.0.0_0-192.0.2.1",
       "dhcp",
       false,
       true,
       false,
       "main"},
      {"a custom table by name",
       {.dst = "10.0.0.0/8", .gateway = "192.0.2.1", .table = 200, .protocol = 4},
       "kr-200-10.0.0.0_8-192.0.2.1",
       "static",
       false,
       false,
       true,
       "isp2"},
      {"a table without a name",
       {.dst = "10.0.0.0/8", .gateway = "192.0.2.1", .table = 300, .protocol = 4},
       "kr-300-10.0.0.0_8-192.0.2.1",
       "static",
       false,
       false,
       true,
       "300"},
      {"a link the listing does not know",
       {.dst = "10.8.0.0/16", .oif = 99, .protocol = 3},
       "kr-254-10.8.0.0_16-",
       "boot",
       false,
       false,
       true,
       "main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = List({c.route}).ToItems();
    // Stops the case here when the count is wrong, since the next line reads the first item.
    ASSERT_EQ(items.size(), 1U);
    const RouteItem& r = items[0];
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.protocol, c.protocol);
    EXPECT_EQ(r.connect, c.connect);
    EXPECT_EQ(r.dynamic, c.dynamic);
    EXPECT_EQ(r.is_static, c.is_static);
    EXPECT_EQ(r.routing_table, c.table);
    // The number is compared with the spec's own table, so rows that name no table check the 254
    // in their ids as well.
    EXPECT_EQ(r.table_id, c.route.table);
    EXPECT_TRUE(r.active);
    EXPECT_EQ(r.distance, c.route.metric);
  }
}

// A kernel route with several hops is listed as one item per hop, each with its own id and
// interface. The second value of a hop is a link number: 2 is eth0 and 4 is eth1.
TEST(RouteListingTest, MultipathAndMulticast) {
  auto items = List({{.dst = "10.0.0.0/8", .metric = 1, .protocol = 4, .hops = {{"192.0.2.1", 2}, {"198.51.100.1", 4}}},
                     {.dst = "224.0.0.0/4", .oif = 2, .protocol = 3, .type = 5}})
                   .ToItems();
  // Two hops and the one multicast route make three items.
  ASSERT_EQ(items.size(), 3U);
  EXPECT_EQ(items[0].id, "kr-254-10.0.0.0_8-192.0.2.1");
  EXPECT_EQ(items[0].interface, "eth0");
  EXPECT_EQ(items[1].id, "kr-254-10.0.0.0_8-198.51.100.1");
  EXPECT_EQ(items[1].interface, "eth1");
  for (int i : {0, 1}) {
    EXPECT_TRUE(items[i].ecmp);
    EXPECT_TRUE(items[i].is_multipath);
  }
  // Protocol 3 alone would read as boot; the route's type 5 is what turns it into multicast.
  EXPECT_EQ(items[2].protocol, "multicast");
  EXPECT_TRUE(items[2].multicast);
  EXPECT_FALSE(items[2].ecmp);
}

TEST(RouteListingTest, MergeWithStoredRoutes) {
  // The stored distance 5 differs from the kernel route's metric 0, and the two must still be
  // matched.
  RouteItem lent = Route("10.0.0.0/8", "192.0.2.1", "", 5, "main");
  lent.id = "route-1";
  lent.comment = "uplink";
  lent.health_status = "online";
  lent.health_rtt_ms = 3.5;
  // An empty gateway matches whichever gateway the kernel has for that destination and table.
  RouteItem any_gateway = Route("10.1.0.0/16", "", "", 0, "main");
  any_gateway.id = "route-2";
  // The destination has no prefix length, while the kernel's route says /32. The match compares
  // the text, so the two stay separate rows.
  RouteItem bare = Route("10.1.2.3", "192.0.2.1", "", 0, "main");
  bare.id = "route-3";
  RouteItem disabled = Route("10.3.0.0/16", "192.0.2.1", "", 0, "main");
  disabled.id = "route-4";
  disabled.disabled = true;
  // The stored route names its table and the kernel gives number 200, so the match depends on the
  // table map.
  RouteItem custom = Route("10.4.0.0/16", "192.0.2.1", "", 0, "isp2");
  custom.id = "route-5";
  // An earlier stored route's copy is matched by a later one.
  RouteItem first = Route("10.5.0.0/16", "192.0.2.9", "", 0, "main");
  first.id = "route-6";
  RouteItem second = Route("10.5.0.0/16", "", "", 0, "main");
  second.id = "route-7";
  second.comment = "second";

  RouteListing l = List(
      {
          {.dst = "10.0.0.0/8", .gateway = "192.0.2.1", .oif = 2, .metric = 0, .protocol = 3},
          {.dst = "10.1.0.0/16", .gateway = "198.51.100.1", .protocol = 4},
          {.dst = "10.1.0.0/16", .gateway = "192.0.2.1", .protocol = 4},
          {.dst = "10.1.2.3/32", .gateway = "192.0.2.1", .protocol = 4},
          {.dst = "10.4.0.0/16", .gateway = "192.0.2.1", .table = 200, .protocol = 4},
      },
      {lent, any_gateway, bare, disabled, custom, first, second});
  auto items = l.ToItems();
  std::vector<std::string> ids;
  for (const RouteItem& r : items) {
    ids.push_back(r.routing_table + " " + r.dst_address + " " + r.gateway + " " + r.id);
  }
  // Eight rows: five kernel routes, plus copies for route-3, route-4 and the pair route-6 and
  // route-7. They are ordered by table, destination and gateway, so the isp2 row comes first
  // although its kernel route was added last.
  EXPECT_THAT(ids, ElementsAre("isp2 10.4.0.0/16 192.0.2.1 route-5",  //
                               "main 10.0.0.0/8 192.0.2.1 route-1",   //
                               "main 10.1.0.0/16 192.0.2.1 kr-254-10.1.0.0_16-192.0.2.1",
                               "main 10.1.0.0/16 198.51.100.1 route-2",  // the first of its destination
                               "main 10.1.2.3 192.0.2.1 route-3",        // as typed: no match
                               "main 10.1.2.3/32 192.0.2.1 kr-254-10.1.2.3_32-192.0.2.1",
                               "main 10.3.0.0/16 192.0.2.1 route-4",  //
                               "main 10.5.0.0/16 192.0.2.9 route-7"));
  const RouteItem& uplink = items[1];
  EXPECT_EQ(uplink.comment, "uplink");
  // The kernel route has protocol 3, which lists as boot on its own; the match with a stored route
  // makes it static.
  EXPECT_EQ(uplink.protocol, "static");
  EXPECT_TRUE(uplink.is_static);
  EXPECT_TRUE(uplink.active);
  EXPECT_EQ(uplink.distance, 5);  // the kernel's metric 0 takes the stored distance
  EXPECT_EQ(uplink.health_status, "online");
  // The stored route names no interface, so this comes from the kernel route's link 2.
  EXPECT_EQ(uplink.interface, "eth0");
  EXPECT_TRUE(items[5].active);
  EXPECT_FALSE(items[4].active);  // the bare address's copy
  EXPECT_EQ(items[4].protocol, "static");
  const RouteItem& off = items[6];
  EXPECT_FALSE(off.active);
  EXPECT_TRUE(off.disabled);
  EXPECT_EQ(off.protocol, "static");
  EXPECT_TRUE(items[0].active);  // in its custom table
  EXPECT_EQ(items[7].comment, "second");
  EXPECT_FALSE(items[7].active);
}

TEST(RouteListingTest, EqualCostEntriesAreMarked) {
  RouteItem a = Route("10.0.0.0/8", "192.0.2.1", "", 1, "main");
  a.id = "route-1";
  RouteItem b = Route("10.0.0.0/8", "198.51.100.1", "", 1, "main");
  b.id = "route-2";
  // This and the next route share destination and distance like the first pair, but no kernel
  // route backs them. They show that equal cost alone does not set the flag.
  RouteItem c = Route("10.9.0.0/16", "192.0.2.1", "", 1, "main");  // not installed
  c.id = "route-3";
  RouteItem d = Route("10.9.0.0/16", "198.51.100.1", "", 1, "main");
  d.id = "route-4";
  auto items = List({{.dst = "10.0.0.0/8", .metric = 1, .protocol = 4, .hops = {{"192.0.2.1", 2}, {"198.51.100.1", 4}}},
                     {.dst = "10.7.0.0/16", .gateway = "192.0.2.1", .metric = 1, .protocol = 4},
                     {.dst = "10.7.0.0/16", .gateway = "192.0.2.2", .metric = 2, .protocol = 4}},
                    {a, b, c, d})
                   .ToItems();
  ASSERT_EQ(items.size(), 6U);
  EXPECT_EQ(items[0].id, "route-1");
  EXPECT_TRUE(items[0].ecmp);
  EXPECT_EQ(items[1].id, "route-2");
  EXPECT_TRUE(items[1].ecmp);
  EXPECT_FALSE(items[2].ecmp);  // 10.7.0.0/16: different metrics
  EXPECT_FALSE(items[3].ecmp);
  EXPECT_FALSE(items[4].ecmp);  // stored copies are not installed
  EXPECT_FALSE(items[5].ecmp);
}

// ToJSON must give exactly the text that the general encoder gives for the same items, so the
// stored values and link names are picked to strain escaping and number formatting.
TEST(RouteListingTest, JSONIsTheCodecsBodyForm) {
  RouteItem odd = Route("10.0.0.0/8", "192.0.2.1", "", 5, "main");
  odd.id = "route-1";
  // Holds angle brackets, an ampersand, quotes, a newline and a byte that is not valid UTF-8. The
  // space after \xff also ends the hex escape.
  odd.comment = "a <b> & \"c\"\n\xff tail";
  odd.health_rtt_ms = 12.345;
  odd.health_loss_pct = 33.3333;
  odd.old_distance = 0;
  odd.check_gateway = "internet";
  RouteItem copy = Route("10.6.0.0/16", "eth<1>", "", 0, "main");
  copy.id = "route-2";
  std::unordered_map<int, std::string> links = kLinks;
  // Used by the route on link 5 below, so a character that may need escaping arrives through a
  // link's name and not only through stored text.
  links[5] = "we<ird";
  RouteListing l;
  // Built by hand instead of through List, because this test needs its own link map and the
  // listing itself for ToJSON.
  for (const RouteSpec& s : std::vector<RouteSpec>{{.dst = "10.0.0.0/8", .gateway = "192.0.2.1", .protocol = 4},
                                                   {.dst = "10.2.0.0/16", .oif = 5, .protocol = 3},
                                                   {.dst = "10.3.0.0/16", .gateway = "192.0.2.1", .table = 300}}) {
    l.AddKernelRoute(MakeRoute(s));
  }
  l.Finish(Tables(), links, {odd, copy});
  EXPECT_EQ(l.ToJSON(), core::json::EncodeBody(l.ToItems()));
  // A listing that was never filled or finished must still encode as an empty list.
  EXPECT_EQ(RouteListing().ToJSON(), core::json::EncodeBody(std::vector<RouteItem>{}));
}

// Names are found whatever their case, and a number in text is taken as the id. An unknown or
// empty name gives main, 254, rather than an error. The names default and local work without being
// set.
TEST(RouteListingTest, TableMapLookups) {
  TableMap t;
  t.Set(200, "isp2");
  t.Set(201, "ISP3");
  EXPECT_EQ(t.IdByName("ISP2"), 200U);
  EXPECT_EQ(t.IdByName("isp3"), 201U);
  EXPECT_EQ(t.IdByName("100"), 100U);
  EXPECT_EQ(t.IdByName("nosuch"), 254U);
  EXPECT_EQ(t.IdByName(""), 254U);
  EXPECT_EQ(t.IdByName("default"), 253U);
  EXPECT_EQ(t.IdByName("local"), 255U);
  // Table 0 reads as main, and a number without a name is shown as its digits.
  EXPECT_EQ(t.Text(0), "main");
  EXPECT_EQ(t.Text(300), "300");
}

TEST(NormalizeDstTest, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "default"},
      {"default", "default"},
      {" 0.0.0.0/0 ", "default"},
      {"10.1.2.3", "10.1.2.3/32"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {" 10.0.0.0/8\t", "10.0.0.0/8"},
      {"word", "word"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(NormalizeDst(in), out) << in;
  }
}

}  // namespace
}  // namespace quenzo::routing
