// The firewall endpoints' unit tests' fixture: the real firewall and GeoIP
// managers on a recording runner that plays iptables-restore (refusing the
// rule "bad" at commit), a zone service played by the test and the routes
// served to the test's requests. Shared by the endpoint tests of the rules
// and of the live state.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "api/binder.h"
#include "api/server.h"
#include "core/json.h"
#include "firewall/api_handlers.h"
#include "firewall/firewall_test_support.h"
#include "firewall/geoip_manager_access.h"
#include "firewall/new_firewall_manager.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace quenzo::firewall::test_support {

// The zone service: a body per code (404 for the others); `Hold` keeps
// fetches waiting until released.
class Zones final : public ZoneSource {
 public:
  core::Result<ZoneResponse> Fetch(std::string_view code, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++fetches_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return !hold_; });
    if (stop.stop_requested()) {
      return core::Fail(core::Error("request canceled"));
    }
    if (auto it = bodies_.find(std::string(code)); it != bodies_.end()) {
      return ZoneResponse{.status = 200, .body = it->second};
    }
    return ZoneResponse{.status = 404, .body = {}};
  }
  void Serve(const std::string& code, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[code] = std::move(body);
  }
  void Hold(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  int Fetches() const {
    std::lock_guard lock(mu_);
    return fetches_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::string> bodies_;
  int fetches_ = 0;
  bool hold_ = false;
};

// One request and what must come back.
struct Case {
  std::string method;
  std::string target;
  std::string request;
  int status;
  ::testing::Matcher<const std::string&> body;
};

inline std::string Error(const std::string& message) { return "{\"error\":true,\"message\":\"" + message + "\"}\n"; }

// {"id":"PREFIX-<19 digits>","success":true}: a record saved without an id,
// under the one the handler made.
inline ::testing::Matcher<const std::string&> NewIdAnswer(const std::string& prefix) {
  const std::regex form("\\{\"id\":\"" + prefix + "-[0-9]{19}\",\"success\":true\\}\n");
  return ::testing::Truly([form](const std::string& body) { return std::regex_match(body, form); });
}

class FirewallEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::GetLogger();
    ASSERT_TRUE(host::WriteFileAtomic(meta_, R"({"interfaces":{"eth1":{"role":"WAN"},"eth2":{"role":"LAN"}}})", 0644));
    // GR is enabled by default; its zone is cached, so the start-up task
    // only loads it.
    ASSERT_TRUE(host::WriteFileAtomic(geo_ / "zones" / "gr.zone", "10.10.1.0/24\n# x\n192.0.2.0/25\n", 0644, 0755));
    runner_.Expect("iptables-restore").Calls([this](const host::Command& c) -> core::Result<host::CommandResult> {
      host::CommandResult r;
      const std::string payload = c.input.value_or("");
      const bool test = !c.args.empty() && c.args[0] == "--test";
      // The host refuses the rule "bad", at commit only.
      int line = 1;
      for (std::size_t pos = 0; pos < payload.size(); ++line) {
        const std::size_t end = std::min(payload.find('\n', pos), payload.size());
        if (!test && payload.substr(pos, end - pos).find("\"id:bad\"") != std::string::npos) {
          r.output = core::Sprintf("iptables-restore: line %d failed\n", line);
          r.exit_code = 4;
          return r;
        }
        pos = end + 1;
      }
      if (!test) {
        std::lock_guard lock(mu_);
        applied_.push_back(payload);
      }
      return r;
    });
    firewall_ = NewFirewallManager(runner_, FirewallOptions{.folder = folder_, .metadata_path = meta_.string()},
                                   GeoIPOptions{.folder = geo_, .source = zones_});
    GeoIPManagerTestAccess::WaitForStartupTask(*firewall_->GeoIP());
    Serve(*firewall_);
  }

  void TearDown() override {
    server_.reset();
    firewall_.reset();
  }

  void Serve(FirewallManager& firewall) {
    endpoints_ = std::make_unique<Endpoints>(Endpoints{firewall, runner_});
    auto s = api::testing::ServeOnly([&](api::Binder& b) { return b.Serve(*endpoints_, Routes()); });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  api::Response As(const std::string& token, const std::string& method, const std::string& target,
                   const std::string& body = {}) {
    return api::testing::Call(*server_, method, target, {{"Authorization", "Bearer " + token}}, body);
  }
  api::Response Do(const std::string& method, const std::string& target, const std::string& body = {}) {
    return As("tok-full", method, target, body);
  }

  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + " " + c.request);
      auto w = Do(c.method, c.target, c.request);
      EXPECT_EQ(w.status, c.status) << w.body;
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
      EXPECT_THAT(w.body, c.body);
    }
  }

  core::json::Value Json(const api::Response& w) {
    auto v = core::json::Parse(w.body);
    return v ? *v : core::json::Value();
  }

  // Every settings file, for "nothing changed" checks.
  std::string Files() const {
    std::string out;
    for (const char* f : {"filter.json", "nat.json", "mangle.json", "address_lists.json"}) {
      out += test_support::Slurp(folder_ / f);
    }
    return out;
  }
  std::vector<std::string> Applied() {
    std::lock_guard lock(mu_);
    return applied_;
  }

  testutil::TempDir dir_{"quenzo-firewall-api"};
  std::filesystem::path folder_ = dir_.path() / "firewall";
  std::filesystem::path geo_ = dir_.path() / "geoip";
  std::filesystem::path meta_ = dir_.path() / "metadata.json";
  host::FakeRunner runner_;
  std::shared_ptr<Zones> zones_ = std::make_shared<Zones>();
  std::mutex mu_;
  std::vector<std::string> applied_;  // committed payloads
  std::unique_ptr<FirewallManager> firewall_;
  std::unique_ptr<Endpoints> endpoints_;
  std::unique_ptr<api::Server> server_;
};

}  // namespace quenzo::firewall::test_support
