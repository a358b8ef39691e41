// The EoIP tunnels' MSS clamping rules as part of the firewall's rule set:
// the firewall replaces the whole mangle table at every apply, so the rules
// of enabled tunnels with clamp_mss are written into every payload, and a
// change of the tunnels applies it again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eoip/component.h"
#include "eoip/manager.h"
#include "firewall/compiler.h"
#include "firewall/firewall_manager.h"
#include "logging/log_store.h"
#include "ops/clamped_links.h"
#include "testing/fake_host.h"
#include "testing/fake_runner.h"
#include "testing/fake_tunnel_io.h"
#include "testing/temp_dir.h"

namespace quenzo::eoip {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kClampE1 = "-A FORWARD -o e1 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu";

// The mangle section of a payload: up to its COMMIT.
std::string MangleOf(const std::string& payload) {
  auto end = payload.find("COMMIT\n");
  return payload.substr(0, end == std::string::npos ? payload.size() : end);
}

TEST(FirewallClampTest, TunnelsClampRulesArePartOfEveryPayload) {
  logging::GetLogger();
  testutil::TempDir dir("eoip-clamp");
  host::FakeHost tunnels_host;
  tunnels_host.runner.Expect("iptables", {"-t", "mangle", "-C"}).Returns("", 1);
  host::FakeTunnelIO io(nullptr, "198.51.100.1", &tunnels_host.netlink);
  Manager eoip(
      {.file = dir / "eoip.json", .io = &io, .runner = &tunnels_host.runner, .netlink = &tunnels_host.netlink});
  auto clamped = ClampedLinksOf(eoip);

  // The firewall as its component builds it when the tunnels' area offers
  // its clamped links.
  host::FakeRunner fw_runner;
  std::vector<std::string> applied;
  fw_runner.Expect("iptables-restore").Calls([&](const host::Command& c) -> core::Result<host::CommandResult> {
    if (c.args.empty() || c.args[0] != "--test") {
      applied.push_back(c.input.value_or(""));
    }
    return host::CommandResult{};
  });
  firewall::FirewallManager fw(fw_runner, {.folder = dir / "firewall",
                                           .metadata_path = (dir / "metadata.json").string(),
                                           .clamp_mss_links = [&] { return clamped->Links(); }});
  clamped->OnChange([&] { ASSERT_TRUE(fw.Apply().has_value()); });
  ASSERT_FALSE(applied.empty());
  EXPECT_THAT(applied.back(), Not(HasSubstr("TCPMSS")));

  EoIPInstance t{.name = "e1", .tunnel_id = 1, .remote_address = "198.51.100.2", .clamp_mss = true};
  ASSERT_TRUE(eoip.Save(t).has_value());
  EXPECT_THAT(MangleOf(applied.back()), HasSubstr(kClampE1));

  // A change of the firewall's own rules keeps it.
  const std::size_t before = applied.size();
  ASSERT_TRUE(fw.SaveFilterRule({.chain = "input", .action = "accept", .protocol = "tcp", .dst_port = "22"}));
  ASSERT_GT(applied.size(), before);
  EXPECT_THAT(MangleOf(applied.back()), HasSubstr(kClampE1));

  // A firewall built again (the daemon's next start) writes it too.
  firewall::FirewallManager again(fw_runner, {.folder = dir / "firewall",
                                              .metadata_path = (dir / "metadata.json").string(),
                                              .clamp_mss_links = [&] { return clamped->Links(); }});
  EXPECT_THAT(MangleOf(applied.back()), HasSubstr(kClampE1));

  // Disabled, the rule leaves the payload.
  ASSERT_TRUE(eoip.SetState(t.id, true).has_value());
  EXPECT_THAT(applied.back(), Not(HasSubstr("TCPMSS")));
  eoip.OnClampChange({});
}

TEST(FirewallClampTest, OnlyInterfaceNamesGiveLines) {
  EXPECT_THAT(firewall::ClampMssLines({"e1", "bad name", "x\n-A INPUT -j ACCEPT", "eoip-2"}),
              ::testing::ElementsAre(kClampE1,
                                     "-A FORWARD -o eoip-2 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS "
                                     "--clamp-mss-to-pmtu"));
}

}  // namespace
}  // namespace quenzo::eoip
