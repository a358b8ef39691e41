// The DNS area against the real dnsmasq (started through the lab's
// systemctl stand-in, which runs the packaged unit's start) in a router
// sandbox, asked with dig from a LAN sandbox; its upstream is dnsmasq in a
// third sandbox. The scenario runs over the real daemon's API and over the
// DNS and DHCP server managers alone, driven through dhcp_dns_lab_tool.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "dhcp/lab_helpers.h"
#include "dhcp/lab_target.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::dns {
namespace {

using ::testing::StartsWith;
using core::json::Value;
using dhcplab::Answer;
using dhcplab::Count;
using dhcplab::Dig;
using dhcplab::Kind;
using lab::Sandbox;
using namespace std::chrono_literals;

class DNSLab : public lab::LabTest, public ::testing::WithParamInterface<Kind> {
 protected:
  bool daemon() const { return GetParam() == Kind::kDaemon; }
};

TEST_P(DNSLab, RecordsForwardingRemoteRequestsResolverFileAndFlush) {
  Sandbox box("dnsr");
  Sandbox lan("dnsl");
  Sandbox up("dnsu");
  Sandbox guests("dnsg");  // a second LAN, served by a DHCP server of the router
  ASSERT_TRUE(box.Link("lan0", lan, "eth0", "192.168.60.1/24", "192.168.60.2/24").Ok());
  ASSERT_TRUE(box.Link("wan0", up, "eth0", "10.60.0.1/24", "10.60.0.2/24").Ok());
  ASSERT_TRUE(box.Link("lan1", guests, "eth0", "192.168.61.1/24", "").Ok());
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
  auto router = dhcplab::Start(GetParam(), box, "dns,servers");
  ASSERT_TRUE(router->ready()) << router->Output();

  Answer saved = router->Call({"dns-save-settings", R"({"servers":["10.60.0.2"],"allow_remote_requests":true,)"
                                                    R"("cache_size":1000,"domain":"lab"})"});
  ASSERT_DONE(saved);
  if (daemon()) {
    EXPECT_EQ(saved.json["settings"]["servers"], Value::array({"10.60.0.2"}));
  }
  for (const char* record : {R"({"name":"nas.lab","type":"A","address":"192.168.60.10"})",
                             R"({"name":"nas.lab","type":"aaaa","address":"fd00::10"})",
                             R"({"name":"www.lab","type":"CNAME","address":"nas.lab"})",
                             R"({"name":"t.lab","type":"TXT","address":"say \"hi\", ok"})"}) {
    Answer r = router->Call({"dns-save-record", record});
    ASSERT_DONE(r) << record;
    if (daemon()) {
      EXPECT_THAT(r.body, StartsWith("{\"record\":{\"id\":\"dns-rec-"));
    }
  }
  // Text dnsmasq would serve otherwise than typed is refused: a control
  // character where the request is read, naming the member.
  Answer control = router->Call({"dns-save-record", R"({"name":"bad.lab","type":"TXT","address":"a\u0001b"})"});
  EXPECT_TRUE(control.refused) << control.raw;
  EXPECT_THAT(control.Message(), ::testing::EndsWith("address must not contain control characters"));
  if (daemon()) {
    EXPECT_EQ(control.http->status, 400);
    EXPECT_EQ(control.body,
              "{\"error\":true,\"message\":\"invalid request body: address must not contain control "
              "characters\"}\n");
  }

