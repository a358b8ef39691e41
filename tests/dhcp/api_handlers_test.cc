// The DHCP client and DHCP server endpoints over the real managers on a
// recording runner, an in-memory kernel and temporary folders: every route
// with its status and exact body, in the order a client would use them, in
// each file's own answer style.
#include <net/if.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/answer.h"
#include "api/api_test_util.h"
#include "api/binder.h"
#include "api/server.h"
#include "core/format.h"
#include "core/json.h"
#include "dhcp/api_handlers.h"
#include "dhcp/client_manager.h"
#include "dhcp/dhcp_test_support.h"
#include "dhcp/server_manager.h"
#include "host/memory_file.h"
#include "host/settings_file.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace quenzo::dhcp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using api::Response;
using api::Server;
using api::SessionInfo;
using api::testing::Call;
using namespace std::chrono_literals;
using test_support::MakeLink;
using test_support::Slurp;

// One request and what must come back: the exact body, or its beginning
// when `body` ends in '*'.
struct Case {
  std::string method;
  std::string target;
  std::string request;
  int status;
  std::string body;
};

// An API server with only the routes bound by `bind`, behind a session check
// that knows a full and a read session.
template <class Bind>
std::unique_ptr<Server> ServerWith(Bind bind) {
  auto s = api::testing::ServeOnly(bind);
  EXPECT_TRUE(s.has_value());
  return s ? std::move(*s) : nullptr;
}

Response As(Server& s, const std::string& token, const Case& c) {
  return Call(s, c.method, c.target, {{"Authorization", "Bearer " + token}}, c.request);
}

void ExpectBody(const Response& w, const std::string& want) {
  if (!want.empty() && want.back() == '*') {
    EXPECT_THAT(w.body, StartsWith(want.substr(0, want.size() - 1)));
  } else {
    EXPECT_EQ(w.body, want);
  }
}

// --- DHCP clients --------------------------------------------------------------

// The client manager against a runner that plays dhclient on a model of
// /proc: `dhclient -nw` writes its pid file and /proc/PID/cmdline, `kill`
// removes the process.
class DHCPClientEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    nl_.AddLink(MakeLink("eth1", IFF_UP));
    nl_.AddLink(MakeLink("eth2", IFF_UP));
    using Answer = core::Result<host::CommandResult>;
    runner_.Expect("dhclient", {"-4", "-nw"}).Calls([this](const host::Command& c) -> Answer {
      const int pid = next_pid_++;
      std::string cmdline = "/sbin/dhclient";
      cmdline += '\0';
      for (const auto& a : c.args) {
        cmdline += a;
        cmdline += '\0';
      }
      EXPECT_TRUE(host::WriteFileAtomic(dir_ / "proc" / std::to_string(pid) / "cmdline", cmdline, 0444));
      EXPECT_TRUE(host::WriteFileAtomic(c.args.at(3), std::to_string(pid) + "\n", 0644));
      return host::CommandResult{};
    });
    runner_.Expect("kill").Calls([this](const host::Command& c) -> Answer {
      fs::remove_all(dir_ / "proc" / c.args.at(1));
      return host::CommandResult{};
    });
    clients_ = std::make_unique<Manager>(runner_, nl_,
                                         ClientManagerOptions{.store_path = dir_ / "dhcp_clients.json",
                                                              .etc_dir = dir_ / "etc",
                                                              .run_dir = dir_ / "run",
                                                              .lease_dir = dir_ / "lib",
                                                              .proc_dir = dir_ / "proc",
                                                              .stop_grace = 30ms,
                                                              .start_wait = 500ms});
    server_ = ServerWith([this](api::Binder& b) { return b.Serve(*clients_, ClientRoutes()); });
  }

  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + " " + c.request);
      auto w = As(*server_, "tok-full", c);
      EXPECT_EQ(w.status, c.status) << w.body;
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
      ExpectBody(w, c.body);
    }
  }

  core::json::Value Client(const std::string& id) {
    auto list = core::json::Parse(As(*server_, "tok-full", {"GET", "/api/dhcp/clients", "", 0, ""}).body);
    for (const auto& c : list.value_or(core::json::Value::array())) {
      if (c.value("id", "") == id) {
        return c;
      }
    }
    return {};
  }

  std::size_t Starts() const { return runner_.Count("dhclient", {"-4", "-nw"}); }

  testutil::TempDir dir_;
  host::FakeRunner runner_;
  host::FakeNetlink nl_;
  int next_pid_ = 4000;
  std::unique_ptr<Manager> clients_;
  std::unique_ptr<Server> server_;
};

