// Certificates and authorities the manager makes: keys, subjects,
// extensions, chains and the errors of a creation.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "certs/cert_manager.h"
#include "core/json.h"
#include "test_util.h"

namespace quenzo::certs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using test::Slurp;
using test::Spit;
using test::ModeOf;
using test::CertsOf;
using test::KeyOf;
using test::Verifies;
using test::Hex;
using test::SerialBits;
using test::SubjectField;
using test::LogHas;
using test::RunOpenSSL;
using test::CertStoreTest;

TEST_F(CertStoreTest, CreateCAWritesFilesAndRecord) {
  core::Time before = core::Time::Now();
  auto r = store_->CreateCA(CreateCARequest{.name = "HomeCA", .comment = "lab root"});
  core::Time after = core::Time::Now();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const CertificateInfo& ca = *r;

  EXPECT_THAT(ca.id, ::testing::MatchesRegex("cert-[0-9]+"));
  EXPECT_EQ(ca.name, "HomeCA");
  EXPECT_EQ(ca.common_name, "HomeCA");  // the name when no common name is given
  EXPECT_FALSE(ca.sans.has_value());
  EXPECT_TRUE(ca.is_ca);
  EXPECT_EQ(ca.issuer, "Self-Signed CA");
  EXPECT_EQ(ca.key_type, "RSA-2048");
  EXPECT_EQ(ca.type, "ca");
  EXPECT_EQ(ca.comment, "lab root");
  EXPECT_EQ(ca.cert_path, (Dir() / "HomeCA.crt").native());
  EXPECT_EQ(ca.key_path, (Dir() / "HomeCA.key").native());
  EXPECT_EQ(ModeOf(ca.cert_path), 0644u);
  EXPECT_EQ(ModeOf(ca.key_path), 0600u);
  EXPECT_EQ(ModeOf(Dir() / "certs.json"), 0600u);

  // Validity: from one hour before creation, 3650 days by default.
  EXPECT_GE(ca.valid_from, before.Add(-std::chrono::hours(1)));
  EXPECT_LE(ca.valid_from, after.Add(-std::chrono::hours(1)));
  EXPECT_EQ(ca.valid_to.Sub(ca.valid_from), std::chrono::hours(3650 * 24 + 1));
  EXPECT_EQ(ca.valid_from.Offset(), 0);

  std::string key_pem = Slurp(ca.key_path);
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << key_pem.substr(0, 40);
  auto certs = CertsOf(Slurp(ca.cert_path));
  ASSERT_EQ(certs.size(), 1u);
  X509* c = certs[0].get();
  PKeyPtr key = KeyOf(key_pem);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  EXPECT_EQ(X509_check_private_key(c, key.get()), 1);
  EXPECT_TRUE(Verifies(c, {c}));
  EXPECT_EQ(X509_check_ca(c), 1);
  EXPECT_TRUE(X509_get_extension_flags(c) & EXFLAG_CA);
  EXPECT_EQ(X509_get_pathlen(c), -1);  // no path length limit
  EXPECT_EQ(X509_get_key_usage(c), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_FALSE(X509_get_extension_flags(c) & EXFLAG_XKUSAGE);
  EXPECT_EQ(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr), nullptr);
  EXPECT_EQ(SubjectField(c, NID_commonName), "HomeCA");
  EXPECT_EQ(SubjectField(c, NID_organizationName), "Quenzo Network Appliance");
  EXPECT_EQ(SubjectField(c, NID_countryName), "GR");
  EXPECT_LE(SerialBits(c), 128);
  EXPECT_EQ(NotBefore(c).UnixSeconds(), ca.valid_from.UnixSeconds());
  EXPECT_EQ(NotAfter(c).UnixSeconds(), ca.valid_to.UnixSeconds());

  // The fingerprint is SHA-256 of the DER form, as colon-separated pairs.
  EXPECT_THAT(ca.fingerprint, ::testing::MatchesRegex("([0-9A-F]{2}:){31}[0-9A-F]{2}"));
  auto openssl_fp = RunOpenSSL({"x509", "-in", ca.cert_path, "-noout", "-fingerprint", "-sha256"});
  ASSERT_TRUE(openssl_fp.has_value());
  EXPECT_THAT(*openssl_fp, HasSubstr("=" + ca.fingerprint));

  EXPECT_TRUE(LogHas("certs,info", "Created new Certificate Authority: HomeCA (CN: HomeCA)"));
}

