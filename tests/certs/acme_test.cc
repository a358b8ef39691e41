// ACME issuance against a small CA of the test's own, served over TLS on
// loopback, that checks what a real CA checks (replay nonces, the signed URL,
// the account key's signatures, the key authorization served from the
// store's challenge table) and can be told to misbehave.
#include "certs/acme.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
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
#include <set>
#include <sstream>
#include <thread>

#include "certs/acme_client.h"
#include "certs/cert_manager.h"
#include "certs/jose.h"
#include "certs/x509.h"
#include "logging/log_store.h"
#include "testing/serve.h"
#include "testing/temp_dir.h"

namespace quenzo::certs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;

// ---------------------------------------------------------------- helpers

using testutil::TempDir;

std::string B64(std::string_view s) { return jose::Base64URL(s); }
std::string Unb64(std::string_view s) { return jose::DecodeBase64URL(s).value_or("<bad base64url>"); }

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;
BN ToBN(std::string_view bytes) {
  return BN(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// A public key from its JWK members, built the way a CA would.
PKeyPtr KeyFromJWK(const Json& jwk) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  EVP_PKEY_CTX* ctx = nullptr;
  BN n, e;
  std::string point;
  if (jwk.value("kty", "") == "RSA") {
    n = ToBN(Unb64(jwk.value("n", "")));
    e = ToBN(Unb64(jwk.value("e", "")));
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  } else {
    point = std::string(1, '\x04') + Unb64(jwk.value("x", "")) + Unb64(jwk.value("y", ""));
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(ctx);
  return PKeyPtr(key);
}

// Checks a JWS signature with OpenSSL's verifier: r || s for ES256, the
// PKCS#1 v1.5 signature for RS256.
bool VerifyJWS(EVP_PKEY* key, std::string_view alg, std::string_view input, std::string sig) {
  if (alg == "ES256") {
    if (sig.size() != 64) {
      return false;
    }
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, ToBN(sig.substr(0, 32)).release(), ToBN(sig.substr(32)).release());
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    sig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
  } else if (alg != "RS256") {
    return false;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// ---------------------------------------------------------------- JOSE

TEST(JoseTest, Base64URL) {
  struct Case {
    std::string raw;
    std::string encoded;
  };
  // RFC 4648 vectors, without padding, and the two characters that differ
  // from standard base64.
  const Case cases[] = {{"", ""},
                        {"f", "Zg"},
                        {"fo", "Zm8"},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg"},
                        {"fooba", "Zm9vYmE"},
                        {"foobar", "Zm9vYmFy"},
                        {"\xfb\xff", "-_8"},
                        {std::string("\0\0\0", 3), "AAAA"}};
  for (const auto& c : cases) {
    EXPECT_EQ(jose::Base64URL(c.raw), c.encoded) << c.raw;
    EXPECT_EQ(jose::DecodeBase64URL(c.encoded), c.raw) << c.encoded;
  }
  EXPECT_EQ(jose::DecodeBase64URL("Zm9vYg=="), "foob");
  for (const char* bad : {"+/8", "Zm9v!", "Z", "Zm 9v"}) {
    EXPECT_FALSE(jose::DecodeBase64URL(bad).has_value()) << bad;
  }
}

TEST(JoseTest, ThumbprintsOfPublishedKeys) {
  struct Case {
    Json jwk;
    std::string canonical_prefix;
    std::string thumbprint;
  };
  const Case cases[] = {
      // RFC 7638, section 3.1.
      {Json{
           {"kty", "RSA"},
           {"n",
            "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4"
            "n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d"
            "0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF4"
            "4-csFCur-kEgU8awapJzKnqDKgw"},
           {"e", "AQAB"}},
       R"({"e":"AQAB","kty":"RSA","n":"0vx7ag)", "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs"},
      // A P-256 key with a published thumbprint.
      {Json{{"kty", "EC"},
            {"crv", "P-256"},
            {"x", "jJ6Flys3zK9jUhnOHf6G49Dyp5hah6CNP84-gY-n9eo"},
            {"y", "nhI6iD5eFXgBTLt_1p3aip-5VbZeMhxeFSpjfEAf7Ww"}},
       R"({"crv":"P-256","kty":"EC","x":"jJ6Flys3)", "w9eYdC6_s_tLQ8lH6PUpc0mddazaqtPgeC2IgWDiqY8"},
  };
  for (const auto& c : cases) {
    PKeyPtr key = KeyFromJWK(c.jwk);
    ASSERT_TRUE(key) << c.jwk.dump();
    auto jwk = jose::PublicJWK(key.get());
    ASSERT_TRUE(jwk) << jwk.error().Message();
    EXPECT_THAT(*jwk, ::testing::StartsWith(c.canonical_prefix));
    EXPECT_EQ(jwk->find(' '), std::string::npos);
    auto thumb = jose::Thumbprint(key.get());
    ASSERT_TRUE(thumb) << thumb.error().Message();
    EXPECT_EQ(*thumb, c.thumbprint);
    auto ka = jose::KeyAuthorization("evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA", key.get());
    ASSERT_TRUE(ka);
    EXPECT_EQ(*ka, "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA." + c.thumbprint);
  }
}

TEST(JoseTest, KeyAuthorizationRefusesTokensThatAreNotBase64URL) {
  auto key = GenerateKey(KeyKind::kECDSAP256);
  ASSERT_TRUE(key);
  for (const char* token : {"", "a/b", "../etc", "tok en", "tok\nen", "a.b"}) {
    EXPECT_FALSE(jose::KeyAuthorization(token, key->get())) << token;
  }
}

TEST(JoseTest, SignedBodiesVerifyWithTheAccountKey) {
  for (KeyKind kind : {KeyKind::kECDSAP256, KeyKind::kRSA2048}) {
    auto key = GenerateKey(kind);
    ASSERT_TRUE(key);
    for (std::string kid : {"", "https://ca.test/acct/7"}) {
      for (std::string payload : {R"({"termsOfServiceAgreed":true})", ""}) {
        auto body = jose::SignedBody(key->get(), kid, "nonce-1", "https://ca.test/x", payload);
        ASSERT_TRUE(body) << body.error().Message();
        Json jws = Json::parse(*body);
        ASSERT_EQ(jws.size(), 3u);
        Json header = Json::parse(Unb64(jws["protected"].get<std::string>()));
        const std::string alg = kind == KeyKind::kRSA2048 ? "RS256" : "ES256";
        EXPECT_EQ(header["alg"], alg);
        EXPECT_EQ(header["nonce"], "nonce-1");
        EXPECT_EQ(header["url"], "https://ca.test/x");
        // The account URL when there is one, else the key itself; never both.
        EXPECT_EQ(header.contains("jwk"), kid.empty());
        EXPECT_EQ(header.contains("kid"), !kid.empty());
        if (!kid.empty()) {
          EXPECT_EQ(header["kid"], kid);
        }
        EXPECT_EQ(jws["payload"], B64(payload));
        auto public_jwk = jose::PublicJWK(key->get());
        ASSERT_TRUE(public_jwk);
        PKeyPtr pub = KeyFromJWK(Json::parse(*public_jwk));
        ASSERT_TRUE(pub);
        std::string input = jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>();
        EXPECT_TRUE(VerifyJWS(pub.get(), alg, input, Unb64(jws["signature"].get<std::string>())));
        EXPECT_FALSE(VerifyJWS(pub.get(), alg, input + "x", Unb64(jws["signature"].get<std::string>())));
      }
    }
  }
}

TEST(CSRTest, NamesTheDomainAndIsSignedByTheKey) {
  auto key = GenerateKey(KeyKind::kRSA2048);
  ASSERT_TRUE(key);
  auto der = CreateCSR("router.example.net", key->get());
  ASSERT_TRUE(der) << der.error().Message();
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, key->get()), 1);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof(cn));
  EXPECT_STREQ(cn, "router.example.net");
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(gn->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                        static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName))),
            "router.example.net");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

