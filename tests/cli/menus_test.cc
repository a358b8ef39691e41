// The menus' lines per role, against the real managers on a fake kernel and
// a recording runner.
#include <net/if.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/bridge_manager.h"
#include "certs/cert_manager.h"
#include "cli/executor.h"
#include "cli/output.h"
#include "cli/shell_commands.h"
#include "logging/log_store.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "services/services.h"
#include "system/status.h"
#include "test_util.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"

namespace quenzo::cli {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::FakeClock;

const Actor kAdmin{"admin", "full", ""};
const Actor kViewer{"viewer", "read", ""};
const Actor kOperator{"oper", "operator", ""};  // a role word the gates do not know

host::Link MakeLink(std::string name, unsigned flags, int mtu = 1500) {
  host::Link l;
  l.name = std::move(name);
  l.flags = flags;
  l.mtu = mtu;
  l.operstate = static_cast<std::uint8_t>((flags & IFF_UP) != 0 ? host::OperState::kUp : host::OperState::kDown);
  l.hardware_address = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(l.name.size())};
  l.stats = host::LinkStats{};
  return l;
}

struct Menus {
  testutil::TempDir dir{"quenzo-cli-menus"};
  host::FakeNetlink nl;
  host::FakeRunner runner;
  network::MetadataManager meta{(dir / "metadata.json").string()};
  std::unique_ptr<network::Manager> net;
  std::unique_ptr<bridge::BridgeManager> bridges;
  testing::UsersFixture accounts;
  services::Manager services{dir / "services.json"};
  std::unique_ptr<certs::CertManager> certs;
  logging::Logger log;
  FakeClock clock{false};
  system::SystemStatus status;
  Executor exec;

  Menus() {
    nl.AddLink(MakeLink("lo", IFF_UP | IFF_LOOPBACK, 65536));
    nl.AddLink(MakeLink("eth0", IFF_UP | IFF_BROADCAST));
    nl.AddLink(MakeLink("eth1", IFF_BROADCAST));
    net = std::make_unique<network::Manager>(meta, nl, network::Manager::Options{.start_tasks = false});
    std::filesystem::create_directories(dir / "sys");
    bridges = std::make_unique<bridge::BridgeManager>(
        runner, nl, bridge::BridgeManagerOptions{.store_path = dir / "bridge.json", .sysfs_root = dir / "sys"});
    auto store = certs::NewCertManager(dir / "certs");
    EXPECT_TRUE(store);
    certs = std::move(*store);
    status.hostname = "r1";
    status.os = "Debian GNU/Linux 12 (bookworm)";
    status.kernel = "6.1.0-test";
    status.uptime_seconds = 90061.7;
    status.cpu_pct = 12.345;
    status.cpu_known = true;
    status.cpu_cores = 4;
    status.mem_total_mb = 2048;
    status.mem_used_mb = 512;
    RegisterShellCommands(exec, {.users = accounts.users.get(),
                                 .interfaces = net.get(),
                                 .bridges = bridges.get(),
                                 .services = &services,
                                 .certificates = certs.get(),
                                 .log = &log,
                                 .runner = &runner,
                                 .status = [this]() -> core::Result<system::SystemStatus> { return status; },
                                 .clock = &clock});
  }

  std::string Run(std::string_view line, const Actor& who = kAdmin) { return exec.Execute(line, who).text; }
};

struct LineCase {
  std::string line;
  Actor who;
  std::string want;  // the whole answer
};

