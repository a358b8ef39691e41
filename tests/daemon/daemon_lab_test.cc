// The real norvane-router binary in a lab sandbox: options, the listener,
// the banner, signals and the first-start password file.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "lab/lab.h"

namespace quenzo::daemon {
namespace {

using namespace std::chrono_literals;
using lab::Daemon;
using lab::Sandbox;

class DaemonLab : public lab::LabTest {};

TEST_F(DaemonLab, BadOptionExitsTwoWithUsage) {
  Sandbox box;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_text;
  };
  const Case cases[] = {
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-addr"}, 2, "flag needs an argument: -addr"},
      {{"-help"}, 0, "HTTP service address (e.g. :8080 or :80)"},
  };
  for (const auto& c : cases) {
    Daemon d(box, c.args);
    auto status = d.Wait(10s);
    ASSERT_TRUE(status.has_value()) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0] << "\n" << d.Output();
    EXPECT_NE(d.Stderr().find(c.stderr_text), std::string::npos) << d.Output();
    EXPECT_NE(d.Stderr().find("(default \":8282\")"), std::string::npos) << d.Output();
  }
}

TEST_F(DaemonLab, StartsServesAndStopsOnSigterm) {
  Sandbox box;
  Daemon d(box, {"-addr", ":9090", "-cli-addr", ":9191", "-meta", "/tmp/meta.json"});
  ASSERT_TRUE(d.WaitForPort(9090)) << d.Output();
  ASSERT_TRUE(d.WaitForOutput("Quenzo Appliance ready. Press Ctrl+C to terminate.")) << d.Output();

  const std::string out = d.Stdout();
  // The services table's "telnet" port (8282 by default) wins over -cli-addr.
  for (const char* line :
       {" Web UI & API        : http://0.0.0.0:9090\n", " CLI Telnet Service  : 0.0.0.0:8282 (quenzo-cli / telnet)\n",
        " CLI SSH Service     : 0.0.0.0:2222 (ssh admin@<router-ip> -p 2222)\n",
        " Metadata Storage    : /tmp/meta.json\n", " Debian Config Path  : /etc/network/interfaces.d/vlans.cfg\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }

  // The listener answers real HTTP (nothing is mounted on "/" yet).
  auto res = box.Http("GET", 9090, "/no-such-page");
  EXPECT_EQ(res.status, 404) << res.error;

  // Standard error lines carry the date and time.
  EXPECT_TRUE(d.Stderr().empty() || d.Stderr()[4] == '/') << d.Stderr();

  auto t0 = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  auto status = d.Wait(7s);
  ASSERT_TRUE(status.has_value()) << "no exit within the grace time\n" << d.Output();
  EXPECT_EQ(*status, 0) << d.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  EXPECT_NE(d.Stdout().find("\nShutting down Quenzo Controller gracefully...\nQuenzo Controller stopped.\n"),
            std::string::npos)
      << d.Stdout();
  EXPECT_FALSE(box.PortListening(9090));
}

// The allocator's per-thread cache is sized through the environment only:
// the daemon starts itself again with it set, in the same process and under
// its own name, unless the environment already sets tunables.
TEST_F(DaemonLab, RunsWithTheAllocatorTunablesInItsOwnProcess) {
  Sandbox box;
  struct Case {
    lab::Env env;
    std::string expected;  // the GLIBC_TUNABLES entry of the running daemon
  };
  const Case cases[] = {
      {{}, "GLIBC_TUNABLES=glibc.malloc.tcache_count=64"},
      // An empty entry sets nothing: it is replaced, not doubled.
      {{{"GLIBC_TUNABLES", ""}}, "GLIBC_TUNABLES=glibc.malloc.tcache_count=64"},
      {{{"GLIBC_TUNABLES", "glibc.malloc.perturb=0"}}, "GLIBC_TUNABLES=glibc.malloc.perturb=0"},
  };
  for (const auto& c : cases) {
    Daemon d(box, lab::DaemonOptions{.args = {"-addr", ":9090", "-cli-addr", ":9191"}, .env = c.env});
    ASSERT_TRUE(d.WaitForPort(9090)) << d.Output();
    const std::string proc = "/proc/" + std::to_string(d.Pid());
    auto tunables = lab::HostExec({"sh", "-c", "tr '\\0' '\\n' < " + proc + "/environ | grep ^GLIBC_TUNABLES="});
    EXPECT_EQ(tunables.output, c.expected + "\n") << d.Output();
    auto comm = lab::HostExec({"cat", proc + "/comm"});
    EXPECT_EQ(comm.output, "norvane-router\n");
    EXPECT_EQ(box.Http("GET", 9090, "/no-such-page").status, 404);
    d.Signal(SIGTERM);
    auto status = d.Wait(7s);
    ASSERT_TRUE(status.has_value()) << d.Output();
    EXPECT_EQ(*status, 0) << d.Output();
  }
}

// An HTTP address given as a name is served on every address the name
// has, as the command port's address is.
TEST_F(DaemonLab, HttpAddressByNameServesEachOfItsAddresses) {
  Sandbox box;
  const std::string hosts = box.ReadFile("/etc/hosts").value_or("");
  ASSERT_TRUE(box.WriteFile("/etc/hosts", hosts + "127.0.0.1 router-ui\n::1 router-ui\n"));
  Daemon d(box, {"-addr", "router-ui:9090", "-cli-addr", ":9191"});
  ASSERT_TRUE(d.WaitForPort(9090)) << d.Output();
  for (const char* url : {"http://127.0.0.1:9090/no-such-page", "http://[::1]:9090/no-such-page"}) {
    SCOPED_TRACE(url);
    auto res = box.HttpUrl("GET", url);
    EXPECT_EQ(res.status, 404) << res.error;
  }
}

TEST_F(DaemonLab, BusyHttpPortExitsOneAfterBanner) {
  Sandbox box;
  Daemon first(box, {"-addr", ":8080"});
  ASSERT_TRUE(first.WaitForPort(8080)) << first.Output();

  Daemon second(box, {"-addr", ":8080"});
  auto status = second.Wait(10s);
  ASSERT_TRUE(status.has_value()) << second.Output();
  EXPECT_EQ(*status, 1) << second.Output();
  EXPECT_NE(second.Stdout().find("Quenzo Appliance ready."), std::string::npos) << second.Output();
  EXPECT_NE(second.Stderr().find("HTTP server failed: listen tcp :8080: bind: address already in use"),
            std::string::npos)
      << second.Output();
  // The shutdown path does not run on this exit.
  EXPECT_EQ(second.Stdout().find("Shutting down"), std::string::npos);
  // The first daemon is unaffected.
  EXPECT_EQ(box.Http("GET", 8080, "/").status, 200);  // the web interface
}

TEST_F(DaemonLab, FirstStartPasswordFile) {
  const std::string kFile = "/etc/norvane-router/admin-password";
  {
    Sandbox box;
    {
      Daemon d(box);
      ASSERT_TRUE(d.WaitForPort(8080)) << d.Output();
      auto mode = box.Exec({"stat", "-c", "%a %U", kFile});
      ASSERT_TRUE(mode.Ok()) << mode.Describe() << d.Output();
      EXPECT_EQ(mode.output, "600 root\n");
      auto password = box.ReadFile(kFile);
      ASSERT_TRUE(password.has_value());
      ASSERT_GE(password->size(), 20u);
      std::string pw = password->substr(0, password->find('\n'));
      // Only the file's path reaches the log, never the password.
      EXPECT_NE(d.Stderr().find(kFile), std::string::npos) << d.Output();
      EXPECT_EQ(d.Output().find(pw), std::string::npos) << d.Output();
      d.Signal(SIGTERM);
      EXPECT_EQ(d.Wait(7s), 0);

      // A restart keeps the stored password.
      Daemon again(box);
      ASSERT_TRUE(again.WaitForPort(8080)) << again.Output();
      EXPECT_EQ(box.ReadFile(kFile), password);
    }
  }
  {
    // With the password in the environment nothing is written.
    Sandbox box;
    Daemon d(box, lab::DaemonOptions{.args = {}, .env = {{"NORVANE_ADMIN_PASSWORD", "from-the-environment"}}});
    ASSERT_TRUE(d.WaitForPort(8080)) << d.Output();
    EXPECT_FALSE(box.FileExists(kFile));
  }
}

}  // namespace
}  // namespace quenzo::daemon

