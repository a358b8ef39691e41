// The server's own endpoints with the real managers on fakes: netlink and
// host commands are faked, settings files live in a temporary folder.
#include <net/if.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "api/api_test_util.h"
#include "api/binder.h"
#include "api/server.h"
#include "auth/api_handlers.h"
#include "auth/users.h"
#include "core/json.h"
#include "http/test_server.h"
#include "network/api_handlers.h"
#include "network/debian.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "ops/interfaces.h"
#include "services/api_handlers.h"
#include "services/services.h"
#include "system/api_handlers.h"
#include "system/identity.h"
#include "system/status.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/serve.h"
#include "testing/temp_dir.h"

namespace quenzo::api {
namespace {

using testing::Call;
using testing::Headers;
namespace fs = std::filesystem;

using testutil::TempDir;

void WriteAll(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << data;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

core::json::Value Json(const Response& w) {
  auto v = core::json::Parse(w.body);
  return v ? *v : core::json::Value();
}

host::Link MakeLink(int index, std::string name, std::string kind, bool up, int mtu = 1500) {
  host::Link l;
  l.index = index;
  l.name = std::move(name);
  l.kind = std::move(kind);
  l.flags = IFF_BROADCAST | IFF_MULTICAST | (up ? IFF_UP | IFF_RUNNING : 0u);
  l.mtu = mtu;
  l.operstate = up ? 6 : 2;
  l.hardware_address = {0x52, 0x54, 0x00, 0, 0, static_cast<std::uint8_t>(index)};
  l.stats = host::LinkStats{};
  return l;
}

// Every manager of the controller core and the users manager, with a
// session of each role.
class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteAll(dir_ / "proc_net_dev", "h\nh\n");
    eth0_ = nl_.AddLink(MakeLink(0, "eth0", "", true));
    nl_.AddLink(MakeLink(0, "eth1", "", false));
    meta_ = std::make_unique<network::MetadataManager>((dir_ / "metadata.json").string());
    net_ = std::make_unique<network::Manager>(
        *meta_, nl_, network::Manager::Options{.proc_net_dev = (dir_ / "proc_net_dev").string(), .start_tasks = false});
    persist_ = std::make_unique<network::PersistenceManager>(
        *net_,
        network::PersistenceManager::Paths{.dir = (dir_ / "interfaces.d").string(),
                                           .main_file = (dir_ / "interfaces").string()},
        [] { return std::string("Mon, 14 Dec 2026 09:00:00 UTC"); });
    system::StatusSources sources;
    sources.os_release = (dir_ / "os-release").string();
    status_ = std::make_unique<system::StatusReader>(nl_, sources);
    users_ =
        std::make_unique<auth::Manager>(dir_ / "users.json", [] { return core::Result<std::string>("admin-pass-1"); });
    services_ = std::make_unique<services::Manager>(dir_ / "services.json");
    ASSERT_TRUE(users_->CreateUser(auth::CreateUserRequest{"viewer", "viewer-pass", "read", ""}));

    ops_ = std::make_unique<ops::InterfaceOps>(*net_, persist_.get());
    // Stands for the bridge manager: it is told of every address change.
    ops_->JoinAddressChange("bridges", [this](std::string_view iface, std::string_view cidr, bool add) {
      bridge_calls_.push_back((add ? "add " : "delete ") + std::string(iface) + " " + std::string(cidr));
    });
    identity_ = std::make_unique<system::IdentityManager>(
        runner_, system::IdentityOptions{.hostname_file = dir_ / "hostname",
                                         .timezone_file = dir_ / "timezone",
                                         .zoneinfo_dir = dir_ / "zoneinfo",
                                         .hostname = [this] { return hostname_; }});
    interface_endpoints_.emplace(network::Endpoints{*net_, *meta_, *persist_, *ops_});
    system_endpoints_.emplace(system::SystemEndpoints{*status_, *net_, *identity_});
    service_endpoints_.services = services_.get();
    Binder binder;
    ASSERT_TRUE(network::BindRoutes(binder, *interface_endpoints_).has_value());
    ASSERT_TRUE(system::BindRoutes(binder, *system_endpoints_).has_value());
    ASSERT_TRUE(auth::BindRoutes(binder, *users_).has_value());
    ASSERT_TRUE(services::BindRoutes(binder, service_endpoints_).has_value());
    ServerOptions o;
    o.validate_session = auth::SessionCheck(*users_);
    o.www_disabled = services::WwwDisabled(*services_);
    o.handlers = binder.Take();
    auto s = Server::NewServer(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);

    admin_ = Login("admin", "admin-pass-1");
    viewer_ = Login("viewer", "viewer-pass");
  }