TEST(InterfaceMenuTest, LinesPerRole) {
  const std::string denied = RedLine("Permission denied: viewer role cannot modify interfaces");
  const std::string set_usage = RedLine("Usage: /interface set <name> mtu=<val>");
  const std::string bad_mtu = RedLine("Invalid MTU value (68-9000)");
  const std::vector<LineCase> cases = {
      {"/interface set", kViewer, set_usage},
      {"/interface set eth0", kViewer, denied},
      {"/interface set eth0", kAdmin, set_usage},
      {"/interface set eth0 mtu=9001", kAdmin, bad_mtu},
      {"/interface set eth0 mtu=67", kAdmin, bad_mtu},
      {"/interface set eth0 mtu=big", kAdmin, bad_mtu},
      {"/interface set eth0 mtu=9001", kViewer, denied},
      {"/interface set eth0 mtu=68", kAdmin, GreenLine("Interface eth0 MTU updated to 68.")},
      {"/interface set eth0 MTU=9000", kOperator, GreenLine("Interface eth0 MTU updated to 9000.")},
      {"/interface enable", kViewer, RedLine("Usage: /interface enable <name>")},
      {"/interface disable", kAdmin, RedLine("Usage: /interface disable <name>")},
      {"/interface disable eth0", kViewer, denied},
      {"/interface disable eth0", kAdmin, GreenLine("Interface eth0 disabled successfully.")},
      {"/interface enable eth1", kAdmin, GreenLine("Interface eth1 enabled successfully.")},
      {"/interface frobnicate", kViewer, RedLine("Unknown interface subcommand: frobnicate")},
      {"/interface wireguard print", kViewer, RedLine("WireGuard subsystem not available.")},
      {"/interface eoip add name=x", kAdmin, RedLine("EoIP subsystem not available.")},
      {"/interface vrrp", kAdmin, RedLine("VRRP subsystem not available.")},
      {"/interface pppoe-client", kAdmin, RedLine("PPPoE subsystem not available.")},
  };
  for (const auto& c : cases) {
    Menus m;
    EXPECT_EQ(m.Run(c.line, c.who), c.want) << c.line << " as " << c.who.role;
  }
}

TEST(InterfaceMenuTest, ChangesReachTheKernelOnlyWhenAllowed) {
  Menus m;
  m.Run("/interface set eth0 mtu=9001");
  m.Run("/interface set eth0 mtu=1400", kViewer);
  m.Run("/interface disable eth0", kViewer);
  EXPECT_THAT(m.nl.Changes(), IsEmpty());
  m.Run("/interface set eth0 mtu=9000");
  m.Run("/interface disable eth0");
  EXPECT_THAT(m.nl.Changes(), ElementsAre("SetLinkMTU eth0 9000", "SetLinkUp eth0 down"));
  EXPECT_THAT(m.Run("/interface enable nosuch"), StartsWith("\x1b[31mError: link not found"));
}

TEST(InterfaceMenuTest, TablePrintsEveryLink) {
  Menus m;
  ASSERT_TRUE(m.net->AddInterfaceIP("eth0", "192.0.2.1/24"));
  const std::string table = m.Run("interface");
  EXPECT_EQ(m.Run("/interface PRINT", kViewer), table);
  EXPECT_EQ(m.Run("/interface show"), table);
  const std::string plain = testing::Plain(table);
  EXPECT_THAT(plain, HasSubstr(" FLAGS  NAME  TYPE    STATE  MTU    MAC ADDRESS        IP ADDRESSES "));
  EXPECT_THAT(plain, HasSubstr(" R      eth0  device  UP     1500   02:00:00:00:00:04  192.0.2.1/24 "));
  EXPECT_THAT(plain, HasSubstr(" X      eth1  device  DOWN   1500   02:00:00:00:00:04  -            "));
  EXPECT_THAT(table, HasSubstr("\x1b[32mUP\x1b[0m"));
  EXPECT_THAT(table, HasSubstr("\x1b[31mDOWN\x1b[0m"));
}

