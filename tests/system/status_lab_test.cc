// The status read-out against a sandbox's routing table.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <chrono>
#include <thread>

#include "host/netlink_netns.h"
#include "lab/lab.h"
#include "system/status.h"
#include "testing/wait.h"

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

  // Each row changes the kernel by hand; the gateway is the first default
  // route of the main table, in the kernel's order, with a single gateway.
  struct Row {
    std::vector<std::vector<std::string>> commands;
    std::string gateway;
  } rows[] = {
      {{{"ip", "route", "add", "default", "via", "192.0.2.9", "table", "100"},
        {"ip", "rule", "add", "lookup", "100", "pref", "100"}},
       ""},  // another table only, even where the rules send every lookup
      {{{"ip", "route", "add", "default", "nexthop", "via", "192.0.2.2", "nexthop", "via", "192.0.2.3"}}, ""},
      {{{"ip", "route", "add", "default", "via", "192.0.2.1", "metric", "50"}}, "192.0.2.1"},
      // Routes to 0.0.0.0/N that precede the default ones in the table.
      {{{"ip", "route", "add", "0.0.0.0/1", "via", "192.0.2.4"},
        {"ip", "route", "add", "blackhole", "0.0.0.0/8"},
        {"ip", "route", "add", "0.0.0.0/32", "via", "192.0.2.4"}},
       "192.0.2.1"},
      {{{"ip", "route", "add", "default", "via", "192.0.2.5", "metric", "20"}}, "192.0.2.5"},
      {{{"ip", "route", "replace", "default", "via", "192.0.2.6", "metric", "20"}}, "192.0.2.6"},
      {{{"ip", "route", "add", "unreachable", "default", "metric", "1"}}, "192.0.2.6"},
      {{{"ip", "route", "del", "default", "via", "192.0.2.6", "metric", "20"}}, "192.0.2.1"},
      {{{"ip", "route", "del", "default", "via", "192.0.2.1", "metric", "50"}}, ""},
  };
  // A change made by another program is listed within a second (one
  // reading serves a second).
  for (const auto& r : rows) {
    for (const auto& c : r.commands) {
      Sh(a, c);
    }
    std::string got;
    testutil::Eventually(
        [&] {
          got = reader.GetStatus().default_gateway;
          return got == r.gateway;
        },
        std::chrono::milliseconds(1500));
    EXPECT_EQ(got, r.gateway) << r.commands[0][3] << " " << r.commands[0][4];
  }

  SystemStatus s = reader.GetStatus();
  // The other figures still come from this machine's kernel files.
  EXPECT_FALSE(s.kernel.empty());
  EXPECT_GT(s.uptime_seconds, 0);
  EXPECT_GT(s.mem_total_mb, 0U);
  EXPECT_EQ(s.cpu_load.size(), 3U);
}

TEST_F(StatusLabTest, ADefaultAddedAfterManyRoutesIsFound) {
  lab::Sandbox a("st-big");
  Sh(a, {"ip", "tuntap", "add", "dev", "tap1", "mode", "tap"});
  Sh(a, {"ip", "link", "set", "tap1", "up"});
  Sh(a, {"ip", "addr", "add", "192.0.2.10/24", "dev", "tap1"});
  std::string batch;
  for (int i = 0; i < 20000; ++i) {
    batch += "route add 10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24 via 192.0.2.1\n";
  }
  batch += "route add default via 192.0.2.77 metric 300\n";
  auto filled = a.Exec({"ip", "-batch", "-"}, {.input = batch});
  ASSERT_TRUE(filled.Ok()) << filled.Describe();

  host::testing::InNetns in(a.NetnsPath());
  host::SystemNetlink nl;
  auto defaults = nl.DefaultRoutes(AF_INET, host::kTableMain);
  ASSERT_TRUE(defaults) << defaults.error().Message();
  ASSERT_EQ(defaults->size(), 1U);
  EXPECT_EQ((*defaults)[0].gateway->ToString(), "192.0.2.77");
  EXPECT_EQ((*defaults)[0].priority, 300U);
  EXPECT_EQ(StatusReader(nl).DefaultGateway(), "192.0.2.77");
}

}  // namespace
}  // namespace quenzo::system
