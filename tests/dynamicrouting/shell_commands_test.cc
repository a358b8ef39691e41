// The /routing views, open to every role, over the real dynamic routing
// manager on a recording runner that answers as the routing daemon did.
#include "dynamicrouting/shell_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/executor.h"
#include "cli/output.h"
#include "core/json.h"
#include "dynamicrouting/dynamicrouting_test_support.h"
#include "dynamicrouting/manager.h"
#include "host/settings_file.h"
#include "testing/fake_runner.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace quenzo::dynamicrouting {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using cli::RedLine;
using cli::YellowLine;
using cli::testing::kViewer;
using cli::testing::LineCase;
using cli::testing::Plain;
using test_support::Recorded;

// A shell over a real Manager whose daemon answers come from the fake runner. Members are
// destroyed in reverse order: the executor first, then the manager, then the runner and the
// directory it was built on. A new member must be placed with that order in mind.
struct Menus : cli::testing::Shell<Menus> {
  testutil::TempDir dir{"quenzo-dynrouting-shell"};
  host::FakeRunner fake;
  std::unique_ptr<Manager> routing;

  Menus() {
    // The defaults, with two interface templates: one in each form of its
    // interface pattern.
    DynamicConfig stored = DefaultConfig();
    // t1 names its interface in "interfaces" and t2 in "interface". The interface view must show
    // both, eth1 and wg0.
    stored.ospf_interfaces = {
        {.id = "t1", .interfaces = "eth1", .area = "Default", .network_type = "broadcast", .cost = 1, .priority = 128},
        {.id = "t2", .area = "Default", .network_type = "ptp", .cost = 10, .priority = 1, .interface = "wg0"}};
    // The file has to be in place before the manager is built on the same path, or the templates
    // would not show up in the views.
    EXPECT_TRUE(host::WriteFileAtomic(dir.path() / "dynamic.json",
                                      core::json::DumpSettings(core::json::ToValue(stored)), 0600));
    // Set before the manager exists, so that a status query finds its answer however early it is
    // made.
    fake.Expect("birdc", {"show status"}).Returns("BIRD 2.0.12 ready.\nDaemon is up and running\n");
    // Configuration, daemon directory and socket all lie in the temporary directory, and the local
    // addresses come from the test support, so the expected texts do not hang on the machine.
    routing = std::make_unique<Manager>(fake, ManagerOptions{.config_path = dir.path() / "dynamic.json",
                                                             .bird_dir = dir.path() / "bird",
                                                             .bird_socket = dir.path() / "bird.ctl",
                                                             .local_addresses = test_support::RouterAddresses});
    AddShellCommands(exec, *routing);
    typed_by = kViewer;  // the routing menus are read by every account
  }
  cli::Executor exec;  // last: it goes before what its rows use
};

TEST(RoutingViewsTest, LinesForEveryRole) {
  const std::string bgp_usage = RedLine("Usage: /routing bgp [instance|peer|network|routes]");
  const std::string ospf_usage = RedLine("Usage: /routing ospf [instance|area|interface|neighbor]");
  // Plurals such as "networks" and "areas" reach the same views as the singular. Case is not
  // treated alike: "PEERS" is accepted, while "INSTANCE" gets the usage line under both protocols.
  // Tables are compared with their color codes and padding, so a wider cell changes the heading
  // and the rule under it as well.
  const std::vector<LineCase> cases = {
      {"/routing", kViewer, YellowLine("Routing subsystem. Available: bgp, ospf, filter")},
      {"/routing rip", kViewer, RedLine("Unknown routing protocol: rip")},
      {"/routing bgp", kViewer, "       enabled: false\n            as: 65001\n     router-id: 10.1.0.7\n"},
      {"/routing bgp instance", kViewer, "       enabled: false\n            as: 65001\n     router-id: 10.1.0.7\n"},
      {"/routing bgp INSTANCE", kViewer, bgp_usage},
      {"/routing bgp frob", kViewer, bgp_usage},
      {"/routing bgp PEERS", kViewer,
       "\x1b[36m\x1b[1m FLAGS  NAME  REMOTE-AS  REMOTE-ADDRESS  STATUS  UPTIME \x1b[0m\n"
       "\x1b[2m -----  ----  ---------  --------------  ------  ------ \x1b[0m\n"},
      {"/routing bgp networks", kViewer,
       "\x1b[36m\x1b[1m NETWORK  COMMENT \x1b[0m\n\x1b[2m -------  ------- \x1b[0m\n"},
      {"/routing ospf INSTANCE", kViewer, ospf_usage},
      {"/routing ospf frob", kViewer, ospf_usage},
      {"/routing ospf areas", kViewer,
       "\x1b[36m\x1b[1m NAME     AREA-ID  INSTANCE  TYPE    \x1b[0m\n"
       "\x1b[2m -------  -------  --------  ------- \x1b[0m\n"
       " Default  0.0.0.0  Default   default \n"},
      // A template names its interfaces in either form.
      {"/routing ospf interface", kViewer,
       "\x1b[36m\x1b[1m INTERFACE  AREA     COST  PRIORITY  NETWORK-TYPE \x1b[0m\n"
       "\x1b[2m ---------  -------  ----  --------  ------------ \x1b[0m\n"
       " eth1       Default  1     128       broadcast    \n"
       " wg0        Default  10    1         ptp          \n"},
  };
  // The fixture is passed as a type and not as an object, so that a line can start from a newly
  // built shell.
  cli::testing::ExpectLinesEachFresh<Menus>(cases);
}

