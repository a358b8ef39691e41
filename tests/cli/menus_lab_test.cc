// The menus of the areas through the Telnet-style port (a few through SSH
// and quenzo-cli), per role, with what each change did checked in the
// router's sandbox with the host's own tools: addresses and routes in the
// kernel, rules in iptables, sets in ipset, dnsmasq's drop-ins and lease,
// keepalived's configuration and address, the certificate store.
#include <regex>

#include "cli_lab.h"
#include "testing/wait.h"

namespace quenzo::cli::labtest {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Shared by AddUser in the fixture and by the logins in the tests, which must agree on it.
constexpr const char* kViewerPassword = "viewer-pass-1";

// One typed line and a piece of its answer (plain text).
struct Step {
  std::string line;
  std::string want;
};

// A test sends steps as viewer or admin and then looks at the host. A refused step is followed by
// a look that nothing changed, where the change would show in the kernel's state.
class MenusLab : public CliLab {
 protected:
  void SetUp() override {
    CliLab::SetUp();
    // A skip or a fatal failure in the base SetUp returns to this point, so it has to be looked
    // for before router_ is used.
    if (IsSkipped() || HasFailure()) {
      return;
    }
    // Links of their own, so that the clients' link stays as it is.
    auto r = router_->Exec({"ip", "link", "add", "e1", "type", "veth", "peer", "name", "e2"});
    ASSERT_TRUE(r.Ok()) << r.Describe();
    // Both ends are brought up, because a veth end has a carrier only while its peer is up too.
    // The routes and the DHCP exchange in the tests depend on that.
    ASSERT_TRUE(router_->Exec({"ip", "link", "set", "e1", "up"}).Ok());
    ASSERT_TRUE(router_->Exec({"ip", "link", "set", "e2", "up"}).Ok());
    AddUser("viewer", kViewerPassword, "read");
  }

  // The steps in one session of the user; each answer must hold its want.
  void Steps(const std::string& user, const std::vector<Step>& steps) {
    // The lines are sent together in one login, so a step can build on those before it, and a
    // whole list costs one login.
    std::vector<std::string> lines;
    for (const auto& s : steps) {
      lines.push_back(s.line);
    }
    // Anyone but "viewer" logs in with the admin password, so a test with a further user would
    // have to extend this choice.
    const auto answers =
        TelnetLines(user, user == "viewer" ? std::string(kViewerPassword) : std::string(kAdminPassword), lines);
    // Answers are matched to steps by position, which relies on TelnetLines giving one answer for
    // each line, in order.
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_THAT(answers[i], HasSubstr(steps[i].want)) << user << ": " << steps[i].line;
    }
  }

  // Runs a command that has to succeed and returns its output. The check is not fatal, so the call
  // can stand inside other expressions. It also gives weight to tests for an empty or missing
  // text, since a command that failed would otherwise look the same as one that found nothing.
  std::string Host(std::vector<std::string> argv) {
    auto r = router_->Exec(argv);
    EXPECT_TRUE(r.Ok()) << r.Describe();
    return r.output;
  }
};