TEST_F(DHCPClientEndpoints, CreateUpdateStateRenewReleaseDelete) {
  Run({
      {"GET", "/api/dhcp/clients", "", 200, "[]\n"},
      {"GET", "/api/dhcp/clients/summary", "", 200,
       "{\"total_clients\":0,\"bound_clients\":0,\"searching\":0,\"disabled\":0}\n"},
      // Created: 201 with the client and its live state.
      {"POST", "/api/dhcp/clients", R"({"interface":"eth1","enabled":true,"comment":"uplink"})", 201,
       "{\"id\":\"dhcp-eth1\",\"interface\":\"eth1\",\"enabled\":true,\"add_default_route\":false,"
       "\"default_route_distance\":1,\"use_peer_dns\":false,\"use_peer_ntp\":false,\"comment\":\"uplink\","
       "\"status\":\"searching\",*"},
      // Every manager refusal is 400 with the manager's text.
      {"POST", "/api/dhcp/clients", R"({"interface":"eth1"})", 400,
       "{\"error\":\"dhcp client already exists for interface eth1\"}\n"},
      {"POST", "/api/dhcp/clients", R"({"interface":"eth9"})", 400,
       "{\"error\":\"interface eth9 does not exist on host\"}\n"},
      {"POST", "/api/dhcp/clients", R"({"interface":"eth2\")|*) reboot;;"})", 400,
       "{\"error\":\"invalid interface name\"}\n"},
      {"POST", "/api/dhcp/clients", "{", 400, "{\"error\":\"Invalid JSON: json: parse error*"},
      {"POST", "/api/dhcp/clients", R"({"interface":"eth2","enabled":"yes"})", 400,
       "{\"error\":\"Invalid JSON: json: cannot decode string into \\\"enabled\\\"*"},
  });
  const std::size_t started = Starts();
  EXPECT_EQ(started, 1U);

  Run({
      // A comment alone changes the comment and restarts nothing; {} changes
      // nothing and still answers the client.
      {"PUT", "/api/dhcp/clients/dhcp-eth1", R"({"comment":"x"})", 200,
       "{\"id\":\"dhcp-eth1\",\"interface\":\"eth1\",\"enabled\":true,\"add_default_route\":false,"
       "\"default_route_distance\":1,\"use_peer_dns\":false,\"use_peer_ntp\":false,\"comment\":\"x\",*"},
      {"PUT", "/api/dhcp/clients/dhcp-eth1", "{}", 200, "{\"id\":\"dhcp-eth1\",*"},
      {"PUT", "/api/dhcp/clients/dhcp-eth1", "[1]", 400, "{\"error\":\"Invalid JSON: *"},
  });
  EXPECT_EQ(Starts(), started);
  EXPECT_EQ(Client("dhcp-eth1").value("comment", ""), "x");
  EXPECT_TRUE(Client("dhcp-eth1").value("enabled", false));

  Run({
      {"POST", "/api/dhcp/clients/dhcp-eth1/state", R"({"enabled":false})", 200, "{\"status\":\"updated\"}\n"},
      {"POST", "/api/dhcp/clients/dhcp-eth1/state", "", 400,
       "{\"error\":\"\\\"enabled\\\" is required: true or false\"}\n"},
      {"POST", "/api/dhcp/clients/dhcp-eth1/state", R"({"disabled":true})", 200, "{\"status\":\"updated\"}\n"},
      {"POST", "/api/dhcp/clients/dhcp-eth1/renew", "", 400, "{\"error\":\"cannot renew disabled dhcp client\"}\n"},
      {"GET", "/api/dhcp/clients/summary", "", 200,
       "{\"total_clients\":1,\"bound_clients\":0,\"searching\":0,\"disabled\":1}\n"},
      {"POST", "/api/dhcp/clients/dhcp-eth1/state", R"({"enabled":true})", 200, "{\"status\":\"updated\"}\n"},
      {"POST", "/api/dhcp/clients/dhcp-eth1/renew", "", 200, "{\"status\":\"renewed\"}\n"},
  });
  EXPECT_EQ(Client("dhcp-eth1").value("status", ""), "searching");

  // A dhclient that cannot start again: the renewal says so.
  runner_.Expect("dhclient", {"-4", "-nw"}).Returns("dhclient: no such interface\n", 1).Once();
  Run({
      {"POST", "/api/dhcp/clients/dhcp-eth1/renew", "", 400,
       "{\"error\":\"failed to start dhclient: exit status 1: dhclient: no such interface\"}\n"},
      {"POST", "/api/dhcp/clients/dhcp-eth1/release", "", 200, "{\"status\":\"released\"}\n"},
      {"DELETE", "/api/dhcp/clients/dhcp-eth1", "", 200, "{\"status\":\"deleted\"}\n"},
      {"GET", "/api/dhcp/clients", "", 200, "[]\n"},
  });
}

