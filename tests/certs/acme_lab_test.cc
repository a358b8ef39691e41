// ACME issuance end to end in a lab sandbox against the real test CA server
// (pebble): its HTTP-01 validation reaches the challenge listener of
// acme_lab_tool inside the same sandbox, the test names resolve to that
// sandbox's loopback, and the CA's TLS certificate is trusted through
// NORVANE_ACME_CA_BUNDLE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "certs/cert_manager.h"
#include "certs/x509.h"
#include "lab/lab.h"
#include "testing/temp_dir.h"

namespace quenzo::certs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int kChallengePort = 5002;
constexpr const char* kDirectory = "https://127.0.0.1:14000/dir";
constexpr const char* kRootURL = "https://127.0.0.1:15000/roots/0";
constexpr const char* kBundle = "/tmp/pebble/ca.pem";

class AcmeLab : public lab::LabTest {
 protected:
  void SetUp() override {
    lab::LabTest::SetUp();
    if (IsSkipped() || HasFailure()) {
      return;
    }
    if (!fs::exists("/usr/bin/pebble")) {
      if (lab::Required()) {
        GTEST_FAIL() << "pebble is not installed";
      }
      GTEST_SKIP() << "pebble is not installed";
    }
    box_ = std::make_unique<lab::Sandbox>();

    // The CA server's own TLS certificate, from a CA that the client is
    // told to trust.
    auto store = NewCertManager(temp_ / "pebble");
    ASSERT_TRUE(store) << store.error().Message();
    auto ca = (*store)->CreateCA({.name = "lab-ca", .common_name = "Lab ACME TLS Root"});
    ASSERT_TRUE(ca) << ca.error().Message();
    auto tls = (*store)->CreateCertificate(
        {.name = "pebble", .common_name = "127.0.0.1", .ca_name = "lab-ca", .sans = {"localhost"}, .is_server = true});
    ASSERT_TRUE(tls) << tls.error().Message();
    auto ca_pem = (*store)->ExportPEM("lab-ca");
    auto tls_pem = (*store)->ExportPEM("pebble");
    ASSERT_TRUE(ca_pem && tls_pem);
    ASSERT_TRUE(box_->WriteFile(kBundle, ca_pem->cert_pem));
    ASSERT_TRUE(box_->WriteFile("/tmp/pebble/cert.pem", tls_pem->cert_pem));
    ASSERT_TRUE(box_->WriteFile("/tmp/pebble/key.pem", tls_pem->key_pem, 0600));
    Json config = {{"pebble",
                    {{"listenAddress", "127.0.0.1:14000"},
                     {"managementListenAddress", "127.0.0.1:15000"},
                     {"certificate", "/tmp/pebble/cert.pem"},
                     {"privateKey", "/tmp/pebble/key.pem"},
                     {"httpPort", kChallengePort},
                     {"tlsPort", 5001},
                     {"ocspResponderURL", ""},
                     {"externalAccountBindingRequired", false}}}};
    ASSERT_TRUE(box_->WriteFile("/tmp/pebble/config.json", config.dump(2)));

    // The names to certify resolve to the sandbox's loopback, where the
    // challenge listener runs.
    auto hosts = box_->ReadFile("/etc/hosts");
    ASSERT_TRUE(hosts);
    std::string text = *hosts;
    if (!text.empty() && text.back() != '\n') {
      text += '\n';
    }
    text += "127.0.0.1 router.quenzo.test fail.quenzo.test\n";
    ASSERT_TRUE(box_->WriteFile("/etc/hosts", text));

    // Pebble rejects a fifth of the good nonces, so badNonce answers are
    // part of every run.
    pebble_ = std::make_unique<lab::Process>(lab::Process::Options{
        .argv = {lab::SandboxScript(), "exec", box_->Name(), "--", "pebble", "-config", "/tmp/pebble/config.json"},
        .env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                {"PEBBLE_VA_NOSLEEP", "1"},
                {"PEBBLE_WFE_NONCEREJECT", "20"},
                {"PEBBLE_AUTHZREUSE", "0"}}});
    ASSERT_TRUE(pebble_->WaitForOutput("Listening on", std::chrono::seconds(20))) << pebble_->Output();
    ASSERT_TRUE(box_->WaitForPort(14000)) << pebble_->Output();
  }

  void TearDown() override {
    pebble_.reset();
    box_.reset();
  }

  // Runs the tool inside; its JSON report.
  Json Issue(std::vector<std::string> args, const std::string& directory = kDirectory) {
    std::vector<std::string> argv = {QUENZO_ACME_LAB_TOOL, "--store", "/tmp/acme/store"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto res = box_->Exec(argv, {.timeout = std::chrono::seconds(240),
                                 .merge_stderr = false,
                                 .env = {{"NORVANE_ACME_DIRECTORY", directory}, {"NORVANE_ACME_CA_BUNDLE", kBundle}}});
    EXPECT_TRUE(res.Ok()) << res.Describe() << res.error;
    Json out = Json::parse(res.output, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << res.output << res.error;
    return out;
  }

  void ExpectNoCertificateStored(const std::string& name) {
    EXPECT_FALSE(box_->FileExists("/tmp/acme/store/" + name + ".crt"));
    EXPECT_FALSE(box_->FileExists("/tmp/acme/store/" + name + ".key"));
    auto meta = box_->ReadFile("/tmp/acme/store/certs.json");
    if (meta) {
      EXPECT_THAT(*meta, ::testing::Not(HasSubstr(name))) << *meta;
    }
  }

  testutil::TempDir temp_;  // on the host
  std::unique_ptr<lab::Sandbox> box_;
  std::unique_ptr<lab::Process> pebble_;
};

TEST_F(AcmeLab, IssuesStoresAndServesTheCertificate) {
  Json out = Issue({"--domain", "router.quenzo.test", "--name", "router", "--http-port", std::to_string(kChallengePort),
                    "--https-port", "8443", "--root-url", kRootURL});
  ASSERT_TRUE(out.value("ok", false)) << out.dump(2) << pebble_->Output();

  const Json& rec = out["record"];
  EXPECT_THAT(rec.value("id", ""), StartsWith("cert-"));
  EXPECT_EQ(rec["name"], "router");
  EXPECT_EQ(rec["common_name"], "router.quenzo.test");
  EXPECT_EQ(rec["sans"], Json::array({"router.quenzo.test"}));
  EXPECT_EQ(rec["is_ca"], false);
  EXPECT_EQ(rec["issuer"], "Let's Encrypt");
  EXPECT_EQ(rec["key_type"], "RSA-2048");
  EXPECT_EQ(rec["type"], "acme");
  EXPECT_EQ(rec["cert_path"], "/tmp/acme/store/router.crt");
  EXPECT_EQ(rec["key_path"], "/tmp/acme/store/router.key");

  // The CA asked the listener, and the table is empty again.
  EXPECT_FALSE(out["asked"].empty());
  EXPECT_TRUE(out["left"].empty()) << out["left"];
  // The stored pair serves HTTPS that verifies against the CA's root by name.
  EXPECT_EQ(out["https"], "verified");

  // The file holds the chain as the CA sent it: the leaf, then its issuer.
  auto crt = box_->ReadFile("/tmp/acme/store/router.crt");
  ASSERT_TRUE(crt);
  auto blocks = DecodePEM(*crt);
  ASSERT_GE(blocks.size(), 2u);
  auto leaf = ParseCertificateDER(blocks[0].der);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(AlternativeNames(leaf->get()), std::vector<std::string>{"router.quenzo.test"});
  EXPECT_EQ(rec["fingerprint"], Fingerprint(leaf->get()));
  auto valid_to = core::Time::ParseRFC3339(rec.value("valid_to", ""));
  ASSERT_TRUE(valid_to) << rec["valid_to"];
  EXPECT_EQ(*valid_to, NotAfter(leaf->get()));
  auto issuer = ParseCertificateDER(blocks[1].der);
  ASSERT_TRUE(issuer);
  EXPECT_EQ(IssuerCommonName(leaf->get()), SubjectCommonName(issuer->get()));
  EXPECT_THAT(SubjectCommonName(issuer->get()), HasSubstr("Pebble"));

  auto mode = box_->Exec({"stat", "-c", "%a", "/tmp/acme/store/router.key"});
  EXPECT_EQ(mode.output, "600\n");
  auto key = box_->ReadFile("/tmp/acme/store/router.key");
  ASSERT_TRUE(key);
  EXPECT_THAT(*key, StartsWith("-----BEGIN RSA PRIVATE KEY-----"));
  auto meta = box_->ReadFile("/tmp/acme/store/certs.json");
  ASSERT_TRUE(meta);
  Json stored = Json::parse(*meta, nullptr, false);
  ASSERT_TRUE(stored.is_array() && stored.size() == 1) << *meta;
  EXPECT_EQ(stored[0]["type"], "acme");
  EXPECT_EQ(stored[0]["fingerprint"], rec["fingerprint"]);
}

TEST_F(AcmeLab, FailedValidationAndUnreachableDirectory) {
  // The listener answers 404: the CA's validation fails, and says why.
  Json failed = Issue({"--domain", "fail.quenzo.test", "--http-port", std::to_string(kChallengePort), "--refuse"});
  ASSERT_FALSE(failed.value("ok", true)) << failed.dump(2);
  EXPECT_THAT(failed.value("error", ""), StartsWith("ACME authorization failed for fail.quenzo.test: "));
  EXPECT_THAT(failed.value("error", ""), HasSubstr("404"));
  EXPECT_THAT(failed.value("error", ""), ::testing::Not(HasSubstr("deadline exceeded")));
  EXPECT_FALSE(failed["asked"].empty());
  EXPECT_TRUE(failed["left"].empty()) << failed["left"];
  ExpectNoCertificateStored("fail.quenzo.test");

  // No CA where the directory should be: a closed port, and an address the
  // sandbox has no route to.
  struct Case {
    std::string directory;
    std::string error;
  };
  const Case cases[] = {
      {"https://127.0.0.1:14999/dir",
       "failed registering ACME account: GET https://127.0.0.1:14999/dir: could not connect"},
      {"https://192.0.2.7/dir", "failed registering ACME account: GET https://192.0.2.7/dir: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    Json out = Issue({"--domain", "router.quenzo.test", "--http-port", std::to_string(kChallengePort)}, c.directory);
    ASSERT_FALSE(out.value("ok", true)) << out.dump(2);
    EXPECT_THAT(out.value("error", ""), StartsWith(c.error));
    EXPECT_THAT(out.value("error", ""), ::testing::Not(HasSubstr("deadline exceeded")));
    EXPECT_TRUE(out["asked"].empty());
    ExpectNoCertificateStored("router.quenzo.test");
  }
}

}  // namespace
}  // namespace quenzo::certs
