// An interface rename through the operations layer reaches the stored
// static routes once the routing component's participant joined: their
// interface and gateway fields follow the link, the kernel is not touched.
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "ops/interfaces.h"
#include "ops/interfaces_access.h"
#include "routing/component.h"
#include "test_util.h"

namespace quenzo::routing {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;

class RoutingRename : public test::RoutingFixture {};

TEST_F(RoutingRename, ARenameReachesTheStoredRoutes) {
  network::MetadataManager metadata((tmp_.path() / "metadata.json").string());
  network::Manager interfaces(metadata, nl_, network::Manager::Options{.start_tasks = false});
  ops::InterfaceOps ops(interfaces, nullptr);
  auto routing = Make();
  ASSERT_TRUE(JoinInterfaceOps(ops, *routing).has_value());
  EXPECT_THAT(ops::InterfaceOpsTestAccess::RenameParticipants(ops), Contains("static routing"));

  ASSERT_TRUE(routing->SaveRoute(test::Route("10.0.0.0/8", "192.0.2.1", "eth1")));
  ASSERT_TRUE(routing->SaveRoute(test::Route("10.1.0.0/16", "eth1")));
  ASSERT_TRUE(routing->SaveRoute(test::Route("10.2.0.0/16", "eth2")));
  runner_.ClearCalls();
  ASSERT_TRUE(ops.Rename("eth1", "wan0").has_value());

  EXPECT_THAT(IpLines(), IsEmpty());  // the kernel's routes follow the link by themselves
  auto stored = core::json::Decode<std::vector<RouteItem>>(test::Slurp(RoutesFile()));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 3U);
  EXPECT_EQ((*stored)[0].interface, "wan0");
  EXPECT_EQ((*stored)[1].gateway, "wan0");
  EXPECT_EQ((*stored)[2].gateway, "eth2");

  // A refused rename reaches nobody.
  const std::string before = test::Slurp(RoutesFile());
  EXPECT_FALSE(ops.Rename("eth2", "wan0").has_value());
  EXPECT_EQ(test::Slurp(RoutesFile()), before);
}

}  // namespace
}  // namespace quenzo::routing