TEST_F(CertStoreTest, SerialsAreRandom) {
  std::set<std::string> serials;
  for (int i = 0; i < 4; ++i) {
    auto r = store_->CreateCA(CreateCARequest{.name = "ca" + std::to_string(i), .key_type = "ECDSA-P256"});
    ASSERT_TRUE(r.has_value());
    auto certs = CertsOf(Slurp(r->cert_path));
    ASSERT_EQ(certs.size(), 1u);
    serials.insert(Hex(X509_get0_serialNumber(certs[0].get())));
    EXPECT_GT(SerialBits(certs[0].get()), 64);  // all but impossible for 128 random bits
  }
  EXPECT_EQ(serials.size(), 4u);
}

TEST_F(CertStoreTest, CASubjectAndDays) {
  auto r = store_->CreateCA(CreateCARequest{.name = "ca",
                                            .common_name = "  Lab Root  ",
                                            .organization = "Lab",
                                            .country = "DE",
                                            .days = 30,
                                            .key_type = "ECDSA-P256"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->common_name, "Lab Root");
  EXPECT_EQ(r->valid_to.Sub(r->valid_from), std::chrono::hours(30 * 24 + 1));
  auto certs = CertsOf(Slurp(r->cert_path));
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(SubjectField(certs[0].get(), NID_commonName), "Lab Root");
  EXPECT_EQ(SubjectField(certs[0].get(), NID_organizationName), "Lab");
  EXPECT_EQ(SubjectField(certs[0].get(), NID_countryName), "DE");

  auto neg = store_->CreateCA(CreateCARequest{.name = "ca2", .days = -5, .key_type = "ECDSA-P256"});
  ASSERT_TRUE(neg.has_value());
  EXPECT_EQ(neg->valid_to.Sub(neg->valid_from), std::chrono::hours(3650 * 24 + 1));

  // A country must be a two-letter code.
  auto country = store_->CreateCA(CreateCARequest{.name = "ca4", .country = "Greece", .key_type = "ECDSA-P256"});
  ASSERT_FALSE(country.has_value());
  EXPECT_THAT(country.error().Message(), HasSubstr("failed creating CA certificate: subject C \"Greece\""));
  EXPECT_FALSE(fs::exists(Dir() / "ca4.crt"));

  // An end of validity past what a certificate can carry is refused, not wrapped.
  auto far = store_->CreateCA(CreateCARequest{.name = "ca3", .days = 2000000000, .key_type = "ECDSA-P256"});
  ASSERT_FALSE(far.has_value());
  EXPECT_THAT(far.error().Message(), HasSubstr("failed creating CA certificate: "));
  EXPECT_FALSE(fs::exists(Dir() / "ca3.crt"));
}

TEST_F(CertStoreTest, KeyTypes) {
  struct Case {
    std::string requested;
    std::string recorded;
    int base_id;
    int bits;
    std::string pem_type;
  };
  const std::vector<Case> cases = {
      {"", "RSA-2048", EVP_PKEY_RSA, 2048, "RSA PRIVATE KEY"},
      {"ecdsa-p256", "ecdsa-p256", EVP_PKEY_EC, 256, "EC PRIVATE KEY"},
      {"ECDSA-P256", "ECDSA-P256", EVP_PKEY_EC, 256, "EC PRIVATE KEY"},
      {"RSA-1024", "RSA-1024", EVP_PKEY_RSA, 2048, "RSA PRIVATE KEY"},
      {"rsa-4096", "rsa-4096", EVP_PKEY_RSA, 4096, "RSA PRIVATE KEY"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto r = store_->CreateCertificate(CreateCertRequest{
        .name = "k" + std::to_string(n++), .common_name = "k.example", .key_type = c.requested, .is_server = true});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->key_type, c.recorded);
    std::string key_pem = Slurp(r->key_path);
    auto block = FirstPEMBlock(key_pem);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->type, c.pem_type);
    PKeyPtr key = KeyOf(key_pem);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), c.base_id);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.bits);
    if (c.base_id == EVP_PKEY_EC) {
      char curve[64] = {};
      size_t len = 0;
      ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), curve, sizeof curve, &len), 1);
      EXPECT_STREQ(curve, "prime256v1");
    }
    auto certs = CertsOf(Slurp(r->cert_path));
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(X509_check_private_key(certs[0].get(), key.get()), 1);
    // The key file reads back with the stock tool too.
    EXPECT_TRUE(RunOpenSSL({"pkey", "-in", r->key_path, "-noout"}).has_value());
  }
}

