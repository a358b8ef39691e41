// The certificate, ACME challenge, service and log endpoints over the real
// certificate store, services manager and a log store of their own, in a
// temporary folder.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_util.h"
#include "api/binder.h"
#include "api/server.h"
#include "certs/acme.h"
#include "certs/api_handlers.h"
#include "certs/cert_manager.h"
#include "core/json.h"
#include "http/test_server.h"
#include "logging/api_handlers.h"
#include "logging/log_store.h"
#include "ops/certificates.h"
#include "services/api_handlers.h"
#include "services/services.h"
#include "testing/serve.h"
#include "testing/temp_dir.h"

namespace quenzo::api {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Call;
using Json = core::json::Value;

constexpr std::string_view kWwwDisabledBody =
    "503 Service Unavailable: Web service is disabled via /ip service disable www\n";

Json Parse(const Response& w) {
  auto v = core::json::Parse(w.body);
  return v ? *v : Json();
}

std::vector<std::string> Keys(const Json& object) {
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
      for (const char* name : {"www-ssl", "telnet", "ssh"}) {
        services_->RegisterHook(name, [this](const std::string& n, int port, bool disabled) -> core::Result<void> {
          std::lock_guard lock(hooks_mu_);
          hooks_.push_back(core::Sprintf("%s %d %v", n, port, disabled));
          return {};
        });
      }
    }
    operations_.reset();
    if (store_ && services_) {
      operations_ = std::make_unique<ops::CertificateOps>(*store_, *services_);
    }
    cert_endpoints_ = certs::CertEndpoints{store_.get(), operations_.get(), [this] { return acme_; }};
    service_endpoints_ = services::ServiceEndpoints{services_.get(), operations_.get()};
    Binder binder;
    ASSERT_TRUE(certs::BindRoutes(binder, cert_endpoints_).has_value());
    ASSERT_TRUE(services::BindRoutes(binder, service_endpoints_).has_value());
    ASSERT_TRUE(logging::BindRoutes(binder, logs_).has_value());
    ServerOptions o;
    if (services_) {
      o.www_disabled = services::WwwDisabled(*services_);
    }
    o.handlers = binder.Take();
    o.validate_session = api::testing::TwoSessions;
    auto s = Server::NewServer(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  Response As(const std::string& token, const std::string& method, const std::string& target,
              const std::string& body = {}) {
    return Call(*server_, method, target, {{"Authorization", "Bearer " + token}}, body);
  }
  Response Full(const std::string& method, const std::string& target, const std::string& body = {}) {
    return As("tok-full", method, target, body);
  }

  std::vector<std::string> Hooks() {
    EXPECT_TRUE(services_->WaitForHooks(std::chrono::seconds(30)));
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

TEST_F(CertEndpoints, CreateReadExportDelete) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string want;  // exact answer, or its beginning when it ends in '*'
  };
  const std::string payload = "{\"error\":true,\"message\":\"invalid request payload\"}\n";
  const std::vector<Case> cases = {
      {"GET", "/api/certificates", "", 200, "null\n"},
      {"POST", "/api/certificates/ca", "not json", 400, payload},
      {"POST", "/api/certificates/ca", R"({"name":"LabCA","days":"ten"})", 400, payload},
      {"POST", "/api/certificates/ca", R"({"name":"LabCA","common_name":"Lab Root","key_type":"ECDSA-P256"})", 201,
       "{\"id\":\"cert-*"},
      {"POST", "/api/certificates/ca", R"({"name":"labca","common_name":"Again","key_type":"ECDSA-P256"})", 400,
       "{\"error\":true,\"message\":\"certificate \\\"labca\\\" already exists\"}\n"},
      {"POST", "/api/certificates/generate", "[]", 400, payload},
      {"POST", "/api/certificates/generate",
       R"({"name":"web","common_name":"router.lab","ca_name":"LabCA","sans":["router.lab","10.0.0.1"],"is_server":true,"key_type":"ECDSA-P256"})",
       201, "{\"id\":\"cert-*"},
      {"POST", "/api/certificates/generate", R"({"name":"../../etc/x","common_name":"x","key_type":"ECDSA-P256"})", 400,
       "{\"error\":true,\"message\":\"invalid certificate name *"},
      {"POST", "/api/certificates/generate", R"({"name":"orphan","common_name":"x","ca_name":"NoSuchCA"})", 400,
       "{\"error\":true,\"message\":\"signing CA \\\"NoSuchCA\\\" not found or is not a CA\"}\n"},
      {"GET", "/api/certificates/WEB", "", 200, "{\"id\":\"cert-*"},
      {"GET", "/api/certificates/nope", "", 404,
       "{\"error\":true,\"message\":\"certificate \\\"nope\\\" not found\"}\n"},
      {"GET", "/api/certificates/nope/export", "", 404,
       "{\"error\":true,\"message\":\"certificate \\\"nope\\\" not found\"}\n"},
      {"POST", "/api/certificates/import", "{", 400, payload},
      {"POST", "/api/certificates/import", R"({"name":"imp","cert_pem":"garbage","key_pem":"garbage"})", 400,
       "{\"error\":true,\"message\":\"invalid or empty PEM certificate\"}\n"},
      {"DELETE", "/api/certificates/nope", "", 400,
       "{\"error\":true,\"message\":\"certificate \\\"nope\\\" not found\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto w = Full(c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    if (c.want.ends_with('*')) {
      EXPECT_THAT(w.body, StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(w.body, c.want);
    }
  }

  // The records as the store keeps them.
  Json web = Parse(Full("GET", "/api/certificates/web"));
  EXPECT_EQ(web["name"], "web");
  EXPECT_EQ(web["type"], "server");
  EXPECT_EQ(web["issuer"], "LabCA");
  EXPECT_EQ(web["sans"], Json::parse(R"(["router.lab","10.0.0.1"])"));
  Json list = Parse(Full("GET", "/api/certificates"));
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 2U);

  // Export: the key for full sessions only; members in key order.
  Json full = Parse(Full("GET", "/api/certificates/web/export"));
  EXPECT_THAT(Keys(full), ElementsAre("cert_pem", "key_pem", "name"));
  EXPECT_EQ(full["name"], "web");
  EXPECT_THAT(full["cert_pem"].get<std::string>(), StartsWith("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(full["key_pem"].get<std::string>(), HasSubstr("PRIVATE KEY-----"));
  auto read_w = As("tok-read", "GET", "/api/certificates/web/export");
  EXPECT_EQ(read_w.status, 200);
  Json read = Parse(read_w);
  EXPECT_THAT(Keys(read), ElementsAre("cert_pem", "key_pem", "name"));
  EXPECT_EQ(read["cert_pem"], full["cert_pem"]);
  EXPECT_EQ(read["key_pem"], "");
  EXPECT_THAT(read_w.body, ::testing::Not(HasSubstr("PRIVATE KEY")));

  // Import of the exported pair under a new name; a key of another pair is refused.
  Json ca = Parse(Full("GET", "/api/certificates/LabCA/export"));
  auto imported = Full(
      "POST", "/api/certificates/import",
      core::json::DumpBody(Json{
          {"name", "copy"}, {"cert_pem", full["cert_pem"]}, {"key_pem", full["key_pem"]}, {"comment", "from export"}}));
  EXPECT_EQ(imported.status, 201) << imported.body;
  EXPECT_EQ(Parse(imported)["fingerprint"], web["fingerprint"]);
  auto mismatch =
      Full("POST", "/api/certificates/import",
           core::json::DumpBody(Json{{"name", "bad"}, {"cert_pem", full["cert_pem"]}, {"key_pem", ca["key_pem"]}}));
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_THAT(Parse(mismatch)["message"].get<std::string>(), StartsWith("private key does not match certificate"));

  // A read session cannot create or delete.
  EXPECT_EQ(As("tok-read", "POST", "/api/certificates/ca", R"({"name":"x","common_name":"x"})").status, 403);
  EXPECT_EQ(As("tok-read", "DELETE", "/api/certificates/web").status, 403);

  // In use by the enabled www-ssl (named in another case): refused, kept.
  ASSERT_TRUE(services_->SetService("www-ssl", 8443, false, "Web"));
  auto refused = Full("DELETE", "/api/certificates/WEB");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "{\"error\":true,\"message\":\"cannot delete certificate: actively in use by enabled www-ssl service\"}\n");
  EXPECT_EQ(Full("GET", "/api/certificates/web").status, 200);
  EXPECT_TRUE(fs::exists(dir_ / "certs" / "web.key"));
  // Another certificate goes.
  EXPECT_EQ(Full("DELETE", "/api/certificates/copy").body, "{\"message\":\"certificate deleted\"}\n");
  // Once www-ssl is off, it goes too.
  ASSERT_TRUE(services_->SetServiceState("www-ssl", true));
  auto deleted = Full("DELETE", "/api/certificates/WEB");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"message\":\"certificate deleted\"}\n");
  EXPECT_EQ(Full("GET", "/api/certificates/web").status, 404);
  EXPECT_FALSE(fs::exists(dir_ / "certs" / "web.key"));
}

TEST_F(CertEndpoints, ChallengeResponder) {
  store_->RegisterHTTP01Challenge("tok_123-AB", "tok_123-AB.thumbprint");
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/.well-known/acme-challenge/tok_123-AB", 200, "text/plain", "tok_123-AB.thumbprint"},
      {"/.well-known/acme-challenge/tok_123-ab", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/.well-known/acme-challenge/other", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/.well-known/acme-challenge/tok_123-AB/x", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Call(*server_, "GET", c.target);  // no session
    EXPECT_EQ(w.status, c.status) << w.body;
    if (!c.type.empty()) {
      EXPECT_EQ(w.headers.Get("Content-Type"), c.type);
      EXPECT_EQ(w.body, c.body);
    }
  }
  store_->UnregisterHTTP01Challenge("tok_123-AB");
  EXPECT_EQ(Call(*server_, "GET", "/.well-known/acme-challenge/tok_123-AB").status, 404);

  // The www switch still comes first.
  ASSERT_TRUE(services_->SetServiceState("www", true));
  store_->RegisterHTTP01Challenge("t2", "t2.k");
  auto w = Call(*server_, "GET", "/.well-known/acme-challenge/t2");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, kWwwDisabledBody);
}

