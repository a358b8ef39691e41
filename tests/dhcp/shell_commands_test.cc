// The /ip dhcp-server and /ip dhcp-client menus per role, over the real
// managers on a recording runner, an in-memory kernel and temporary folders.
#include "dhcp/shell_commands.h"

#include <net/if.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/executor.h"
#include "cli/output.h"
#include "dhcp/client_manager.h"
#include "dhcp/server_manager.h"
#include "dnsmasq/controller.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace quenzo::dhcp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using cli::GreenLine;
using cli::RedLine;
using cli::testing::kAdmin;
using cli::testing::kOperator;
using cli::testing::kViewer;
using cli::testing::LineCase;
using cli::testing::Plain;

struct Menus : cli::testing::Shell<Menus> {
  testutil::TempDir dir{"quenzo-dhcp-shell"};
  host::FakeRunner runner;
  host::FakeNetlink nl;
  // Members are initialised in the order they are declared, so `dir` and `runner` have to stay
  // above the controller, whose initializer uses both.
  dnsmasq::Controller ctl{runner, {.conf_dir = dir / "dnsmasq.d"}};
  std::unique_ptr<ServerManager> servers;
  std::unique_ptr<Manager> clients;

  Menus() {
    // The fake kernel holds eth1, flagged up, before either manager is built; each server that the
    // tests add sits on this link.
    host::Link eth1;
    eth1.name = "eth1";
    eth1.flags = IFF_UP;
    nl.AddLink(eth1);
    // The drop-in path lies in the same dnsmasq.d folder that the controller was given as its
    // conf_dir, so a change to one needs the same change to the other.
    servers = std::make_unique<ServerManager>(ctl, nl,
                                              ServerManagerOptions{.store_path = dir / "dhcp_server.json",
                                                                   .conf_path = dir / "dnsmasq.d" / "quenzo_dhcp.conf",
                                                                   .leases_path = dir / "leases"});
    // Every path, the proc folder included, lies under the temporary folder, and the waits are cut
    // to 30 and 50 milliseconds to keep the tests quick.
    clients = std::make_unique<Manager>(runner, nl,
                                        ClientManagerOptions{.store_path = dir / "dhcp_clients.json",
                                                             .etc_dir = dir / "etc",
                                                             .run_dir = dir / "run",
                                                             .lease_dir = dir / "lib",
                                                             .proc_dir = dir / "proc",
                                                             .stop_grace = 30ms,
                                                             .start_wait = 50ms});
    // Both managers must be built by now, since the pointers are dereferenced here to register the
    // rows.
    AddServerShellCommands(exec, *servers);
    AddClientShellCommands(exec, *clients);
  }
  cli::Executor exec;  // last: it goes before what its rows use
};

TEST(DHCPServerMenuTest, LinesPerRole) {
  // The role is checked before the subcommand is looked up: a viewer typing `frob` gets this
  // refusal, while an admin typing the same gets the usage line.
  const std::string denied = RedLine("Permission denied: viewer role cannot modify DHCP server");
  // Half a range counts as no pool: range-start without range-end gets the same answer as giving
  // neither.
  const std::string add_usage =
      RedLine("Usage: /ip dhcp-server add name=<name> interface=<iface> address-pool=<start-end> [lease-time=12h]");
  const std::vector<LineCase> cases = {
      {"/ip dhcp-server add name=lan interface=eth1 address-pool=10.1.0.10-10.1.0.99", kViewer, denied},
      {"/ip dhcp-server frob", kViewer, denied},
      {"/ip dhcp-server frob", kAdmin,
       RedLine("Usage: /ip dhcp-server [print|add|remove|enable|disable|lease|network]")},
      {"/ip dhcp-server add name=lan interface=eth1", kAdmin, add_usage},
      {"/ip dhcp-server add name=lan interface=eth1 range-start=10.1.0.10", kAdmin, add_usage},
      {"/ip dhcp-server remove", kAdmin, RedLine("Usage: /ip dhcp-server remove <id>")},
      {"/ip dhcp-server enable", kAdmin, RedLine("Usage: /ip dhcp-server enable <id>")},
      {"/ip dhcp-server add name=lan interface=eth1 address-pool=10.1.0.10-10.1.0.99", kOperator,
       GreenLine("DHCP server lan added on interface eth1.")},
      {"/ip dhcp-server add name=lan interface=eth1 range-start=10.1.0.10 range-end=10.1.0.99", kAdmin,
       GreenLine("DHCP server lan added on interface eth1.")},
      {"/ip dhcp-server lease", kViewer,
       "\x1b[36m\x1b[1m IP-ADDRESS  MAC-ADDRESS  HOSTNAME  EXPIRES-IN  STATUS \x1b[0m\n"
       "\x1b[2m ----------  -----------  --------  ----------  ------ \x1b[0m\n"},
      {"/ip dhcp-server network", kViewer,
       "\x1b[36m\x1b[1m SUBNET  GATEWAY  DNS-SERVERS  DOMAIN \x1b[0m\n"
       "\x1b[2m ------  -------  -----------  ------ \x1b[0m\n"},
  };
  // Rows must not share state. The operator row and the admin row both add `lan` on eth1, and both
  // expect to be told it was added.
  cli::testing::ExpectLinesEachFresh<Menus>(cases);
}

