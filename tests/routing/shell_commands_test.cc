// The /ip route menu per role, over the real routing manager on a recording
// runner, an in-memory kernel and temporary files.
#include "routing/shell_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/executor.h"
#include "cli/output.h"
#include "test_util.h"
#include "testing/shell.h"

namespace quenzo::routing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using cli::GreenLine;
using cli::RedLine;
using cli::testing::kAdmin;
using cli::testing::kOperator;
using cli::testing::kViewer;
using cli::testing::LineCase;
using cli::testing::Plain;

// A whole small host per object: a fresh folder, runner, link table, kernel and manager, so no
// route passes from one test to another. C++ destroys members in reverse order, which takes exec
// first, then the manager, and then the fakes and the folder it was built on.
struct Menus : cli::testing::Shell<Menus> {
  testutil::TempDir tmp{"routing-shell"};
  host::FakeRunner runner;
  host::FakeNetlink nl;
  test::FakeKernelRoutes kernel;
  std::unique_ptr<RoutingManager> manager;

  // The links and the table names are in place before the manager is built, so it never meets a
  // host without them. The rows come last because they are bound to that manager.
  Menus() {
    nl.AddLink(test::UpLink("eth1"));
    nl.AddLink(test::UpLink("eth2"));
    // EXPECT and not ASSERT, since a fatal gtest assertion cannot be used in a constructor.
    EXPECT_TRUE(test::WriteRTTables(tmp.path() / "rt_tables"));
    manager = std::make_unique<RoutingManager>(runner, nl, kernel, test::OptionsIn(tmp.path()));
    AddShellCommands(exec, *manager);
  }
  cli::Executor exec;  // last: it goes before what its rows use
};

TEST(RouteMenuTest, LinesPerRole) {
  // The role is checked before the word: "frob" gives a viewer this refusal but gives an admin the
  // usage line. Capitals do not match either, so PRINT is refused although viewers may print.
  const std::string denied = RedLine("Permission denied: viewer role cannot modify routes");
  // One usage line answers both omissions, a missing dst-address and a missing gateway.
  const std::string add_usage =
      RedLine("Usage: /ip route add dst-address=<cidr> gateway=<ip> [distance=1] [routing-table=main]");
  // The raw escapes spell out red error lines. A /33 is one past the longest IPv4 prefix. The last
  // row shows that operators may add, that dst= is taken for dst-address= and that distance=0 is
  // no error.
  const std::vector<LineCase> cases = {
      {"/ip route add dst-address=10.9.0.0/16 gateway=192.0.2.1", kViewer, denied},
      {"/ip route frob", kViewer, denied},
      {"/ip route PRINT", kViewer, denied},
      {"/ip route frob", kAdmin, RedLine("Usage: /ip route [print|add|remove|enable|disable|rule|table]")},
      {"/ip route add gateway=192.0.2.1", kAdmin, add_usage},
      {"/ip route add dst-address=10.9.0.0/16", kOperator, add_usage},
      {"/ip route remove", kAdmin, RedLine("Usage: /ip route remove <id>")},
      {"/ip route enable", kAdmin, RedLine("Usage: /ip route enable <id>")},
      {"/ip route disable", kAdmin, RedLine("Usage: /ip route disable <id>")},
      {"/ip route remove route-nosuch", kAdmin, "\x1b[31mError removing route: route not found\x1b[0m\n"},
      {"/ip route disable route-nosuch", kAdmin, "\x1b[31mError: route not found\x1b[0m\n"},
      {"/ip route add dst-address=10.9.0.0/33 gateway=192.0.2.1", kAdmin,
       "\x1b[31mError adding route: invalid dst_address \"10.9.0.0/33\"\x1b[0m\n"},
      {"/ip route add dst=10.9.0.0/16 gateway=192.0.2.1 distance=0", kOperator,
       GreenLine("Route to 10.9.0.0/16 via 192.0.2.1 added.")},
  };
  cli::testing::ExpectLinesEachFresh<Menus>(cases);
}

