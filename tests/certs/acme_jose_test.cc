// The pieces of ACME issuance checked on their own: JOSE encoding, key
// thumbprints and signatures, the CSR, the options the environment sets and
// the CA's Retry-After.
#include "certs/acme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "certs/acme_client.h"
#include "certs/acme_test_support.h"
#include "certs/cert_manager.h"
#include "certs/jose.h"
#include "certs/x509.h"

namespace quenzo::certs {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;

using acme_test_support::B64;
using acme_test_support::BN;
using acme_test_support::KeyFromJWK;
using acme_test_support::ToBN;
using acme_test_support::Unb64;
using acme_test_support::VerifyJWS;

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
    EXPECT_EQ(Unb64(c.encoded), c.raw) << c.encoded;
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

}  // namespace
}  // namespace quenzo::certs