TEST_F(CertStoreTest, LeafAlternativeNames) {
  auto r = store_->CreateCertificate(CreateCertRequest{
      .name = "edge",
      .common_name = " 192.0.2.10 ",
      .sans = {"router.example", "192.0.2.10", "", "  ", " router.example ", "2001:db8::1", "::ffff:198.51.100.1"},
      .key_type = "ECDSA-P256",
      .is_server = true});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->common_name, "192.0.2.10");
  ASSERT_TRUE(r->sans.has_value());
  EXPECT_THAT(*r->sans, UnorderedElementsAre("192.0.2.10", "router.example", "2001:db8::1", "::ffff:198.51.100.1"));
  auto certs = CertsOf(Slurp(r->cert_path));
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_THAT(AlternativeNames(certs[0].get()),
              ElementsAre("router.example", "192.0.2.10", "2001:db8::1", "198.51.100.1"));
  EXPECT_EQ(X509_check_ip_asc(certs[0].get(), "192.0.2.10", 0), 1);
  EXPECT_EQ(X509_check_host(certs[0].get(), "router.example", 0, 0, nullptr), 1);
}

TEST_F(CertStoreTest, SelfSignedLeafUsages) {
  struct Case {
    bool is_server;
    std::string type;
    uint32_t xku;
  };
  for (const auto& c : {Case{true, "server", XKU_SSL_SERVER}, Case{false, "client", XKU_SSL_CLIENT}}) {
    SCOPED_TRACE(c.type);
    auto r = store_->CreateCertificate(CreateCertRequest{
        .name = c.type, .common_name = "host.example", .key_type = "ECDSA-P256", .is_server = c.is_server});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->issuer, "Self-Signed");
    EXPECT_FALSE(r->is_ca);
    EXPECT_EQ(r->valid_to.Sub(r->valid_from), std::chrono::hours(365 * 24 + 1));
    auto certs = CertsOf(Slurp(r->cert_path));
    ASSERT_EQ(certs.size(), 1u);
    X509* leaf = certs[0].get();
    EXPECT_EQ(X509_get_extended_key_usage(leaf), c.xku);
    EXPECT_EQ(X509_get_key_usage(leaf), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_check_ca(leaf), 0);
    EXPECT_TRUE(X509_get_extension_flags(leaf) & EXFLAG_SS);
  }
  // A request body that leaves is_server out makes a client certificate.
  auto req = core::json::Decode<CreateCertRequest>(R"({"name":"nobody","common_name":"n.example","days":2})");
  ASSERT_TRUE(req.has_value());
  req->key_type = "ECDSA-P256";
  auto r = store_->CreateCertificate(*req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->type, "client");
  EXPECT_EQ(r->valid_to.Sub(r->valid_from), std::chrono::hours(2 * 24 + 1));
}

TEST_F(CertStoreTest, CASignedChainVerifies) {
  for (std::string ca_type : {"ECDSA-P256", "RSA-2048"}) {
    SCOPED_TRACE(ca_type);
    CertificateInfo ca = MakeCA("root-" + ca_type, ca_type);
    // The CA is found without regard to case.
    std::string ca_ref = "ROOT-" + ca_type;
    auto r = store_->CreateCertificate(CreateCertRequest{.name = "web-" + ca_type,
                                                         .common_name = "router.lan",
                                                         .ca_name = ca_ref,
                                                         .key_type = "RSA-2048",
                                                         .is_server = true});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->issuer, ca.name);  // the CA record's own name
    std::string ca_text = Slurp(ca.cert_path);
    std::string leaf_text = Slurp(r->cert_path);
    // Two blocks, the leaf first, then the CA file as it is.
    EXPECT_TRUE(leaf_text.ends_with(ca_text));
    auto chain = CertsOf(leaf_text);
    ASSERT_EQ(chain.size(), 2u);
    auto roots = CertsOf(ca_text);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(X509_cmp(chain[1].get(), roots[0].get()), 0);
    EXPECT_TRUE(Verifies(chain[0].get(), {roots[0].get()}));
    EXPECT_FALSE(Verifies(chain[0].get(), {}));
    EXPECT_EQ(X509_check_issued(roots[0].get(), chain[0].get()), X509_V_OK);
    PKeyPtr key = KeyOf(Slurp(r->key_path));
    EXPECT_EQ(X509_check_private_key(chain[0].get(), key.get()), 1);
    // The stock tool agrees.
    auto verified = RunOpenSSL({"verify", "-CAfile", ca.cert_path, r->cert_path});
    ASSERT_TRUE(verified.has_value()) << verified.error().Message();
    EXPECT_THAT(*verified, HasSubstr(": OK"));
    EXPECT_TRUE(
        LogHas("certs,info", "Created new certificate web-" + ca_type + " (Issuer: " + ca.name + ", CN: router.lan)"));
  }
}