// An id that no client has: 400 (not 404) on every route that takes one.
TEST_F(DHCPClientEndpoints, UnknownIDIsABadRequest) {
  const std::string missing = "{\"error\":\"dhcp client dhcp-eth7 not found\"}\n";
  Run({
      {"PUT", "/api/dhcp/clients/dhcp-eth7", R"({"comment":"x"})", 400, missing},
      {"DELETE", "/api/dhcp/clients/dhcp-eth7", "", 400, missing},
      {"POST", "/api/dhcp/clients/dhcp-eth7/state", R"({"enabled":true})", 400, missing},
      {"POST", "/api/dhcp/clients/dhcp-eth7/renew", "", 400, missing},
      {"POST", "/api/dhcp/clients/dhcp-eth7/release", "", 400, missing},
  });
  // The read role reaches the two listings only.
  EXPECT_EQ(As(*server_, "tok-read", {"GET", "/api/dhcp/clients", "", 0, ""}).status, 200);
  EXPECT_EQ(As(*server_, "tok-read", {"POST", "/api/dhcp/clients", R"({"interface":"eth1"})", 0, ""}).status, 403);
  EXPECT_EQ(Starts(), 0U);
}

// --- DHCP servers --------------------------------------------------------------

class DHCPServerEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    nl_.AddLink(MakeLink("eth1", IFF_UP));
    servers_ = std::make_unique<ServerManager>(
        ctl_, nl_, ServerManagerOptions{.store_path = Store(), .conf_path = Conf(), .leases_path = dir_ / "leases"});
    server_ = ServerWith([this](api::Binder& b) { return b.Serve(*servers_, ServerRoutes()); });
  }

  fs::path Store() const { return dir_ / "dhcp_server.json"; }
  fs::path Conf() const { return dir_ / "dnsmasq.d" / "quenzo_dhcp.conf"; }

  // Successes are JSON, errors plain text with a line feed.
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + " " + c.request);
      auto w = As(*server_, "tok-full", c);
      EXPECT_EQ(w.status, c.status) << w.body;
      EXPECT_EQ(w.headers.Get("Content-Type"), c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
      ExpectBody(w, c.body);
    }
  }

  testutil::TempDir dir_;
  host::FakeRunner runner_;
  host::FakeNetlink nl_;
  dnsmasq::Controller ctl_{runner_, {.conf_dir = dir_ / "dnsmasq.d"}};
  std::unique_ptr<ServerManager> servers_;
  std::unique_ptr<Server> server_;
};