TEST_F(MenusLab, AddressesAndRoutesReachTheKernel) {
  Steps("viewer", {
                      {"/ip address add address=10.88.0.1/24 interface=e1",
                       "Permission denied: viewer role cannot modify IP addresses"},
                      {"/ip route add dst-address=10.99.0.0/16 gateway=10.88.0.2",
                       "Permission denied: viewer role cannot modify routes"},
                      {"/ip route table", " main "},
                  });
  // The refusal has to hold in the kernel as well as in the answer.
  EXPECT_THAT(Host({"ip", "-4", "-o", "addr", "show", "e1"}), Not(HasSubstr("10.88.0.1")));

  Steps("admin",
        {
            {"/ip address add address=10.88.0.1/24 interface=e1", "IP address 10.88.0.1/24 added to interface e1."},
            {"/ip addr", "10.88.0.1/24"},
            {"/ip route add dst-address=10.99.0.0/16 gateway=10.88.0.2 distance=5",
             "Route to 10.99.0.0/16 via 10.88.0.2 added."},
            {"/ip route add gateway=10.88.0.2",
             "Usage: /ip route add dst-address=<cidr> gateway=<ip> [distance=1] [routing-table=main]"},
        });
  EXPECT_THAT(Host({"ip", "-4", "-o", "addr", "show", "e1"}), HasSubstr("10.88.0.1/24"));
  EXPECT_THAT(Host({"ip", "route", "show", "10.99.0.0/16"}), HasSubstr("via 10.88.0.2"));
  // The shell's distance becomes the kernel's metric, so distance=5 shows as metric 5.
  EXPECT_THAT(Host({"ip", "route", "show", "10.99.0.0/16"}), HasSubstr("metric 5"));

  Steps("viewer", {
                      {"/ip route print", "AS     10.99.0.0/16"},
                      {"/ip route disable 10.99.0.0/16", "Permission denied: viewer role cannot modify routes"},
                  });
  EXPECT_THAT(Host({"ip", "route", "show", "10.99.0.0/16"}), HasSubstr("via 10.88.0.2"));

  // A disabled route leaves the kernel but stays in the shell's listing, where its mark changes
  // from AS to XS.
  Steps("admin",
        {{"/ip route disable 10.99.0.0/16", "Route 10.99.0.0/16 disabled."}, {"/ip route", "XS     10.99.0.0/16"}});
  // ip prints nothing and still succeeds when no route matches, so an empty string means that the
  // route is gone.
  EXPECT_EQ(Host({"ip", "route", "show", "10.99.0.0/16"}), "");
  Steps("admin", {{"/ip route enable 10.99.0.0/16", "Route 10.99.0.0/16 enabled."}});
  // Enable was given just the destination, so the gateway seen here comes from what was kept while
  // the route was disabled.
  EXPECT_THAT(Host({"ip", "route", "show", "10.99.0.0/16"}), HasSubstr("via 10.88.0.2"));
  // The route goes before the address. In the other order the kernel would drop the route along
  // with the network its gateway is in, and the first command would no longer be what removed it.
  Steps("admin", {{"/ip route remove 10.99.0.0/16", "Route 10.99.0.0/16 removed."},
                  {"/ip address remove address=10.88.0.1/24 interface=e1",
                   "IP address 10.88.0.1/24 removed from interface e1."}});
  EXPECT_EQ(Host({"ip", "route", "show", "10.99.0.0/16"}), "");
  EXPECT_THAT(Host({"ip", "-4", "-o", "addr", "show", "e1"}), Not(HasSubstr("10.88.0.1")));
}

TEST_F(MenusLab, FirewallRulesAndListsReachTheKernel) {
  Steps("viewer", {
                      {"/ip firewall", "Firewall subsystem. Available: filter, nat, mangle, address-list"},
                      {"/ip firewall filter add chain=input action=drop protocol=tcp dst-port=2323",
                       "Permission denied: viewer role cannot modify firewall"},
                      {"/ip firewall address-list add list=blocked address=192.0.2.0/24", "Permission denied"},
                  });
  // iptables-save prints the whole rule set, so port 2323 would show up whatever chain it had
  // landed in.
  EXPECT_THAT(Host({"iptables-save"}), Not(HasSubstr("--dport 2323")));

  // Port 99999 is above 65535, the highest there is, and the error names the field at fault. The
  // steps around it succeed in the same session, so a refused rule does not stop the later ones.
  Steps("admin",
        {
            {"/ip firewall filter add chain=input action=drop protocol=tcp dst-port=2323 comment=from-shell",
             "Firewall filter rule added."},
            {"/ip firewall filter add chain=input action=drop protocol=tcp dst-port=99999",
             "Error adding filter rule: invalid dst_port"},
            {"/ip firewall address-list add list=blocked address=192.0.2.0/24",
             "Added 192.0.2.0/24 to address list blocked."},
            {"/ip firewall nat add chain=srcnat action=masquerade out-interface=e1", "Firewall NAT rule added."},
        });
  const std::string rules = Host({"iptables-save"});
  // The gaps in the pattern leave room for other matches in the rule, such as the comment, whose
  // place in the line is not fixed here.
  EXPECT_THAT(rules, ContainsRegex("-A INPUT .*-p tcp .*--dport 2323 .*-j DROP"));
  EXPECT_THAT(rules, ContainsRegex("-A POSTROUTING -o e1 .*-j MASQUERADE"));
  // The set in the kernel has a prefix before the list's name: blocked becomes nv_blocked.
  EXPECT_THAT(Host({"ipset", "list", "nv_blocked"}), HasSubstr("192.0.2.0/24"));

  // The listing shows the id that remove takes.
  const auto answers = TelnetLines("viewer", kViewerPassword, {"/ip firewall filter"});
  std::smatch m;
  // The id is not known beforehand, so the rule is found by its comment from-shell, and the next
  // word in the row is taken as the id. The match points into answers[0], which must therefore
  // stay alive and unchanged until the id is copied out.
  ASSERT_TRUE(std::regex_search(answers[0], m, std::regex("from-shell +(\\S+)"))) << answers[0];
  const std::string id = m[1];
  // Seeing an id in the listing does not give the read role the right to use it.
  Steps("viewer", {{"/ip firewall filter remove " + id, "Permission denied: viewer role cannot modify firewall"}});
  // The same id serves for disable, enable and remove, so a rule keeps it while it is out of the
  // kernel. After each step the rule set is read again: gone, back, gone.
  Steps("admin", {{"/ip firewall filter disable " + id, "Filter rule " + id + " disabled."}});
  EXPECT_THAT(Host({"iptables-save"}), Not(HasSubstr("--dport 2323")));
  Steps("admin", {{"/ip firewall filter enable " + id, "Filter rule " + id + " enabled."}});
  EXPECT_THAT(Host({"iptables-save"}), HasSubstr("--dport 2323"));
  Steps("admin", {{"/ip firewall filter remove " + id, "Filter rule " + id + " removed."}});
  EXPECT_THAT(Host({"iptables-save"}), Not(HasSubstr("--dport 2323")));
}