TEST_F(CertStoreTest, CAKeyEncodings) {
  // A CA whose key file holds PKCS#8 (as another tool writes it) still signs;
  // so does one in SEC 1.
  struct Case {
    std::string key_type;
    std::vector<std::string> convert;
  };
  const std::vector<Case> cases = {
      {"RSA-2048", {"pkey", "-outform", "PEM"}},                 // PKCS#8 "PRIVATE KEY"
      {"ECDSA-P256", {"pkey", "-outform", "PEM"}},               // PKCS#8 "PRIVATE KEY"
      {"ECDSA-P256", {"ec", "-outform", "PEM"}},                 // SEC 1 as written by the tool
      {"RSA-2048", {"rsa", "-traditional", "-outform", "PEM"}},  // PKCS#1
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = "ca" + std::to_string(n++);
    SCOPED_TRACE(name + " " + c.convert[0]);
    CertificateInfo ca = MakeCA(name, c.key_type);
    std::vector<std::string> args = c.convert;
    args.insert(args.end(), {"-in", ca.key_path});
    auto converted = RunOpenSSL(args);
    ASSERT_TRUE(converted.has_value()) << converted.error().Message();
    Spit(ca.key_path, *converted);
    auto r = store_->CreateCertificate(CreateCertRequest{.name = name + "-leaf",
                                                         .common_name = "x.example",
                                                         .ca_name = name,
                                                         .key_type = "ECDSA-P256",
                                                         .is_server = true});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    auto chain = CertsOf(Slurp(r->cert_path));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_TRUE(Verifies(chain[0].get(), {chain[1].get()}));
  }
}

