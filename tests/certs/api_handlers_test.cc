// The certificate endpoints and the ACME challenge responder, and what the
// area answers without its managers.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/binder.h"
#include "api/server.h"
#include "certs/acme.h"
#include "certs/api_handlers.h"
#include "certs/cert_manager.h"
#include "certs/certs_api_test_support.h"
#include "core/json.h"
#include "logging/api_handlers.h"
#include "logging/log_store.h"
#include "ops/certificates.h"
#include "services/api_handlers.h"
#include "services/services.h"
#include "testing/temp_dir.h"

namespace quenzo::api {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Call;
using Json = core::json::Value;

using certs_api_test::CertEndpoints;
using certs_api_test::Keys;
using certs_api_test::kWwwDisabledBody;
using certs_api_test::Parse;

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
      {"POST", "/api/certificates/ca", R"({"name":"LabCA","days":"ten"})", 400,
       "{\"error\":true,\"message\":\"invalid request payload: json: cannot decode string into \\\"days\\\" "
       "(integer)\"}\n"},
      {"POST", "/api/certificates/ca", R"({"name":"LabCA","common_name":"Lab Root","key_type":"ECDSA-P256"})", 201,
       "{\"id\":\"cert-*"},
      {"POST", "/api/certificates/ca", R"({"name":"labca","common_name":"Again","key_type":"ECDSA-P256"})", 400,
       "{\"error\":true,\"message\":\"certificate \\\"labca\\\" already exists\"}\n"},
      {"POST", "/api/certificates/generate", "[]", 400,
       "{\"error\":true,\"message\":\"invalid request payload: json: cannot decode array into value (object)\"}\n"},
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

TEST_F(CertEndpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere.
  EXPECT_THAT(api::testing::SweepWriteRoutes(*server_), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quenzo::api