  // Static records, asked from the LAN.
  EXPECT_EQ(Dig(lan, "192.168.60.1", "nas.lab"), "192.168.60.10");
  EXPECT_EQ(Dig(lan, "192.168.60.1", "nas.lab", "AAAA"), "fd00::10");
  EXPECT_EQ(Dig(lan, "192.168.60.1", "www.lab", "CNAME"), "nas.lab.");
  EXPECT_EQ(Dig(lan, "192.168.60.1", "t.lab", "TXT"), R"("say \"hi\", ok")");
  // A disabled record is not served.
  const std::string a_id = dhcplab::FindBy(router->Call({"dns-records"}).json, "type", "A").value("id", "");
  ASSERT_THAT(a_id, StartsWith("dns-rec-"));
  Answer toggled = router->Call({"dns-toggle-record", a_id, "1"});
  ASSERT_DONE(toggled);
  if (daemon()) {
    EXPECT_EQ(toggled.body, "{\"disabled\":true,\"id\":\"" + a_id + "\",\"success\":true}\n");
  }
  EXPECT_EQ(Dig(lan, "192.168.60.1", "nas.lab"), "");
  EXPECT_EQ(Dig(lan, "192.168.60.1", "nas.lab", "AAAA"), "fd00::10");

  // Forwarded to the upstream.
  EXPECT_EQ(Dig(lan, "192.168.60.1", "forwarded.example"), "10.99.0.1");

  // The resolver file, also as the status reads it.
  const std::string bar = "# ==================================================================\n";
  const std::string resolv = bar + "# Network Appliance System Resolver\n# Managed by Quenzo DNS Controller\n" + bar +
                             "\nnameserver 127.0.0.1\nnameserver 10.60.0.2\nsearch lab\n";
  EXPECT_EQ(dhcplab::Slurp(box, "/etc/resolv.conf"), resolv);
  Value status = router->Call({"dns-status"}).json;
  EXPECT_TRUE(status.value("service_running", false)) << status.dump();
  EXPECT_EQ(status.value("static_count", 0), 4);
  EXPECT_EQ(status.value("resolv_conf_content", ""), resolv);

