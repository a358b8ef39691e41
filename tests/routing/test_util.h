// The routing manager wired to a recording runner, an in-memory kernel and
// temporary files, for the manager's unit tests.
#pragma once

#include <net/if.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_kernel_routes.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "routing/routing_manager.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace quenzo::routing::test {

inline RouteItem Route(std::string dst, std::string gateway, std::string iface = "", std::int64_t distance = 0,
                       std::string table = "") {
  RouteItem r;
  r.dst_address = std::move(dst);
  r.gateway = std::move(gateway);
  r.interface = std::move(iface);
  r.distance = distance;
  r.routing_table = std::move(table);
  return r;
}

inline host::Link UpLink(std::string name) {
  host::Link l;
  l.name = std::move(name);
  l.kind = "veth";
  l.flags = IFF_UP;
  l.operstate = static_cast<std::uint8_t>(host::OperState::kUp);
  l.mtu = 1500;
  return l;
}

inline std::string Slurp(const std::filesystem::path& p) {
  auto r = host::ReadFile(p);
  return r && r->has_value() ? **r : "<missing>";
}

// The kernel's table names as the fixture's hosts have them: the shipped
// ones and one of the administrator's.
inline bool WriteRTTables(const std::filesystem::path& path) {
  return host::WriteFileAtomic(path, "255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n200\tisp2\n", 0644).has_value();
}

// The manager's files under root: routing/ for its records, rt_tables
// (WriteRTTables), and no shipped table file.
inline RoutingOptions OptionsIn(const std::filesystem::path& root) {
  return RoutingOptions{
      .dir = root / "routing", .rt_tables = root / "rt_tables", .shipped_rt_tables = root / "shipped"};
}

class RoutingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::GetLogger();  // from here on the log store keeps what is logged
    eth1_ = nl_.AddLink(UpLink("eth1"));
    eth2_ = nl_.AddLink(UpLink("eth2"));
    ASSERT_TRUE(WriteRTTables(RTTables()));
  }

  std::filesystem::path Dir() const { return tmp_.path() / "routing"; }
  std::filesystem::path RTTables() const { return tmp_.path() / "rt_tables"; }
  std::filesystem::path RoutesFile() const { return Dir() / "static_routes.json"; }
  std::filesystem::path RulesFile() const { return Dir() / "policy_rules.json"; }
  std::filesystem::path TablesFile() const { return Dir() / "custom_tables.json"; }

  RoutingOptions Options() const { return OptionsIn(tmp_.path()); }
  std::unique_ptr<RoutingManager> Make() { return std::make_unique<RoutingManager>(runner_, nl_, kernel_, Options()); }

  // The ip commands run since the last ClearCalls.
  std::vector<std::string> IpLines() const { return runner_.CallLines("ip"); }

  testutil::TempDir tmp_{"routing-test"};
  host::FakeRunner runner_;
  host::FakeNetlink nl_;
  FakeKernelRoutes kernel_;
  int eth1_ = 0;
  int eth2_ = 0;
};

}  // namespace quenzo::routing::test
