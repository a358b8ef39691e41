// ACME issuance through the API of the real norvane-router against the real
// test CA server (pebble) in one lab sandbox: the CA validates the HTTP-01
// challenge on the daemon's own HTTP listener, the test names resolve to the
// sandbox's loopback, and the CA's TLS certificate (made through the API) is
// trusted through NORVANE_ACME_CA_BUNDLE.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"

namespace quenzo::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Value = core::json::Value;

using lab::Json;
using lab::kAdminPassword;
using lab::kApiPort;

// The daemon keeps a certificate here as its name plus .crt and .key; the tests build paths from
// that.
constexpr const char* kCertDir = "/etc/norvane-router/certs/";

// Takes what stands between the first '=' and the end of that line in openssl's answer. Stderr is
// kept out so that a warning cannot supply the '='. openssl x509 skips text ahead of the PEM
// block, so saved s_client output works as input too.
std::string Fingerprint(const lab::Sandbox& box, const std::string& pem_file) {
  auto out =
      box.Exec({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem_file}, {.merge_stderr = false});
  auto eq = out.output.find('=');
  return eq == std::string::npos ? "<none>" : out.output.substr(eq + 1, out.output.find('\n') - eq - 1);
}

// Gives each test its own sandbox, daemon and CA server. The order in SetUp matters: the host
// names come first, then the daemon, then the CA's TLS certificate made through the daemon's API,
// and last the CA server, which needs that certificate and its key.
class AcmeEndpointLab : public lab::LabTest {
 protected:
  void SetUp() override {
    lab::LabTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before anything is started.
    if (IsSkipped() || HasFailure()) {
      return;
    }
    if (!std::filesystem::exists("/usr/bin/pebble")) {
      // Where the lab is required, a missing CA server fails the test instead of skipping it.
      if (lab::Required()) {
        GTEST_FAIL() << "pebble is not installed";
      }
      GTEST_SKIP() << "pebble is not installed";
    }
    box_ = std::make_unique<lab::Sandbox>();
    // The certified name resolves to the daemon; the failing one to an
    // address the sandbox has no route to.
    auto hosts = box_->ReadFile("/etc/hosts");
    ASSERT_TRUE(hosts);
    std::string text = *hosts;
    // Without the line break the first added entry would run into the file's last line.
    if (!text.empty() && text.back() != '\n') {
      text += '\n';
    }
    text += "127.0.0.1 router.quenzo.test\n192.0.2.1 fail.quenzo.test\n";
    ASSERT_TRUE(box_->WriteFile("/etc/hosts", text));

    // The CA bundle names a certificate that is created further below through this same daemon, so
    // the daemon has to start before that file is there.
    daemon_ = std::make_unique<lab::Daemon>(
        *box_, lab::DaemonOptions{.args = {"-addr", ":8080"},
                                  .env = {{"NORVANE_ADMIN_PASSWORD", kAdminPassword},
                                          {"NORVANE_ACME_DIRECTORY", "https://127.0.0.1:14000/dir"},
                                          {"NORVANE_ACME_CA_BUNDLE", std::string(kCertDir) + "acme-tls-root.crt"}}});
    ASSERT_TRUE(daemon_->WaitForPort(kApiPort)) << daemon_->Output();
    auto login = lab::LoginAnswer(*box_, "admin", kAdminPassword);
    ASSERT_EQ(login.status, 200) << login.body;
    api_.emplace(*box_, Json(login).value("token", ""));

    // The CA server's TLS certificate, made by the daemon's own store.
    ASSERT_EQ(
        Api("POST", "/api/certificates/ca", R"({"name":"acme-tls-root","common_name":"Lab ACME TLS Root"})").status,
        201);
    ASSERT_EQ(
        Api("POST", "/api/certificates/generate",
            R"({"name":"pebble-tls","common_name":"127.0.0.1","ca_name":"acme-tls-root","sans":["127.0.0.1","localhost"],"is_server":true})")
            .status,
        201);
    // httpPort is where the CA sends its HTTP-01 requests. It is set to the daemon's API port, so
    // no listener on port 80 is needed.
    Value config = {{"pebble",
                     {{"listenAddress", "127.0.0.1:14000"},
                      {"managementListenAddress", "127.0.0.1:15000"},
                      {"certificate", std::string(kCertDir) + "pebble-tls.crt"},
                      {"privateKey", std::string(kCertDir) + "pebble-tls.key"},
                      {"httpPort", kApiPort},
                      {"tlsPort", 5001},
                      {"ocspResponderURL", ""},
                      {"externalAccountBindingRequired", false}}}};
    ASSERT_TRUE(box_->WriteFile("/tmp/pebble/config.json", config.dump(2)));
    // Started through the sandbox script so that it shares the daemon's loopback and hosts file.
    // The settings drop pebble's random wait before validation, make it reject 20 percent of valid
    // nonces, so the daemon's client must cope with a retry, and turn off reuse of authorizations,
    // so an order is validated afresh.
    pebble_ = std::make_unique<lab::Process>(lab::Process::Options{
        .argv = {lab::SandboxScript(), "exec", box_->Name(), "--", "pebble", "-config", "/tmp/pebble/config.json"},
        .env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                {"PEBBLE_VA_NOSLEEP", "1"},
                {"PEBBLE_WFE_NONCEREJECT", "20"},
                {"PEBBLE_AUTHZREUSE", "0"}}});
    ASSERT_TRUE(pebble_->WaitForOutput("Listening on", 20s)) << pebble_->Output();
    ASSERT_TRUE(box_->WaitForPort(14000)) << pebble_->Output();
  }

  void TearDown() override {
    // The sandbox goes last because the processes run inside it and the client uses it. After an
    // early return from SetUp these pointers are empty and the resets do nothing.
    pebble_.reset();
    api_.reset();
    daemon_.reset();
    box_.reset();
  }

  // The 10 s default suits plain calls; issuance passes a longer limit because its answer waits
  // for the CA.
  lab::HttpResponse Api(std::string_view method, std::string_view path, std::string_view body = {},
                        std::chrono::milliseconds timeout = 10s) {
    return api_->Do(method, path, body, timeout);
  }

  // Every challenge token the CA tried is gone from the daemon's public path.
  void ExpectNoTokenLeft() {
    // The tokens are read from the CA server's log, which shows the challenge URLs it requested.
    const std::string log = pebble_->Output();
    const std::string marker = "/.well-known/acme-challenge/";
    std::vector<std::string> tokens;
    for (auto p = log.find(marker); p != std::string::npos; p = log.find(marker, p + 1)) {
      // A token ends at a space, line break or quote: "/.well-known/acme-challenge/abc" followed
      // by a quote yields "abc". If none follows, substr stops at the end of the log. A token
      // logged twice is merely checked twice.
      const auto start = p + marker.size();
      tokens.push_back(log.substr(start, log.find_first_of(" \n\"", start) - start));
    }
    // With no tokens the loop below would pass without checking anything.
    ASSERT_FALSE(tokens.empty()) << log;
    for (const std::string& token : tokens) {
      auto res = box_->Http("GET", kApiPort, marker + token);
      EXPECT_EQ(res.status, 404) << token << ": " << res.body;
      EXPECT_EQ(res.body, "404 page not found\n");
    }
  }

  std::unique_ptr<lab::Sandbox> box_;
  std::unique_ptr<lab::Daemon> daemon_;
  std::unique_ptr<lab::Process> pebble_;
  std::optional<lab::ApiClient> api_;
};