  // The flush empties the router's cache (the name is asked upstream again)
  // and sends nothing to the dnsmasq of another sandbox (which would read
  // its hosts file again on a hang-up).
  auto asked = [&] { return Count(upstream.Output(), "query[A] cached.forwarded.example"); };
  EXPECT_EQ(Dig(box, "127.0.0.1", "cached.forwarded.example"), "10.99.0.1");
  EXPECT_EQ(Dig(box, "127.0.0.1", "cached.forwarded.example"), "10.99.0.1");
  ASSERT_TRUE(testutil::Eventually([&] { return asked() == 1; }, 10s)) << upstream.Output();
  Answer flushed = router->Call({"dns-flush"});
  ASSERT_DONE(flushed);
  if (daemon()) {
    EXPECT_EQ(flushed.body, "{\"message\":\"DNS cache flushed successfully\",\"success\":true}\n");
  }
  EXPECT_EQ(Dig(box, "127.0.0.1", "cached.forwarded.example"), "10.99.0.1");
  EXPECT_TRUE(testutil::Eventually([&] { return asked() == 2; }, 10s)) << upstream.Output();
  EXPECT_EQ(Count(upstream.Output(), "read /run/up.hosts"), 1U);
  EXPECT_TRUE(upstream.Running());
  // A flush the unit refuses is reported as the failure it is.
  ASSERT_TRUE(box.SetSystemctlFault("dnsmasq", "reload", "Job for dnsmasq.service failed."));
  Answer refused = router->Call({"dns-flush"});
  EXPECT_TRUE(refused.refused) << refused.raw;
  EXPECT_THAT(refused.Message(), StartsWith("failed to reload dnsmasq: exit status 1"));
  if (daemon()) {
    EXPECT_EQ(refused.http->status, 500);
    EXPECT_THAT(refused.body, StartsWith(R"({"error":true,"message":"failed to reload dnsmasq: exit status 1)"));
  }
  ASSERT_TRUE(box.ClearSystemctlFault("dnsmasq", "reload"));

  // A DHCP server on the second LAN: its clients get leases, and the first
  // LAN, which has none, keeps its name service.
  ASSERT_DONE(
      router->Call({"wizard", R"({"interface":"lan1","address_space":"192.168.61.0/24","gateway":"192.168.61.1",)"
                              R"("address_pool":"192.168.61.100-192.168.61.150","dns_servers":["192.168.61.1"]})"}));
  EXPECT_EQ(dhcplab::PeerDhclient(guests, "eth0", "g1"), 0) << dhcplab::PeerLease(guests, "g1");
  EXPECT_EQ(Dig(lan, "192.168.60.1", "nas.lab", "AAAA"), "fd00::10");
  EXPECT_EQ(Dig(guests, "192.168.61.1", "nas.lab", "AAAA"), "fd00::10");
  // No DHCP on the first LAN.
  EXPECT_EQ(dhcplab::PeerDhclient(lan, "eth0", "l1", 3), 2);

  // Remote requests off: the first LAN gets no answer, the router itself
  // does, and DHCP goes on on its link.
  ASSERT_DONE(router->Call({"dns-save-settings", R"({"servers":["10.60.0.2"],"allow_remote_requests":false})"}));
  EXPECT_EQ(Dig(lan, "192.168.60.1", "www.lab"), std::nullopt);
  EXPECT_EQ(Dig(box, "127.0.0.1", "nas.lab", "AAAA"), "fd00::10");
  dhcplab::PeerRelease(guests, "eth0", "g1");
  EXPECT_EQ(dhcplab::PeerDhclient(guests, "eth0", "g2"), 0) << dhcplab::PeerLease(guests, "g2");
}

// A client that asks the router one name every 5 ms, each query waiting up
// to 1 s for its answer, and counts those that got none (or no address);
// it asks at least COUNT times and until the file STOP exists. Prints
// "started", then "<n> ok" or "<n> lost" per query, then "done lost=<n>".
constexpr const char* kPacedQueries = R"PY(
import os, socket, struct, sys, time
server, name, count, pace, stop = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
question = b''.join(bytes([len(p)]) + p.encode() for p in name.split('.')) + b'\0' + struct.pack('>HH', 1, 1)
lost = 0
print('started', flush=True)
start = time.monotonic()
i = 0
while i < count or not os.path.exists(stop):
    wait = start + i * pace - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    qid = (i * 7 + 1) & 0xffff
    sock.sendto(struct.pack('>HHHHHH', qid, 0x0100, 1, 0, 0, 0) + question, (server, 53))
    ok = False
    deadline = time.monotonic() + 1.0
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            data = sock.recv(4096)
        except socket.timeout:
            break
        if len(data) >= 12:
            rid, flags, qd, an = struct.unpack('>HHHH', data[:8])
            if rid == qid:
                ok = (flags & 0x000f) == 0 and an >= 1
                break
    if not ok:
        lost += 1
    print(f'{i} {"ok" if ok else "lost"}', flush=True)
    i += 1
print(f'done lost={lost}', flush=True)
)PY";

