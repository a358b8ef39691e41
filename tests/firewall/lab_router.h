// The router of the firewall lab tests: the real norvane-router in its
// sandbox, started with the interface roles in a metadata file at a -meta
// path of its own, signed in as the administrator and driven over HTTP.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"

namespace quenzo::firewall::labtest {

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
    lab::DaemonOptions o = lab::WithAdmin();
    o.args.insert(o.args.end(), {"-meta", kMeta});
    o.env.insert(env_.begin(), env_.end());
    daemon_.emplace(box_, std::move(o));
    ASSERT_TRUE(daemon_->ready()) << daemon_->daemon().Output();
  }
  // SIGTERM and the orderly shutdown.
  void Stop() {
    if (daemon_) {
      EXPECT_EQ(daemon_->daemon().Stop(std::chrono::seconds(20)), 0) << daemon_->daemon().Output();
      daemon_.reset();
    }
  }
  std::string Output() const { return daemon_ ? daemon_->daemon().Output() : ""; }

  Reply Call(std::string_view method, std::string_view path, std::string_view body = {},
             std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    auto res = daemon_->api().Do(method, path, body, timeout);
    Reply r{.status = res.status, .raw = res.body.empty() ? res.error : res.body};
    if (auto v = core::json::Parse(res.body)) {
      r.json = *v;
    }
    return r;
  }

 private:
  lab::Sandbox& box_;
  lab::Env env_;
  std::optional<lab::SignedInDaemon> daemon_;
};

}  // namespace quenzo::firewall::labtest