  std::string Login(const std::string& user, const std::string& pass) {
    auto w = Call(*server_, "POST", "/api/auth/login", {},
                  core::json::DumpBody(core::json::Value{{"username", user}, {"password", pass}}));
    EXPECT_EQ(w.status, 200) << w.body;
    return Json(w).value("token", "");
  }

  Response As(const std::string& token, std::string method, const std::string& target, std::string body = {}) {
    return Call(*server_, std::move(method), target, {{"Authorization", "Bearer " + token}}, std::move(body));
  }

  TempDir dir_;
  host::FakeNetlink nl_;
  host::FakeRunner runner_;
  int eth0_ = 0;
  std::unique_ptr<network::MetadataManager> meta_;
  std::unique_ptr<network::Manager> net_;
  std::unique_ptr<network::PersistenceManager> persist_;
  std::unique_ptr<system::StatusReader> status_;
  std::unique_ptr<auth::Manager> users_;
  std::unique_ptr<services::Manager> services_;
  std::unique_ptr<ops::InterfaceOps> ops_;
  std::unique_ptr<system::IdentityManager> identity_;
  std::optional<network::Endpoints> interface_endpoints_;
  std::optional<system::SystemEndpoints> system_endpoints_;
  services::ServiceEndpoints service_endpoints_;
  std::unique_ptr<Server> server_;
  std::vector<std::string> bridge_calls_;
  std::string hostname_ = "router-1";
  std::string admin_;
  std::string viewer_;
};

TEST_F(Endpoints, SystemStatusCountsInterfaces) {
  ASSERT_TRUE(net_->CreateVLAN(network::CreateVLANRequest{.parent_name = "eth0", .vlan_id = 10, .auto_up = true}));
  auto w = As(admin_, "GET", "/api/system/status");
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = Json(w);
  const int total = v["total_ifaces"].get<int>();
  EXPECT_EQ(total, static_cast<int>(net_->ListInterfaces()->size()));
  EXPECT_EQ(v["up_ifaces"].get<int>() + v["down_ifaces"].get<int>(), total);
  EXPECT_EQ(v["vlan_ifaces"].get<int>(), 1);
  EXPECT_GE(v["down_ifaces"].get<int>(), 1);  // eth1
  EXPECT_TRUE(w.body.starts_with("{\"hostname\":")) << w.body;

  // A failing listing is no error: the counts stay 0.
  nl_.FailAlways("ListLinks", EIO);
  w = As(admin_, "GET", "/api/system/status");
  EXPECT_EQ(w.status, 200);
  v = Json(w);
  EXPECT_EQ(v["total_ifaces"].get<int>(), 0);
  EXPECT_EQ(v["up_ifaces"].get<int>(), 0);
  EXPECT_EQ(v["down_ifaces"].get<int>(), 0);
  EXPECT_EQ(v["vlan_ifaces"].get<int>(), 0);
  // The interface listing itself answers 500 then.
  w = As(admin_, "GET", "/api/interfaces");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(Json(w)["error"], true);
}

TEST_F(Endpoints, InterfaceChanges) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;  // exact, or "" to skip
  };
  const std::vector<Case> cases = {
      {"POST", "/api/interfaces/eth1/state", "{\"state\":\"UP\"}", 200,
       "{\"name\":\"eth1\",\"state\":\"UP\",\"success\":true}\n"},
      {"POST", "/api/interfaces/eth1/state", "{}", 200, "{\"name\":\"eth1\",\"state\":\"\",\"success\":true}\n"},
      {"POST", "/api/interfaces/eth1/state", "{\"state\":\"Up\"}", 200, ""},
      {"POST", "/api/interfaces/eth1/state", "{\"state\":1}", 400,
       "{\"error\":true,\"message\":\"invalid request body\"}\n"},
      {"POST", "/api/interfaces/eth1/state", "", 400, "{\"error\":true,\"message\":\"invalid request body\"}\n"},
      {"POST", "/api/interfaces/nosuch0/state", "{\"state\":\"up\"}", 404, ""},
      {"POST", "/api/interfaces/eth1/mtu", "{\"mtu\":9000}", 200,
       "{\"mtu\":9000,\"name\":\"eth1\",\"success\":true}\n"},
      {"POST", "/api/interfaces/eth1/mtu", "{}", 400, "{\"error\":true,\"message\":\"invalid MTU size: 0\"}\n"},
      {"POST", "/api/interfaces/eth1/mtu", "{\"mtu\":\"big\"}", 400, ""},
      {"POST", "/api/interfaces/eth0/ip", "{}", 400,
       "{\"error\":true,\"message\":\"missing or invalid 'ip' parameter\"}\n"},
      {"DELETE", "/api/interfaces/eth0/ip", "{\"ip\":\"\"}", 400,
       "{\"error\":true,\"message\":\"missing or invalid 'ip' parameter\"}\n"},
      {"POST", "/api/interfaces/eth0/ip", "{\"ip\":\"10.1.2.3/24\"}", 200,
       "{\"ip\":\"10.1.2.3/24\",\"name\":\"eth0\",\"success\":true}\n"},
      {"POST", "/api/interfaces/eth0/ip", "{\"ip\":\"10.1.2.300/24\"}", 400, ""},
      {"POST", "/api/interfaces/eth0/metadata", "{\"role\":\"wan\",\"description\":\"a & b\"}", 200,
       "{\"description\":\"a \\u0026 b\",\"name\":\"eth0\",\"role\":\"wan\",\"success\":true}\n"},
      {"POST", "/api/interfaces/eth0/metadata", "{\"role\":\"wan\",\"description\":\"x\\ny\"}", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto w = As(admin_, c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body, c.answer);
    }
  }
  // The last state change ("Up") brought eth1 up; the MTU is set.
  EXPECT_TRUE(nl_.Find("eth1")->flags & IFF_UP);
  EXPECT_EQ(nl_.Find("eth1")->mtu, 9000);
  EXPECT_THAT(nl_.AddressesOf("eth0"), ::testing::ElementsAre("10.1.2.3/24"));
  // The bridge step ran and its failure was ignored; the Debian files were written.
  EXPECT_THAT(bridge_calls_, ::testing::ElementsAre("add eth0 10.1.2.3/24"));
  EXPECT_TRUE(fs::exists(dir_ / "interfaces.d" / "vlans.cfg"));
  EXPECT_EQ(meta_->Get("eth0").role, "wan");

  auto del = As(admin_, "DELETE", "/api/interfaces/eth0/ip", "{\"ip\":\"10.1.2.3/24\"}");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_TRUE(nl_.AddressesOf("eth0").empty());
  EXPECT_EQ(bridge_calls_.back(), "delete eth0 10.1.2.3/24");

  // A read session may look but not touch.
  EXPECT_EQ(As(viewer_, "POST", "/api/interfaces/eth1/mtu", "{\"mtu\":1400}").status, 403);
  EXPECT_EQ(As(viewer_, "GET", "/api/interfaces/eth1").status, 200);
}

