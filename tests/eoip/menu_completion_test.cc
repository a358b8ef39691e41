// What Tab offers in /interface eoip: the menu's verbs, the parameters of
// add and the ids of the tunnels after remove, enable and disable.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cli/executor.h"
#include "cli/output.h"
#include "eoip/manager.h"
#include "eoip/shell_commands.h"
#include "testing/fake_host.h"
#include "testing/fake_tunnel_io.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

// A namespace of its own: the test programs are built a few sources at a
// time as one file.
namespace quenzo::eoip::menu_completion {
namespace {

TEST(EoIPMenuCompletion, PartialLinesAndTheirCompletions) {
  testutil::TempDir dir{"eoip-tab"};
  host::FakeHost host;
  host.runner.Expect("iptables", {"-t", "mangle", "-C"}).Returns("", 1);
  host::FakeTunnelIO io{nullptr, "198.51.100.1", &host.netlink};
  Manager manager(
      ManagerOptions{.file = dir / "eoip.json", .io = &io, .runner = &host.runner, .netlink = &host.netlink});
  cli::Executor exec;
  AddShellCommands(exec, manager);
  ASSERT_EQ(
      exec.Execute("/interface eoip add name=e1 remote-address=198.51.100.2 tunnel-id=7", cli::testing::kAdmin).text,
      cli::GreenLine("EoIP tunnel e1 added."));

  struct Case {
    std::string line;
    std::string want_line;  // after the first Tab
    std::string want_list;  // what the second Tab lists; empty: none
  };
  const std::vector<Case> cases = {
      {"/interface eoip ", "/interface eoip ", "\n  add       disable   enable    print     remove\n"},
      {"/interface eoip ad", "/interface eoip add ", ""},
      {"/interface eoip di", "/interface eoip disable ", ""},
      {"/interface eoip add ", "/interface eoip add ", "\n  name=             remote-address=   tunnel-id=\n"},
      {"/interface eoip add rem", "/interface eoip add remote-address=", ""},
      {"/interface eoip add tun", "/interface eoip add tunnel-id=", ""},
      // Tunnels are offered by name.
      {"/interface eoip disable ", "/interface eoip disable e1 ", ""},
      {"/interface eoip enable ", "/interface eoip enable e1 ", ""},
      {"/interface eoip rem", "/interface eoip remove ", ""},
      {"/interface eoip remove ", "/interface eoip remove e1 ", ""},
      // The name is typed: it is not offered again.
      {"/interface eoip remove e1 ", "/interface eoip remove e1 ", ""},
      {"/interface eoip enable e1 e", "/interface eoip enable e1 e", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const cli::testing::TabResult got = cli::testing::DoubleTab(exec, c.line);
    EXPECT_EQ(got.line, c.want_line);
    if (!c.want_list.empty()) {
      EXPECT_EQ(got.list, c.want_list);
    }
  }
}

}  // namespace
}  // namespace quenzo::eoip::menu_completion