TEST_F(AcmeEndpointLab, IssuedThroughTheApiAndServed) {
  const auto start = std::chrono::steady_clock::now();
  auto issued =
      Api("POST", "/api/certificates/letsencrypt",
          R"({"name":"router","domain":"router.quenzo.test","email":"admin@quenzo.test","comment":"lab"})", 200s);
  ASSERT_EQ(issued.status, 201) << issued.error << issued.body << daemon_->Output() << pebble_->Output();
  // The bound is below the request's 200 s limit, so an issuance that is merely slow fails here
  // with its answer in hand and not as a cut-off request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 180s);
  Value rec = Json(issued);
  EXPECT_THAT(rec.value("id", ""), StartsWith("cert-"));
  EXPECT_EQ(rec["name"], "router");
  EXPECT_EQ(rec["common_name"], "router.quenzo.test");
  EXPECT_EQ(rec["sans"], Value::parse(R"(["router.quenzo.test"])"));
  EXPECT_EQ(rec["type"], "acme");
  EXPECT_EQ(rec["is_ca"], false);
  EXPECT_EQ(rec["key_type"], "RSA-2048");
  EXPECT_EQ(rec["comment"], "lab");
  EXPECT_EQ(rec["cert_path"], std::string(kCertDir) + "router.crt");
  // The stored record must equal the issuance answer member for member.
  EXPECT_EQ(Json(Api("GET", "/api/certificates/router")), rec);
  ExpectNoTokenLeft();

  // Served on www-ssl: the handshake presents the stored leaf for its name.
  auto enabled = Api("PUT", "/api/system/services/www-ssl", R"({"port":8443,"disabled":false,"certificate":"router"})");
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  ASSERT_TRUE(box_->WaitForPort(8443)) << daemon_->Output();
  auto seen = box_->Exec({"openssl", "s_client", "-connect", "127.0.0.1:8443", "-servername", "router.quenzo.test"},
                         {.timeout = 20s});
  EXPECT_THAT(seen.output, HasSubstr("CN = router.quenzo.test"));
  // Fingerprint runs openssl inside the sandbox, so the handshake output has to be a file there.
  // Comparing fingerprints proves it is the very certificate stored, which the common name alone
  // would not.
  ASSERT_TRUE(box_->WriteFile("/tmp/served.txt", seen.output));
  EXPECT_EQ(Fingerprint(*box_, "/tmp/served.txt"), Fingerprint(*box_, std::string(kCertDir) + "router.crt"));

  // The same name again is refused before the CA is asked.
  auto again = Api("POST", "/api/certificates/letsencrypt", R"({"name":"ROUTER","domain":"router.quenzo.test"})");
  // The name differs from the stored one in letter case alone, so this also pins that names are
  // compared without case, while the message repeats the spelling sent.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Json(again)["message"], "certificate \"ROUTER\" already exists");
}