TEST_F(MenusLab, DNSAndDHCPReachDnsmasq) {
  // dnsmasq hands out a range on an interface whose own address lies in the same network, so e1
  // needs one before the server is added.
  ASSERT_TRUE(router_->Exec({"ip", "addr", "add", "10.88.0.1/24", "dev", "e1"}).Ok());
  // The read role may look at the settings, and a mistyped word gets the usage line and not a
  // refusal.
  Steps("viewer", {
                      {"/ip dns", "  allow-remote-requests: "},
                      {"/ip dns set servers=9.9.9.9", "Permission denied"},
                      {"/ip dns frob", "Usage: /ip dns [print|set|cache flush|static]"},
                      {"/ip dhcp-server add name=lan interface=e1 address-pool=10.88.0.10-10.88.0.99",
                       "Permission denied: viewer role cannot modify DHCP server"},
                      {"/ip dhcp-client add interface=e2", "Permission denied: viewer role cannot modify DHCP clients"},
                  });
  // The second line mixes a valid address with other text and is refused as a whole, so the two
  // servers set before it must still be in the file read below.
  Steps("admin", {
                     {"/ip dns set servers=9.9.9.9,149.112.112.112", "DNS servers updated."},
                     {"/ip dns set servers=9.9.9.9;reboot",
                      "Error saving DNS settings: servers: invalid upstream DNS IP address"},
                     {"/ip dns cache flush", "DNS cache flushed."},
                     {"/ip dhcp-server add name=lan interface=e1 address-pool=10.88.0.10-10.88.0.99 lease-time=1h",
                      "DHCP server lan added on interface e1."},
                     {"/ip dhcp-server", "lan   e1         10.88.0.10-10.88.0.99  1h"},
                 });
  // A missing file reads as empty text. The checks for the two servers then fail, so the later
  // check that "reboot" is absent cannot pass on a missing file alone.
  const std::string dns = router_->ReadFile("/etc/dnsmasq.d/quenzo_dns.conf").value_or("");
  EXPECT_THAT(dns, HasSubstr("server=9.9.9.9\n"));
  EXPECT_THAT(dns, HasSubstr("server=149.112.112.112\n"));
  EXPECT_THAT(dns, Not(HasSubstr("reboot")));
  // The shell's range with a dash is written as two addresses with commas, and the last comma
  // shows that another field follows.
  EXPECT_THAT(router_->ReadFile("/etc/dnsmasq.d/quenzo_dhcp.conf").value_or(""), HasSubstr("10.88.0.10,10.88.0.99,"));

  // A DHCP client on the other end of the pair gets its lease from that server.
  Steps("admin", {{"/ip dhcp-client add interface=e2 use-peer-dns=no", "DHCP client added on interface e2."}});
  // Getting a lease takes a while, so the listing is polled through new logins for up to 60
  // seconds. On failure the message shows which addresses e2 has.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return TelnetLines("viewer", kViewerPassword, {"/ip dhcp-client"})[0].find("bound") != std::string::npos; },
      60s))
      << Host({"ip", "addr", "show", "e2"});
  EXPECT_THAT(Host({"ip", "-4", "-o", "addr", "show", "e2"}), ContainsRegex("10\\.88\\.0\\.[1-9][0-9]/24"));
  EXPECT_THAT(TelnetLines("viewer", kViewerPassword, {"/ip dhcp-server lease"})[0], HasSubstr("10.88.0."));
  // The client is released and removed while its server is still running; the server goes last.
  Steps("admin", {{"/ip dhcp-client release e2", "DHCP lease released for e2."},
                  {"/ip dhcp-client remove e2", "DHCP client e2 removed."},
                  {"/ip dhcp-server disable lan", "DHCP server lan disabled."},
                  {"/ip dhcp-server remove lan", "DHCP server lan removed."}});
  EXPECT_THAT(router_->ReadFile("/etc/dnsmasq.d/quenzo_dhcp.conf").value_or(""), Not(HasSubstr("10.88.0.10")));
}

