// The fixture of the certificate, ACME, service and log endpoint tests: the
// endpoints over the real certificate store, services manager and a log
// store of their own, in a temporary folder.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "api/binder.h"
#include "api/server.h"
#include "certs/acme.h"
#include "certs/api_handlers.h"
#include "certs/cert_manager.h"
#include "core/json.h"
#include "logging/api_handlers.h"
#include "logging/log_store.h"
#include "ops/certificates.h"
#include "services/api_handlers.h"
#include "services/services.h"
#include "services/services_access.h"
#include "testing/temp_dir.h"

// A named namespace: the cases of every source share this one fixture class,
// as GoogleTest requires of the cases of one suite.
namespace quenzo::api::certs_api_test {

using Json = core::json::Value;

// Builds an API server inside the test process, over a certificate store and services manager in a
// temporary folder and a log store of its own. SetUp builds everything; calling Build again starts
// over, with parts left out if wanted, and the endpoints then get null pointers for them. The
// endpoints keep plain pointers to these objects, so the server is released before them. Tests
// send requests through As or Full and read the recorded service hooks with Hooks.
inline constexpr std::string_view kWwwDisabledBody =
    "503 Service Unavailable: Web service is disabled via /ip service disable www\n";

inline Json Parse(const Response& w) {
  auto v = core::json::Parse(w.body);
  return v ? *v : Json();
}

// The names come in the order of iteration, so callers can check the order of members too.
inline std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) {
    keys.push_back(it.key());
  }
  return keys;
}

struct Options {
  bool certs = true;
  bool services = true;
};

class CertEndpoints : public ::testing::Test {
 protected:
  void SetUp() override { Build({}); }

  // Each object goes before those it was built from. The hooks use hooks_mu_ and hooks_, which are
  // declared after services_ and would be destroyed before it, so services_ must be released here.
  void TearDown() override {
    server_.reset();
    operations_.reset();
    services_.reset();
    store_.reset();
  }

  void Build(Options opts) {
    server_.reset();
    operations_.reset();
    services_.reset();
    store_.reset();
    if (opts.certs) {
      auto store = certs::NewCertManager(dir_ / "certs");
      ASSERT_TRUE(store.has_value()) << store.error().Message();
      store_ = std::move(*store);
    }
    if (opts.services) {
      services_ = std::make_unique<services::Manager>(dir_ / "services.json");
      // www has no recording hook, so changes to it do not appear in hooks_.
      for (const char* name : {"www-ssl", "telnet", "ssh"}) {
        services_->RegisterHook(name, [this](const std::string& n, int port, bool disabled) -> core::Result<void> {
          std::lock_guard lock(hooks_mu_);
          // Gives entries such as "telnet 8282 true": name, port and whether the service is
          // disabled.
          hooks_.push_back(core::Sprintf("%s %d %v", n, port, disabled));
          return {};
        });
      }
    }
    operations_.reset();
    // The operations work on both objects, so without either one the pointer stays null.
    if (store_ && services_) {
      operations_ = std::make_unique<ops::CertificateOps>(*store_, *services_);
    }
    // The callback reads acme_ when it is called, so a test may change the options after Build.
    cert_endpoints_ = certs::CertEndpoints{store_.get(), operations_.get(), [this] { return acme_; }};
    service_endpoints_ = services::ServiceEndpoints{services_.get(), operations_.get()};
    Binder binder;
    ASSERT_TRUE(binder.Serve(cert_endpoints_, certs::Routes()).has_value());
    ASSERT_TRUE(binder.Serve(service_endpoints_, services::Routes()).has_value());
    ASSERT_TRUE(binder.Serve(logs_, logging::Routes()).has_value());
    ServerOptions o;
    if (services_) {
      o.www_disabled = services::WwwDisabled(*services_);
    }
    o.routes = binder.Take();
    o.validate_session = api::testing::TwoSessions;
    auto s = Server::NewServer(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  Response As(const std::string& token, const std::string& method, const std::string& target,
              const std::string& body = {}) {
    return api::testing::Call(*server_, method, target, {{"Authorization", "Bearer " + token}}, body);
  }
  Response Full(const std::string& method, const std::string& target, const std::string& body = {}) {
    return As("tok-full", method, target, body);
  }

  // Needs services_ to be present. Waiting comes before locking, because a hook still running
  // needs the same mutex and would otherwise never finish.
  std::vector<std::string> Hooks() {
    services::ManagerTestAccess::WaitForHooks(*services_);
    std::lock_guard lock(hooks_mu_);
    return hooks_;
  }

  testutil::TempDir dir_;
  std::unique_ptr<certs::CertManager> store_;
  std::unique_ptr<services::Manager> services_;
  std::unique_ptr<ops::CertificateOps> operations_;
  logging::Logger logs_;
  certs::AcmeOptions acme_;
  certs::CertEndpoints cert_endpoints_;
  services::ServiceEndpoints service_endpoints_;
  std::unique_ptr<Server> server_;
  std::mutex hooks_mu_;
  std::vector<std::string> hooks_;
};

}  // namespace quenzo::api::certs_api_test