TEST_F(CertEndpoints, MissingManagersAnswer503) {
  Build({.certs = false, .services = false});
  const std::string no_certs = "{\"error\":true,\"message\":\"certificates manager not configured\"}\n";
  const std::string no_services = "{\"error\":true,\"message\":\"services manager not configured\"}\n";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"GET", "/api/certificates", no_certs},
      {"GET", "/api/certificates/web", no_certs},
      {"GET", "/api/certificates/web/export", no_certs},
      {"POST", "/api/certificates/ca", no_certs},
      {"POST", "/api/certificates/generate", no_certs},
      {"POST", "/api/certificates/import", no_certs},
      {"DELETE", "/api/certificates/web", no_certs},
      {"GET", "/api/system/services", no_services},
      {"PUT", "/api/system/services/www", no_services},
      {"POST", "/api/system/services/www", no_services},
      {"POST", "/api/system/services/www/state", no_services},
  };
  for (const auto& [method, target, want] : cases) {
    SCOPED_TRACE(method + " " + target);
    auto w = Full(method, target, "garbage");
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(w.body, want);
  }
  if (certs::kCanIssueCertificates) {
    EXPECT_EQ(Full("POST", "/api/certificates/letsencrypt", "x").body, no_certs);
  }
  auto challenge = Call(*server_, "GET", "/.well-known/acme-challenge/abc");
  EXPECT_EQ(challenge.status, 404);
  EXPECT_EQ(challenge.body, "404 page not found\n");
}

