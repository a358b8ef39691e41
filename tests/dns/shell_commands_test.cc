// The /ip dns menu per role, over the real DNS manager and dnsmasq
// controller on a recording runner.
#include "dns/shell_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/executor.h"
#include "cli/output.h"
#include "dns/manager.h"
#include "dnsmasq/controller.h"
#include "testing/fake_runner.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace quenzo::dns {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using cli::GreenLine;
using cli::RedLine;
using cli::YellowLine;
using cli::testing::kAdmin;
using cli::testing::kOperator;
using cli::testing::kViewer;
using cli::testing::LineCase;
using cli::testing::Plain;

// Each member uses those declared above it: ctl takes the runner and a path under dir, and the
// manager built in the constructor takes ctl. Moving one up would hand out something not yet
// constructed, and destruction runs in the reverse order.
struct Menus : cli::testing::Shell<Menus> {
  testutil::TempDir dir{"quenzo-dns-shell"};
  host::FakeRunner runner;
  dnsmasq::Controller ctl{runner, {.conf_dir = dir / "dnsmasq.d"}};
  std::unique_ptr<Manager> dns;

  Menus() {
    // conf_path has to stay inside the controller's conf_dir, the directory that dnsmasq --test is
    // pointed at. The store and resolv.conf also lie under the temporary directory, away from the
    // machine's own files.
    dns = std::make_unique<Manager>(ctl, ManagerOptions{.store_path = dir / "dns" / "settings.json",
                                                        .conf_path = dir / "dnsmasq.d" / "quenzo_dns.conf",
                                                        .resolv_path = dir / "resolv.conf"});
    // exec is declared last but is already constructed here, since members are initialised before
    // the constructor body runs. dns must be filled first because it is dereferenced.
    AddShellCommands(exec, *dns);
  }
  cli::Executor exec;  // last: it goes before what its rows use
};

TEST(DNSMenuTest, LinesPerRole) {
  const std::string usage = RedLine("Usage: /ip dns [print|set|cache flush|static]");
  // What print shows with nothing saved. Labels are right-aligned to 23 columns, and an empty
  // value still leaves the space after its colon.
  const std::string settings =
      "                servers: 1.1.1.1, 8.8.8.8\n"
      "        dynamic-servers: \n"
      "  allow-remote-requests: true\n"
      "             cache-size: 2048 entries\n"
      "                 domain: \n";
  const std::vector<LineCase> cases = {
      {"/ip dns", kViewer, settings},
      {"/ip dns pr", kViewer, settings},
      // The role is checked per verb: an unknown verb gets the usage line.
      {"/ip dns frob", kViewer, usage},
      {"/ip dns PRINT", kAdmin, usage},
      {"/ip dns set servers=9.9.9.9", kViewer, RedLine("Permission denied")},
      {"/ip dns cache flush", kViewer, RedLine("Permission denied")},
      {"/ip dns cache FLUSH", kAdmin, YellowLine("Usage: /ip dns cache flush")},
      {"/ip dns cache", kViewer, YellowLine("Usage: /ip dns cache flush")},
      {"/ip dns set", kAdmin, RedLine("Usage: /ip dns set servers=<ip1,ip2>")},
      {"/ip dns set servers=", kAdmin,
       "\x1b[31mError saving DNS settings: at least one valid upstream DNS server is required\x1b[0m\n"},
      {"/ip dns set servers=9.9.9.9;reboot", kAdmin,
       "\x1b[31mError saving DNS settings: servers: invalid upstream DNS IP address \"9.9.9.9;reboot\"\x1b[0m\n"},
      {"/ip dns set servers=9.9.9.9,149.112.112.112", kOperator, GreenLine("DNS servers updated.")},
      {"/ip dns cache flush", kOperator, GreenLine("DNS cache flushed.")},
      {"/ip dns static", kViewer,
       "\x1b[36m\x1b[1m #  NAME  ADDRESS  TTL  STATUS \x1b[0m\n\x1b[2m -  ----  -------  ---  ------ \x1b[0m\n"},
  };
  cli::testing::ExpectLinesEachFresh<Menus>(cases);
}

TEST(DNSMenuTest, SetReplacesOnlyTheServersAndFlushReloads) {
  Menus m;
  // Saved through the manager because the menu can only print static records, and before the set
  // so that the listing below shows it survived.
  ASSERT_TRUE(m.dns->SaveStaticRecord({.name = "nas.lan", .type = "A", .address = "192.0.2.10", .ttl = 60}));
  ASSERT_EQ(m.Run("/ip dns set servers=9.9.9.9"), GreenLine("DNS servers updated."));
  const auto s = m.dns->GetSettings();
  EXPECT_EQ(s.servers, std::vector<std::string>{"9.9.9.9"});
  EXPECT_TRUE(s.allow_remote_requests);
  EXPECT_EQ(s.cache_size, 2048);
  // Rows count from 0 and columns widen to their longest cell: "60" is padded to the three letters
  // of TTL, then two spaces separate it from the status.
  EXPECT_THAT(Plain(m.Run("/ip dns static", kViewer)), HasSubstr(" 0  nas.lan  192.0.2.10  60   enabled "));
  // Saving the record and setting the servers may already have run systemctl, and such a call
  // would satisfy the check below without any flush.
  m.runner.ClearCalls();
  ASSERT_EQ(m.Run("/ip dns cache flush"), GreenLine("DNS cache flushed."));
  // Matches the unit name alone, so a reload and a restart both pass.
  EXPECT_THAT(m.runner.CallLines("systemctl"), Contains(HasSubstr("dnsmasq")));
}

TEST(DNSMenuTest, EveryOfferIsAcceptedAndCompletes) {
  Menus m;
  cli::testing::ExpectEveryOfferAccepted(m.exec);
  cli::testing::ExpectUnknownParametersRefused(m.exec);
  cli::testing::ExpectEveryAcceptedOffered(m.exec);
  // Several candidates give a list, padded to ten columns; a single one completes the line itself.
  // A finished word gets a trailing space, while "servers=" gets none because its value follows
  // directly.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip dns ").list, "\n  cache     print     set       static\n");
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip dns cache ").line, "/ip dns cache flush ");
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip dns set ").line, "/ip dns set servers=");
  // The static view offers its print, and takes no other word.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip dns static ").line, "/ip dns static print ");
  EXPECT_EQ(m.Run("/ip dns static print"), m.Run("/ip dns static"));
  EXPECT_EQ(m.Run("/ip dns static zz"), RedLine("Usage: /ip dns static [print]"));
}

}  // namespace
}  // namespace quenzo::dns
