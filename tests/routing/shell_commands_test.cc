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

class RouteMenu : public test::RoutingFixture {
 protected:
  void SetUp() override {
    test::RoutingFixture::SetUp();
    manager_ = Make();
    AddShellCommands(exec_, *manager_);
  }
  std::string Run(std::string_view line, const cli::Actor& who = kAdmin) { return exec_.Execute(line, who).text; }

  std::unique_ptr<RoutingManager> manager_;
  cli::Executor exec_;
};

TEST_F(RouteMenu, LinesPerRole) {
  const std::string denied = RedLine("Permission denied: viewer role cannot modify routes");
  const std::string add_usage =
      RedLine("Usage: /ip route add dst-address=<cidr> gateway=<ip> [distance=1] [routing-table=main]");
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
       "\x1b[31mError adding route: invalid destination address \"10.9.0.0/33\"\x1b[0m\n"},
      {"/ip route add dst=10.9.0.0/16 gateway=192.0.2.1 distance=0", kOperator,
       GreenLine("Route to 10.9.0.0/16 via 192.0.2.1 added.")},
  };
  for (const auto& c : cases) {
    SetUp();
    EXPECT_EQ(Run(c.line, c.who), c.want) << c.line << " as " << c.who.role;
  }
}

TEST_F(RouteMenu, AddListsDisablesAndRemovesByDestination) {
  runner_.ClearCalls();
  ASSERT_EQ(Run("/ip route add dst-address=10.9.0.0/16 gateway=192.0.2.1 distance=x"),
            GreenLine("Route to 10.9.0.0/16 via 192.0.2.1 added."));
  EXPECT_THAT(IpLines(), Contains(HasSubstr("10.9.0.0/16")));
  auto stored = manager_->ListRoutes();
  auto it =
      std::find_if(stored.begin(), stored.end(), [](const RouteItem& r) { return r.dst_address == "10.9.0.0/16"; });
  ASSERT_NE(it, stored.end());
  EXPECT_EQ(it->distance, 1);
  EXPECT_EQ(it->routing_table, "main");
  EXPECT_TRUE(it->is_static);
  const std::string id = it->id;

  const std::string table = Plain(Run("/ip route", kViewer));
  EXPECT_THAT(table, HasSubstr(" FLAGS  DST-ADDRESS "));
  EXPECT_THAT(table, testing::ContainsRegex(" AS +10\\.9\\.0\\.0/16 +192\\.0\\.2\\.1 +1 +main +active +" + id + " "));
  EXPECT_EQ(Run("/ip route pr", kViewer), Run("/ip route print", kViewer));

  EXPECT_EQ(Run("/ip route disable 10.9.0.0/16"), GreenLine("Route 10.9.0.0/16 disabled."));
  EXPECT_THAT(Plain(Run("/ip route")), testing::ContainsRegex(" XS +10\\.9\\.0\\.0/16 .* disabled "));
  EXPECT_EQ(Run("/ip route enable " + id), GreenLine("Route " + id + " enabled."));
  EXPECT_EQ(Run("/ip route rem 10.9.0.0/16"), GreenLine("Route 10.9.0.0/16 removed."));
  for (const auto& r : manager_->ListRoutes()) {
    EXPECT_NE(r.dst_address, "10.9.0.0/16");
  }
}

TEST_F(RouteMenu, RulesAndTablesAreViewsForEveryRole) {
  const std::string tables = Plain(Run("/ip route table", kViewer));
  EXPECT_THAT(tables, HasSubstr(" #  NAME     TABLE-ID  COMMENT "));
  EXPECT_THAT(tables, testing::ContainsRegex(" [0-9]  main +254 "));
  EXPECT_THAT(Plain(Run("/ip route rule", kViewer)), StartsWith(" #  SRC  DST  TABLE  PRIORITY "));
}

TEST_F(RouteMenu, EveryOfferIsAcceptedAndCompletes) {
  ASSERT_TRUE(manager_->SaveTable({.name = "wan2", .table_id = 201}));
  cli::testing::ExpectEveryOfferAccepted(exec_);
  EXPECT_EQ(cli::testing::DoubleTab(exec_, "/ip route ").list,
            "\n  add       disable   enable    print     remove    rule      table\n");
  EXPECT_EQ(cli::testing::DoubleTab(exec_, "/ip route add routing-table=w").line, "/ip route add routing-table=wan2 ");
  EXPECT_EQ(cli::testing::DoubleTab(exec_, "/ip route add d").list, "\n  distance=      dst-address=\n");
}

}  // namespace
}  // namespace quenzo::routing