TEST_F(MenusLab, VRRPInstancesReachKeepalived) {
  ASSERT_TRUE(router_->Exec({"ip", "addr", "add", "10.88.0.1/24", "dev", "e1"}).Ok());
  Steps("viewer", {{"/interface vrrp add name=gw interface=e1 vrid=51 vip=10.88.0.254/24",
                    "Permission denied: viewer role cannot modify VRRP"}});
  // 256 is one above the range. Both lines use the name gw, so the second can succeed only if the
  // refused one left no instance behind.
  Steps("admin", {{"/interface vrrp add name=gw interface=e1 vrid=256 vip=10.88.0.254/24", "Invalid vrid (1-255)"},
                  {"/interface vrrp add name=gw interface=e1 vrid=51 vip=10.88.0.254/24 priority=150",
                   "VRRP instance gw added."}});
  const std::string conf = router_->ReadFile("/etc/keepalived/keepalived.conf").value_or("");
  EXPECT_THAT(conf, HasSubstr("virtual_router_id 51"));
  EXPECT_THAT(conf, HasSubstr("10.88.0.254/24"));
  // The lone router becomes master and holds the address.
  ASSERT_TRUE(testutil::Eventually([&] {
    // Host checks the exit status on each poll. That works because ip succeeds here even while the
    // virtual address is not yet among those listed.
    return Host({"ip", "-4", "-o", "addr", "show", "e1"}).find("10.88.0.254") != std::string::npos;
  })) << router_->ReadFile("/run/systemctl-shim/keepalived.log").value_or("");
  // The state shown by the shell is awaited on its own, since it need not change at the same
  // moment as the kernel's address.
  ASSERT_TRUE(testutil::Eventually([&] {
    return TelnetLines("viewer", kViewerPassword, {"/interface vrrp"})[0].find("MASTER") != std::string::npos;
  }));
  Steps("admin", {{"/interface vrrp remove gw", "VRRP instance gw removed."}});
  // The file may stay or go; what counts is that the instance's id is no longer in it.
  EXPECT_THAT(router_->ReadFile("/etc/keepalived/keepalived.conf").value_or(""),
              Not(HasSubstr("virtual_router_id 51")));
}