TEST(AcmeOptionsTest, EnvironmentReplacesDirectoryAndBundle) {
  ::unsetenv(kDirectoryEnv);
  ::unsetenv(kCABundleEnv);
  AcmeOptions d = AcmeOptions::FromEnvironment();
  EXPECT_EQ(d.production_directory, "https://acme-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(d.staging_directory, "https://acme-staging-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(d.ca_bundle, "/etc/ssl/certs/ca-certificates.crt");
  ::setenv(kDirectoryEnv, " https://127.0.0.1:14000/dir ", 1);
  ::setenv(kCABundleEnv, "/tmp/lab-ca.pem", 1);
  AcmeOptions e = AcmeOptions::FromEnvironment();
  EXPECT_EQ(e.production_directory, "https://127.0.0.1:14000/dir");
  EXPECT_EQ(e.staging_directory, "https://127.0.0.1:14000/dir");
  EXPECT_EQ(e.ca_bundle, "/tmp/lab-ca.pem");
  ::setenv(kDirectoryEnv, "", 1);
  EXPECT_EQ(AcmeOptions::FromEnvironment().production_directory, kProductionDirectory);
  ::unsetenv(kDirectoryEnv);
  ::unsetenv(kCABundleEnv);
}

TEST(RetryAfterTest, SecondsAndHTTPDates) {
  const std::time_t now = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT
  struct Case {
    std::string value;
    std::optional<long> seconds;
  };
  const Case cases[] = {
      {"120", 120},
      {" 0 ", 0},
      {"Wed, 21 Oct 2015 07:28:30 GMT", 30},
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0},  // in the past: at once
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:30 PST", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseRetryAfter(c.value, now);
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds) << c.value;
    }
  }
}

