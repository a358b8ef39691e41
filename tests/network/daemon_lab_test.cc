// The interface managers inside the real daemon: the -meta file is the one
// that is read and written, kept addresses come back on a running daemon,
// the banner lists the links, and SIGTERM stops the tasks cleanly.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::network {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class NetworkDaemonLab : public lab::LabTest {};

TEST_F(NetworkDaemonLab, MetaPathAddressRestoreAndShutdown) {
  lab::Sandbox router("nd-router");
  lab::Sandbox peer("nd-peer");
  ASSERT_TRUE(router.Link("lan1", peer, "lan1").Ok());
  const std::string meta = "/etc/norvane-router/alt/meta.json";
  ASSERT_TRUE(router.WriteFile(
      meta,
      R"({"interfaces":{"lan1":{"role":"LAN","description":"office","ip_addresses":["10.91.0.1/24"],"auto_up":true}}})"));
  ASSERT_TRUE(router.Exec({"ip", "link", "set", "lan1", "down"}).Ok());

  lab::Daemon d(router, {"-addr", "127.0.0.1:9390", "-cli-addr", "127.0.0.1:9391", "-meta", meta});
  ASSERT_TRUE(d.WaitForOutput("Quenzo Appliance ready.", 20s)) << d.Output();
  const std::string banner = d.Stdout();
  EXPECT_THAT(banner, HasSubstr(" Metadata Storage    : " + meta + "\n"));
  EXPECT_THAT(banner, HasSubstr("   - lan1       (veth) ["));

  // The first restore pass runs at start: the link is up with its address,
  // and the pass says so once it is done (the line comes after the address).
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        auto r = router.Exec({"ip", "-o", "addr", "show", "dev", "lan1"});
        return r.Ok() && r.output.find("10.91.0.1/24") != std::string::npos;
      },
      30s))
      << d.Output();
  EXPECT_THAT(router.Exec({"ip", "-o", "link", "show", "dev", "lan1"}).output, HasSubstr(",UP"));
  EXPECT_TRUE(d.WaitForOutput("[NetSync] Restored IP 10.91.0.1/24 on interface lan1", 30s)) << d.Output();

  // Flushed by hand while the daemon runs: back with the next pass (3 s).
  ASSERT_TRUE(router.Exec({"ip", "addr", "flush", "dev", "lan1"}).Ok());
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        auto r = router.Exec({"ip", "-o", "addr", "show", "dev", "lan1"});
        return r.Ok() && r.output.find("10.91.0.1/24") != std::string::npos;
      },
      30s));

  // The file given by -meta got the built-in tags; the default one was never made.
  auto stored = router.ReadFile(meta);
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored, HasSubstr("\"id\": \"mgmt\""));
  EXPECT_THAT(*stored, HasSubstr("\"10.91.0.1/24\""));
  EXPECT_FALSE(router.FileExists("/etc/norvane-router/metadata.json"));

  d.Signal(SIGTERM);
  auto status = d.Wait(15s);
  ASSERT_TRUE(status.has_value()) << d.Output();
  EXPECT_EQ(*status, 0) << d.Output();
}

}  // namespace
}  // namespace quenzo::network