namespace quenzo::daemon {
namespace {

// A bridge stored before the start exists, with its port, once the daemon serves.
TEST_F(DaemonLab, StoredBridgeIsAppliedAtStart) {
  lab::Sandbox box;
  lab::Sandbox peer;
  ASSERT_TRUE(box.Link("lan0", peer, "eth0").Ok());
  ASSERT_TRUE(box.WriteFile("/etc/norvane-router/bridge.json", R"({
  "bridges": [{"id": "br-1", "name": "br-lan", "mtu": 1500, "stp": "none", "ip_addresses": ["192.0.2.1/24"]}],
  "ports": [{"id": "port-1", "bridge": "br-lan", "interface": "lan0"}],
  "vlans": []
})"));
  lab::Daemon d(box);
  ASSERT_TRUE(d.WaitForPort(8080)) << d.Output();
  auto link = box.Exec({"ip", "-d", "-o", "link", "show", "lan0"});
  ASSERT_TRUE(link.Ok()) << link.Describe();
  EXPECT_NE(link.output.find("master br-lan"), std::string::npos) << link.output;
  auto bridge = box.Exec({"ip", "-o", "addr", "show", "dev", "br-lan"});
  ASSERT_TRUE(bridge.Ok()) << bridge.Describe();
  EXPECT_NE(bridge.output.find("192.0.2.1/24"), std::string::npos) << bridge.output;
}

}  // namespace
}  // namespace quenzo::daemon