TEST_F(MenusLab, RoutingViewsAndServicesThroughSSHAndTheClient) {
  // Views are open to the read role too.
  auto ssh = Ssh("viewer", kViewerPassword, {"/routing ospf"});
  // A single command over SSH ends with status 0 for the read role too.
  EXPECT_EQ(ssh.exit, 0) << ssh.Describe();
  EXPECT_THAT(ssh.output, HasSubstr(" Default "));
  EXPECT_THAT(Run("/routing"), HasSubstr("Routing subsystem. Available: bgp, ospf, filter"));
  EXPECT_THAT(Run("/routing bgp"), HasSubstr("       enabled: "));
  // The words of the menu are matched by case: INSTANCE is not taken for instance and gets the
  // usage line.
  EXPECT_THAT(Run("/routing bgp INSTANCE"), HasSubstr("Usage: /routing bgp [instance|peer|network|routes]"));

  const std::string addr = std::string(kRouter) + ":" + std::to_string(kTelnetPort);
  auto client =
      Client({"-addr", addr, "-u", "viewer", "-p", kViewerPassword, "-c", "/ip service set telnet port=2323"});
  // The client exits with 0 although the command was refused, so a script has to read the output
  // to notice a refusal.
  EXPECT_EQ(client.exit, 0) << client.Describe();
  EXPECT_THAT(client.output, HasSubstr("Permission denied: admin role required to manage services"));
  client = Client({"-addr", addr, "-u", "admin", "-p", kAdminPassword, "-c", "/ip service"});
  // The port is still 8282, so the viewer's attempt to set 2323 changed nothing.
  EXPECT_THAT(client.output, ContainsRegex(" telnet +8282 +no +- "));
}

TEST_F(MenusLab, TheWebCertificateIsKeptFromShellAndAPIAlike) {
  // The order builds up the state that the last step needs. A certificate that does not exist is
  // refused, then web is bound to the enabled service, and from then on it cannot be removed.
  Steps("admin", {{"/certificate add name=web common-name=r1.lab key-type=ECDSA-P256",
                   "Certificate \"web\" created successfully"},
                  {"/ip service set www-ssl disabled=no certificate=nosuch", "Error: certificate \"nosuch\" not found"},
                  {"/ip service set www-ssl port=8443 disabled=no certificate=web",
                   "Service www-ssl updated (port=8443, disabled=false, certificate=\"web\")."},
                  {"/certificate remove web", "Cannot remove certificate: actively used by enabled www-ssl service"}});
  // The API is given the name in capitals and must find the same certificate in use; its wording
  // differs a little from the shell's.
  auto api = Api("DELETE", "/api/certificates/WEB");
  EXPECT_EQ(api.status, 400);
  EXPECT_THAT(api.body, HasSubstr("cannot delete certificate: actively in use by enabled www-ssl service"));
  // Either file name will do, as the point is that the refused removals left the certificate on
  // disk.
  EXPECT_TRUE(router_->FileExists("/etc/norvane-router/certs/web.crt") ||
              router_->FileExists("/etc/norvane-router/certs/web.pem"));
  // The HTTPS port serves with it.
  EXPECT_TRUE(router_->WaitForPort(8443));
  // With the service disabled, the removal that was refused above goes through.
  Steps("admin", {{"/ip service disable www-ssl", "Service www-ssl disabled."},
                  {"/certificate remove web", "Certificate web removed."}});
}

TEST_F(MenusLab, TabCompletesTheAreasWords) {
  // The doubled backslashes pass \t, \r and \x15 on to the script, which sends them as keys. Two
  // Tabs after "/ip " list the choices, and \x15 is Ctrl-U, which clears the line so that the
  // unfinished "add" is not run. A completed word ends in a space, but dst-address= does not,
  // because its value comes next. The Enter at the end runs the completed command, and its table
  // heading shows that the line was valid.
  const std::string script = "expect login: \nsend admin\\r\nexpect Password: \nsend " + std::string(kAdminPassword) +
                             "\\r\n"
                             "expect ] > \n"
                             "send /ip \\t\\t\n"
                             "expect dhcp-server\n"
                             "send \\x15/ip rou\\t\n"
                             "expect /ip route \n"
                             "send a\\tdst\\t\n"
                             "expect dst-address=\n"
                             "send \\x15/routing o\\tne\\t\n"
                             "expect /routing ospf neighbor \n"
                             "send \\r\n"
                             "expect ROUTER-ID\n"
                             "send quit\\r\n"
                             "wait-close\n";
  auto r = Tcp(script);
  // The expect lines have done the checking, so just the outcome of the script is left to test.
  EXPECT_TRUE(r.Ok()) << r.output << "\n" << Show(Received(r));
}

}  // namespace
}  // namespace quenzo::cli::labtest
