// The status read-out against a sandbox's routing table.
#include <gtest/gtest.h>

#include "host/netlink_netns.h"
#include "lab/lab.h"
#include "system/status.h"

namespace quenzo::system {
namespace {

class StatusLabTest : public lab::LabTest {};

void Sh(const lab::Sandbox& sb, const std::vector<std::string>& argv) {
  auto r = sb.Exec(argv);
  ASSERT_TRUE(r.Ok()) << r.Describe();
}

TEST_F(StatusLabTest, DefaultGatewayOfTheMainTable) {
  lab::Sandbox a("st-gw");
  Sh(a, {"ip", "tuntap", "add", "dev", "tap1", "mode", "tap"});
  Sh(a, {"ip", "link", "set", "tap1", "up"});
  Sh(a, {"ip", "addr", "add", "192.0.2.10/24", "dev", "tap1"});

  host::testing::InNetns in(a.NetnsPath());
  StatusReader reader;
  EXPECT_EQ(reader.GetStatus().default_gateway, "");

  // Only in another table, or only with several next hops: none.
  Sh(a, {"ip", "route", "add", "default", "via", "192.0.2.9", "table", "100"});
  Sh(a, {"ip", "route", "add", "default", "nexthop", "via", "192.0.2.2", "nexthop", "via", "192.0.2.3"});
  EXPECT_EQ(reader.GetStatus().default_gateway, "");

  Sh(a, {"ip", "route", "add", "default", "via", "192.0.2.1", "metric", "50"});
  SystemStatus s = reader.GetStatus();
  EXPECT_EQ(s.default_gateway, "192.0.2.1");
  // The other figures still come from this machine's kernel files.
  EXPECT_FALSE(s.kernel.empty());
  EXPECT_GT(s.uptime_seconds, 0);
  EXPECT_GT(s.mem_total_mb, 0U);
  EXPECT_EQ(s.cpu_load.size(), 3U);
}

}  // namespace
}  // namespace quenzo::system