TEST_F(Endpoints, InterfaceLookupAndRates) {
  auto one = As(admin_, "GET", "/api/interfaces/eth0");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(Json(one)["name"], "eth0");
  auto missing = As(admin_, "GET", "/api/interfaces/eth9");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Json(missing)["error"], true);

  // Before the first sample: an empty snapshot of now. "rates" is never an
  // interface name here.
  for (std::string path : {"/api/interfaces/rates", "/api/interfaces/traffic/rates"}) {
    auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto w = As(admin_, "GET", path);
    ASSERT_EQ(w.status, 200) << path;
    auto v = Json(w);
    EXPECT_GE(v["timestamp"].get<std::int64_t>(), before);
    EXPECT_LE(v["timestamp"].get<std::int64_t>(), before + 5);
    EXPECT_TRUE(v["interfaces"].is_object() && v["interfaces"].empty()) << w.body;
    EXPECT_EQ(v["total_rx_bytes_sec"], 0);
  }
  WriteAll(dir_ / "proc_net_dev", "h\nh\n  eth0: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n");
  net_->SampleTraffic();  // the first reading only sets the base
  net_->SampleTraffic();
  auto w = As(admin_, "GET", "/api/interfaces/rates");
  EXPECT_TRUE(Json(w)["interfaces"].contains("eth0")) << w.body;
}