// ---------------------------------------------------------------- fake CA

class FakeCA {
 public:
  // What the CA does; set before the issuance starts.
  bool bad_nonce_once = false;  // answers the first account request with badNonce
  std::vector<std::string> challenge_types{"http-01"};
  bool authz_already_valid = false;
  std::string fail_validation;   // problem detail of a failed validation
  bool never_validates = false;  // "processing" for ever, with this Retry-After
  std::string retry_after = "1";
  bool hold_new_order = false;        // keeps the new-order request open until Release() (15 s at most)
  bool garbage_certificate = false;   // a CERTIFICATE block that is no certificate
  bool wrong_key = false;             // certifies a key other than the CSR's
  std::function<void()> on_finalize;  // runs when the finalize request arrives

  FakeCA(CertManager& challenge_table, const fs::path& dir) : table_(challenge_table) {
    auto ca_store = NewCertManager(dir / "ca");
    EXPECT_TRUE(ca_store);
    auto ca = (*ca_store)->CreateCA({.name = "fake-ca", .common_name = "Fake ACME Root"});
    EXPECT_TRUE(ca) << ca.error().Message();
    auto tls = (*ca_store)->CreateCertificate(
        {.name = "fake-tls", .common_name = "127.0.0.1", .ca_name = "fake-ca", .is_server = true});
    EXPECT_TRUE(tls) << tls.error().Message();
    bundle_ = ca->cert_path;
    auto ca_pem = ReadAll(ca->cert_path);
    ca_pem_ = ca_pem;
    auto pair = LoadKeyPair(ca_pem, ReadAll(ca->key_path));
    EXPECT_TRUE(pair);
    ca_pair_ = std::make_unique<TLSKeyPair>(std::move(*pair));
    server_ = std::make_unique<httplib::SSLServer>(tls->cert_path.c_str(), tls->key_path.c_str());
    Routes();
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = testutil::Serve(*server_);
    base_ = "https://127.0.0.1:" + std::to_string(port_);
  }
  ~FakeCA() {
    Release();
    server_->stop();
    thread_.join();
  }