TEST_F(CertEndpoints, LetsEncryptErrors) {
  if (!certs::kCanIssueCertificates) {
    GTEST_SKIP() << "this build's certificate store does not issue over ACME";
  }
  ASSERT_EQ(
      Full("POST", "/api/certificates/ca", R"({"name":"taken","common_name":"x","key_type":"ECDSA-P256"})").status,
      201);
  // A directory on a port where nothing listens.
  acme_.production_directory = "https://127.0.0.1:9/directory";
  acme_.staging_directory = "https://127.0.0.1:9/staging";
  struct Case {
    std::string body;
    std::string want;  // the beginning of the message
  };
  const std::vector<Case> cases = {
      {"nope", "invalid request payload"},
      {R"({"domain":7})", "invalid request payload"},
      {R"({"name":"x"})", "domain is required"},
      {R"({"name":"taken","domain":"r.lab"})", "certificate \"taken\" already exists"},
      {R"({"name":"le","domain":"r.lab","email":"a@b.lab"})",
       "failed registering ACME account: GET https://127.0.0.1:9/directory: "},
      {R"({"name":"le","domain":"r.lab","staging":true})",
       "failed registering ACME account: GET https://127.0.0.1:9/staging: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto start = std::chrono::steady_clock::now();
    auto w = Full("POST", "/api/certificates/letsencrypt", c.body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(w.status, 400) << w.body;
    Json body = Parse(w);
    EXPECT_EQ(body["error"], true);
    EXPECT_THAT(body.value("message", ""), StartsWith(c.want));
  }
  EXPECT_EQ(Full("GET", "/api/certificates/le").status, 404);
  EXPECT_EQ(As("tok-read", "POST", "/api/certificates/letsencrypt", R"({"domain":"r.lab"})").status, 403);
}

// A client that hangs up ends its issuance: the request in flight to the CA
// is dropped at once rather than waited out.
TEST_F(CertEndpoints, LetsEncryptEndsWhenTheClientHangsUp) {
  if (!certs::kCanIssueCertificates) {
    GTEST_SKIP() << "this build's certificate store does not issue over ACME";
  }
  // A CA whose directory trickles out one blank every 50 ms for 20 s, over
  // TLS with a certificate of a root the client is told to trust.
  auto tls = certs::NewCertManager(dir_ / "ca-tls");
  ASSERT_TRUE(tls.has_value());
  ASSERT_TRUE((*tls)->CreateCA({.name = "root", .common_name = "Test Root", .key_type = "ECDSA-P256"}));
  ASSERT_TRUE((*tls)->CreateCertificate({.name = "ca",
                                         .common_name = "127.0.0.1",
                                         .ca_name = "root",
                                         .sans = {"127.0.0.1"},
                                         .key_type = "ECDSA-P256",
                                         .is_server = true}));
  acme_.ca_bundle = (*tls)->CertPath("root").string();
  std::atomic<bool> asked{false};
  std::atomic<bool> dropped{false};
  httplib::SSLServer ca((*tls)->CertPath("ca").c_str(), (*tls)->KeyPath("ca").c_str());
  ASSERT_TRUE(ca.is_valid());
  ca.Get("/directory", [&](const httplib::Request&, httplib::Response& res) {
    asked = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    res.set_chunked_content_provider("application/json", [&, until](std::size_t, httplib::DataSink& sink) {
      if (std::chrono::steady_clock::now() > until) {
        sink.done();
        return true;
      }
      if (!sink.write(" ", 1)) {
        dropped = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return true;
    });
  });
  const int ca_port = ca.bind_to_any_port("127.0.0.1");
  ASSERT_GT(ca_port, 0);
  std::thread ca_thread = testutil::Serve(ca);

  acme_.production_directory = core::Sprintf("https://127.0.0.1:%d/directory", ca_port);
  http::testing::TestServer http([this](Request& r, Response& w) { server_->ServeHTTP(r, w); });
  const int port = http.port();

  {
    testing::RawClient client(port);
    ASSERT_TRUE(client.connected());
    const std::string body = R"({"name":"gone","domain":"gone.lab"})";
    client.Send(
        core::Sprintf("POST /api/certificates/letsencrypt HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-full\r\n"
                      "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
                      body.size(), body));
    for (int i = 0; i < 1200 && !asked; ++i) {  // up to 30 s
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(asked.load()) << client.ReadUntil("\r\n\r\n", std::chrono::milliseconds(100));
  }                                             // hangs up
  for (int i = 0; i < 1200 && !dropped; ++i) {  // up to 30 s
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(dropped.load()) << "the request to the CA went on after the client left";
  EXPECT_EQ(store_->GetCertificate("gone").has_value(), false);

  ca.stop();
  ca_thread.join();
}

TEST_F(CertEndpoints, Services) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string want;
  };
  const std::string invalid = "{\"error\":true,\"message\":\"invalid request body\"}\n";
  ASSERT_TRUE(store_->CreateCertificate(
      {.name = "web", .common_name = "r1.example", .days = 30, .key_type = "ECDSA-P256", .is_server = true}));
  const std::vector<Case> cases = {
      // The enabled www-ssl never names a certificate the store does not hold.
      {"PUT", "/api/system/services/www-ssl", R"({"port":8443,"disabled":false,"certificate":"nosuch"})", 400,
       "{\"error\":true,\"message\":\"certificate \\\"nosuch\\\" not found\"}\n"},
      {"GET", "/api/system/services", "", 200,
       "[{\"name\":\"www\",\"port\":80,\"disabled\":false,\"comment\":\"HTTP Web Management \\u0026 REST API\"},"
       "{\"name\":\"www-ssl\",\"port\":443,\"disabled\":true,\"comment\":\"HTTPS Secure Web Management \\u0026 REST "
       "API\"},{\"name\":\"telnet\",\"port\":8282,\"disabled\":false,\"comment\":\"Quenzo CLI Console over "
       "TCP/Telnet\"},*"},
      {"PUT", "/api/system/services/www-ssl", R"({"port":8443,"disabled":false,"certificate":"web","comment":"x"})",
       200,
       "{\"name\":\"www-ssl\",\"port\":8443,\"disabled\":false,\"certificate\":\"web\",\"comment\":\"HTTPS Secure "
       "Web Management \\u0026 REST API\"}\n"},
      // No certificate in the body clears it; POST is the same as PUT.
      {"POST", "/api/system/services/www-ssl", R"({"port":8444})", 200,
       "{\"name\":\"www-ssl\",\"port\":8444,\"disabled\":false,\"comment\":\"HTTPS Secure Web Management \\u0026 "
       "REST API\"}\n"},
      // A port out of range keeps the old one; an alias names the same service.
      {"PUT", "/api/system/services/HTTPS", R"({"port":70000,"disabled":true,"certificate":"web"})", 200,
       "{\"name\":\"www-ssl\",\"port\":8444,\"disabled\":true,\"certificate\":\"web\",\"comment\":\"HTTPS Secure "
       "Web Management \\u0026 REST API\"}\n"},
      {"PUT", "/api/system/services/www-ssl", "port=1", 400, invalid},
      {"PUT", "/api/system/services/www-ssl", R"({"port":"8443"})", 400, invalid},
      {"PUT", "/api/system/services/ftp", R"({"port":21})", 400,
       "{\"error\":true,\"message\":\"service \\\"ftp\\\" not found\"}\n"},
      {"POST", "/api/system/services/telnet/state", R"({"disabled":true})", 200,
       "{\"name\":\"telnet\",\"port\":8282,\"disabled\":true,\"comment\":\"Quenzo CLI Console over TCP/Telnet\"}\n"},
      {"POST", "/api/system/services/telnet/state", "", 400, invalid},
      {"POST", "/api/system/services/telnet/state", "{\"disabled\":", 400, invalid},
      {"POST", "/api/system/services/ftp/state", R"({"disabled":true})", 400,
       "{\"error\":true,\"message\":\"service \\\"ftp\\\" not found\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto w = Full(c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.want.ends_with('*')) {
      EXPECT_THAT(w.body, StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(w.body, c.want);
    }
  }
  // Each accepted change ran its service's hook; changes made while the hook
  // was busy may fold into the newest, which always runs last.
  std::vector<std::string> ssl_calls;
  std::vector<std::string> other_calls;
  for (const std::string& call : Hooks()) {
    (call.starts_with("www-ssl ") ? ssl_calls : other_calls).push_back(call);
  }
  ASSERT_FALSE(ssl_calls.empty());
  EXPECT_LE(ssl_calls.size(), 3U);
  EXPECT_EQ(ssl_calls.back(), "www-ssl 8444 true");
  EXPECT_THAT(other_calls, ElementsAre("telnet 8282 true"));
  // A read session may list but not change.
  EXPECT_EQ(As("tok-read", "GET", "/api/system/services").status, 200);
  EXPECT_EQ(As("tok-read", "POST", "/api/system/services/ssh/state", R"({"disabled":true})").status, 403);

  // Switching www off is answered, and the very next request meets the switch.
  auto off = Full("POST", "/api/system/services/www/state", R"({"disabled":true})");
  EXPECT_EQ(off.status, 200);
  EXPECT_THAT(off.body, HasSubstr("\"disabled\":true"));
  auto after = Full("GET", "/api/system/services");
  EXPECT_EQ(after.status, 503);
  EXPECT_EQ(after.body, kWwwDisabledBody);
}

TEST_F(CertEndpoints, Logs) {
  for (int i = 0; i < 130; ++i) {
    logs_.Add("system,info", core::Sprintf("[System] tick %d", i));
  }
  logs_.Add("auth,info", "[Auth] User admin logged in");
  logs_.Add("auth,warning", "[Auth] Failed login for bob");
  logs_.Add("firewall,info", "[Firewall] applied <rules> & sets");

  struct Case {
    std::string query;
    int total;
    std::string first;  // message of the first entry returned, "" when none
  };
  const std::vector<Case> cases = {
      {"", 100, "[System] tick 33"},
      {"?limit=abc", 100, "[System] tick 33"},
      {"?limit=0", 100, "[System] tick 33"},
      {"?limit=-4", 100, "[System] tick 33"},
      {"?limit=2.5", 100, "[System] tick 33"},
      {"?limit=2", 2, "[Auth] Failed login for bob"},
      {"?limit=%2B3", 3, "[Auth] User admin logged in"},
      {"?limit=1000", 133, "[System] tick 0"},
      {"?filter=auth", 2, "[Auth] User admin logged in"},
      {"?where=AUTH", 2, "[Auth] User admin logged in"},
      {"?filter=&where=firewall", 1, "[Firewall] applied <rules> & sets"},
      {"?filter=warning&where=firewall", 1, "[Auth] Failed login for bob"},
      {"?filter=tick%201&limit=5", 5, "[System] tick 125"},
      {"?filter=nothing-like-this", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = Full("GET", "/api/system/logs" + c.query);
    ASSERT_EQ(w.status, 200) << w.body;
    Json body = Parse(w);
    EXPECT_THAT(Keys(body), ElementsAre("logs", "total"));
    EXPECT_EQ(body["total"], c.total);
    if (c.total == 0) {
      EXPECT_TRUE(body["logs"].is_null());
      EXPECT_EQ(w.body, "{\"logs\":null,\"total\":0}\n");
      continue;
    }
    ASSERT_TRUE(body["logs"].is_array());
    EXPECT_EQ(body["logs"].size(), static_cast<std::size_t>(c.total));
    EXPECT_EQ(body["logs"][0]["message"], c.first);
    EXPECT_THAT(Keys(body["logs"][0]), ElementsAre("id", "time", "topics", "message"));
  }
  // Oldest first, and markup escaped on the wire.
  auto w = Full("GET", "/api/system/logs?limit=2");
  Json two = Parse(w);
  EXPECT_LT(two["logs"][0]["id"].get<std::int64_t>(), two["logs"][1]["id"].get<std::int64_t>());
  EXPECT_THAT(w.body, HasSubstr("applied \\u003crules\\u003e \\u0026 sets"));
  EXPECT_EQ(As("tok-read", "GET", "/api/system/logs").status, 200);
}

}  // namespace
}  // namespace quenzo::api