TEST_F(Endpoints, RoleTagsAndVLANs) {
  auto saved = As(admin_, "POST", "/api/roles", "{\"id\":\"lab\",\"name\":\"Lab\",\"color\":\"#123456\"}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Json(saved)["id"], "lab");
  // The path's id wins over the body's.
  auto put = As(admin_, "PUT", "/api/roles/lab", "{\"id\":\"other\",\"name\":\"Lab 2\",\"color\":\"#654321\"}");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Json(put)["id"], "lab");
  EXPECT_EQ(Json(put)["name"], "Lab 2");
  EXPECT_EQ(As(admin_, "POST", "/api/roles", "{\"name\":\"\"}").status, 400);
  EXPECT_EQ(As(admin_, "POST", "/api/roles", "[1]").status, 400);

  auto list = As(admin_, "GET", "/api/interfaces/roles");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body, As(admin_, "GET", "/api/roles").body);
  bool found = false;
  for (const auto& r : Json(list)) {
    found = found || r["id"] == "lab";
  }
  EXPECT_TRUE(found) << list.body;

  auto del = As(admin_, "DELETE", "/api/roles/lab");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"id\":\"lab\",\"status\":\"deleted\"}\n");
  EXPECT_EQ(As(admin_, "DELETE", "/api/roles/lab").status, 400);

  const std::string required = "{\"error\":true,\"message\":\"parent_name and valid vlan_id (1-4094) are required\"}\n";
  EXPECT_EQ(As(admin_, "POST", "/api/vlans", "{\"parent_name\":\"eth0\",\"vlan_id\":0}").body, required);
  EXPECT_EQ(As(admin_, "POST", "/api/vlans", "{\"parent_name\":\"eth0\",\"vlan_id\":-3}").status, 400);
  EXPECT_EQ(As(admin_, "POST", "/api/vlans", "{\"vlan_id\":5}").status, 400);
  EXPECT_EQ(As(admin_, "POST", "/api/vlans", "not json").body,
            "{\"error\":true,\"message\":\"invalid request body\"}\n");
  EXPECT_EQ(As(admin_, "POST", "/api/vlans", "{\"parent_name\":\"eth0\",\"vlan_id\":4095}").status, 400);
  auto created = As(admin_, "POST", "/api/vlans", "{\"parent_name\":\"eth0\",\"vlan_id\":20}");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Json(created)["name"], "eth0.20");
  EXPECT_EQ(Json(created)["vlan_id"], 20);
  auto vlans = As(admin_, "GET", "/api/vlans");
  ASSERT_EQ(vlans.status, 200);
  EXPECT_EQ(Json(vlans).size(), 1u);

  auto debian = As(admin_, "GET", "/api/debian/config");
  ASSERT_EQ(debian.status, 200) << debian.body;
  EXPECT_NE(Json(debian)["content"].get<std::string>().find("eth0.20"), std::string::npos) << debian.body;
  EXPECT_EQ(Json(debian)["path"], (dir_ / "interfaces.d" / "vlans.cfg").string());
  auto apply = As(admin_, "POST", "/api/debian/apply");
  ASSERT_EQ(apply.status, 200) << apply.body;
  EXPECT_EQ(Json(apply)["message"], "Configuration saved to " + (dir_ / "interfaces.d" / "vlans.cfg").string());
  EXPECT_EQ(ReadAll(dir_ / "interfaces.d" / "vlans.cfg"), Json(apply)["content"].get<std::string>());

  auto gone = As(admin_, "DELETE", "/api/vlans/eth0.20");
  EXPECT_EQ(gone.body, "{\"name\":\"eth0.20\",\"success\":true}\n");
  EXPECT_EQ(As(admin_, "GET", "/api/vlans").body, "[]\n");
  EXPECT_EQ(As(admin_, "DELETE", "/api/vlans/eth0.20").status, 404);
}

