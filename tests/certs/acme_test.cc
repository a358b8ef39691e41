// ACME issuance against a small CA of the test's own, served over TLS on
// loopback, that checks what a real CA checks (replay nonces, the signed URL,
// the account key's signatures, the key authorization served from the
// store's challenge table) and can be told to misbehave.
#include "certs/acme.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "certs/acme_client.h"
#include "certs/acme_fake_ca.h"
#include "certs/acme_test_support.h"
#include "certs/cert_manager.h"
#include "certs/jose.h"
#include "certs/x509.h"
#include "logging/log_store.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quenzo::certs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;

using acme_test_support::B64;
using acme_test_support::BN;
using acme_test_support::KeyFromJWK;
using acme_test_support::ToBN;
using acme_test_support::Unb64;
using acme_test_support::VerifyJWS;
using testutil::TempDir;

// ---------------------------------------------------------------- fake CA

using acme_test_support::FakeCA;

class IssueTest : public ::testing::Test {
 protected:
  // A fresh store and CA, also for a second round within one test.
  void SetUp() override {
    ca_.reset();
    store_.reset();
    root_ = dir_ / ("run-" + std::to_string(++runs_));
    auto s = NewCertManager(root_ / "store");
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
    ca_ = std::make_unique<FakeCA>(*store_, root_);
  }

  core::Result<CertificateInfo> Issue(const LetsEncryptRequest& req,
                                      std::chrono::steady_clock::duration timeout = std::chrono::seconds(60),
                                      std::stop_token stop = {}) {
    return store_->IssueLetsEncrypt(IssueContext::WithTimeout(timeout, std::move(stop)), req, ca_->Options());
  }

  // The store holds nothing: no record, no file but certs.json.
  void ExpectNothingStored() {
    EXPECT_TRUE(store_->ListCertificates().empty());
    for (const auto& e : fs::directory_iterator(root_ / "store")) {
      EXPECT_EQ(e.path().filename(), "certs.json") << e.path();
    }
  }

  TempDir dir_;
  int runs_ = 0;
  fs::path root_;
  std::unique_ptr<CertManager> store_;
  std::unique_ptr<FakeCA> ca_;
};