TEST(RouteMenuTest, AddListsDisablesAndRemovesByDestination) {
  Menus m;
  // Drops what building the manager ran, so the ip call found below can come only from the add.
  m.runner.ClearCalls();
  // A distance that is not a number does not stop the add; the stored route ends up with distance
  // 1, as checked below.
  ASSERT_EQ(m.Run("/ip route add dst-address=10.9.0.0/16 gateway=192.0.2.1 distance=x"),
            GreenLine("Route to 10.9.0.0/16 via 192.0.2.1 added."));
  EXPECT_THAT(m.runner.CallLines("ip"), Contains(HasSubstr("10.9.0.0/16")));
  auto stored = m.manager->ListRoutes();
  auto it =
      std::find_if(stored.begin(), stored.end(), [](const RouteItem& r) { return r.dst_address == "10.9.0.0/16"; });
  // Fatal, because the lines below dereference the iterator.
  ASSERT_NE(it, stored.end());
  EXPECT_EQ(it->distance, 1);
  EXPECT_EQ(it->routing_table, "main");
  EXPECT_TRUE(it->is_static);
  const std::string id = it->id;

  const std::string table = Plain(m.Run("/ip route", kViewer));
  EXPECT_THAT(table, HasSubstr(" FLAGS  DST-ADDRESS "));
  // The flags read A for active and S for static; after the disable below, A gives way to X and S
  // stays.
  EXPECT_THAT(table, testing::ContainsRegex(" AS +10\\.9\\.0\\.0/16 +192\\.0\\.2\\.1 +1 +main +active +" + id + " "));
  // An unfinished word is enough when it points to one command: pr runs print.
  EXPECT_EQ(m.Run("/ip route pr", kViewer), m.Run("/ip route print", kViewer));

  // A route can be named by destination or by id, and the answer repeats whichever was typed.
  EXPECT_EQ(m.Run("/ip route disable 10.9.0.0/16"), GreenLine("Route 10.9.0.0/16 disabled."));
  EXPECT_THAT(Plain(m.Run("/ip route")), testing::ContainsRegex(" XS +10\\.9\\.0\\.0/16 .* disabled "));
  EXPECT_EQ(m.Run("/ip route enable " + id), GreenLine("Route " + id + " enabled."));
  EXPECT_EQ(m.Run("/ip route rem 10.9.0.0/16"), GreenLine("Route 10.9.0.0/16 removed."));
  for (const auto& r : m.manager->ListRoutes()) {
    EXPECT_NE(r.dst_address, "10.9.0.0/16");
  }
}

TEST(RouteMenuTest, RulesAndTablesAreViewsForEveryRole) {
  Menus m;
  const std::string tables = Plain(m.Run("/ip route table", kViewer));
  EXPECT_THAT(tables, HasSubstr(" #  NAME     TABLE-ID  COMMENT "));
  // The id 254 comes from the rt_tables file the fixture wrote. The row number is left open, so
  // the order of the tables does not matter.
  EXPECT_THAT(tables, testing::ContainsRegex(" [0-9]  main +254 "));
  // The header is printed although no rule was added.
  EXPECT_THAT(Plain(m.Run("/ip route rule", kViewer)), StartsWith(" #  SRC  DST  TABLE  PRIORITY "));
}

TEST(RouteMenuTest, EveryOfferIsAcceptedAndCompletes) {
  Menus m;
  // None of the names in the fixture's rt_tables starts with w, so this table is the single match
  // for routing-table=w below.
  ASSERT_TRUE(m.manager->SaveTable({.name = "wan2", .table_id = 201}));
  cli::testing::ExpectEveryOfferAccepted(m.exec);
  cli::testing::ExpectUnknownParametersRefused(m.exec);
  cli::testing::ExpectEveryAcceptedOffered(m.exec);
  // The same seven words as in the usage line, here in alphabetical order.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip route ").list,
            "\n  add       disable   enable    print     remove    rule      table\n");
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip route add routing-table=w").line, "/ip route add routing-table=wan2 ");
  // Two parameters start with d, so Tab lists both and does not choose. With one candidate, as in
  // the cases around it, the line is completed at once.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip route add d").list, "\n  distance=      dst-address=\n");
  cli::testing::ExpectTabs(
      m.exec, {{"/ip route rule ", "/ip route rule print ", ""}, {"/ip route table ", "/ip route table print ", ""}});
}

}  // namespace
}  // namespace quenzo::routing