TEST_F(Endpoints, LoginAndCookies) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"nope", 400, "{\"error\":true,\"message\":\"Invalid request payload\"}\n"},
      {"{}", 400, "{\"error\":true,\"message\":\"Username and password are required\"}\n"},
      {"{\"username\":\"  \",\"password\":\"x\"}", 400,
       "{\"error\":true,\"message\":\"Username and password are required\"}\n"},
      {"{\"username\":\"admin\",\"password\":\"wrong\"}", 401,
       "{\"error\":true,\"message\":\"Invalid username or password\"}\n"},
      {"{\"username\":\"ghost\",\"password\":\"wrong\"}", 401,
       "{\"error\":true,\"message\":\"Invalid username or password\"}\n"},
      // The password is compared as sent.
      {"{\"username\":\"admin\",\"password\":\" admin-pass-1\"}", 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = Call(*server_, "POST", "/api/auth/login", {}, c.body);
    EXPECT_EQ(w.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body, c.answer);
    }
    EXPECT_FALSE(w.headers.Has("Set-Cookie"));
  }

  auto w = Call(*server_, "POST", "/api/auth/login", {}, "{\"username\":\" admin \",\"password\":\"admin-pass-1\"}");
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = Json(w);
  const std::string token = v["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(v["success"], true);
  EXPECT_EQ(v["message"], "Authentication successful");
  EXPECT_EQ(v["user"]["username"], "admin");
  EXPECT_FALSE(v["user"].contains("password_hash"));
  const std::string cookie(w.headers.Get("Set-Cookie"));
  EXPECT_TRUE(cookie.starts_with("quenzo_session=" + token + "; Path=/; Expires=")) << cookie;
  EXPECT_TRUE(cookie.ends_with(" GMT; HttpOnly; SameSite=Lax")) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  auto session = users_->ValidateSession(token);
  ASSERT_TRUE(session);
  std::time_t exp = static_cast<std::time_t>(session->expires_at.UnixSeconds());
  std::tm tm{};
  gmtime_r(&exp, &tm);
  char expires[64];
  std::strftime(expires, sizeof expires, "Expires=%a, %d %b %Y %H:%M:%S GMT;", &tm);
  EXPECT_NE(cookie.find(expires), std::string::npos) << cookie;

  // The cookie alone authenticates.
  auto me = Call(*server_, "GET", "/api/auth/me", {{"Cookie", "quenzo_session=" + token}});
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(Json(me)["username"], "admin");

  auto out = Call(*server_, "POST", "/api/auth/logout", {{"Cookie", "quenzo_session=" + token}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"message\":\"Logged out successfully\",\"success\":true}\n");
  EXPECT_EQ(out.headers.Get("Set-Cookie"),
            "quenzo_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax");
  EXPECT_EQ(Call(*server_, "GET", "/api/auth/me", {{"Cookie", "quenzo_session=" + token}}).status, 401);

  // A disabled account is told so.
  ASSERT_TRUE(users_->UpdateUser("viewer", auth::UpdateUserRequest{"read", "", true}));
  auto disabled =
      Call(*server_, "POST", "/api/auth/login", {}, "{\"username\":\"viewer\",\"password\":\"viewer-pass\"}");
  EXPECT_EQ(disabled.status, 403);
  EXPECT_EQ(disabled.body, "{\"error\":true,\"message\":\"User account is disabled\"}\n");
}

TEST_F(Endpoints, UserAdministration) {
  auto created = As(admin_, "POST", "/api/users",
                    "{\"username\":\" ops \",\"password\":\"ops-pass\",\"role\":\"full\",\"comment\":\"c\"}");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Json(created)["username"], "ops");
  EXPECT_EQ(created.body.find("hash"), std::string::npos);
  auto again = As(admin_, "POST", "/api/users", "{\"username\":\"ops\",\"password\":\"ops-pass\",\"role\":\"full\"}");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Json(again)["message"], "username already exists");
  EXPECT_EQ(As(admin_, "POST", "/api/users", "x").body, "{\"error\":true,\"message\":\"Invalid request payload\"}\n");

  auto list = As(admin_, "GET", "/api/users");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(Json(list).size(), 3u);

  auto updated = As(admin_, "PUT", "/api/users/ops", "{\"role\":\"read\",\"comment\":\"now read\"}");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Json(updated)["role"], "read");
  EXPECT_EQ(As(admin_, "PUT", "/api/users/ghost", "{\"role\":\"read\"}").body,
            "{\"error\":true,\"message\":\"user not found\"}\n");

  auto reset = As(admin_, "POST", "/api/users/ops/password", "{\"new_password\":\"fresh-pass\"}");
  EXPECT_EQ(reset.body, "{\"message\":\"Password for user ops reset successfully\",\"success\":true}\n");
  EXPECT_EQ(As(admin_, "POST", "/api/users/ops/password", "{}").body,
            "{\"error\":true,\"message\":\"New password cannot be empty\"}\n");
  EXPECT_FALSE(Login("ops", "fresh-pass").empty());

  // Resetting one's own password keeps the session making the reset, as a
  // change does; the account's other sessions end.
  const std::string other_admin = Login("admin", "admin-pass-1");
  auto own_reset = As(admin_, "POST", "/api/users/admin/password", "{\"new_password\":\"admin-pass-2\"}");
  EXPECT_EQ(own_reset.status, 200) << own_reset.body;
  EXPECT_EQ(As(admin_, "GET", "/api/auth/me").status, 200);
  EXPECT_EQ(Call(*server_, "GET", "/api/auth/me", {{"Authorization", "Bearer " + other_admin}}).status, 401);

  auto self = As(admin_, "DELETE", "/api/users/admin");
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(Json(self)["message"], "cannot delete currently authenticated user");
  auto deleted = As(admin_, "DELETE", "/api/users/ops");
  EXPECT_EQ(deleted.body, "{\"message\":\"User ops deleted successfully\",\"success\":true}\n");

  // The read role: its own password yes, the users area never.
  auto own = As(viewer_, "POST", "/api/auth/change-password",
                "{\"old_password\":\"viewer-pass\",\"new_password\":\"viewer-pass-2\"}");
  EXPECT_EQ(own.body, "{\"message\":\"Password changed successfully\",\"success\":true}\n");
  EXPECT_EQ(As(viewer_, "GET", "/api/auth/me").status, 200);  // the changing session stays
  auto wrong = As(viewer_, "POST", "/api/auth/change-password",
                  "{\"old_password\":\"nope\",\"new_password\":\"viewer-pass-3\"}");
  EXPECT_EQ(wrong.body, "{\"error\":true,\"message\":\"current password incorrect\"}\n");
  EXPECT_EQ(As(viewer_, "POST", "/api/auth/change-password", "{\"old_password\":\"x\"}").body,
            "{\"error\":true,\"message\":\"New password is required\"}\n");
  EXPECT_EQ(As(viewer_, "GET", "/api/users").status, 403);
  EXPECT_EQ(As(viewer_, "PUT", "/api/users/viewer", "{\"role\":\"full\"}").status, 403);
}