TEST_F(IssueTest, IssuesAndStoresTheCertificate) {
  ca_->bad_nonce_once = true;
  auto rec =
      Issue({.name = " web ", .domain = " router.example.net ", .email = "admin@example.net", .comment = "front door"});
  ASSERT_TRUE(rec) << rec.error().Message();

  // A badNonce answer was retried with the nonce it carried.
  EXPECT_TRUE(ca_->ReusedBadNonceAnswer());
  EXPECT_EQ(ca_->AccountPayload(),
            (Json{{"termsOfServiceAgreed", true}, {"contact", Json::array({"mailto:admin@example.net"})}}));
  // The CA found the key authorization in the challenge table; it is gone now.
  ASSERT_TRUE(ca_->Served().has_value());
  EXPECT_THAT(*ca_->Served(), ::testing::StartsWith(ca_->Token() + "."));
  EXPECT_FALSE(store_->GetHTTP01Challenge(ca_->Token()).has_value());

  EXPECT_THAT(rec->id, ::testing::StartsWith("cert-"));
  EXPECT_EQ(rec->name, "web");
  EXPECT_EQ(rec->common_name, "router.example.net");
  EXPECT_EQ(rec->sans, std::vector<std::string>{"router.example.net"});
  EXPECT_FALSE(rec->is_ca);
  EXPECT_EQ(rec->issuer, "Let's Encrypt");
  EXPECT_EQ(rec->key_type, "RSA-2048");
  EXPECT_EQ(rec->type, "acme");
  EXPECT_EQ(rec->comment, "front door");
  EXPECT_EQ(rec->cert_path, (root_ / "store" / "web.crt").native());
  EXPECT_EQ(rec->key_path, (root_ / "store" / "web.key").native());

  // The chain as sent, leaf first, and the key in PKCS#1.
  auto pem = store_->ExportPEM("WEB");
  ASSERT_TRUE(pem) << pem.error().Message();
  auto blocks = DecodePEM(pem->cert_pem);
  ASSERT_EQ(blocks.size(), 2u);
  auto leaf = ParseCertificateDER(blocks[0].der);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(SubjectCommonName(leaf->get()), "router.example.net");
  EXPECT_EQ(IssuerCommonName(leaf->get()), "Fake ACME Root");
  EXPECT_EQ(rec->fingerprint, Fingerprint(leaf->get()));
  EXPECT_EQ(rec->valid_from, NotBefore(leaf->get()));
  EXPECT_EQ(rec->valid_to, NotAfter(leaf->get()));
  EXPECT_THAT(pem->key_pem, ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----"));
  auto key = ParsePrivateKeyDER(FirstPEMBlock(pem->key_pem)->der, {KeyEncoding::kPKCS1});
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  struct stat st {};
  ASSERT_EQ(::stat(rec->key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(rec->cert_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(store_->GetTLSCertificate("web"));

  // The record is in certs.json for the next start.
  auto reopened = NewCertManager(root_ / "store");
  ASSERT_TRUE(reopened);
  auto again = (*reopened)->GetCertificate("web");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type, "acme");
  EXPECT_EQ(again->fingerprint, rec->fingerprint);

  auto logged = logging::GetLogger().List(0, "router.example.net");
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : logged) {
    entries.emplace_back(e.topics, e.message);
  }
  EXPECT_THAT(entries,
              ::testing::ElementsAre(
                  std::pair<std::string, std::string>(
                      "certs,info", "Starting Let's Encrypt order for domain router.example.net (Staging=false)"),
                  std::pair<std::string, std::string>(
                      "certs,info", "Successfully issued Let's Encrypt certificate for router.example.net")));

  // The name is now taken: refused before any request reaches the CA.
  const int before = ca_->Requests();
  auto dup = Issue({.name = "WEB", .domain = "other.example.net"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "certificate \"WEB\" already exists");
  EXPECT_EQ(ca_->Requests(), before);
}

TEST_F(IssueTest, StagingWithoutNameOrEmailAndAnAlreadyValidAuthorization) {
  ca_->authz_already_valid = true;
  auto rec = Issue({.domain = "r1.example.net", .staging = true});
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->name, "r1.example.net");
  EXPECT_EQ(rec->issuer, "Let's Encrypt (Staging)");
  EXPECT_EQ(ca_->AccountPayload(), (Json{{"termsOfServiceAgreed", true}}));
  // No challenge was answered or polled.
  for (const auto& path : ca_->Log()) {
    EXPECT_THAT(path, ::testing::Not(HasSubstr("/chall/")));
  }
  EXPECT_FALSE(ca_->Served().has_value());
}

TEST_F(IssueTest, RefusalsBeforeAnyRequest) {
  struct Case {
    LetsEncryptRequest req;
    std::string error;
  };
  const Case cases[] = {
      {{.name = "x", .domain = "  "}, "domain is required for Let's Encrypt"},
      {{.name = "../x", .domain = "a.example.net"}, "invalid certificate name"},
      {{.name = "x", .domain = "a.example.net\n[Auth] forged"}, "invalid domain"},
      {{.domain = "*.example.net"}, "invalid domain"},
  };
  for (const auto& c : cases) {
    auto r = Issue(c.req);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
  }
  EXPECT_EQ(ca_->Requests(), 0);
  ExpectNothingStored();
}

TEST_F(IssueTest, FailuresStoreNothingAndLeaveNoToken) {
  struct Case {
    std::string what;
    std::function<void(FakeCA&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"only dns-01",
       [](FakeCA& ca) {
         ca.challenge_types = {"dns-01", "tls-alpn-01"};
       },
       "no http-01 challenge available for domain fail.example.net"},
      {"validation fails", [](FakeCA& ca) { ca.fail_validation = "connection refused by 203.0.113.9"; },
       "ACME authorization failed for fail.example.net: "},
      {"unparsable certificate", [](FakeCA& ca) { ca.garbage_certificate = true; },
       "failed to parse issued certificate: "},
      {"certificate for another key", [](FakeCA& ca) { ca.wrong_key = true; },
       "issued certificate does not match its key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.setup(*ca_);
    auto r = Issue({.domain = "fail.example.net"});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    if (c.what == "validation fails") {
      // The CA's problem reaches the caller.
      EXPECT_THAT(r.error().Message(), HasSubstr("connection refused by 203.0.113.9"));
      EXPECT_TRUE(ca_->Served().has_value());
    }
    if (!ca_->Token().empty()) {
      EXPECT_FALSE(store_->GetHTTP01Challenge(ca_->Token()).has_value());
    }
    ExpectNothingStored();
  }
}

TEST_F(IssueTest, NameTakenDuringTheExchangeIsNotOverwritten) {
  std::optional<CertificateInfo> other;
  ca_->on_finalize = [&] {
    auto made = store_->CreateCA({.name = "Gateway", .common_name = "Meanwhile"});
    ASSERT_TRUE(made) << made.error().Message();
    other = *made;
  };
  auto r = Issue({.name = "gateway", .domain = "gw.example.net"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "certificate \"gateway\" already exists");
  ASSERT_TRUE(other.has_value());
  // The certificate made meanwhile keeps its record and its files.
  auto kept = store_->GetCertificate("gateway");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->fingerprint, other->fingerprint);
  auto pem = store_->ExportPEM("Gateway");
  ASSERT_TRUE(pem);
  auto leaf = ParseCertificateDER(FirstPEMBlock(pem->cert_pem)->der);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(Fingerprint(leaf->get()), other->fingerprint);
  EXPECT_FALSE(store_->GetHTTP01Challenge(ca_->Token()).has_value());
}

TEST_F(IssueTest, DeadlineEndsTheWaitForValidation) {
  ca_->never_validates = true;
  auto r = Issue({.domain = "slow.example.net"}, std::chrono::milliseconds(2500));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ACME authorization failed for slow.example.net: deadline exceeded");
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(ca_->Served().has_value());
  EXPECT_FALSE(store_->GetHTTP01Challenge(ca_->Token()).has_value());
  ExpectNothingStored();
}

TEST_F(IssueTest, PollingWaitsAsLongAsRetryAfterSays) {
  // Told to come back in an hour, the client asks once more only after the
  // deadline, that is never.
  ca_->never_validates = true;
  ca_->retry_after = "3600";
  auto r = Issue({.domain = "later.example.net"}, std::chrono::milliseconds(2500));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_EQ(ca_->ChallengePolls(), 1);
}

TEST_F(IssueTest, DeadlineAndCancelInterruptARequestInFlight) {
  ca_->hold_new_order = true;
  auto r = Issue({.domain = "held.example.net"}, std::chrono::seconds(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed requesting order for held.example.net: deadline exceeded");
  // The call came back while the CA still held the request.
  EXPECT_FALSE(ca_->HeldRequestAnswered());
  ca_->Release();

  SetUp();
  ca_->hold_new_order = true;
  std::stop_source stop;
  std::jthread canceller([&] {
    testutil::Eventually([&] { return !ca_->Log().empty() && ca_->Log().back() == "/order"; });
    stop.request_stop();
  });
  // A context without a deadline, ended only by its stop token.
  auto c =
      store_->IssueLetsEncrypt(IssueContext{.stop = stop.get_token()}, {.domain = "held.example.net"}, ca_->Options());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "failed requesting order for held.example.net: canceled");
  EXPECT_TRUE(c.error().Is(ErrCanceled()));
  EXPECT_FALSE(ca_->HeldRequestAnswered());
}

// A loopback port with nothing behind it, and one that accepts connections
// (the kernel does) but never answers.
class Loopback {
 public:
  explicit Loopback(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    if (listen) {
      EXPECT_EQ(::listen(fd_, 16), 0);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Loopback() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(IssueTest, UnreachableSilentOrUntrustedDirectory) {
  Loopback closed(false);
  Loopback silent(true);
  struct Case {
    std::string what;
    AcmeOptions options;
    std::string error;
  };
  AcmeOptions refused = ca_->Options();
  refused.production_directory = closed.URL();
  AcmeOptions mute = ca_->Options();
  mute.production_directory = silent.URL();
  AcmeOptions plain = ca_->Options();
  plain.production_directory = "http://127.0.0.1:80/dir";
  AcmeOptions no_bundle = ca_->Options();
  no_bundle.ca_bundle = (root_ / "no-such-bundle.pem").native();
  AcmeOptions wrong_ca = ca_->Options();
  {
    auto other = NewCertManager(root_ / "other");
    ASSERT_TRUE(other);
    auto other_ca = (*other)->CreateCA({.name = "other", .common_name = "Someone Else"});
    ASSERT_TRUE(other_ca);
    wrong_ca.ca_bundle = other_ca->cert_path;
  }
  const std::vector<Case> cases = {
      {"closed port", refused, "failed registering ACME account: GET " + closed.URL() + ": could not connect"},
      {"silent server", mute, "failed registering ACME account: deadline exceeded"},
      {"plain http", plain, "failed registering ACME account: refusing \"http://127.0.0.1:80/dir\""},
      {"missing bundle", no_bundle, "failed registering ACME account: cannot read CA bundle"},
      {"other CA", wrong_ca,
       "failed registering ACME account: GET " + ca_->Directory() + ": server certificate not trusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = store_->IssueLetsEncrypt(IssueContext::WithTimeout(std::chrono::milliseconds(1500)),
                                      {.domain = "x.example.net"}, c.options);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
  }
  ExpectNothingStored();
}

}  // namespace
}  // namespace quenzo::certs
