// The parsers on the client's output as recorded in the lab (testdata/show_*,
// BIRD 2.0.12: a router with an external and an internal BGP peer, the same
// prefix learnt from both, OSPF over two links with an equal-cost route) and
// on single edge lines.
#include "dynamicrouting/parse.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/lines.h"
#include "dynamicrouting/dynamicrouting_test_support.h"

namespace quenzo::dynamicrouting {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

// A recorded answer that must be there: a missing or empty file would leave
// the parses below nothing to find and their checks vacuous.
std::string NonEmptyRecorded(const std::string& name) {
  // The check is EXPECT because gtest's fatal ASSERT returns without a value, which does not
  // compile in a function returning a string. An empty file therefore marks the test as failed,
  // and the caller goes on with the empty text.
  std::string text = test_support::Recorded(name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// Hands the text to the parser line by line, in order, and returns the caller's own parser rather
// than a copy, so that Finish() can be chained to the call. The parameter is a non-const
// reference, so a temporary parser is not accepted: each test names its parser first.
template <class P>
P& Feed(P& parser, std::string_view text) {
  core::ForEachLine(text, [&](std::string_view line) { parser.Line(line); });
  return parser;
}

// The route parser hands over each finished route through a callback, while the other parsers
// return their whole result from Finish(). The list is returned only after Finish(), so that
// whatever the parser hands over at the end of the text is in it.
std::vector<BGPRoute> Routes(std::string_view text) {
  // Declared before the parser because the callback keeps a reference to it.
  std::vector<BGPRoute> out;
  BGPRouteParser p([&](BGPRoute&& r) { out.push_back(std::move(r)); });
  Feed(p, text);
  p.Finish();
  return out;
}

TEST(ProtocolsParser, RecordedPeers) {
  ProtocolsParser up;
  auto peers = Feed(up, NonEmptyRecorded("show_protocols_all.txt")).Finish();
  // A fatal check, as the lookups below need both entries. Peers are keyed by neighbor address,
  // not by protocol name.
  ASSERT_EQ(peers.size(), 2U);
  const LivePeer& ext = peers.at("10.0.1.2");
  EXPECT_EQ(ext.state, "Established");
  EXPECT_EQ(ext.uptime, "12:53:58.545");
  EXPECT_EQ(ext.remote_as, 65002U);
  EXPECT_EQ(ext.local_as, 65001U);
  EXPECT_EQ(ext.prefixes_received, 4);
  EXPECT_EQ(ext.prefixes_sent, 4);
  // The OSPF protocol listed after it has "Routes: 3 imported, 2 exported":
  // those counts stay with OSPF.
  const LivePeer& internal = peers.at("10.0.2.2");
  EXPECT_EQ(internal.state, "Established");
  EXPECT_EQ(internal.prefixes_received, 2);
  EXPECT_EQ(internal.prefixes_sent, 4);

  ProtocolsParser down;
  // The assignment replaces the map that ext and internal refer into, so neither may be read from
  // here on.
  peers = Feed(down, NonEmptyRecorded("show_protocols_all_down.txt")).Finish();
  EXPECT_EQ(peers.at("10.0.1.2").state, "Connect");  // a wrong TCP-MD5 password
  EXPECT_EQ(peers.at("10.0.1.2").prefixes_received, 0);
  EXPECT_EQ(peers.at("10.0.2.2").state, "Down");  // disabled
  // The time column is kept whatever the state, so a peer that is down has one too.
  EXPECT_EQ(peers.at("10.0.2.2").uptime, "12:54:41.166");
}

TEST(ProtocolsParser, EdgeLines) {
  ProtocolsParser p;
  auto peers = Feed(p,
                    "bgp_x      BGP        ---        up     12:00:00.000  Established\n"
                    "  BGP state:          Established\n"
                    "    Neighbor address: 10.0.0.2\n"
                    "    Neighbor AS:      not-a-number\n"
                    "    Local AS:         65001\n"
                    "    Routes:         5 imported, 3 exported, 5 preferred\n"
                    "bgp_y BGP --- up\n"  // too few columns: no uptime
                    "  BGP state: Active\n"
                    "    Neighbor address: 10.0.0.2\n"
                    "    Neighbor address: 10.0.0.3\n")
                   .Finish();
  // The second protocol names 10.0.0.2 first: the later one wins the address.
  ASSERT_EQ(peers.size(), 2U);
  EXPECT_EQ(peers.at("10.0.0.2").state, "Active");
  // The row "bgp_y BGP --- up" has four columns, so there is no time to take. The empty value also
  // shows that the entry of bgp_x was replaced whole: its 12:00:00.000 does not shine through.
  EXPECT_EQ(peers.at("10.0.0.2").uptime, "");
  // A second address line within one protocol adds a second entry, and both carry the state read
  // before them.
  EXPECT_EQ(peers.at("10.0.0.3").state, "Active");

  ProtocolsParser q;
  peers = Feed(q,
               "bgp_x      BGP        ---        up     12:00:00.000  Established\n"
               "  BGP state:          Established\n"
               "    Neighbor address: 10.0.0.2\n"
               "    Neighbor AS:      4200000000\n"
               "    Local AS:         65001\n"
               "    Routes:         5 imported, 3 exported, 5 preferred\n")
              .Finish();
  const LivePeer& x = peers.at("10.0.0.2");
  EXPECT_EQ(x.state, "Established");
  EXPECT_EQ(x.uptime, "12:00:00.000");
  // Above 2147483647, the largest signed 32-bit value, so this row fails if AS numbers are ever
  // read into a plain int.
  EXPECT_EQ(x.remote_as, 4200000000U);
  EXPECT_EQ(x.local_as, 65001U);
  // From "5 imported, 3 exported, 5 preferred": imported routes count as received and exported
  // ones as sent.
  EXPECT_EQ(x.prefixes_received, 5);
  EXPECT_EQ(x.prefixes_sent, 3);
}

TEST(BGPRouteParser, RecordedAlternatives) {
  auto routes = Routes(NonEmptyRecorded("show_route_bgp_all.txt"));
  ASSERT_EQ(routes.size(), 6U);
  // The path is the AS numbers as one string with single blanks, nearest first: 65002 is the
  // peer's AS, 65099 the one behind it.
  EXPECT_EQ(
      routes[0],
      (BGPRoute{
          .prefix = "172.16.3.0/24", .next_hop = "10.0.1.2", .path = "65002 65099", .origin = "IGP", .best = true}));
  EXPECT_EQ(routes[2],
            (BGPRoute{.prefix = "172.16.2.0/24", .next_hop = "10.0.2.2", .path = "", .origin = "IGP", .best = true}));
  // 172.16.20.0/24 from both peers: each route is an entry with its own
  // next hop, path and best flag.
  EXPECT_EQ(routes[4],
            (BGPRoute{.prefix = "172.16.20.0/24", .next_hop = "10.0.2.2", .path = "", .origin = "IGP", .best = true}));
  EXPECT_EQ(
      routes[5],
      (BGPRoute{.prefix = "172.16.20.0/24", .next_hop = "10.0.1.2", .path = "65002", .origin = "IGP", .best = false}));
}

TEST(BGPRouteParser, EdgeLines) {
  auto routes = Routes(
      "BIRD 2.0.12 ready.\n"
      "Table master4:\n"
      "10.1.0.0/24          unicast [p 12:00:00.000] * (100) [AS65002?]\n"
      "\tvia 192.0.2.1 on eth0\n"
      "\tBGP.next_hop: 192.0.2.9\n"
      "\tBGP.med: 50\n"
      "\tBGP.origin: Incomplete\n"
      "lonely\n"
      "10.2.0.0/24          unreachable [p 12:00:00.000] (100)\n"
      "\tvia 192.0.2.1 on eth0\n"
      "\tvia 192.0.2.2 on eth1\n"
      "\tBGP.med: x\n"
      "                     unicast [q 12:00:00.000] * (100) [AS65003i]\n"
      "\tBGP.as_path: 65003\n"
      "\n");
  ASSERT_EQ(routes.size(), 3U);
  // The BGP next hop wins over the via line before it.
  EXPECT_EQ(
      routes[0],
      (BGPRoute{.prefix = "10.1.0.0/24", .next_hop = "192.0.2.9", .metric = 50, .origin = "Incomplete", .best = true}));
  // Several next hops: the last one read.
  EXPECT_EQ(routes[1], (BGPRoute{.prefix = "10.2.0.0/24", .next_hop = "192.0.2.2", .origin = "IGP", .best = false}));
  EXPECT_EQ(routes[2], (BGPRoute{.prefix = "10.2.0.0/24", .path = "65003", .origin = "IGP", .best = true}));
  // With no route read, Finish() must not hand over an empty one.
  EXPECT_THAT(Routes("BIRD 2.0.12 ready.\nTable master4:\n"), IsEmpty());
}

TEST(OSPFRouteParser, RecordedAndEdgeLines) {
  OSPFRouteParser rec;
  auto routes = Feed(rec, NonEmptyRecorded("show_route_ospf_all.txt")).Finish();
  ASSERT_EQ(routes.size(), 3U);
  // Two equal-cost next hops: the last via line is kept.
  EXPECT_EQ(routes[0], (OSPFRoute{.prefix = "172.16.22.0/24",
                                  .route_type = "OSPF univ",
                                  .cost = 11,
                                  .next_hop = "10.0.3.2",
                                  .interface = "p2b"}));
  EXPECT_EQ(routes[1], (OSPFRoute{.prefix = "10.0.3.0/24", .route_type = "OSPF univ", .cost = 1}));

  OSPFRouteParser edge;
  routes = Feed(edge,
                "10.1.0.0/24 unicast [ospf_Default 12:00:00.000] * I (150/20) [10.0.0.1]\n"
                "\tvia 10.0.0.1 on eth0\n"
                "10.2.0.0/24 unicast [ospf_Default 12:00:00.000] * I\n"
                "\tvia 10.0.0.1 at eth0\n")
               .Finish();
  // In "(150/20)" the cost is the number after the slash, 20, not the preference 150 before it.
  // The letter "I" after the star becomes "Intra-Area", while the recorded routes above carry
  // "OSPF univ".
  ASSERT_EQ(routes.size(), 2U);
  EXPECT_EQ(routes[0], (OSPFRoute{.prefix = "10.1.0.0/24",
                                  .route_type = "Intra-Area",
                                  .cost = 20,
                                  .next_hop = "10.0.0.1",
                                  .interface = "eth0"}));
  // Without the parentheses the cost is 10. The via line says "at" where "on" is due, so the
  // address is still taken but no interface name is.
  EXPECT_EQ(routes[1],
            (OSPFRoute{.prefix = "10.2.0.0/24", .route_type = "Intra-Area", .cost = 10, .next_hop = "10.0.0.1"}));
}

TEST(OSPFInterfaceParser, RecordedAndEdgeLines) {
  OSPFInterfaceParser rec;
  auto ifaces = Feed(rec, NonEmptyRecorded("show_ospf_interface.txt")).Finish();
  ASSERT_EQ(ifaces.size(), 2U);
  EXPECT_EQ(ifaces[0], (OSPFInterfaceLive{.flags = "D",
                                          .interface = "p2",
                                          .address = "10.0.2.0/24",
                                          .area = "0.0.0.0",
                                          .state = "dr",
                                          .cost = 1,
                                          .priority = 128}));
  EXPECT_EQ(ifaces[1].interface, "p2b");

  OSPFInterfaceParser edge;
  ifaces = Feed(edge,
                "ospf1:\n"
                "Interface eth0 (10.0.0.1/24)\n"
                "\tState: DR\n"
                "\tCost: 10\n"
                "\tPriority: none\n"
                "Interface lo\n")
               .Finish();
  // The heading "ospf1:" gives no interface. A line starting with "Interface" opens a new entry,
  // and the indented lines after it fill that entry.
  ASSERT_EQ(ifaces.size(), 2U);
  // The state is lowercased, "DR" to "dr". There is no area line, so the area reads "Default", and
  // the unreadable priority "none" leaves the default of 128.
  EXPECT_EQ(ifaces[0], (OSPFInterfaceLive{.flags = "D",
                                          .interface = "eth0",
                                          .address = "10.0.0.1/24",
                                          .area = "Default",
                                          .state = "dr",
                                          .cost = 10,
                                          .priority = 128}));
  // Nothing follows the name here, so every value is a default. The cost is 1 again, not the 10
  // read for eth0 just before: entries do not inherit from each other.
  EXPECT_EQ(ifaces[1],
            (OSPFInterfaceLive{
                .flags = "D", .interface = "lo", .area = "Default", .state = "waiting", .cost = 1, .priority = 128}));
}

TEST(OSPFNeighborParser, RecordedAndEdgeLines) {
  OSPFNeighborParser rec;
  auto nbrs = Feed(rec, NonEmptyRecorded("show_ospf_neighbors.txt")).Finish();
  ASSERT_EQ(nbrs.size(), 2U);
  EXPECT_EQ(nbrs[0], (OSPFNeighbor{.flags = "D",
                                   .instance = "Default",
                                   .area = "Default",
                                   .address = "10.0.2.2",
                                   .state = "Full",
                                   .state_changes = 6,
                                   .neighbor_id = "10.255.0.3",
                                   .interface = "p2",
                                   .dead_timer = "3.583",
                                   .priority = 1}));
  EXPECT_EQ(nbrs[1].interface, "p2b");

  // The columns are router id, priority, state, dead timer, interface and address. Of "Full/DR"
  // only the part before the slash is the neighbor's state.
  OSPFNeighborParser edge;
  nbrs = Feed(edge,
              "192.0.2.7 1 Full/DR 00:33 eth0 10.0.0.2\n"
              "192.0.2.8 x Init 00:31 eth1\n"
              "too few fields here\n")
             .Finish();
  // Five columns are enough for a neighbor, as in the second row. The last line has four words and
  // is dropped.
  ASSERT_EQ(nbrs.size(), 2U);
  EXPECT_EQ(nbrs[0].address, "10.0.0.2");
  EXPECT_EQ(nbrs[0].state, "Full");
  EXPECT_EQ(nbrs[0].dead_timer, "00:33");
  // Without the address column the router id stands in; no priority: 0.
  EXPECT_EQ(nbrs[1].address, "192.0.2.8");
  EXPECT_EQ(nbrs[1].priority, 0);
  EXPECT_EQ(nbrs[1].state, "Init");
}

TEST(OSPFLSAParser, RecordedAndEdgeLines) {
  // The parser is given the router's own id: entries with that id as originator get the flags
  // "SD", the others "D".
  OSPFLSAParser rec("192.168.131.56");
  auto lsas = Feed(rec, NonEmptyRecorded("show_ospf_lsadb.txt")).Finish();
  ASSERT_EQ(lsas.size(), 6U);
  EXPECT_EQ(lsas[0], (OSPFLSA{.flags = "SD",
                              .instance = "Default",
                              .area = "Default",
                              .type = "as-external",
                              .originator = "192.168.131.56",
                              .id = "198.51.100.255",
                              .sequence = "80000001",
                              .age = 36}));
  // The area comes from the last heading read. Entries outside an area, such as the external one
  // above, say "Default".
  EXPECT_EQ(lsas[2].area, "0.0.0.0");
  EXPECT_EQ(lsas[2].type, "router");
  EXPECT_EQ(lsas[3].type, "network");
  EXPECT_EQ(lsas[5].originator, "10.255.0.3");
  EXPECT_EQ(lsas[5].flags, "D");

  OSPFLSAParser edge("10.0.0.1");
  lsas = Feed(edge,
              "ospf_Default:\n"
              "Area 0.0.0.0\n"
              " 0001  10.0.0.1  10.0.0.1  80000003  12  abcd\n"
              "global\n"
              " 0007  10.9.0.0  10.0.0.2  80000001  x  abcd\n")
             .Finish();
  ASSERT_EQ(lsas.size(), 2U);
  EXPECT_EQ(lsas[0].flags, "SD");
  EXPECT_EQ(lsas[0].area, "0.0.0.0");
  EXPECT_EQ(lsas[0].age, 12);
  // The "global" heading ends the area: without that reset this entry would still be filed under
  // 0.0.0.0.
  EXPECT_EQ(lsas[1].area, "Default");
  // A type code the parser has no name for is passed on as printed, and the unreadable age "x"
  // reads as 0.
  EXPECT_EQ(lsas[1].type, "0007");
  EXPECT_EQ(lsas[1].age, 0);
}

TEST(StatusParsers, Recorded) {
  EXPECT_TRUE(StatusSaysRunning(NonEmptyRecorded("show_status.txt")));
  // The "ready" banner is here too, so getting an answer is not enough: what the daemon says of
  // itself decides.
  EXPECT_FALSE(StatusSaysRunning("BIRD 2.0.12 ready.\nDaemon is shutting down\n"));
  EXPECT_TRUE(ProtocolsShowOSPFUp(NonEmptyRecorded("show_protocols_all.txt")));
  // The two words are looked for anywhere, separately.
  EXPECT_TRUE(ProtocolsShowOSPFUp("ospf1 OSPF master4 start\nkernel1 Kernel master4 up\n"));
  // "up" is there but OSPF is not, so one word alone does not do.
  EXPECT_FALSE(ProtocolsShowOSPFUp("bgp1 BGP --- up\n"));
}

}  // namespace
}  // namespace quenzo::dynamicrouting