  std::string Directory() const { return base_ + "/dir"; }
  const std::string& Bundle() const { return bundle_; }
  AcmeOptions Options() const {
    AcmeOptions o;
    o.production_directory = Directory();
    o.staging_directory = Directory();
    o.ca_bundle = bundle_;
    return o;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // What the CA saw.
  int Requests() const { return requests_.load(); }
  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::string Token() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  // The key authorization the challenge table held when the CA looked.
  std::optional<std::string> Served() const {
    std::lock_guard lock(mu_);
    return served_;
  }
  Json AccountPayload() const {
    std::lock_guard lock(mu_);
    return account_payload_;
  }
  bool HeldRequestAnswered() const { return held_answered_.load(); }
  int ChallengePolls() const { return polls_; }
  bool ReusedBadNonceAnswer() const { return reused_bad_nonce_answer_.load(); }

 private:
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::string NewNonce() {
    std::lock_guard lock(mu_);
    std::string n = "n" + std::to_string(++nonce_counter_) + "x" + std::to_string(port_);
    nonces_.insert(n);
    return n;
  }

  void Problem(httplib::Response& res, int status, const std::string& type, const std::string& detail) {
    res.status = status;
    res.set_header("Replay-Nonce", NewNonce());
    res.set_content(Json{{"type", type}, {"detail", detail}, {"status", status}}.dump(), "application/problem+json");
  }

  void Reply(httplib::Response& res, int status, const Json& body, const std::string& location = {}) {
    res.status = status;
    res.set_header("Replay-Nonce", NewNonce());
    if (!location.empty()) {
      res.set_header("Location", location);
    }
    res.set_content(body.dump(), "application/json");
  }

  // Checks the JWS of a POST as a CA does; the payload text on success.
  std::optional<std::string> Verify(const httplib::Request& req, httplib::Response& res, bool new_account) {
    requests_++;
    Json jws = Json::parse(req.body, nullptr, false);
    if (jws.is_discarded() || req.get_header_value("Content-Type") != "application/jose+json") {
      Problem(res, 400, "urn:ietf:params:acme:error:malformed", "not a JWS");
      return std::nullopt;
    }
    Json header = Json::parse(Unb64(jws.value("protected", "")), nullptr, false);
    std::string nonce = header.value("nonce", "");
    {
      std::lock_guard lock(mu_);
      log_.push_back(req.path);
      if (nonce == bad_nonce_given_) {
        reused_bad_nonce_answer_ = true;
      }
      if (nonces_.erase(nonce) == 0) {
        // Unknown or used before.
        res.status = 400;
      }
    }
    if (res.status == 400) {
      Problem(res, 400, "urn:ietf:params:acme:error:badNonce", "unknown nonce");
      return std::nullopt;
    }
    if (header.value("url", "") != base_ + req.path) {
      Problem(res, 401, "urn:ietf:params:acme:error:unauthorized", "url does not match");
      return std::nullopt;
    }
    PKeyPtr key;
    if (new_account) {
      if (!header.contains("jwk") || header.contains("kid")) {
        Problem(res, 400, "urn:ietf:params:acme:error:malformed", "new account needs jwk");
        return std::nullopt;
      }
      key = KeyFromJWK(header["jwk"]);
      account_jwk_ = header["jwk"];
    } else {
      if (header.value("kid", "") != base_ + "/acct/1" || header.contains("jwk")) {
        Problem(res, 401, "urn:ietf:params:acme:error:accountDoesNotExist", "bad kid");
        return std::nullopt;
      }
      key = KeyFromJWK(account_jwk_);
    }
    std::string input = jws.value("protected", "") + "." + jws.value("payload", "");
    if (!key || !VerifyJWS(key.get(), header.value("alg", ""), input, Unb64(jws.value("signature", "")))) {
      Problem(res, 400, "urn:ietf:params:acme:error:malformed", "bad signature");
      return std::nullopt;
    }
    return Unb64(jws.value("payload", ""));
  }

  Json OrderJson() {
    Json o{{"status", order_status_},
           {"identifiers", Json::array({{{"type", "dns"}, {"value", domain_}}})},
           {"authorizations", Json::array({base_ + "/authz/1"})},
           {"finalize", base_ + "/finalize/1"}};
    if (order_status_ == "valid") {
      o["certificate"] = base_ + "/cert/1";
    }
    return o;
  }

  Json ChallengeJson(const std::string& type) {
    Json c{{"type", type}, {"url", base_ + "/chall/" + type}, {"token", token_}, {"status", challenge_status_}};
    if (challenge_status_ == "invalid") {
      c["error"] = {{"type", "urn:ietf:params:acme:error:unauthorized"}, {"detail", fail_validation}};
    }
    return c;
  }

  void Routes() {
    server_->Get("/dir", [this](const httplib::Request&, httplib::Response& res) {
      requests_++;
      res.set_content(
          Json{{"newNonce", base_ + "/nonce"}, {"newAccount", base_ + "/acct"}, {"newOrder", base_ + "/order"}}.dump(),
          "application/json");
    });
    server_->Get("/nonce", [this](const httplib::Request&, httplib::Response& res) {
      requests_++;
      res.set_header("Replay-Nonce", NewNonce());
      res.status = 200;
    });
    server_->Post("/acct", [this](const httplib::Request& req, httplib::Response& res) {
      auto payload = Verify(req, res, true);
      if (!payload) {
        return;
      }
      if (bad_nonce_once) {
        bad_nonce_once = false;
        Problem(res, 400, "urn:ietf:params:acme:error:badNonce", "try again");
        std::lock_guard lock(mu_);
        bad_nonce_given_ = res.get_header_value("Replay-Nonce");
        return;
      }
      {
        std::lock_guard lock(mu_);
        account_payload_ = Json::parse(*payload, nullptr, false);
      }
      Reply(res, 201, {{"status", "valid"}}, base_ + "/acct/1");
    });
    server_->Post("/order", [this](const httplib::Request& req, httplib::Response& res) {
      auto payload = Verify(req, res, false);
      if (!payload) {
        return;
      }
      if (hold_new_order) {
        std::unique_lock lock(mu_);
        // Answered on release, or by itself after a while: a client that
        // cannot break off a request gets this answer.
        cv_.wait_for(lock, std::chrono::seconds(15), [this] { return released_; });
        held_answered_ = true;
      }
      Json p = Json::parse(*payload, nullptr, false);
      domain_ = p["identifiers"][0]["value"];
      token_ = B64("token-" + std::to_string(port_) + "-0123456789abcdef");
      challenge_status_ = "pending";
      order_status_ = "pending";
      Reply(res, 201, OrderJson(), base_ + "/order/1");
    });
    server_->Post("/authz/1", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Verify(req, res, false)) {
        return;
      }
      Json chs = Json::array();
      for (const auto& t : challenge_types) {
        chs.push_back(ChallengeJson(t));
      }
      Reply(res, 200,
            {{"status", authz_already_valid ? "valid" : "pending"},
             {"identifier", {{"type", "dns"}, {"value", domain_}}},
             {"challenges", chs}});
    });
    server_->Post(R"(/chall/([a-z0-9-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto payload = Verify(req, res, false);
      if (!payload) {
        return;
      }
      if (*payload == "{}" && challenge_status_ == "pending") {
        // Validation: read the response from the table the HTTP listener
        // serves and compare it with what the account key demands.
        auto served = table_.GetHTTP01Challenge(token_);
        PKeyPtr key = KeyFromJWK(account_jwk_);
        auto expected = jose::KeyAuthorization(token_, key.get());
        {
          std::lock_guard lock(mu_);
          served_ = served;
        }
        challenge_status_ = "processing";
        final_status_ =
            (!fail_validation.empty() || !served || !expected || *served != *expected) ? "invalid" : "valid";
        if (fail_validation.empty() && final_status_ == "invalid") {
          fail_validation = "wrong key authorization";
        }
        Reply(res, 200, ChallengeJson(req.matches[1]));
        return;
      }
      if (challenge_status_ == "processing" && !never_validates) {
        // One more round before the verdict, with a zero Retry-After.
        if (++polls_ > 1) {
          challenge_status_ = final_status_;
        }
        res.set_header("Retry-After", "0");
      } else if (never_validates) {
        res.set_header("Retry-After", retry_after);
        polls_++;
      }
      Reply(res, 200, ChallengeJson(req.matches[1]));
    });
    server_->Post("/finalize/1", [this](const httplib::Request& req, httplib::Response& res) {
      auto payload = Verify(req, res, false);
      if (!payload) {
        return;
      }
      Json p = Json::parse(*payload, nullptr, false);
      std::string der = Unb64(p.value("csr", ""));
      const auto* d = reinterpret_cast<const unsigned char*>(der.data());
      X509_REQ* csr = d2i_X509_REQ(nullptr, &d, static_cast<long>(der.size()));
      if (csr == nullptr || X509_REQ_verify(csr, X509_REQ_get0_pubkey(csr)) != 1) {
        X509_REQ_free(csr);
        Problem(res, 400, "urn:ietf:params:acme:error:badCSR", "bad CSR");
        return;
      }
      if (on_finalize) {
        on_finalize();
      }
      PKeyPtr other;
      if (wrong_key) {
        other = std::move(*GenerateKey(KeyKind::kRSA2048));
      }
      CertificateTemplate t;
      t.common_name = domain_;
      t.dns_names = {domain_};
      t.not_before_unix = ::time(nullptr) - 60;
      t.not_after_unix = ::time(nullptr) + 90 * 86400;
      t.server_auth = true;
      auto serial = RandomSerial();
      auto leaf = BuildCertificate(t, *serial, wrong_key ? other.get() : X509_REQ_get0_pubkey(csr),
                                   ca_pair_->leaf.get(), ca_pair_->key.get());
      X509_REQ_free(csr);
      if (!leaf) {
        Problem(res, 500, "urn:ietf:params:acme:error:serverInternal", leaf.error().Message());
        return;
      }
      leaf_pem_ = *CertificatePEM(leaf->get());
      order_status_ = "processing";
      res.set_header("Retry-After", "0");
      Reply(res, 200, OrderJson());
    });
    server_->Post("/order/1", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Verify(req, res, false)) {
        return;
      }
      order_status_ = "valid";
      Reply(res, 200, OrderJson());
    });
    server_->Post("/cert/1", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Verify(req, res, false)) {
        return;
      }
      res.status = 200;
      res.set_header("Replay-Nonce", NewNonce());
      std::string body = garbage_certificate ? "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n"
                                             : leaf_pem_ + ca_pem_;
      res.set_content(body, "application/pem-certificate-chain");
    });
  }

  CertManager& table_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::string base_;
  std::string bundle_;
  std::string ca_pem_;
  std::unique_ptr<TLSKeyPair> ca_pair_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::set<std::string> nonces_;
  int nonce_counter_ = 0;
  std::string bad_nonce_given_ = "<none>";
  std::vector<std::string> log_;
  std::atomic<int> requests_{0};
  std::atomic<bool> held_answered_{false};
  std::atomic<bool> reused_bad_nonce_answer_{false};
  Json account_jwk_;
  Json account_payload_;
  std::string domain_;
  std::string token_;
  std::optional<std::string> served_;
  std::string challenge_status_ = "pending";
  std::string final_status_;
  std::atomic<int> polls_{0};
  std::string order_status_ = "pending";
  std::string leaf_pem_;
};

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
    while (ca_->Log().empty() || ca_->Log().back() != "/order") {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