TEST(RoutingViewsTest, LiveStateComesFromTheRoutingDaemon) {
  Menus m;
  // The whole daemon command is one argument to birdc, not one per word, and the expectation has
  // to match that.
  m.fake.Expect("birdc", {"show ospf neighbors"}).Returns(Recorded("show_ospf_neighbors.txt"));
  // The row shows router id, address, interface, state and priority, the same values the neighbor
  // parser reads from this recording.
  EXPECT_THAT(Plain(m.Run("/routing ospf neighbor")),
              HasSubstr(" 10.255.0.3  10.0.2.2  p2         Full   1        \n"));
  m.fake.Expect("birdc", {"show route where source = RTS_BGP all"}).Returns(Recorded("show_route_bgp_all.txt"));
  const std::string routes = Plain(m.Run("/routing bgp routes"));
  EXPECT_THAT(routes, StartsWith(" PREFIX "));
  EXPECT_THAT(routes, HasSubstr(" 172.16.3.0/24 "));
  // A routing daemon that does not answer is an error, never an empty table.
  m.fake.Expect("birdc", {"show route where source = RTS_BGP all"})
      .Returns("Unable to connect to server control socket\n", 1);
  // The second expectation for the same command now answers in place of the recorded routes, with
  // exit status 1. The view must report that failure although the same query worked a moment ago.
  EXPECT_THAT(Plain(m.Run("/routing bgp routes")), HasSubstr("Error reading BGP routes: "));
  // With no word after it, the protocol shows its instance view.
  EXPECT_EQ(Plain(m.Run("/routing ospf")), Plain(m.Run("/routing ospf instance")));
  // Guards the comparison above, which two equal error messages would also pass.
  EXPECT_THAT(Plain(m.Run("/routing ospf")), HasSubstr(" Default  "));
  // The filter view reads no word after it.
  EXPECT_EQ(m.Run("/routing filter"), m.Run("/routing filter anything at all"));
}

// Completion and parsing are held together from both sides: what is offered must be accepted, and
// what is accepted must be offered. A word added to only one of them fails here.
TEST(RoutingViewsTest, EveryOfferIsAcceptedAndCompletes) {
  Menus m;
  cli::testing::ExpectEveryOfferAccepted(m.exec, kViewer);
  cli::testing::ExpectUnknownParametersRefused(m.exec, kViewer);
  cli::testing::ExpectEveryAcceptedOffered(m.exec, kViewer);
  // Several candidates are listed in alphabetical order. Where just one fits, as for "ospf n"
  // below, it is filled into the line with a blank after it.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/routing ").list, "\n  bgp       filter    ospf\n");
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/routing bgp ").list, "\n  instance   network    peer       routes\n");
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/routing ospf n").line, "/routing ospf neighbor ");
  // The print the help names is offered.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/routing filter ").line, "/routing filter print ");
  // Every view offers the print it takes.
  std::vector<cli::testing::TabCase> views;
  // Each view takes one further word, "print", so a double tab after the view completes it at
  // once. A new view belongs in this list too.
  for (const char* view :
       {"/routing bgp instance", "/routing bgp peer", "/routing bgp network", "/routing bgp routes",
        "/routing ospf instance", "/routing ospf area", "/routing ospf interface", "/routing ospf neighbor"}) {
    views.push_back({std::string(view) + " ", std::string(view) + " print ", ""});
  }
  cli::testing::ExpectTabs(m.exec, views);
}

}  // namespace
}  // namespace quenzo::dynamicrouting