// Address records change while a client asks the router every 5 ms: dnsmasq
// takes each change by rereading its hosts file (the same process keeps
// answering), so no query goes unanswered, and each new record is served.
TEST_P(DNSLab, AddressRecordChangesLoseNoQuery) {
  Sandbox box("dnsq");
  Sandbox lan("dnsc");
  ASSERT_TRUE(box.Link("lan0", lan, "eth0", "192.168.62.1/24", "192.168.62.2/24").Ok());
  auto router = dhcplab::Start(GetParam(), box, "dns");
  ASSERT_TRUE(router->ready()) << router->Output();
  ASSERT_DONE(router->Call({"dns-save-settings", R"({"servers":["10.62.0.2"],"allow_remote_requests":true})"}));
  ASSERT_DONE(router->Call({"dns-save-record", R"({"name":"steady.lab","type":"A","address":"192.168.62.10"})"}));
  ASSERT_TRUE(testutil::Eventually([&] { return Dig(lan, "192.168.62.1", "steady.lab") == "192.168.62.10"; }, 10s));
  const std::optional<std::string> pid = box.ReadFile("/run/dnsmasq/dnsmasq.pid");
  ASSERT_TRUE(pid.has_value());

  constexpr int kQueries = 1000;
  constexpr int kChanges = 5;
  ASSERT_TRUE(lan.WriteFile("/run/paced.py", kPacedQueries));
  lab::Daemon client(lan, lab::DaemonOptions{.args = {"/run/paced.py", "192.168.62.1", "steady.lab",
                                                      std::to_string(kQueries), "0.005", "/run/paced.stop"},
                                             .binary = "/usr/bin/python3"});
  ASSERT_TRUE(client.WaitForOutput("started", 20s)) << client.Output();
  auto asked = [&] {
    const std::string out = client.Stdout();
    return Count(out, " ok\n") + Count(out, " lost\n");
  };
  for (int k = 1; k <= kChanges; ++k) {
    SCOPED_TRACE(k);
    // Spread over the run: change k once the client has asked 150 k - 50.
    ASSERT_TRUE(testutil::Eventually([&] { return asked() >= static_cast<std::size_t>(150 * k - 50); }, 60s))
        << client.Output();
    const std::string name = "rec-" + std::to_string(k) + ".lab";
    const std::string address = "192.168.62." + std::to_string(100 + k);
    ASSERT_DONE(
        router->Call({"dns-save-record", R"({"name":")" + name + R"(","type":"A","address":")" + address + R"("})"}));
    EXPECT_TRUE(testutil::Eventually([&] { return Dig(lan, "192.168.62.1", name) == address; }, 10s)) << name;
  }
  // The client goes on asking until every change was made and served.
  ASSERT_TRUE(lan.WriteFile("/run/paced.stop", ""));
  ASSERT_TRUE(client.WaitForOutput("done lost=", 60s)) << client.Output();
  EXPECT_GE(asked(), static_cast<std::size_t>(kQueries));
  EXPECT_EQ(Count(client.Stdout(), " ok\n"), asked()) << client.Output();
  EXPECT_EQ(Count(client.Stdout(), "done lost=0\n"), 1U) << client.Output();
  EXPECT_EQ(box.ReadFile("/run/dnsmasq/dnsmasq.pid"), pid) << "the same dnsmasq answered throughout";
}

INSTANTIATE_TEST_SUITE_P(Through, DNSLab, lab::Targets(), lab::TargetName);

// A daemon that starts again finds dnsmasq running on the very drop-ins it
// writes: it leaves that dnsmasq alone (no check, no restart, the same pid);
// once a drop-in differs from what the daemon writes, the start restarts it.
class DNSDaemonLab : public lab::LabTest {};

TEST_F(DNSDaemonLab, AStartLeavesADnsmasqThatRunsOnTheSameDropIns) {
  Sandbox box("dnss");
  const std::string pid_file = "/run/dnsmasq/dnsmasq.pid";
  auto start = [&] {
    box.ClearSystemctlCalls();
    auto router = dhcplab::Start(Kind::kDaemon, box, "dns,servers");
    EXPECT_TRUE(router->ready()) << router->Output();
    return box.SystemctlCalls();
  };
  auto restarts = [](const std::vector<std::string>& calls) {
    return std::count(calls.begin(), calls.end(), "systemctl restart dnsmasq");
  };
  EXPECT_EQ(restarts(start()), 1) << "the first start runs dnsmasq";
  const std::optional<std::string> first = box.ReadFile(pid_file);
  ASSERT_TRUE(first.has_value());

  EXPECT_EQ(restarts(start()), 0);
  EXPECT_EQ(box.ReadFile(pid_file), first) << "the same dnsmasq runs";

  // The drop-in edited by hand: the daemon writes its own again and restarts.
  const std::string dropin = "/etc/dnsmasq.d/quenzo_dns.conf";
  ASSERT_TRUE(box.WriteFile(dropin, box.ReadFile(dropin).value_or("") + "# edited\n"));
  EXPECT_EQ(restarts(start()), 1);
  EXPECT_NE(box.ReadFile(pid_file), first);
  EXPECT_EQ(box.ReadFile(dropin).value_or("").find("# edited"), std::string::npos);
  EXPECT_EQ(box.Exec({"systemctl", "is-active", "dnsmasq"}).exit, 0);
}

}  // namespace
}  // namespace quenzo::dns
