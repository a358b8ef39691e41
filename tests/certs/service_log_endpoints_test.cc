// The service and log endpoints next to the certificate store.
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

// Sends requests for services and logs through the fixture's server and compares statuses and JSON
// bodies, many of them byte for byte. The service requests form one sequence over shared state, so
// a row depends on the ports, certificates and switches left by the rows before it. The hooks are
// examined after the whole table has run. Switching www off comes last, because the server then
// answers 503. The log requests only read entries added beforehand, so their rows are independent.
TEST_F(CertEndpoints, Services) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    // A final * means that only the text before it has to match the start of the body; otherwise
    // the whole body must be equal.
    std::string want;
  };
  const std::string invalid = "{\"error\":true,\"message\":\"invalid request body\"}\n";
  // The store must hold "web" before a row can enable www-ssl with it.
  ASSERT_TRUE(store_->CreateCertificate(
      {.name = "web", .common_name = "r1.example", .days = 30, .key_type = "ECDSA-P256", .is_server = true}));
  // The port of www-ssl shows the order at work: the refused first row leaves 443, the next
  // changes make it 8443 and then 8444, 70000 is refused, and port 0 keeps 8444. The comment "x"
  // in one body is ignored, as the answer still shows the stored text.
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
      // A port no socket can take is refused and changes nothing; port 0
      // keeps the stored one; an alias names the same service.
      {"PUT", "/api/system/services/HTTPS", R"({"port":70000,"disabled":true,"certificate":"web"})", 400,
       "{\"error\":true,\"message\":\"invalid port number: must be between 1 and 65535\"}\n"},
      {"PUT", "/api/system/services/HTTPS", R"({"port":0,"disabled":true,"certificate":"web"})", 200,
       "{\"name\":\"www-ssl\",\"port\":8444,\"disabled\":true,\"certificate\":\"web\",\"comment\":\"HTTPS Secure "
       "Web Management \\u0026 REST API\"}\n"},
      {"PUT", "/api/system/services/www-ssl", "port=1", 400, invalid},
      {"PUT", "/api/system/services/www-ssl", R"({"port":"8443"})", 400,
       "{\"error\":true,\"message\":\"invalid request body: json: cannot decode string into \\\"port\\\" "
       "(integer)\"}\n"},
      {"PUT", "/api/system/services/ftp", R"({"port":21})", 400,
       "{\"error\":true,\"message\":\"service \\\"ftp\\\" not found\"}\n"},
      {"POST", "/api/system/services/telnet/state", R"({"disabled":true})", 200,
       "{\"name\":\"telnet\",\"port\":8282,\"disabled\":true,\"comment\":\"Quenzo CLI Console over TCP/Telnet\"}\n"},
      // A state body states the state.
      {"POST", "/api/system/services/telnet/state", "", 400,
       "{\"error\":true,\"message\":\"\\\"disabled\\\" is required: true or false\"}\n"},
      {"POST", "/api/system/services/telnet/state", "{\"disabled\":", 400,
       "{\"error\":true,\"message\":\"the body must be a JSON object giving \\\"disabled\\\": true or "
       "false\"}\n"},
      {"POST", "/api/system/services/ftp/state", R"({"disabled":true})", 400,
       "{\"error\":true,\"message\":\"service \\\"ftp\\\" not found\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto w = Full(c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    // The star is cut off before the comparison. It lets the service list be checked without
    // spelling out the entries after telnet.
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
  // The calls are split by service, because the test makes no claim about the order between
  // different services.
  for (const std::string& call : Hooks()) {
    (call.starts_with("www-ssl ") ? ssl_calls : other_calls).push_back(call);
  }
  ASSERT_FALSE(ssl_calls.empty());
  // Three www-ssl changes are accepted: 8443 enabled, 8444 enabled and 8444 disabled. Refused
  // requests run no hook, so more than three calls would be wrong, while fewer are possible
  // through folding.
  EXPECT_LE(ssl_calls.size(), 3U);
  EXPECT_EQ(ssl_calls.back(), "www-ssl 8444 true");
  // Telnet had a single accepted change, so there is nothing to fold and its one call must be
  // there.
  EXPECT_THAT(other_calls, ElementsAre("telnet 8282 true"));
  // A read session may list but not change.
  EXPECT_EQ(As("tok-read", "GET", "/api/system/services").status, 200);
  // 403 shows that the session is known but lacks the right to change services.
  EXPECT_EQ(As("tok-read", "POST", "/api/system/services/ssh/state", R"({"disabled":true})").status, 403);

  // Switching www off is answered, and the very next request meets the switch.
  auto off = Full("POST", "/api/system/services/www/state", R"({"disabled":true})");
  EXPECT_EQ(off.status, 200);
  EXPECT_THAT(off.body, HasSubstr("\"disabled\":true"));
  auto after = Full("GET", "/api/system/services");
  // Even the list that was readable a moment ago is refused, and with a plain text body in place
  // of JSON.
  EXPECT_EQ(after.status, 503);
  EXPECT_EQ(after.body, kWwwDisabledBody);
}

TEST_F(CertEndpoints, Logs) {
  // With the three entries below there are 133, more than the default limit of 100, so the cut can
  // be seen.
  for (int i = 0; i < 130; ++i) {
    logs_.Add("system,info", core::Sprintf("[System] tick %d", i));
  }
  logs_.Add("auth,info", "[Auth] User admin logged in");
  logs_.Add("auth,warning", "[Auth] Failed login for bob");
  logs_.Add("firewall,info", "[Firewall] applied <rules> & sets");

  struct Case {
    std::string query;
    // Counts the entries returned and not those stored: ?limit=2 gives 2 although 133 exist.
    int total;
    std::string first;  // message of the first entry returned, "" when none
  };
  // Without a usable limit the newest 100 of 133 are returned, so the first is entry 33 counted
  // from 0, "tick 33". The filter ignores case and applies before the limit: "tick 1" matches 1,
  // 10 to 19 and 100 to 129, and the last five begin at 125. An empty filter gives way to where,
  // while a filled one wins over it. %2B is an encoded plus sign.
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
    // No match gives null and not an empty array, so the checks on the entries are skipped for
    // this row.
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
  // Growing ids confirm that the older entry comes first, even though the limit picks from the
  // newest end.
  EXPECT_LT(two["logs"][0]["id"].get<std::int64_t>(), two["logs"][1]["id"].get<std::int64_t>());
  EXPECT_THAT(w.body, HasSubstr("applied \\u003crules\\u003e \\u0026 sets"));
  // Reading the log needs no more than a read session.
  EXPECT_EQ(As("tok-read", "GET", "/api/system/logs").status, 200);
}

}  // namespace
}  // namespace quenzo::api