TEST_F(Endpoints, SystemSettingsRead) {
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::string zone;
  };
  const std::vector<Case> cases = {
      {"tool answers", [&] { runner_.Expect("timedatectl", {"show"}).Returns("Europe/Berlin\n"); }, "Europe/Berlin"},
      {"tool answers empty", [&] { runner_.Expect("timedatectl", {"show"}).Returns(""); }, ""},
      {"tool fails, file read",
       [&] {
         runner_.Expect("timedatectl", {"show"}).Returns("", 1);
         WriteAll(dir_ / "timezone", "  America/New_York\n");
       },
       "America/New_York"},
      {"tool missing, no file",
       [&] {
         fs::remove(dir_ / "timezone");
         runner_.Expect("timedatectl", {"show"}).Fails(core::Error("exec: \"timedatectl\": executable file not found"));
       },
       "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    auto w = As(viewer_, "GET", "/api/system/settings");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"hostname\":\"router-1\",\"timezone\":\"" + c.zone + "\"}\n");
  }
  EXPECT_THAT(runner_.CallLines().front(), "timedatectl show --property=Timezone --value");
}

// The answer tells what the host has after the change, read back from it:
// a setting that did not take effect shows there.
TEST_F(Endpoints, SystemSettingsChange) {
  WriteAll(dir_ / "zoneinfo" / "Europe" / "Berlin", "TZif2");
  fs::create_directories(dir_ / "zoneinfo" / "Europe" / "Empty");
  std::string zone = "UTC";
  runner_.Expect("hostnamectl", {"set-hostname"})
      .Calls([&](const host::Command& c) -> core::Result<host::CommandResult> {
        hostname_ = c.args.back();
        return host::CommandResult{};
      });
  runner_.Expect("timedatectl", {"set-timezone"})
      .Calls([&](const host::Command& c) -> core::Result<host::CommandResult> {
        zone = c.args.back();
        return host::CommandResult{};
      });
  runner_.Expect("timedatectl", {"show"}).Calls([&](const host::Command&) -> core::Result<host::CommandResult> {
    host::CommandResult r;
    r.output = zone + "\n";
    return r;
  });
  const std::string show = "timedatectl show --property=Timezone --value";
  struct Case {
    std::string body;
    int status;
    std::string answer;
    std::vector<std::string> commands;
  };
  const std::vector<Case> cases = {
      {"{\"hostname\":\" edge-router \"}",
       200,
       "{\"hostname\":\"edge-router\",\"success\":true,\"timezone\":\"UTC\"}\n",
       {"hostnamectl set-hostname -- edge-router", show}},
      {"{\"timezone\":\"Europe/Berlin\"}",
       200,
       "{\"hostname\":\"edge-router\",\"success\":true,\"timezone\":\"Europe/Berlin\"}\n",
       {"timedatectl set-timezone -- Europe/Berlin", show}},
      {"{\"timezone\":\" Europe/Berlin \"}",
       200,
       "{\"hostname\":\"edge-router\",\"success\":true,\"timezone\":\"Europe/Berlin\"}\n",
       {"timedatectl set-timezone -- Europe/Berlin", show}},
      {"{}", 200, "{\"hostname\":\"edge-router\",\"success\":true,\"timezone\":\"Europe/Berlin\"}\n", {show}},
      {"not json", 400, "{\"error\":true,\"message\":\"invalid request body\"}\n", {}},
      {"{\"hostname\":5}", 400, "{\"error\":true,\"message\":\"invalid request body\"}\n", {}},
      // Refused before any command runs.
      {"{\"hostname\":\"-rf\"}", 400, "{\"error\":true,\"message\":\"invalid host name \\\"-rf\\\"\"}\n", {}},
      {"{\"hostname\":\"bad_name\",\"timezone\":\"Europe/Berlin\"}", 400, "", {}},
      {"{\"hostname\":\"a\\nb\"}", 400, "", {}},
      {"{\"hostname\":\"   \"}", 400, "", {}},
      {"{\"hostname\":\"ok-name\",\"timezone\":\"Mars/Base\"}",
       400,
       "{\"error\":true,\"message\":\"unknown time zone \\\"Mars/Base\\\"\"}\n",
       {}},
      {"{\"timezone\":\"../../etc/passwd\"}", 400, "", {}},
      {"{\"timezone\":\"Europe/Empty\"}", 400, "", {}},
      {"{\"timezone\":\"/Europe/Berlin\"}", 400, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    runner_.ClearCalls();
    auto w = As(admin_, "POST", "/api/system/settings", c.body);
    EXPECT_EQ(w.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body, c.answer);
    }
    EXPECT_EQ(runner_.CallLines(), c.commands);
  }
  EXPECT_FALSE(fs::exists(dir_ / "hostname"));
  EXPECT_EQ(As(viewer_, "POST", "/api/system/settings", "{}").status, 403);

  // A zone timedatectl refuses is the change's error, not an echo of the request.
  runner_.Expect("timedatectl", {"set-timezone"}).Returns("Failed to set time zone: Access denied\n", 1);
  auto refused = As(admin_, "POST", "/api/system/settings", "{\"timezone\":\"Europe/Berlin\"}");
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(refused.body, ::testing::HasSubstr("failed to set time zone Europe/Berlin"));
}