TEST_F(AcmeEndpointLab, FailedValidationIsAnErrorAndStoresNothing) {
  const auto start = std::chrono::steady_clock::now();
  // No name is sent, so the lookups below use the domain, the name the certificate would otherwise
  // be expected under.
  auto failed = Api("POST", "/api/certificates/letsencrypt", R"({"domain":"fail.quenzo.test"})", 200s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 180s);
  ASSERT_EQ(failed.status, 400) << failed.error << failed.body;
  const std::string message = Json(failed).value("message", "");
  EXPECT_THAT(message, StartsWith("ACME authorization failed for fail.quenzo.test: ")) << message;
  // The error must carry the CA's verdict on the challenge, not the daemon's own wait running out.
  EXPECT_THAT(message, Not(HasSubstr("deadline exceeded")));
  EXPECT_EQ(Api("GET", "/api/certificates/fail.quenzo.test").status, 404);
  EXPECT_FALSE(box_->FileExists(std::string(kCertDir) + "fail.quenzo.test.crt"));
  EXPECT_FALSE(box_->FileExists(std::string(kCertDir) + "fail.quenzo.test.key"));
  // The token has to be withdrawn after a failed validation just as after a successful one.
  ExpectNoTokenLeft();
}

}  // namespace
}  // namespace quenzo::api
