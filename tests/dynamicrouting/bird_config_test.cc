// The generated configuration, compared with expected files under
// testdata/conf/ and checked by the routing daemon's own parser
// (`bird -p -c FILE` only parses). QUENZO_UPDATE_EXPECTED=1 rewrites the
// expected files from the output, for review in the diff.
#include "dynamicrouting/bird_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dynamicrouting/manager.h"
#include "host/runner.h"
#include "host/settings_file.h"
#include "testing/temp_dir.h"

namespace quenzo::dynamicrouting {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The directory comes from a macro the build has to define, so this source does not compile
// without it. The names passed to ExpectRendered are file stems inside it.
fs::path ExpectedDir() { return fs::path(QUENZO_DYNROUTING_TESTDATA) / "conf"; }

// A file that cannot be opened gives an empty string, not an error. A missing expected file
// therefore shows up in ExpectRendered as a difference against the whole rendered text.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the routing daemon's parser on the text; its messages when it refuses.
std::string BirdCheck(const std::string& text) {
  testutil::TempDir dir("quenzo-bird-check");
  fs::path file = dir / "bird.conf";
  // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning a
  // string cannot do. A failed write is recorded and the parser still runs.
  EXPECT_TRUE(host::WriteFileAtomic(file, text, 0644).has_value());
  host::Captured c = host::Capture(
      host::DefaultRunner(),
      host::Command{.program = "bird", .args = {"-p", "-c", file.native()}, .timeout = std::chrono::seconds(30)});
  // An empty string means the text was accepted. Returning the messages and not a bool lets
  // callers compare with "" and have gtest print what the daemon objected to.
  return c.ok() ? "" : c.output + (c.error ? c.error->Message() : "");
}

// Renders the configuration, then checks the text in two independent ways, so one run can report
// both a difference and a parser refusal. The ASSERT leaves only this helper, not the calling
// test: after a failed rendering ExpectedFiles still goes on to its next configuration.
void ExpectRendered(const std::string& name, const DynamicConfig& config) {
  auto text = RenderBirdConfig(config);
  ASSERT_TRUE(text.has_value()) << name << ": " << text.error().Message();
  fs::path expected = ExpectedDir() / (name + ".conf");
  // Only the presence of the variable counts, so an empty value or 0 switches rewriting on too.
  // The temporary stream is closed at the end of its statement, before ReadAll opens the same
  // file. The comparison then sees the fresh text, while the parser check keeps its full meaning.
  if (std::getenv("QUENZO_UPDATE_EXPECTED") != nullptr) {
    std::ofstream(expected) << *text;
  }
  EXPECT_EQ(*text, ReadAll(expected)) << name << " differs from " << expected;
  EXPECT_EQ(BirdCheck(*text), "") << name << ": the daemon's parser refuses the text";
}

// Peers, announced networks, filters, community and AS-path lists.
DynamicConfig BGPConfig() {
  // Sections not assigned below, the OSPF ones among them, keep their defaults. The designated
  // initializers must follow the order in which the structs declare their fields, and a field left
  // out takes its default.
  DynamicConfig c = DefaultConfig();
  c.bgp_instance = BGPInstance{
      .enabled = true, .as = 65001, .router_id = "10.255.0.1", .hold_time = 90, .redistribute_connected = true};
  // A padded value, a disabled record and a value of spaces only. The expected file records what
  // becomes of them.
  c.bgp_networks = {
      {.id = "bgp-net-1", .network = " 198.51.100.0/24 "},
      {.id = "bgp-net-2", .network = "203.0.113.0/24", .disabled = true},
      {.id = "bgp-net-3", .network = "  "},
  };
  // Positions count from 0, so Upstream A holds 0 and the peer without an address 1. The role
  // cases depend on the AS numbers: p2 has no local_as, and its remote 65001 equals the instance's
  // 65001, while p3 has 65100 against 65200 and is internal only through local_role. Changing the
  // instance's AS changes what p2 tests.
  c.bgp_peers = {
      // Every option that reaches the file.
      {.id = "bgp-peer-1765700000000000001",
       .name = "Upstream A",
       .local_as = 64999,
       .remote_address = "10.0.1.2",
       .remote_port = 1179,
       .remote_as = 65002,
       .local_address = "10.0.1.1",
       .local_port = 1180,
       .password = "s3cret",
       .multihop = true,
       .connect = true,
       .hold_time = 30,
       .keepalive_time = 10,
       .redist_static = true,
       .redist_ospf = true,
       .default_originate = true,
       .nexthop_self = true,
       .in_filter = "peer in",
       .output_networks = {" 192.0.2.0/24", "", "  "}},
      // Not written (no address), yet it takes position 1.
      {.id = "no-address", .remote_as = 65003},
      // Internal by equal AS numbers; listen without connect is passive; the
      // export chain differs in case from the stored chain.
      {.id = "p2",
       .remote_address = "10.0.2.2",
       .remote_as = 65001,
       .connect = false,
       .listen = true,
       .nexthop_choice = "force-self",
       .in_filter = "peer in",
       .out_filter = "Peer In"},
      // Internal by role; a local port alone; disabled; a chain whose rules
      // are all disabled.
      {.id = "p3",
       .name = "Spare",
       .local_as = 65100,
       .remote_address = "10.0.3.2",
       .remote_as = 65200,
       .local_port = 2179,
       .local_role = "ibgp",
       .connect = true,
       .in_filter = "off chain",
       .out_filter = " peer in",
       .disabled = true},
      // A remote AS of 0 is not written.
      {.id = "no-as", .remote_address = "10.0.4.2"},
  };
  // The rules of "peer in" are stored out of order, as 30, 10, 20 and a disabled 5, so the
  // expected file tells rule_order apart from the position in the vector. The padded chain name of
  // rf-1 belongs to the same chain. rf-1 is built from action and prefix fields, the others from
  // rule text, rf-2 with line breaks and a blank line inside.
  c.routing_filters = {
      {.id = "rf-3",
       .chain = "peer in",
       .rule_order = 30,
       .rule = "if (bgp-as-path in origins) { set bgp-local-pref 150; accept }"},
      {.id = "rf-1",
       .chain = " peer in ",
       .rule_order = 10,
       .action = "reject",
       .prefix = "0.0.0.0/0",
       .prefix_len = "25-32"},
      {.id = "rf-2",
       .chain = "peer in",
       .rule_order = 20,
       .rule = "\n  if (bgp-communities in peers) {\n    set bgp-local-pref 300;\n\n    accept\n  }\n"},
      {.id = "rf-4", .chain = "peer in", .rule_order = 5, .rule = "accept", .disabled = true},
      {.id = "rf-5", .chain = "off chain", .rule_order = 10, .rule = "accept", .disabled = true},
      {.id = "rf-6", .chain = "  ", .rule_order = 10, .rule = "accept"},
  };
  // The entries of "peers" cover two parts, padding, no colon and three parts; "no colons" has no
  // entry with a colon at all. Rule rf-2 refers to "peers" by name and rf-3 to "origins" below, so
  // a list and its rule have to be renamed together.
  c.routing_community_lists = {
      {.id = "cl-1", .name = "peers", .communities = {"65002:100", " 65000 : 200 ", "300", "65000:100:5"}},
      {.id = "cl-2", .name = "no colons", .communities = {"100", "200"}},
      {.id = "cl-3", .name = "off", .communities = {"1:2"}, .disabled = true},
      {.id = "cl-4", .name = "  ", .communities = {"1:2"}},
  };
  c.routing_as_lists = {
      {.id = "al-1", .name = "origins", .range = " 65090 - 65099, 64512-65534 , 65001 "},
      {.id = "al-2", .name = "empty", .range = "  "},
      {.id = "al-3", .name = "off", .range = "1", .disabled = true},
  };
  return c;
}

// Instances, areas, ranges and interface templates.
DynamicConfig OSPFConfig() {
  DynamicConfig c = DefaultConfig();
  c.bgp_instance.router_id = "";
  c.ospf_instance.router_id = "10.9.9.9";
  c.ospf_instance.redistribute_bgp = true;
  c.ospf_instances = {
      {.id = "ospf-inst-1", .name = "Backbone", .version = 2, .router_id = "10.0.0.1", .redistribute_connected = true},
      {.id = "ospf-inst-2", .name = "off", .version = 2, .disabled = true},
      {.id = "ospf-inst-3", .name = "Edge net!", .version = 3},
  };
  // The references vary on purpose: area-2 names its instance in lower case and its type with a
  // capital, area-4 has the plain number 3 as its id, and area-8 names an instance that no record
  // defines.
  c.ospf_areas = {
      {.id = "area-1", .name = "Default", .instance = "Backbone", .area_id = "", .area_type = "default"},
      {.id = "area-2", .name = "branch", .instance = "backbone", .area_id = "0.0.0.1", .area_type = "Stub"},
      {.id = "area-3", .name = "stubby", .instance = "Backbone", .area_id = "0.0.0.2", .area_type = "stub"},
      {.id = "area-4", .name = "nssa", .instance = "Edge net!", .area_id = "3", .area_type = "nssa"},
      {.id = "area-5", .name = "gone", .instance = "Backbone", .area_id = "0.0.0.5", .disabled = true},
      // An instance "Default" in any case, or none: the area is in every instance.
      {.id = "area-6", .name = "other", .instance = "DEFAULT", .area_id = "0.0.0.6"},
      {.id = "area-7", .name = "all", .instance = "", .area_id = " 0.0.0.7 "},
      {.id = "area-8", .name = "nowhere", .instance = "Nowhere", .area_id = "0.0.0.8"},
  };
  c.ospf_area_ranges = {
      {.id = "range-1", .area = "branch", .prefix = " 10.1.0.0/16 "},
      {.id = "range-2", .area = "0.0.0.2", .prefix = "10.2.0.0/16", .cost = 5},
      {.id = "range-3", .area = "BRANCH", .prefix = "10.3.0.0/16", .disabled = true},
      {.id = "range-4", .area = "branch", .prefix = "  "},
  };
  // Some settings can be stored under two field names: t-3 uses interface, network and auth_type
  // where other templates use interfaces, networks and auth. t-4 asks for md5 without giving a
  // key.
  c.ospf_interfaces = {
      // Exactly "Default": in every area of every instance.
      {.id = "t-1",
       .interfaces = " eth* ",
       .area = "Default",
       .network_type = " Point-To-Point ",
       .cost = 10,
       .priority = 1,
       .hello_interval = 1,
       .dead_interval = 4,
       .auth = "MD5",
       .auth_key = "k1"},
      // "default" in lower case: only where a name or id matches.
      {.id = "t-2", .area = "default", .networks = "10.5.0.0/24, 10.6.0.0/24", .network_type = "ptp", .passive = true},
      {.id = "t-3",
       .area = "branch",
       .network_type = "nbma",
       .auth_key = "k2",
       .network = "10.7.0.0/24",
       .interface = "v-*",
       .auth_type = "simple"},
      {.id = "t-4", .area = "0.0.0.2", .auth = "md5"},
      {.id = "t-5", .interfaces = "off", .area = "branch", .disabled = true},
  };
  return c;
}

TEST(RenderBirdConfig, ExpectedFiles) {
  ExpectRendered("defaults", DefaultConfig());

  DynamicConfig no_instances = DefaultConfig();
  // Empty lists are not the same as disabled records: here OSPF is still expected in the file,
  // whereas the Structure test disables the stored instance and expects none.
  no_instances.ospf_instances.clear();
  no_instances.ospf_areas.clear();
  no_instances.bgp_instance.router_id = "10.255.0.9";
  ExpectRendered("ospf_assumed", no_instances);

  ExpectRendered("bgp", BGPConfig());
  // A copy with only the switch changed, so the difference between the two expected files shows
  // exactly what enabled governs.
  DynamicConfig off = BGPConfig();
  off.bgp_instance.enabled = false;
  ExpectRendered("bgp_off", off);

  ExpectRendered("ospf", OSPFConfig());
}

TEST(RenderBirdConfig, RouterIDWhereNoneIsChosen) {
  // Derived from the router's own addresses: the lowest IPv4 one that is no
  // loopback or link-local address.
  EXPECT_EQ(DeriveRouterID({*core::ParseIP("192.0.2.20"), *core::ParseIP("10.1.0.7"), *core::ParseIP("127.0.0.1"),
                            *core::ParseIP("169.254.1.1"), *core::ParseIP("2001:db8::1")}),
            "10.1.0.7");
  // With no eligible address the result is an empty string, the same derived value the "last
  // resort" case below passes in.
  EXPECT_EQ(DeriveRouterID({*core::ParseIP("127.0.0.1"), *core::ParseIP("::1")}), "");

  struct Case {
    const char* name;
    std::string bgp_id;
    std::string derived;
    std::vector<std::string> lines;  // every "router id" line, in order
  };
  // The lines are compared with their indentation: the one without is the file's own id, the one
  // with four spaces belongs to the OSPF protocol. There are two because the default configuration
  // yields a single OSPF instance.
  const std::vector<Case> cases = {
      {"derived, for the file and the OSPF instance",
       "",
       "10.1.0.7",
       {"router id 10.1.0.7;", "    router id 10.1.0.7;"}},
      {"chosen, kept whatever the addresses",
       "10.255.0.1",
       "10.1.0.7",
       {"router id 10.255.0.1;", "    router id 10.255.0.1;"}},
      // Without an id the daemon would not start at all.
      {"no address of its own: the last resort",
       "",
       "",
       {"router id 192.168.131.56;", "    router id 192.168.131.56;"}},
      {"a derived value that is no router id is not written",
       "",
       "10.0.0.1; protocol x",
       {"router id 192.168.131.56;", "    router id 192.168.131.56;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DynamicConfig config = DefaultConfig();
    config.bgp_instance.router_id = c.bgp_id;
    auto text = RenderBirdConfig(config, c.derived);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    std::vector<std::string> lines;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      // The words count anywhere in a line, so a generated comment containing them would also have
      // to be listed in the case.
      if (line.find("router id") != std::string::npos) {
        lines.push_back(line);
      }
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(BirdCheck(*text), "") << "the daemon's parser refuses the text";
  }
}

TEST(RenderBirdConfig, Structure) {
  // Only disabling the stored instances removes OSPF.
  DynamicConfig c = DefaultConfig();
  // Only the first record is disabled, so the check relies on the defaults storing no second
  // enabled instance.
  c.ospf_instances.front().disabled = true;
  auto text = RenderBirdConfig(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, Not(HasSubstr("protocol ospf")));

  // Routes of BGP and OSPF reach the kernel with the metrics the route
  // listing goes by; the announcement blackholes never do.
  text = RenderBirdConfig(BGPConfig());
  ASSERT_TRUE(text.has_value());
  // The lab test reads 20, 200 and 110 back from the kernel as external BGP, internal BGP and
  // OSPF, so a changed metric has to be changed there as well.
  EXPECT_THAT(*text, HasSubstr("krt_metric = 200;"));
  EXPECT_THAT(*text, HasSubstr("krt_metric = 20;"));
  EXPECT_THAT(*text, HasSubstr("krt_metric = 110;"));
  EXPECT_THAT(*text, HasSubstr("krt_metric = 120;"));
  // Matched as one string, so the order, adjacency and indentation of the two lines count too. A
  // BIRD filter ends at the first accept or reject it reaches, and ~ compares the name with a
  // pattern, so bgp_nets_* covers any protocol whose name starts that way.
  EXPECT_THAT(*text, HasSubstr("            if source = RTS_DEVICE then reject;\n"
                               "            if proto = \"bgp_static_nets\" || proto ~ \"bgp_nets_*\" then reject;\n"));
}

TEST(SanitizeIdentifier, Table) {
  struct Case {
    std::string prefix;
    std::string raw;
    std::string want;
  };
  // Runs of other characters become one underscore, and underscores at the ends are dropped. The
  // limit of 32 characters includes the prefix: the long id becomes 30 characters, "bgp_" makes it
  // 34, and the cut removes the final "_0".
  const std::vector<Case> cases = {
      {"", "___", "inst"},
      {"filter", "my chain!", "filter_my_chain"},
      {"ospf", "", "ospf_inst"},
      {"", "a--b..c", "a_b_c"},
      {"", "_x_", "x"},
      {"", "ünï", "n"},
      {"bgp", "bgp-peer-1765700000123456789_0", "bgp_bgp_peer_1765700000123456789"},
      {"", std::string(40, 'a'), std::string(32, 'a')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeIdentifier(c.prefix, c.raw), c.want) << c.prefix << " / " << c.raw;
  }
}

// Values written bare or quoted into the file, stored by hand in
// dynamic.json: the rendering fails naming the record, so nothing is written.
TEST(RenderBirdConfig, BadStoredValuesNameTheirRecord) {
  struct Case {
    std::string name;
    std::function<void(DynamicConfig&)> edit;
    std::string error;
  };
  // Most of the bad values would end the statement or quoted string they are written into and
  // begin another. The expected texts name the kind of record, its id where it has one, and the
  // field. The filter case has no peer using its chain, so a rule is checked even when nothing
  // refers to it.
  const std::vector<Case> cases = {
      {"global router id", [](DynamicConfig& c) { c.bgp_instance.router_id = "1.2.3.4; protocol static x {}"; },
       "stored BGP instance: invalid router_id"},
      {"single-instance router id",
       [](DynamicConfig& c) {
         c.bgp_instance.router_id = "";
         c.ospf_instance.router_id = "x";
       },
       "stored OSPF instance record: invalid router_id"},
      {"peer address",
       [](DynamicConfig& c) {
         c.bgp_instance.enabled = true;
         c.bgp_peers = {{.id = "p9", .remote_address = "10.0.0.1 as 1; multihop", .remote_as = 5}};
       },
       "stored BGP peer \"p9\": invalid remote_address"},
      {"peer name quote",
       [](DynamicConfig& c) {
         c.bgp_instance.enabled = true;
         c.bgp_peers = {
             {.id = "p9", .name = "x\"; multihop; password \"y", .remote_address = "10.0.0.1", .remote_as = 5}};
       },
       "stored BGP peer \"p9\": invalid name"},
      {"network",
       [](DynamicConfig& c) {
         c.bgp_instance.enabled = true;
         c.bgp_networks = {{.id = "n1", .network = "198.51.100.0/24 blackhole; route 0.0.0.0/1 via 192.0.2.7"}};
       },
       "stored BGP network \"n1\": invalid network"},
      {"rule text", [](DynamicConfig& c) { c.routing_filters = {{.id = "rf-1", .chain = "x", .rule = "accept; }"}}; },
       "stored routing filter \"rf-1\": invalid rule: rule text closes"},
      {"community entry",
       [](DynamicConfig& c) {
         c.routing_community_lists = {{.id = "cl-1", .name = "x", .communities = {"1:2 ]; define y = [ 3"}}};
       },
       "stored community list \"cl-1\": invalid communities entry"},
      {"template password",
       [](DynamicConfig& c) { c.ospf_interfaces = {{.id = "t1", .auth = "md5", .auth_key = "a\"b"}}; },
       "stored OSPF interface template \"t1\": invalid auth_key"},
      {"area id", [](DynamicConfig& c) { c.ospf_areas.front().area_id = "0.0.0.0 { }; area 1"; },
       "stored OSPF area \"area-default\": invalid area_id"},
  };
  for (const Case& c : cases) {
    // A fresh default configuration for each case, so that an earlier edit cannot cause the error
    // a later case expects.
    DynamicConfig config = DefaultConfig();
    c.edit(config);
    auto text = RenderBirdConfig(config);
    // Has to be an ASSERT, since the error may be read only when there is no value.
    ASSERT_FALSE(text.has_value()) << c.name;
    EXPECT_THAT(text.error().Message(), HasSubstr(c.error)) << c.name;
  }
  // A disabled record is not written, so it is not read either.
  DynamicConfig config = DefaultConfig();
  // The same rule text as in the "rule text" case above; only the disabled flag differs, so the
  // flag alone accounts for the success.
  config.routing_filters = {{.id = "rf-1", .chain = "x", .rule = "accept; }", .disabled = true}};
  EXPECT_TRUE(RenderBirdConfig(config).has_value());
}

}  // namespace
}  // namespace quenzo::dynamicrouting
