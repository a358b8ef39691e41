// The fixture of the API endpoint tests: every manager of the controller
// core and the users manager behind one API server, with a session of each
// role, on a fake kernel in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include "api/api_test_util.h"
#include "api/binder.h"
#include "api/server.h"
#include "auth/api_handlers.h"
#include "auth/users.h"
#include "core/json.h"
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
#include "testing/temp_dir.h"

// A named namespace: the cases of every source share this one fixture class,
// as GoogleTest requires of the cases of one suite.
namespace quenzo::api::endpoints_test {

namespace fs = std::filesystem;

// Missing parent folders are created first, since opening the stream would not do so. An existing
// file is replaced, not appended to, which lets a test swap the traffic counters between two
// samples.
inline void WriteAll(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << data;
}

// A file that cannot be opened reads as empty text.
inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A body that does not parse gives a default value instead of stopping here, so it is the caller's
// check on the content that fails.
inline core::json::Value Json(const Response& w) {
  auto v = core::json::Parse(w.body);
  return v ? *v : core::json::Value();
}

inline host::Link MakeLink(int index, std::string name, std::string kind, bool up, int mtu = 1500) {
  host::Link l;
  l.index = index;
  l.name = std::move(name);
  l.kind = std::move(kind);
  // An "up" link is both enabled and running; a "down" one has neither flag but keeps the
  // broadcast and multicast ones.
  l.flags = IFF_BROADCAST | IFF_MULTICAST | (up ? IFF_UP | IFF_RUNNING : 0u);
  l.mtu = mtu;
  // These are the kernel's operational states: 6 is up, 2 is down.
  l.operstate = up ? 6 : 2;
  l.hardware_address = {0x52, 0x54, 0x00, 0, 0, static_cast<std::uint8_t>(index)};
  l.stats = host::LinkStats{};
  return l;
}

// Every manager of the controller core and the users manager, with a
// session of each role.
class Endpoints : public ::testing::Test {
 protected:
  // The order matters: the links come first, then the managers, the handlers that use them and the
  // server, and last the logins, which are requests to that server.
  void SetUp() override {
    // Headings only: until a test writes a row for an interface, a sample finds no counters.
    WriteAll(dir_ / "proc_net_dev", "h\nh\n");
    eth0_ = nl_.AddLink(MakeLink(0, "eth0", "", true));
    nl_.AddLink(MakeLink(0, "eth1", "", false));
    meta_ = std::make_unique<network::MetadataManager>((dir_ / "metadata.json").string());
    // The background tasks stay off, so traffic is sampled only when a test asks for it and the
    // number of readings is known.
    net_ = std::make_unique<network::Manager>(
        *meta_, nl_, network::Manager::Options{.proc_net_dev = (dir_ / "proc_net_dev").string(), .start_tasks = false});
    // The time is a fixed text, so it does not vary from run to run.
    persist_ = std::make_unique<network::PersistenceManager>(
        *net_,
        network::PersistenceManager::Paths{.dir = (dir_ / "interfaces.d").string(),
                                           .main_file = (dir_ / "interfaces").string()},
        [] { return std::string("Mon, 14 Dec 2026 09:00:00 UTC"); });
    system::StatusSources sources;
    sources.os_release = (dir_ / "os-release").string();
    status_ = std::make_unique<system::StatusReader>(nl_, sources);
    // The password supplied here is the one the admin login at the end of the setup uses, so the
    // two must stay the same.
    users_ =
        std::make_unique<auth::Manager>(dir_ / "users.json", [] { return core::Result<std::string>("admin-pass-1"); });
    services_ = std::make_unique<services::Manager>(dir_ / "services.json");
    ASSERT_TRUE(users_->CreateUser(auth::CreateUserRequest{"viewer", "viewer-pass", "read", ""}));

    ops_ = std::make_unique<ops::InterfaceOps>(*net_, persist_.get());
    // Stands for the bridge manager: it is told of every address change.
    ops_->JoinAddressChange("bridges", [this](std::string_view iface, std::string_view cidr, bool add) {
      bridge_calls_.push_back((add ? "add " : "delete ") + std::string(iface) + " " + std::string(cidr));
    });
    // All paths lie in the temporary folder, so the host's own name and time zone files are not
    // touched. The host name is looked up at each call, so a test may change the member after the
    // setup.
    identity_ = std::make_unique<system::IdentityManager>(
        runner_, system::IdentityOptions{.hostname_file = dir_ / "hostname",
                                         .timezone_file = dir_ / "timezone",
                                         .zoneinfo_dir = dir_ / "zoneinfo",
                                         .hostname = [this] { return hostname_; }});
    interface_endpoints_.emplace(network::Endpoints{*net_, *meta_, *persist_, *ops_});
    system_endpoints_.emplace(system::SystemEndpoints{*status_, *net_, *identity_});
    service_endpoints_.services = services_.get();
    Binder binder;
    // Each table of routes is bound to the object that serves it. A failed binding ends the setup
    // at once, and GoogleTest then skips the test body.
    ASSERT_TRUE(binder.Serve(*interface_endpoints_, network::Routes()).has_value());
    ASSERT_TRUE(binder.Serve(*system_endpoints_, system::Routes()).has_value());
    ASSERT_TRUE(binder.Serve(*users_, auth::Routes()).has_value());
    ASSERT_TRUE(binder.Serve(service_endpoints_, services::Routes()).has_value());
    ServerOptions o;
    // Sessions are checked by the real users manager, so the tokens from the logins below are
    // valid for the same reason as in use.
    o.validate_session = auth::SessionCheck(*users_);
    o.www_disabled = services::WwwDisabled(*services_);
    o.routes = binder.Take();
    auto s = Server::NewServer(std::move(o));
    // This must stay a fatal check: the next line takes the server out of the result, which holds
    // none after a failure.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);

    admin_ = Login("admin", "admin-pass-1");
    viewer_ = Login("viewer", "viewer-pass");
  }

  // The status check does not abort because GoogleTest allows fatal checks only in functions
  // returning void. An answer without a token gives an empty string.
  std::string Login(const std::string& user, const std::string& pass) {
    auto w = testing::Call(*server_, "POST", "/api/auth/login", {},
                           core::json::DumpBody(core::json::Value{{"username", user}, {"password", pass}}));
    EXPECT_EQ(w.status, 200) << w.body;
    return Json(w).value("token", "");
  }

  // The request goes through the whole server, gate included, so the role behind the token decides
  // whether the handler runs at all.
  Response As(const std::string& token, std::string method, const std::string& target, std::string body = {}) {
    return testing::Call(*server_, std::move(method), target, {{"Authorization", "Bearer " + token}}, std::move(body));
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the managers
  // that keep their files in it.
  testutil::TempDir dir_;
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
  // These are optional because they are built from the managers, which exist only once the setup
  // has made them.
  std::optional<network::Endpoints> interface_endpoints_;
  std::optional<system::SystemEndpoints> system_endpoints_;
  services::ServiceEndpoints service_endpoints_;
  // Declared after the managers and endpoints its routes lead to, so it is destroyed before them.
  std::unique_ptr<Server> server_;
  std::vector<std::string> bridge_calls_;
  std::string hostname_ = "router-1";
  std::string admin_;
  std::string viewer_;
};

}  // namespace quenzo::api::endpoints_test