TEST_F(DHCPServerEndpoints, RecordsWizardAndLeases) {
  Run({
      {"GET", "/api/dhcp-server/servers", "", 200, "[]\n"},
      {"GET", "/api/dhcp-server/networks", "", 200, "[]\n"},
      {"GET", "/api/dhcp-server/leases", "", 200, "[]\n"},
      // A new server gets its id, name, lease time and authoritative flag.
      {"POST", "/api/dhcp-server/servers", R"({"interface":"eth1","address_pool":"10.1.0.10-10.1.0.20"})", 200,
       "{\"id\":\"dhcp-*"},
      {"POST", "/api/dhcp-server/servers", "not json", 400, "invalid request body\n"},
      {"POST", "/api/dhcp-server/servers/dhcp-nope/state", R"({"disabled":true})", 404,
       "server not found: dhcp-nope\n"},
      {"POST", "/api/dhcp-server/servers/dhcp-nope/state", "", 400, "\"disabled\" is required: true or false\n"},
      {"POST", "/api/dhcp-server/servers/dhcp-nope/state", R"({"enabled":true})", 404, "server not found: dhcp-nope\n"},
      {"DELETE", "/api/dhcp-server/networks/net-nope", "", 200, "{\"success\":true}\n"},
      {"POST", "/api/dhcp-server/networks", R"({"gateway":"10.1.0.1"})", 400, "subnet address (CIDR) is required\n"},
      {"POST", "/api/dhcp-server/options", R"({"name":"x","code":0})", 400,
       "valid option name and code (1-254) are required\n"},
      {"POST", "/api/dhcp-server/options", R"({"name":"x","code":255})", 400,
       "valid option name and code (1-254) are required\n"},
      {"POST", "/api/dhcp-server/setup", R"({"interface":""})", 400, "interface is required\n"},
      {"POST", "/api/dhcp-server/setup", "{", 400, "invalid request body\n"},
      {"POST", "/api/dhcp-server/setup", R"({"interface":"eth1"})", 200, "{\"success\":true}\n"},
      {"POST", "/api/dhcp-server/leases/make-static", "[", 400, "invalid JSON\n"},
      {"POST", "/api/dhcp-server/leases/static", R"({"mac_address":"02:00:00:00:00:01"})", 400,
       "both MAC address and IP address are required\n"},
  });
  auto servers = core::json::Parse(As(*server_, "tok-full", {"GET", "/api/dhcp-server/servers", "", 0, ""}).body);
  ASSERT_TRUE(servers && servers->size() == 2) << servers->dump();
  EXPECT_EQ((*servers)[0].value("name", ""), "dhcp1");
  EXPECT_EQ((*servers)[0].value("lease_time", ""), "12h");
  EXPECT_TRUE((*servers)[0].value("authoritative", false));
  EXPECT_EQ((*servers)[1].value("id", ""), "dhcp-eth1");

  // A reservation answers as stored (id, lower-cased MAC); make-static of the
  // same MAC moves it; the listing shows it waiting under its own id, by
  // which it is deleted.
  Run({
      {"POST", "/api/dhcp-server/leases/static",
       R"({"mac_address":"02:AA:00:00:00:01","address":"192.168.88.50","hostname":"nas"})", 200, "{\"id\":\"static-*"},
      {"POST", "/api/dhcp-server/leases/make-static",
       R"({"mac_address":" 02:aa:00:00:00:01 ","address":"192.168.88.51","hostname":"*","comment":"kept"})", 200,
       "{\"id\":\"static-*"},
  });
  auto leases = core::json::Parse(As(*server_, "tok-full", {"GET", "/api/dhcp-server/leases", "", 0, ""}).body);
  ASSERT_TRUE(leases && leases->size() == 1) << leases->dump();
  const auto& lease = (*leases)[0];
  EXPECT_EQ(lease.value("mac_address", ""), "02:aa:00:00:00:01");
  EXPECT_EQ(lease.value("address", ""), "192.168.88.51");
  EXPECT_EQ(lease.value("hostname", ""), "nas");
  EXPECT_EQ(lease.value("status", ""), "waiting");
  Run({
      {"DELETE", "/api/dhcp-server/leases/" + lease.value("id", ""), "", 200, "{\"success\":true}\n"},
      {"GET", "/api/dhcp-server/leases", "", 200, "[]\n"},
      {"GET", "/api/dhcp-server/summary", "", 200,
       "{\"total_servers\":2,\"active_servers\":2,\"total_networks\":1,\"active_leases\":0,\"static_leases\":0,"
       "\"total_options\":8}\n"},
  });
}