TEST_F(CertStoreTest, CreateErrors) {
  MakeCA("Root");
  ASSERT_TRUE(store_
                  ->CreateCertificate(CreateCertRequest{
                      .name = "Router", .common_name = "r.example", .key_type = "ECDSA-P256", .is_server = true})
                  .has_value());

  struct Case {
    std::string what;
    CreateCertRequest req;
    std::string error;
  };
  const std::string nul_name("bad\0name", 8);
  const std::vector<Case> cases = {
      {"empty name", {.name = "", .common_name = "a"}, "certificate name is required"},
      {"blank name", {.name = " \t ", .common_name = "a"}, "certificate name is required"},
      {"empty common name", {.name = "a", .common_name = "  "}, "common name is required"},
      {"name in use, other case", {.name = "router", .common_name = "a"}, "certificate \"router\" already exists"},
      {"CA name of a leaf",
       {.name = "b", .common_name = "a", .ca_name = "Router"},
       "signing CA \"Router\" not found or is not a CA"},
      {"unknown CA",
       {.name = "b", .common_name = "a", .ca_name = "nope"},
       "signing CA \"nope\" not found or is not a CA"},
      {"slash", {.name = "../escape", .common_name = "a"}, "invalid certificate name \"../escape\""},
      {"inner slash", {.name = "a/b", .common_name = "a"}, "invalid certificate name \"a/b\""},
      {"leading dot", {.name = ".hidden", .common_name = "a"}, "invalid certificate name \".hidden\""},
      {"dot dot", {.name = "..", .common_name = "a"}, "invalid certificate name \"..\""},
      {"embedded NUL", {.name = nul_name, .common_name = "a"}, "invalid certificate name \"bad\\x00name\""},
      {"too long", {.name = std::string(65, 'a'), .common_name = "a"}, "invalid certificate name"},
      {"space inside", {.name = "my cert", .common_name = "a"}, "invalid certificate name"},
      {"name of 100 KB",
       {.name = std::string(100'000, 'a'), .common_name = "a"},
       "invalid certificate name: 100000 bytes, at most 64"},
      {"comment over 256 bytes",
       {.name = "b", .common_name = "a", .comment = std::string(257, 'c')},
       "comment is too long (257 bytes, at most 256)"},
      {"common name over 256 bytes",
       {.name = "b", .common_name = std::string(257, 'n')},
       "common name is too long (257 bytes, at most 256)"},
      {"alternative name over 256 bytes",
       {.name = "b", .common_name = "a", .sans = {"ok", std::string(100'000, 's')}},
       "sans entry is too long (100000 bytes, at most 256)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CreateCertRequest req = c.req;
    req.key_type = "ECDSA-P256";
    auto r = store_->CreateCertificate(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
  }
  // The CA form refuses the same names.
  for (std::string bad : {"", "../x", "a/b", ".x"}) {
    EXPECT_FALSE(store_->CreateCA(CreateCARequest{.name = bad, .key_type = "ECDSA-P256"}).has_value()) << bad;
  }
  auto long_type = store_->CreateCA(CreateCARequest{.name = "b", .key_type = std::string(257, 'k')});
  ASSERT_FALSE(long_type.has_value());
  EXPECT_EQ(long_type.error().Message(), "key type is too long (257 bytes, at most 256)");
  auto long_comment =
      store_->CreateCA(CreateCARequest{.name = "b", .key_type = "ECDSA-P256", .comment = std::string(257, 'c')});
  ASSERT_FALSE(long_comment.has_value());
  EXPECT_EQ(long_comment.error().Message(), "comment is too long (257 bytes, at most 256)");
  auto dup = store_->CreateCA(CreateCARequest{.name = "ROOT", .key_type = "ECDSA-P256"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "certificate \"ROOT\" already exists");

  // A 64-byte name is fine; nothing was written outside the folder.
  EXPECT_TRUE(store_->CreateCA(CreateCARequest{.name = std::string(64, 'z'), .key_type = "ECDSA-P256"}).has_value());
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.crt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.key"));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(Dir())) {
    names.insert(e.path().filename());
  }
  EXPECT_EQ(names, (std::set<std::string>{"certs.json", "Root.crt", "Root.key", "Router.crt", "Router.key",
                                          std::string(64, 'z') + ".crt", std::string(64, 'z') + ".key"}));
  EXPECT_EQ(store_->ListCertificates().size(), 3u);
}

TEST_F(CertStoreTest, BrokenCAFiles) {
  struct Case {
    std::string what;
    std::string cert_text;  // empty: keep
    std::string key_text;   // empty: keep
    bool remove_cert = false;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cert file gone", "", "", true, "failed loading CA cert/key: open "},
      {"cert not PEM", "garbage", "", false, "failed loading CA cert/key: failed decoding certificate PEM"},
      {"key not PEM", "", "garbage", false, "failed loading CA cert/key: failed decoding private key PEM"},
      {"key of unknown form", "", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", false,
       "failed loading CA cert/key: unrecognized private key format"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "broken" + std::to_string(n++);
    CertificateInfo ca = MakeCA(name);
    if (c.remove_cert) {
      fs::remove(ca.cert_path);
    }
    if (!c.cert_text.empty()) {
      Spit(ca.cert_path, c.cert_text);
    }
    if (!c.key_text.empty()) {
      Spit(ca.key_path, c.key_text);
    }
    auto r = store_->CreateCertificate(CreateCertRequest{.name = name + "-leaf", .common_name = "x", .ca_name = name});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(Dir() / (name + "-leaf.crt")));
  }
  // A key of another CA cannot sign for this one.
  CertificateInfo a = MakeCA("A");
  CertificateInfo b = MakeCA("B");
  fs::copy_file(b.key_path, a.key_path, fs::copy_options::overwrite_existing);
  auto r = store_->CreateCertificate(CreateCertRequest{.name = "mixed", .common_name = "x", .ca_name = "A"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("failed creating certificate: "));
}

}  // namespace
}  // namespace quenzo::certs
