// The router of the firewall lab tests: the real norvane-router in its
// sandbox, started with the interface roles in a metadata file at a -meta
// path of its own, signed in as the administrator and driven over HTTP.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"

namespace quenzo::firewall::labtest {

using lab::kAdminPassword;
using lab::kApiPort;
// Not the default path: the firewall must take the roles from -meta.
inline constexpr const char* kMeta = "/etc/norvane-router/lab-meta.json";
inline constexpr const char* kRoles = R"({"interfaces":{"lan0":{"role":"LAN"},"wan0":{"role":"WAN"}}})";
inline constexpr const char* kFirewallFolder = "/etc/norvane-router/firewall";

struct Reply {
  int status = 0;
  core::json::Value json;
  std::string raw;  // the body, or what went wrong
};

class Router {
 public:
  // env: added to the daemon's environment (the zone service's settings).
  explicit Router(lab::Sandbox& box, lab::Env env = {}) : box_(box), env_(std::move(env)) {}

  // Starts the daemon (a fresh process: load, defaults, apply) and signs in.
  void Start() {
    lab::DaemonOptions o;
    o.args = {"-addr", ":" + std::to_string(kApiPort), "-meta", kMeta};
    o.env = env_;
    o.env["NORVANE_ADMIN_PASSWORD"] = kAdminPassword;
    daemon_ = std::make_unique<lab::Daemon>(box_, o);
    ASSERT_TRUE(daemon_->WaitForPort(kApiPort, std::chrono::seconds(60))) << daemon_->Output();
    auto login = lab::LoginAnswer(box_, "admin", kAdminPassword);
    ASSERT_EQ(login.status, 200) << login.error << login.body << daemon_->Output();
    const core::json::Value v = lab::Json(login);
    ASSERT_TRUE(v.is_object()) << login.body;
    api_ = lab::ApiClient(box_, v.value("token", ""));
  }
  // SIGTERM and the orderly shutdown.
  void Stop() {
    if (daemon_) {
      EXPECT_EQ(daemon_->Stop(std::chrono::seconds(20)), 0) << daemon_->Output();
      daemon_.reset();
    }
  }
  std::string Output() const { return daemon_ ? daemon_->Output() : ""; }

  Reply Call(std::string_view method, std::string_view path, std::string_view body = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    auto res = api_.Do(method, path, body, timeout);
    Reply r{.status = res.status, .raw = res.body.empty() ? res.error : res.body};
    if (auto v = core::json::Parse(res.body)) {
      r.json = *v;
    }
    return r;
  }

 private:
  lab::Sandbox& box_;
  lab::Env env_;
  std::unique_ptr<lab::Daemon> daemon_;
  lab::ApiClient api_{box_, ""};  // signed in by Start
};

}  // namespace quenzo::firewall::labtest