TEST(VLANMenuTest, LinesPerRole) {
  const std::string denied = RedLine("Permission denied: viewer role cannot modify VLANs");
  const std::string usage = RedLine("Usage: /interface vlan [print|add|remove]");
  const std::vector<LineCase> cases = {
      {"/interface vlan PRINT", kViewer, denied},
      {"/interface vlan PRINT", kAdmin, usage},
      {"/interface vlan frob", kViewer, denied},
      {"/interface vlan add vlan-id=0", kAdmin, RedLine("Invalid vlan-id (1-4094)")},
      {"/interface vlan add vlan-id=4095 interface=eth0", kAdmin, RedLine("Invalid vlan-id (1-4094)")},
      {"/interface vlan add vlan-id=x name=v", kAdmin, RedLine("Invalid vlan-id (1-4094)")},
      {"/interface vlan add vlan-id=10", kAdmin, RedLine("Missing parent interface (interface=...)")},
      {"/interface vlan add vlan_id=10 interface=eth0", kViewer, denied},
      {"/interface vlan add vlan_id=10 interface=eth0", kAdmin, GreenLine("VLAN interface eth0.10 created.")},
      {"/interface vlan add vlan-id=20 vlan_id=30 interface=eth0 name=guest", kOperator,
       GreenLine("VLAN interface guest created.")},
      {"/interface vlan remove", kAdmin, RedLine("Usage: /interface vlan remove <name>")},
  };
  for (const auto& c : cases) {
    Menus m;
    EXPECT_EQ(m.Run(c.line, c.who), c.want) << c.line << " as " << c.who.role;
  }
}

TEST(VLANMenuTest, AddCreatesTheLinkUpAndPrintsIt) {
  Menus m;
  m.Run("/interface vlan add vlan_id=10 interface=eth0");
  EXPECT_THAT(m.nl.Changes(), ElementsAre("CreateVLAN eth0.10 eth0 10 1500", "SetLinkUp eth0.10 up"));
  EXPECT_THAT(testing::Plain(m.Run("/interface vlan", kViewer)),
              HasSubstr(" 0  eth0.10  10       eth0       1500  UP    "));
  EXPECT_EQ(m.Run("/interface vlan rem eth0.10"), GreenLine("VLAN eth0.10 removed."));

  // A kernel without 802.1Q: the manager's error, nothing left behind.
  m.nl.SetVLANSupported(false);
  m.nl.ClearChanges();
  EXPECT_THAT(m.Run("/interface vlan add vlan-id=10 interface=eth0"),
              StartsWith("\x1b[31mError creating VLAN: failed to create VLAN link: "));
  EXPECT_FALSE(m.nl.Find("eth0.10"));
}

