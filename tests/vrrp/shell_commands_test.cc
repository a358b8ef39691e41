// The /interface vrrp menu per role, over the real VRRP manager on a
// recording runner and an in-memory kernel.
#include "vrrp/shell_commands.h"

#include <net/if.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/executor.h"
#include "cli/output.h"
#include "host/settings_file.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"
#include "vrrp/vrrp_manager.h"

namespace quenzo::vrrp {
namespace {

using ::testing::HasSubstr;
using cli::GreenLine;
using cli::RedLine;
using cli::testing::kAdmin;
using cli::testing::kOperator;
using cli::testing::kViewer;
using cli::testing::LineCase;
using cli::testing::Plain;

// Each Menus is a complete shell over a real Manager with a fake runner, a fake kernel and a
// temporary directory, so a typed line runs through the executor and the VRRP commands down to the
// stored instances and the keepalived file. The constructor adds the link and the systemctl answer
// before it builds the Manager, and registers the commands last because they need it. The tests
// compare the printed line per role, then the effects on the manager, and finally what completion
// offers.
struct Menus : cli::testing::Shell<Menus> {
  testutil::TempDir dir{"quenzo-vrrp-shell"};
  host::FakeRunner runner;
  host::FakeNetlink nl;
  std::unique_ptr<Manager> vrrp;

  Menus() {
    host::Link eth0;
    eth0.name = "eth0";
    eth0.flags = IFF_UP;
    eth0.operstate = static_cast<std::uint8_t>(host::OperState::kUp);
    nl.AddLink(eth0);
    // Exit code 3 with "inactive" is how systemctl reports a stopped unit.
    runner.Expect("systemctl", {"is-active"}).Returns("inactive\n", 3);
    vrrp = std::make_unique<Manager>(runner, nl,
                                     ManagerOptions{.store_path = dir / "etc/vrrp.json",
                                                    .keepalived_conf = dir / "keepalived/keepalived.conf",
                                                    .notify_script = dir / "bin/vrrp-notify.sh",
                                                    .state_dir = dir / "run/vrrp"});
    AddShellCommands(exec, *vrrp);
  }
  cli::Executor exec;  // last: it goes before what its rows use
};

TEST(VRRPMenuTest, LinesPerRole) {
  // The role is checked before the subcommand: for a viewer even the unknown word "frob" gives
  // this line, while an admin gets the usage.
  const std::string denied = RedLine("Permission denied: viewer role cannot modify VRRP");
  const std::string add_usage =
      RedLine("Usage: /interface vrrp add name=<name> interface=<iface> vrid=<id> vip=<ip/cidr> [priority=100]");
  // The vrid is checked before missing parameters: "add vrid=0" reports the vrid although name,
  // interface and address are absent too. With a good vrid and no address the usage line appears.
  // The last row shows that an operator may make changes and that virtual-ip= works like vip=.
  const std::vector<LineCase> cases = {
      {"/interface vrrp add name=gw interface=eth0 vrid=10 vip=192.0.2.1/24", kViewer, denied},
      {"/interface vrrp frob", kViewer, denied},
      {"/interface vrrp frob", kAdmin, RedLine("Usage: /interface vrrp [print|add|remove|enable|disable]")},
      {"/interface vrrp add name=gw interface=eth0 vrid=256 vip=192.0.2.1/24", kAdmin, RedLine("Invalid vrid (1-255)")},
      {"/interface vrrp add vrid=0", kAdmin, RedLine("Invalid vrid (1-255)")},
      {"/interface vrrp add name=gw interface=eth0 vrid=x", kAdmin, RedLine("Invalid vrid (1-255)")},
      {"/interface vrrp add name=gw interface=eth0 vrid=10", kAdmin, add_usage},
      {"/interface vrrp remove", kAdmin, RedLine("Usage: /interface vrrp remove <id>")},
      {"/interface vrrp disable", kAdmin, RedLine("Usage: /interface vrrp disable <id>")},
      {"/interface vrrp add name=gw interface=eth0 vrid=10 virtual-ip=192.0.2.1/24", kOperator,
       GreenLine("VRRP instance gw added.")},
  };
  // No row relies on an earlier one: the only successful add is the last.
  cli::testing::ExpectLinesEachFresh<Menus>(cases);
}

TEST(VRRPMenuTest, AddWritesKeepalivedAndNamesWork) {
  Menus m;
  // Fatal on failure, since everything below needs the instance.
  ASSERT_EQ(m.Run("/interface vrrp add name=gw interface=eth0 vrid=10 vip=192.0.2.1/24 priority=255"),
            GreenLine("VRRP instance gw added."));
  const auto list = m.vrrp->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].priority, 100);  // 255 is the address owner's, not a setting
  EXPECT_THAT(*host::ReadFile(m.dir / "keepalived/keepalived.conf").value(), HasSubstr("virtual_router_id 10"));
  // Printing is open to the viewer, who may not change anything. The column after the priority is
  // matched only as capital letters, so the test does not fix which state is shown.
  EXPECT_THAT(Plain(m.Run("/interface vrrp", kViewer)),
              testing::ContainsRegex(" R +gw +eth0 +10 +100 +[A-Z]+ +192\\.0\\.2\\.1/24 "));
  EXPECT_EQ(m.Run("/interface vrrp disable gw"), GreenLine("VRRP instance gw disabled."));
  // Asks the manager again, because list is a snapshot taken before the change.
  EXPECT_TRUE(m.vrrp->List()[0].disabled);
  // An instance can be addressed by id as well as by name, and the answer repeats whichever was
  // typed.
  EXPECT_EQ(m.Run("/interface vrrp enable " + list[0].id), GreenLine("VRRP instance " + list[0].id + " enabled."));
  EXPECT_EQ(m.Run("/interface vrrp remove gw"), GreenLine("VRRP instance gw removed."));
  EXPECT_TRUE(m.vrrp->List().empty());
}

TEST(VRRPMenuTest, EveryOfferIsAcceptedAndCompletes) {
  Menus m;
  // The instance has to exist before the completion checks, so that commands taking an existing
  // one have a name to offer.
  ASSERT_EQ(m.Run("/interface vrrp add name=gw interface=eth0 vrid=10 vip=192.0.2.1/24"),
            GreenLine("VRRP instance gw added."));
  cli::testing::ExpectEveryOfferAccepted(m.exec);
  cli::testing::ExpectUnknownParametersRefused(m.exec);
  cli::testing::ExpectEveryAcceptedOffered(m.exec);
  // Several candidates are printed as a sorted list below the prompt.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/interface vrrp ").list,
            "\n  add       disable   enable    print     remove\n");
  // With gw as the only candidate the line itself is completed, including a trailing space, so
  // this checks line and not list.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/interface vrrp enable ").line, "/interface vrrp enable gw ");
  // The three matches share no more than the "v" already typed, so they are listed instead of
  // completed. Both spellings of the address parameter are offered.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/interface vrrp add v").list, "\n  vip=          virtual-ip=   vrid=\n");
}

}  // namespace
}  // namespace quenzo::vrrp
