// The DNS manager against the real dnsmasq (through the lab's systemctl
// stand-in, which runs the packaged unit's start) in a router sandbox, asked
// with dig from a LAN sandbox; its upstream is dnsmasq in a third sandbox.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "dhcp/tool_lab_helpers.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using labtool::Managers;
using labtool::ToolResult;
using dhcplab::Count;
using dhcplab::Dig;
using lab::Sandbox;
using namespace std::chrono_literals;

class DNSToolLab : public lab::LabTest {};

#define ASSERT_OK(res) ASSERT_TRUE((res).ok()) << (res).raw

TEST_F(DNSToolLab, RecordsForwardingRemoteRequestsResolverFileAndFlush) {
  Sandbox router("dnsr");
  Sandbox lan("dnsl");
  Sandbox up("dnsu");
  ASSERT_TRUE(router.Link("lan0", lan, "eth0", "192.168.60.1/24", "192.168.60.2/24").Ok());
  ASSERT_TRUE(router.Link("wan0", up, "eth0", "10.60.0.1/24", "10.60.0.2/24").Ok());
  ASSERT_TRUE(up.WriteFile("/run/up.hosts", "10.99.0.2 hosts-entry.example\n"));
  // The upstream logs every query it gets and every reading of its hosts
  // file (at start, and again on a hang-up signal).
  lab::Daemon upstream(
      up, lab::DaemonOptions{.args = {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                      "--addn-hosts=/run/up.hosts", "--listen-address=10.60.0.2", "--bind-interfaces",
                                      "--address=/forwarded.example/10.99.0.1", "--local-ttl=300", "--log-queries",
                                      "--log-facility=-"},
                             .binary = "/usr/sbin/dnsmasq"});
  ASSERT_TRUE(upstream.WaitForOutput("read /run/up.hosts", 20s)) << upstream.Output();
  Managers m(router, "dns");
  ASSERT_TRUE(m.ready()) << m.daemon().Output();

  ASSERT_OK(m.Call({"dns-save-settings", R"({"servers":["10.60.0.2"],"allow_remote_requests":true,)"
                                         R"("cache_size":1000,"domain":"lab"})"}));
  ToolResult a = m.Call({"dns-save-record", R"({"name":"nas.lab","type":"A","address":"192.168.60.10"})"});
  ASSERT_OK(a);
  ASSERT_OK(m.Call({"dns-save-record", R"({"name":"nas.lab","type":"aaaa","address":"fd00::10"})"}));
  ASSERT_OK(m.Call({"dns-save-record", R"({"name":"www.lab","type":"CNAME","address":"nas.lab"})"}));
  ASSERT_OK(m.Call({"dns-save-record", R"({"name":"t.lab","type":"TXT","address":"say \"hi\", ok"})"}));

  // Static records, asked from the LAN.
  EXPECT_EQ(Dig(lan, "192.168.60.1", "nas.lab"), "192.168.60.10");
  EXPECT_EQ(Dig(lan, "192.168.60.1", "nas.lab", "AAAA"), "fd00::10");
  EXPECT_EQ(Dig(lan, "192.168.60.1", "www.lab", "CNAME"), "nas.lab.");
  EXPECT_EQ(Dig(lan, "192.168.60.1", "t.lab", "TXT"), R"("say \"hi\", ok")");
  // A disabled record is not served.
  ASSERT_OK(m.Call({"dns-toggle-record", a.json.value("id", ""), "1"}));
  EXPECT_EQ(Dig(lan, "192.168.60.1", "nas.lab"), "");
  EXPECT_EQ(Dig(lan, "192.168.60.1", "nas.lab", "AAAA"), "fd00::10");

  // Forwarded to the upstream.
  EXPECT_EQ(Dig(lan, "192.168.60.1", "forwarded.example"), "10.99.0.1");

  // The resolver file.
  const std::string bar = "# ==================================================================\n";
  EXPECT_EQ(labtool::Slurp(router, "/etc/resolv.conf"),
            bar + "# Network Appliance System Resolver\n# Managed by Quenzo DNS Controller\n" + bar +
                "\nnameserver 127.0.0.1\nnameserver 10.60.0.2\nsearch lab\n");
  ToolResult status = m.Call({"dns-status"});
  EXPECT_TRUE(status.json.value("service_running", false)) << status.raw;
  EXPECT_EQ(status.json.value("static_count", 0), 4);

  // The flush empties the router's cache (the name is asked upstream again)
  // and sends nothing to the dnsmasq of another sandbox (which would read
  // its hosts file again on a hang-up).
  auto asked = [&] { return Count(upstream.Output(), "query[A] cached.forwarded.example"); };
  EXPECT_EQ(Dig(router, "127.0.0.1", "cached.forwarded.example"), "10.99.0.1");
  EXPECT_EQ(Dig(router, "127.0.0.1", "cached.forwarded.example"), "10.99.0.1");
  ASSERT_TRUE(testutil::Eventually([&] { return asked() == 1; }, 10s)) << upstream.Output();
  ASSERT_OK(m.Call({"dns-flush"}));
  EXPECT_EQ(Dig(router, "127.0.0.1", "cached.forwarded.example"), "10.99.0.1");
  EXPECT_TRUE(testutil::Eventually([&] { return asked() == 2; }, 10s)) << upstream.Output();
  EXPECT_EQ(Count(upstream.Output(), "read /run/up.hosts"), 1U);
  EXPECT_TRUE(upstream.Running());

  // Remote requests off, and no DHCP server: the LAN gets no answer, the
  // router itself does.
  ASSERT_OK(m.Call({"dns-save-settings", R"({"servers":["10.60.0.2"],"allow_remote_requests":false})"}));
  EXPECT_EQ(Dig(lan, "192.168.60.1", "www.lab"), std::nullopt);
  EXPECT_EQ(Dig(router, "127.0.0.1", "nas.lab", "AAAA"), "fd00::10");
}

}  // namespace
}  // namespace quenzo::dns