TEST(BridgeMenuTest, LinesPerRole) {
  const std::string denied = RedLine("Permission denied: viewer role cannot modify bridge");
  const std::string port_denied = RedLine("Permission denied: viewer role cannot modify bridge ports");
  const std::vector<LineCase> cases = {
      {"/interface bridge add name=br1", kViewer, denied},
      {"/interface bridge frob", kViewer, denied},
      {"/interface bridge frob", kAdmin, RedLine("Usage: /interface bridge [print|add|remove|enable|disable|port]")},
      {"/interface bridge add", kAdmin, RedLine("Usage: /interface bridge add name=<name>")},
      {"/interface bridge add name=br1", kAdmin, GreenLine("Bridge br1 added.")},
      {"/interface bridge remove", kAdmin, RedLine("Usage: /interface bridge remove <id|name>")},
      {"/interface bridge remove nosuch", kAdmin, "\x1b[31mError deleting bridge: bridge not found\x1b[0m\n"},
      {"/interface bridge disable", kAdmin, RedLine("Usage: /interface bridge disable <id|name>")},
      {"/interface bridge port add bridge=br0", kAdmin,
       RedLine("Usage: /interface bridge port add bridge=<bridge> interface=<iface>")},
      {"/interface bridge port add bridge=br0 interface=eth1", kViewer, port_denied},
      {"/interface bridge port PRINT", kViewer, port_denied},
      {"/interface bridge port frob", kAdmin, RedLine("Usage: /interface bridge port [print|add|remove]")},
      {"/interface bridge port remove", kAdmin, RedLine("Usage: /interface bridge port remove <id>")},
      {"/interface bridge port remove port-1", kAdmin, "\x1b[31mError: port not found\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    Menus m;
    EXPECT_EQ(m.Run(c.line, c.who), c.want) << c.line << " as " << c.who.role;
  }
}

TEST(BridgeMenuTest, NamesWorkWhereIdsDo) {
  Menus m;
  EXPECT_EQ(m.Run("/interface bridge add name=br0"), GreenLine("Bridge br0 added."));
  auto list = m.bridges->ListBridges();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_THAT(list[0].id, StartsWith("br-"));
  EXPECT_EQ(m.Run("/interface bridge disable br0"), GreenLine("Bridge br0 disabled."));
  EXPECT_TRUE(m.bridges->ListBridges()[0].disabled);
  EXPECT_THAT(testing::Plain(m.Run("/interface bridge", kViewer)), HasSubstr(" X      br0 "));
  EXPECT_EQ(m.Run("/interface bridge enable " + list[0].id), GreenLine("Bridge " + list[0].id + " enabled."));

  m.runner.ClearCalls();
  EXPECT_EQ(m.Run("/interface bridge port add bridge=br0 interface=eth1"),
            GreenLine("Port eth1 attached to bridge br0."));
  EXPECT_THAT(m.runner.CallLines("ip"), Contains("ip link set eth1 master br0"));
  auto ports = m.bridges->ListPorts();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_THAT(testing::Plain(m.Run("/interface bridge port", kViewer)), HasSubstr(" eth1       br0 "));
  EXPECT_EQ(m.Run("/interface bridge port remove " + ports[0].id),
            GreenLine("Bridge port " + ports[0].id + " removed."));
  EXPECT_EQ(m.Run("/interface bridge remove br0"), GreenLine("Bridge br0 removed."));
  EXPECT_THAT(m.bridges->ListBridges(), IsEmpty());
}

TEST(UserMenuTest, LinesPerRole) {
  const std::string denied = RedLine("Permission denied: admin role required to manage users");
  const std::vector<LineCase> cases = {
      {"/user add name=newbie password=abcd", kViewer, denied},
      {"/user add name=newbie password=abcd", kOperator, denied},
      {"/user frob", kViewer, denied},
      {"/user frob", kAdmin, RedLine("Usage: /user [print|add|remove|set]")},
      {"/user add name=newbie", kAdmin,
       RedLine("Usage: /user add name=<username> password=<pwd> [role=full|read] [comment=...]")},
      {"/user add name=newbie password=abcd", kAdmin, GreenLine("User newbie created.")},
      {"/user add name=newbie password=abcd role=admin", kAdmin,
       "\x1b[31mError creating user: role must be \"full\" or \"read\"\x1b[0m\n"},
      {"/user add name=ab password=abcd", kAdmin,
       "\x1b[31mError creating user: username must be at least 3 characters and contain only alphanumeric "
       "characters, dashes or underscores\x1b[0m\n"},
      {"/user set", kAdmin, RedLine("Usage: /user set <username> [password=...] [role=...] [disabled=yes|no]")},
      {"/user set nosuch role=read", kAdmin, RedLine("User not found")},
      {"/user set viewer role= comment=night-shift", kAdmin, GreenLine("User viewer updated.")},
      {"/user remove", kAdmin, RedLine("Usage: /user remove <username>")},
      {"/user remove admin", kAdmin,
       "\x1b[31mError removing user: cannot delete currently authenticated user\x1b[0m\n"},
      {"/user remove viewer", kAdmin, GreenLine("User viewer removed.")},
  };
  for (const auto& c : cases) {
    Menus m;
    EXPECT_EQ(m.Run(c.line, c.who), c.want) << c.line << " as " << c.who.role;
  }
}

TEST(UserMenuTest, SetKeepsWhatIsNotGivenAndResetsPasswords) {
  Menus m;
  auto& users = *m.accounts.users;
  m.Run("/user add name=newbie password=abcd");
  EXPECT_EQ(users.GetPublicUser("newbie")->role, "read");  // no role: the manager's default

  m.Run("/user set viewer role= comment=night-shift");
  auto viewer = users.GetPublicUser("viewer");
  EXPECT_EQ(viewer->role, "read");
  EXPECT_EQ(viewer->comment, "night-shift");
  m.Run("/user set viewer disabled=YES");
  EXPECT_TRUE(users.GetPublicUser("viewer")->disabled);
  EXPECT_EQ(users.GetPublicUser("viewer")->comment, "night-shift");
  m.Run("/user set viewer disabled=no password=fresh-one");
  EXPECT_FALSE(users.GetPublicUser("viewer")->disabled);
  EXPECT_TRUE(users.Authenticate("viewer", "fresh-one"));
  EXPECT_THAT(testing::Plain(m.Run("/user print", kViewer)), HasSubstr("viewer  read  "));

  // The last full administrator cannot be made read-only.
  m.Run("/user remove ops");
  EXPECT_EQ(m.Run("/user set admin role=read"),
            "\x1b[31mError updating user: cannot delete or disable the last active administrator\x1b[0m\n");
  // A failed password reset keeps the update before it.
  EXPECT_EQ(m.Run("/user set newbie comment=x password=abc"),
            "\x1b[31mError resetting password: password must be at least 4 characters\x1b[0m\n");
  EXPECT_EQ(users.GetPublicUser("newbie")->comment, "x");
}

TEST(UserMenuTest, TableMarksDisabledUsersAndNeverLoggedIn) {
  Menus m;
  m.Run("/user set viewer disabled=yes");
  ASSERT_TRUE(m.accounts.users->Authenticate("admin", "admin-pass"));
  const std::string table = testing::Plain(m.Run("/user"));
  EXPECT_THAT(table, HasSubstr(" FLAGS  NAME    ROLE  LAST-LOGIN       COMMENT "));
  EXPECT_THAT(table, HasSubstr(" X      viewer  read  never "));
  EXPECT_THAT(table, ::testing::ContainsRegex(" +admin +full +[A-Z][a-z][a-z]/[0-9][0-9] [0-9:]{8} "));
}

TEST(SystemMenuTest, LinesPerRole) {
  const std::vector<LineCase> cases = {
      {"/system", kViewer,
       YellowLine("System commands: resource print, reboot, identity print, identity set name=...")},
      {"/system reboot", kViewer, RedLine("Permission denied: admin role required to reboot")},
      {"/system reboot", kOperator, RedLine("Permission denied: admin role required to reboot")},
      {"/system identity set name=r2", kOperator, RedLine("Permission denied: admin role required")},
      {"/system identity set name=-x", kAdmin, RedLine("Usage: /system identity set name=<new-name>")},
      {"/system identity set", kAdmin, RedLine("Usage: /system identity set name=<new-name>")},
      {"/system identity set name=bad_name!", kAdmin,
       "\x1b[31mError setting identity: invalid host name \"bad_name!\"\x1b[0m\n"},
      {"/system identity SET name=r2", kViewer, "  name: r1\n"},
      {"/system IDENTITY", kViewer, "  name: r1\n"},
      {"/system identity set name=r2", kAdmin, GreenLine("System identity set to \"r2\".")},
      {"/system Frob", kViewer, RedLine("Unknown system subcommand: frob")},
      {"/system resource print", kViewer,
       "                   uptime: 1d 01h 01m 01s\n"
       "                  version: Quenzo 1.0 (Kernel 6.1.0-test)\n"
       "              free-memory: 1536 MiB\n"
       "             total-memory: 2048 MiB\n"
       "                cpu-count: 4\n"
       "                 cpu-load: 12.3%\n"
       "                       os: Debian GNU/Linux 12 (bookworm)\n"},
  };
  for (const auto& c : cases) {
    Menus m;
    EXPECT_EQ(m.Run(c.line, c.who), c.want) << c.line << " as " << c.who.role;
    if (c.want.find("set to") == std::string::npos) {
      EXPECT_THAT(m.runner.CallLines(), IsEmpty()) << c.line;
    }
  }
}

TEST(SystemMenuTest, IdentityGoesThroughHostnamectl) {
  Menus m;
  m.Run("/system identity set name=edge-1");
  EXPECT_THAT(m.runner.CallLines(), ElementsAre("hostnamectl set-hostname edge-1"));
  m.runner.Expect("hostnamectl").Returns("Could not set static hostname: Access denied\n", 1);
  EXPECT_EQ(m.Run("/system identity set name=edge-2"),
            "\x1b[31mError setting identity: Could not set static hostname: Access denied\x1b[0m\n");
  m.status.hostname.clear();
  EXPECT_EQ(m.Run("/system identity"), "  name: Quenzo\n");
}

TEST(SystemMenuTest, RebootStartsOneSecondAfterTheAnswer) {
  Menus m;
  EXPECT_EQ(m.Run("/system reboot"), YellowLine("System reboot initiated! Connection will terminate."));
  EXPECT_THAT(m.runner.CallLines(), IsEmpty());
  m.clock.Advance(std::chrono::milliseconds(999));
  m.clock.Advance(std::chrono::milliseconds(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m.runner.CallLines().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(m.runner.CallLines(), ElementsAre("systemctl reboot"));
}

TEST(SystemMenuTest, UptimeText) {
  EXPECT_EQ(FormatUptime(59), "00h 00m 59s");
  EXPECT_EQ(FormatUptime(90061), "1d 01h 01m 01s");
  EXPECT_EQ(FormatUptime(3 * 86400 + 4 * 3600 + 5 * 60 + 6), "3d 04h 05m 06s");
}

TEST(LogMenuTest, PrintsTheNewestEntriesFiltered) {
  Menus m;
  for (int i = 0; i < 60; ++i) {
    m.log.Add("system,info", core::Sprintf("event %d", i));
  }
  m.log.Add("auth,warning", "SSH login failed for user 'x\x1b[2Jy' from 192.0.2.9:4000: invalid username or password");
  auto rows = [](const std::string& table) {
    std::size_t n = 0;
    for (char c : table) {
      n += c == '\n';
    }
    return n - 2;  // header and rule
  };
  EXPECT_EQ(rows(m.Run("/log", kViewer)), 50u);
  EXPECT_EQ(m.Run("/log"), m.Run("/log print"));
  EXPECT_EQ(rows(m.Run("/log print limit=0")), 50u);
  EXPECT_EQ(rows(m.Run("/log pr limit=abc")), 50u);
  EXPECT_EQ(rows(m.Run("/log show limit=3")), 3u);
  EXPECT_EQ(rows(m.Run("/log print limit=100 where=")), 61u);
  const std::string auth = m.Run("/log print where=AUTH");
  EXPECT_EQ(rows(auth), 1u);
  EXPECT_THAT(auth, HasSubstr("x\\x1b[2Jy"));
  EXPECT_EQ(auth.find("x\x1b[2J"), std::string::npos);
  EXPECT_EQ(rows(m.Run("/log print filter=auth")), 1u);
  EXPECT_EQ(rows(m.Run("/log print where=event filter=auth limit=100")), 60u);
  EXPECT_EQ(m.Run("/log list"), RedLine("Usage: /log print [limit=N] [where=filter]"));
  EXPECT_EQ(m.Run("/log print where=nothing-like-this"), YellowLine("No log records found."));
}

TEST(CertificateMenuTest, LinesPerRole) {
  const std::string denied = RedLine("Permission denied: admin role required to manage certificates");
  const std::vector<LineCase> cases = {
      {"/certificate add-ca name=ca1 common-name=CA", kViewer, denied},
      {"/certificate export x", kOperator, denied},
      {"/certificates frob", kAdmin, RedLine("Usage: /certificate [print|add-ca|add|issue-letsencrypt|export|remove]")},
      {"/certificate add-ca name=ca1", kAdmin,
       RedLine("Usage: /certificate add-ca name=<name> common-name=<cn> [days=<days>] "
               "[key-type=RSA-2048|RSA-4096|ECDSA-P256]")},
      {"/certificate add common-name=x", kAdmin,
       RedLine("Usage: /certificate add name=<name> common-name=<cn> [ca=<ca_name>] [sans=<san1,san2>] "
               "[days=<days>] [key-type=...]")},
      {"/certificate issue-letsencrypt domain=r1.example", kAdmin,
       RedLine("Usage: /certificate issue-letsencrypt domain=<domain> email=<email> [name=<name>] "
               "[staging=yes|no]")},
      {"/certificate export", kAdmin, RedLine("Usage: /certificate export <name>")},
      {"/certificate remove", kAdmin, RedLine("Usage: /certificate remove <name>")},
      {"/certificate export nosuch", kAdmin, "\x1b[31mError: certificate \"nosuch\" not found\x1b[0m\n"},
      {"/certificate add name=s1 common-name=s1 ca=nosuch", kAdmin,
       "\x1b[31mError: signing CA \"nosuch\" not found or is not a CA\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    Menus m;
    EXPECT_EQ(m.Run(c.line, c.who), c.want) << c.line << " as " << c.who.role;
  }
}

TEST(CertificateMenuTest, CreatesExportsAndGuardsTheWebCertificate) {
  Menus m;
  EXPECT_EQ(m.Run("/certificate add-ca name=ca1 common-name=Lab-CA key-type=ECDSA-P256"),
            GreenLine("Certificate Authority \"ca1\" created successfully."));
  EXPECT_EQ(m.Run("/certificate add name=web common-name=r1.example ca=ca1 sans=r1.example,,www.r1.example "
                  "key-type=ECDSA-P256"),
            GreenLine("Certificate \"web\" created successfully (Issuer: ca1)."));
  auto ca = m.certs->GetCertificate("ca1");
  auto web = m.certs->GetCertificate("web");
  ASSERT_TRUE(ca && web);
  const auto day = std::chrono::hours(24);
  EXPECT_NEAR(ca->valid_to.Sub(ca->valid_from) / day, 3650 + 0.04, 0.05);
  EXPECT_NEAR(web->valid_to.Sub(web->valid_from) / day, 365 + 0.04, 0.05);
  EXPECT_THAT(*web->sans, ElementsAre("r1.example", "www.r1.example"));

  const std::string table = testing::Plain(m.Run("/certificate", kViewer));
  EXPECT_THAT(table, HasSubstr(" #  NAME  COMMON-NAME  TYPE    ISSUER          EXPIRES      SANS "));
  EXPECT_THAT(table, HasSubstr("r1.example,www.r1.example"));
  EXPECT_EQ(table.find("EXPIRED"), std::string::npos);

  const std::string pem = m.Run("/certificate export web");
  EXPECT_THAT(pem, StartsWith("----- CERTIFICATE -----\n-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(pem, HasSubstr("\n----- PRIVATE KEY -----\n-----BEGIN EC PRIVATE KEY-----\n"));

  ASSERT_TRUE(m.services.SetService("www-ssl", 443, false, std::string("WEB")));
  EXPECT_EQ(m.Run("/certificate remove web"),
            RedLine("Cannot remove certificate: actively used by enabled www-ssl service"));
  EXPECT_TRUE(m.certs->GetCertificate("web"));
  ASSERT_TRUE(m.services.SetServiceState("www-ssl", true));
  EXPECT_EQ(m.Run("/certificate remove WEB"), GreenLine("Certificate WEB removed."));
  EXPECT_FALSE(m.certs->GetCertificate("web"));

  // Years later the CA shows as expired, in red.
  m.clock.SetWall(core::Time::FromUnix(ca->valid_to.UnixSeconds() + 1));
  const std::string later = m.Run("/certificate");
  EXPECT_THAT(later, HasSubstr("\x1b[31m" + DateStamp(ca->valid_to) + " (EXPIRED)\x1b[0m"));
}

}  // namespace
}  // namespace quenzo::cli