TEST(DHCPServerMenuTest, AddPrintsAndNamesServersByName) {
  Menus m;
  ASSERT_EQ(m.Run("/ip dhcp-server add name=lan interface=eth1 range-start=10.1.0.10 range-end=10.1.0.99"),
            GreenLine("DHCP server lan added on interface eth1."));
  const auto list = m.servers->ListServers();
  // Fatal on purpose, as the lines below index the first element.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].address_pool, "10.1.0.10-10.1.0.99");
  EXPECT_EQ(list[0].lease_time, "12h");
  // The bare menu prints the table, and a viewer may read it. The spaces in the expected text pin
  // the column widths too.
  EXPECT_THAT(Plain(m.Run("/ip dhcp-server", kViewer)),
              HasSubstr(" R      lan   eth1       10.1.0.10-10.1.0.99  12h        "));
  EXPECT_EQ(m.Run("/ip dhcp-server disable lan"), GreenLine("DHCP server lan disabled."));
  // The list is fetched again because `list` is a copy taken before the disable; its id is still
  // good for the next command.
  EXPECT_TRUE(m.servers->ListServers()[0].disabled);
  // A server can be named by its name or by its id, and the answer repeats whichever was typed, so
  // this one shows the id instead of `lan`.
  EXPECT_EQ(m.Run("/ip dhcp-server enable " + list[0].id), GreenLine("DHCP server " + list[0].id + " enabled."));
  // Shortened subcommands work: `rem` is run as remove.
  EXPECT_EQ(m.Run("/ip dhcp-server rem lan"), GreenLine("DHCP server lan removed."));
  EXPECT_TRUE(m.servers->ListServers().empty());
}

TEST(DHCPClientMenuTest, LinesPerRole) {
  const std::string denied = RedLine("Permission denied: viewer role cannot modify DHCP clients");
  // Giving an optional parameter does not make up for a missing interface, so `use-peer-dns=yes`
  // alone still gets the usage line.
  const std::vector<LineCase> cases = {
      {"/ip dhcp-client add interface=eth1", kViewer, denied},
      {"/ip dhcp-client renew eth1", kViewer, denied},
      {"/ip dhcp-client frob", kAdmin, RedLine("Usage: /ip dhcp-client [print|add|remove|renew|release]")},
      {"/ip dhcp-client add use-peer-dns=yes", kAdmin,
       RedLine("Usage: /ip dhcp-client add interface=<iface> [use-peer-dns=yes]")},
      {"/ip dhcp-client renew", kAdmin, RedLine("Usage: /ip dhcp-client renew <id>")},
      {"/ip dhcp-client release", kAdmin, RedLine("Usage: /ip dhcp-client release <id>")},
      {"/ip dhcp-client remove", kAdmin, RedLine("Usage: /ip dhcp-client remove <id>")},
      {"/ip dhcp-client", kViewer,
       "\x1b[36m\x1b[1m FLAGS  INTERFACE  USE-PEER-DNS  STATUS  ADDRESS  GATEWAY \x1b[0m\n"
       "\x1b[2m -----  ---------  ------------  ------  -------  ------- \x1b[0m\n"},
  };
  cli::testing::ExpectLinesEachFresh<Menus>(cases);
}

TEST(DHCPMenusTest, EveryOfferIsAcceptedAndCompletes) {
  Menus m;
  // One server has to exist, or completion after `disable ` would have no name to offer.
  ASSERT_EQ(m.Run("/ip dhcp-server add name=lan interface=eth1 address-pool=10.1.0.10-10.1.0.99"),
            GreenLine("DHCP server lan added on interface eth1."));
  cli::testing::ExpectEveryOfferAccepted(m.exec);
  cli::testing::ExpectUnknownParametersRefused(m.exec);
  cli::testing::ExpectEveryAcceptedOffered(m.exec);
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip dhcp-server ").list,
            "\n  add       disable   enable    lease     network   print     remove\n");
  // With a single candidate the line itself is completed, trailing space included; with several,
  // as for the bare menu, they are listed in alphabetical order.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip dhcp-server disable ").line, "/ip dhcp-server disable lan ");
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip dhcp-client ").list,
            "\n  add       print     release   remove    renew\n");
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip dhcp-client add use-peer-dns=").list, "\n  no        yes\n");
  // `print` is the only word that can follow lease or network, so it is filled in and nothing is
  // listed.
  cli::testing::ExpectTabs(m.exec, {{"/ip dhcp-server lease ", "/ip dhcp-server lease print ", ""},
                                    {"/ip dhcp-server network ", "/ip dhcp-server network print ", ""}});
}

}  // namespace
}  // namespace quenzo::dhcp
