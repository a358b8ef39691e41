// The Let's Encrypt issuance endpoint: its errors, and a client that hangs
// up ending the issuance.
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
#include "certs/certs_api_test_support.h"
#include "core/json.h"
#include "http/test_server.h"
#include "logging/api_handlers.h"
#include "logging/log_store.h"
#include "ops/certificates.h"
#include "services/api_handlers.h"
#include "services/services.h"
#include "testing/serve.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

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

// Each case gets one step further than the one before it: unparsable JSON, a field of the wrong
// type, a missing domain, a name in use, then the CA's directory, which can't be reached. All of
// them answer 400 with a JSON error body, so only the message tells which step refused.
TEST_F(CertEndpoints, LetsEncryptErrors) {
  if (!certs::kCanIssueCertificates) {
    GTEST_SKIP() << "this build's certificate store does not issue over ACME";
  }
  // The name is taken by a CA, not by an issued certificate: the fourth case expects both kinds to
  // share one set of names. It has to exist before the cases run.
  ASSERT_EQ(
      Full("POST", "/api/certificates/ca", R"({"name":"taken","common_name":"x","key_type":"ECDSA-P256"})").status,
      201);
  // A directory on a port where nothing listens.
  acme_.production_directory = "https://127.0.0.1:9/directory";
  // The two URLs differ in path only, so the URL quoted in the error shows which directory the
  // request chose: "staging":true must name /staging, and leaving it out /directory.
  acme_.staging_directory = "https://127.0.0.1:9/staging";
  struct Case {
    std::string body;
    // Only the beginning is compared, since the two network cases go on with the connection's own
    // error text after the colon.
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
    // A directory that refuses connections has to fail the request within a minute, not keep it
    // retrying.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(w.status, 400) << w.body;
    Json body = Parse(w);
    EXPECT_EQ(body["error"], true);
    EXPECT_THAT(body.value("message", ""), StartsWith(c.want));
  }
  // The two cases named "le" failed at account registration, so nothing may be stored under that
  // name.
  EXPECT_EQ(Full("GET", "/api/certificates/le").status, 404);
  // The body is a valid one, so the 403 comes from the read-only token and not from the request's
  // content.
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
  // Both flags are set on the CA's serving threads and read on the test's, hence atomic.
  std::atomic<bool> asked{false};
  std::atomic<bool> dropped{false};
  httplib::SSLServer ca((*tls)->CertPath("ca").c_str(), (*tls)->KeyPath("ca").c_str());
  ASSERT_TRUE(ca.is_valid());
  ca.Get("/directory", [&](const httplib::Request&, httplib::Response& res) {
    asked = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The provider runs after this handler has returned, and is called again until it reports done
    // or returns false. That is why the deadline is captured by value.
    res.set_chunked_content_provider("application/json", [&, until](std::size_t, httplib::DataSink& sink) {
      // Reaching the deadline leaves the dropped flag unset, so an issuance that waits out the
      // whole answer doesn't count as dropped.
      if (std::chrono::steady_clock::now() > until) {
        sink.done();
        return true;
      }
      // A failed write is how the CA learns that its client has gone. Blanks are legal before a
      // JSON value, so the answer stays incomplete without being malformed.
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
  // The hang-up is a closed connection, so the API is served over a real socket here.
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
    // Hanging up before the CA has been asked would leave no request in flight to drop. If the
    // wait fails, the message shows what the API answered instead.
    EXPECT_TRUE(testutil::Eventually([&] { return asked.load(); }))
        << client.ReadUntil("\r\n\r\n", std::chrono::milliseconds(100));
  }  // hangs up
  EXPECT_TRUE(testutil::Eventually([&] { return dropped.load(); }))
      << "the request to the CA went on after the client left";
  EXPECT_EQ(store_->GetCertificate("gone").has_value(), false);

  // Stopping comes first: the thread serves until then, and the join would wait for it.
  ca.stop();
  ca_thread.join();
}

}  // namespace
}  // namespace quenzo::api