TEST_F(Endpoints, HostNameFallsBackToTheFile) {
  runner_.Expect("hostnamectl", {"set-hostname"}).Returns("Could not set hostname\n", 1);
  auto w = As(admin_, "POST", "/api/system/settings", "{\"hostname\":\"core-1\"}");
  EXPECT_EQ(w.status, 200);
  // The running name is unchanged; the file carries the new one for the next boot.
  EXPECT_EQ(w.body, "{\"hostname\":\"router-1\",\"success\":true,\"timezone\":\"\"}\n");
  EXPECT_EQ(ReadAll(dir_ / "hostname"), "core-1\n");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "hostname").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Endpoints, TrafficStreamOverHttp) {
  http::testing::TestServer http([this](Request& r, Response& w) { server_->ServeHTTP(r, w); });
  const int port = http.port();

  // One snapshot exists before the stream opens: it is the first event.
  WriteAll(dir_ / "proc_net_dev", "h\nh\n  eth0: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n");
  net_->SampleTraffic();
  net_->SampleTraffic();
  testing::RawClient c(port);
  c.Send("GET /api/interfaces/traffic/stream HTTP/1.1\r\nHost: x\r\nCookie: quenzo_session=" + viewer_ + "\r\n\r\n");
  const std::string& first = c.ReadUntil("\n\n\r\n");
  ASSERT_NE(first.find("data: {\"timestamp\":"), std::string::npos) << first;
  EXPECT_NE(first.find("\"eth0\":{\"name\":\"eth0\""), std::string::npos) << first;
  EXPECT_NE(first.find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos) << first;

  // Every further sample reaches the open stream as its own event.
  WriteAll(dir_ / "proc_net_dev", "h\nh\n  eth0: 5000 9 0 0 0 0 0 0 7000 9 0 0 0 0 0 0\n");
  net_->SampleTraffic();
  const std::string& second = c.ReadUntil("\"rx_bytes\":5000");
  EXPECT_NE(second.find("\"rx_bytes\":5000"), std::string::npos) << second;
  std::size_t events = 0;
  for (std::size_t p = second.find("data: "); p != std::string::npos; p = second.find("data: ", p + 1)) {
    ++events;
  }
  EXPECT_EQ(events, 2u);
}

TEST_F(Endpoints, WwwSwitchComesFromTheServicesManager) {
  ASSERT_TRUE(services_->SetServiceState("www", true));
  auto w = Call(*server_, "POST", "/api/auth/login", {}, "{\"username\":\"admin\",\"password\":\"admin-pass-1\"}");
  EXPECT_EQ(w.status, 503);
  ASSERT_TRUE(services_->SetServiceState("web", false));
  EXPECT_EQ(As(admin_, "GET", "/api/auth/me").status, 200);
}

TEST_F(Endpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere.
  EXPECT_THAT(api::testing::SweepWriteRoutes(*server_), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quenzo::api