// A value that would change what a dnsmasq line does, and an option dnsmasq
// itself refuses: 400 with the reason, and neither the settings file nor the
// drop-in changes, nor is dnsmasq restarted.
// A listing large enough is answered from a memory file holding the very
// text the listing's records encode to.
TEST_F(DHCPServerEndpoints, LargeLeaseListingsAreSentFromAFile) {
  std::string file;
  for (int i = 0; i < 400; ++i) {
    // Ended long ago: the time left reads "expired" whenever the test runs.
    file += core::Sprintf("1600000000 02:00:00:00:%02x:%02x 10.1.%d.%d host-%d *\n", i / 256, i % 256, i / 200,
                          i % 200 + 1, i);
  }
  ASSERT_TRUE(host::WriteFileAtomic(dir_ / "leases", file, 0644));
  Response want;
  api::WriteJSONList(want, 200, servers_->ListLeases());
  ASSERT_TRUE(api::CollectBody(want));
  ASSERT_GE(want.body.size(), host::kMemoryFileMinBytes);
  auto w = As(*server_, "tok-full", {"GET", "/api/dhcp-server/leases", "", 0, ""});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_GE(w.fixed_body_fd, 0);
  EXPECT_TRUE(w.body == want.body) << w.body.size() << " bytes, want " << want.body.size();
}

TEST_F(DHCPServerEndpoints, RefusalsStoreNothing) {
  Run({{"POST", "/api/dhcp-server/setup", R"({"interface":"eth1"})", 200, "{\"success\":true}\n"}});
  const std::string store = Slurp(Store());
  const std::string conf = Slurp(Conf());
  runner_.Expect("dnsmasq", {"--test"}).Returns("\ndnsmasq: bad IP address at line 14 of /etc/dnsmasq.d/x\n", 1);
  runner_.ClearCalls();
  Run({
      {"POST", "/api/dhcp-server/servers", R"({"interface":"eth0,eth1","address_pool":"10.0.0.10-10.0.0.20"})", 400,
       "invalid interface name \"eth0,eth1\"*"},
      {"POST", "/api/dhcp-server/servers", R"({"interface":"eth1","address_pool":"10.0.0.10-10.0.0.20,static"})", 400,
       "invalid address pool \"10.0.0.10-10.0.0.20,static\"*"},
      {"POST", "/api/dhcp-server/leases/static",
       R"({"mac_address":"02:00:00:00:00:01","address":"192.168.88.60","hostname":"x,ignore"})", 400,
       "invalid hostname \"x,ignore\"*"},
      // A reservation is a line of the drop-in, which dnsmasq checks.
      {"POST", "/api/dhcp-server/leases/static",
       R"({"mac_address":"02:00:00:00:00:01","address":"192.168.88.60","hostname":"printer"})", 400,
       "dnsmasq configuration test failed: dnsmasq: bad IP address at line 14 of /etc/dnsmasq.d/x\n"},
  });
  EXPECT_EQ(Slurp(Store()), store);
  EXPECT_EQ(Slurp(Conf()), conf);
  EXPECT_EQ(runner_.Count("systemctl"), 0U);
  EXPECT_THAT(runner_.CallLines(), ElementsAre(HasSubstr("dnsmasq --test")));
}

TEST_F(DHCPServerEndpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere; a
  // refusal stores nothing.
  EXPECT_THAT(
      api::testing::SweepWriteRoutes(*server_, {}, {}, [&] { return api::testing::FolderContents(dir_.path()); }),
      ::testing::IsEmpty());
}

TEST_F(DHCPClientEndpoints, MalformedBodiesAreClientErrors) {
  EXPECT_THAT(
      api::testing::SweepWriteRoutes(*server_, {}, {}, [&] { return api::testing::FolderContents(dir_.path()); }),
      ::testing::IsEmpty());
}

}  // namespace
}  // namespace quenzo::dhcp
