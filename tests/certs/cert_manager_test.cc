#include "certs/cert_manager.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "host/runner.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "testing/temp_dir.h"

namespace quenzo::certs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using testutil::TempDir;

std::string Slurp(const fs::path& p) {
  auto r = host::ReadFile(p);
  return r && r->has_value() ? **r : "<missing>";
}

void Spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every certificate of a PEM file, in order.
std::vector<X509Ptr> CertsOf(const std::string& pem) {
  std::vector<X509Ptr> out;
  for (auto& b : DecodePEM(pem)) {
    if (b.type == "CERTIFICATE") {
      auto c = ParseCertificateDER(b.der);
      EXPECT_TRUE(c.has_value());
      if (c) {
        out.push_back(std::move(*c));
      }
    }
  }
  return out;
}

PKeyPtr KeyOf(const std::string& pem) {
  auto b = FirstPEMBlock(pem);
  EXPECT_TRUE(b.has_value());
  if (!b) {
    return nullptr;
  }
  auto k = ParsePrivateKeyDER(b->der, {KeyEncoding::kPKCS1, KeyEncoding::kSEC1, KeyEncoding::kPKCS8});
  EXPECT_TRUE(k.has_value());
  return k ? std::move(*k) : nullptr;
}

// Verifies leaf (with the untrusted intermediates) against the trusted roots.
bool Verifies(X509* leaf, const std::vector<X509*>& roots, const std::vector<X509*>& untrusted = {}) {
  X509_STORE* store = X509_STORE_new();
  for (X509* r : roots) {
    X509_STORE_add_cert(store, r);
  }
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (X509* u : untrusted) {
    sk_X509_push(chain, u);
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, chain);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  X509_STORE_free(store);
  ERR_clear_error();
  return ok;
}

std::string Hex(const ASN1_INTEGER* i) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(i, nullptr);
  char* h = BN_bn2hex(bn);
  std::string s(h);
  OPENSSL_free(h);
  BN_free(bn);
  return s;
}

int SerialBits(X509* c) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr);
  int bits = BN_num_bits(bn);
  BN_free(bn);
  return bits;
}

std::string SubjectField(X509* c, int nid) {
  X509_NAME* n = X509_get_subject_name(c);
  int idx = X509_NAME_get_index_by_NID(n, nid, -1);
  if (idx < 0) {
    return "";
  }
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

bool LogHas(std::string_view topics, std::string_view message) {
  for (const auto& e : logging::GetLogger().List(0, message)) {
    if (e.topics == topics && e.message == message) {
      return true;
    }
  }
  return false;
}

core::Result<std::string> RunOpenSSL(const std::vector<std::string>& args) {
  return host::Output(host::DefaultRunner(), host::Command{.program = "openssl", .args = args});
}

class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewCertManager(dir_.path() / "certs");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
  }
  fs::path Dir() const { return dir_.path() / "certs"; }
  std::unique_ptr<CertManager> Reopen() {
    auto s = NewCertManager(Dir());
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }
  CertificateInfo MakeCA(const std::string& name, const std::string& key_type = "ECDSA-P256") {
    auto r = store_->CreateCA(CreateCARequest{.name = name, .common_name = name + " Root", .key_type = key_type});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(CertificateInfo{});
  }

  TempDir dir_;
  std::unique_ptr<CertManager> store_;
};

TEST(NewCertManagerTest, CreatesTheFolderWithItsMode) {
  TempDir tmp;
  fs::path dir = tmp.path() / "etc" / "norvane-router" / "certs";
  ::umask(022);
  auto s = NewCertManager(dir);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_TRUE((*s)->ListCertificates().empty());
  EXPECT_FALSE(fs::exists(dir / "certs.json"));  // nothing is written until something changes

  // An existing folder is kept as it is.
  fs::path other = tmp.path() / "other";
  fs::create_directory(other);
  fs::permissions(other, fs::perms(0750));
  ASSERT_TRUE(NewCertManager(other).has_value());
  EXPECT_EQ(ModeOf(other), 0750u);
}

TEST(NewCertManagerTest, FailsWhenTheFolderCannotBeMade) {
  TempDir tmp;
  Spit(tmp.path() / "file", "x");
  auto s = NewCertManager(tmp.path() / "file");
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(),
              HasSubstr("failed to create certs directory " + (tmp.path() / "file").native() + ": "));
  auto nested = NewCertManager(tmp.path() / "file" / "certs");
  ASSERT_FALSE(nested.has_value());
  EXPECT_THAT(nested.error().Message(), HasSubstr("failed to create certs directory"));
}

TEST(NewCertManagerTest, DamagedMetadataStartsEmptyAndIsKeptAside) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "certs");
  Spit(tmp.path() / "certs" / "certs.json", "[{\"name\": \"broken\"");
  auto s = NewCertManager(tmp.path() / "certs");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE((*s)->ListCertificates().empty());
  bool warned = false;
  for (const auto& e : logging::GetLogger().List(0, "Warning loading cert metadata")) {
    warned = warned || (e.topics == "certs,warning" && e.message.find(tmp.path().native()) != std::string::npos);
  }
  EXPECT_TRUE(warned);

  ASSERT_TRUE((*s)->CreateCA(CreateCARequest{.name = "ca", .key_type = "ECDSA-P256"}).has_value());
  bool kept = false;
  for (const auto& e : fs::directory_iterator(tmp.path() / "certs")) {
    if (e.path().filename().native().starts_with("certs.json.bad-")) {
      kept = Slurp(e.path()) == "[{\"name\": \"broken\"";
    }
  }
  EXPECT_TRUE(kept) << "the unreadable metadata must be kept aside";
}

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
       "alternative name is too long (100000 bytes, at most 256)"},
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

TEST_F(CertStoreTest, ConcurrentCreatesOfOneName) {
  // Keys are made outside the lock; the name is checked again on commit, so
  // exactly one request wins and its files are the ones on disk.
  std::vector<std::thread> threads;
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::vector<std::string> fingerprints(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = store_->CreateCertificate(CreateCertRequest{
          .name = i % 2 ? "Same" : "same", .common_name = "s.example", .key_type = "ECDSA-P256", .is_server = true});
      if (r) {
        ++won;
        fingerprints[i] = r->fingerprint;
      } else if (r.error().Message().find("already exists") != std::string::npos) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  auto list = store_->ListCertificates();
  ASSERT_EQ(list.size(), 1u);
  auto certs = CertsOf(Slurp(Dir() / (list[0].name + ".crt")));
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(Fingerprint(certs[0].get()), list[0].fingerprint);
  PKeyPtr key = KeyOf(Slurp(Dir() / (list[0].name + ".key")));
  EXPECT_EQ(X509_check_private_key(certs[0].get(), key.get()), 1);
}

TEST_F(CertStoreTest, DeleteRacingCreateOfTheSameName) {
  // A deletion removes its files outside the lock; a creation of the same
  // name meanwhile must neither lose its files to it nor overwrite files of
  // a record that exists. Afterwards a record exists exactly when its files
  // do, and they are its own.
  std::atomic<bool> stop{false};
  std::thread deleter([&] {
    while (!stop.load()) {
      (void)store_->DeleteCertificate("race");
    }
  });
  for (int i = 0; i < 60; ++i) {
    (void)store_->CreateCertificate(CreateCertRequest{
        .name = i % 2 ? "race" : "RACE", .common_name = "r.example", .key_type = "ECDSA-P256", .is_server = true});
  }
  stop = true;
  deleter.join();
  for (int round = 0; round < 2; ++round) {
    auto rec = store_->GetCertificate("race");
    fs::path crt = rec ? Dir() / (rec->name + ".crt") : Dir() / "race.crt";
    if (rec) {
      auto certs = CertsOf(Slurp(crt));
      ASSERT_EQ(certs.size(), 1u);
      EXPECT_EQ(Fingerprint(certs[0].get()), rec->fingerprint);
      EXPECT_TRUE(store_->GetTLSCertificate("race").has_value());
    } else {
      EXPECT_FALSE(fs::exists(Dir() / "race.crt"));
      EXPECT_FALSE(fs::exists(Dir() / "RACE.crt"));
      EXPECT_FALSE(fs::exists(Dir() / "race.key"));
      EXPECT_FALSE(fs::exists(Dir() / "RACE.key"));
    }
    // Once more after a creation that must now succeed or find the name taken.
    (void)store_->CreateCertificate(
        CreateCertRequest{.name = "race", .common_name = "r.example", .key_type = "ECDSA-P256", .is_server = true});
  }
}

TEST_F(CertStoreTest, NamesIgnoreCase) {
  ASSERT_TRUE(store_
                  ->CreateCertificate(CreateCertRequest{
                      .name = "Router", .common_name = "r.example", .key_type = "ECDSA-P256", .is_server = true})
                  .has_value());
  auto got = store_->GetCertificate("ROUTER");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "Router");
  EXPECT_TRUE(fs::exists(Dir() / "Router.crt"));
  EXPECT_TRUE(fs::exists(Dir() / "Router.key"));
  EXPECT_TRUE(store_->GetTLSCertificate("router").has_value());
  EXPECT_TRUE(store_->ExportPEM("rOuTeR").has_value());
  auto missing = store_->GetCertificate("other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "certificate \"other\" not found");
  EXPECT_TRUE(missing.error().Is(core::ErrorKind::kNotFound));
}

// An independent certificate made by the stock tool, for imports.
struct ToolCert {
  std::string cert;
  std::string key;
};

ToolCert MakeToolCert(const fs::path& dir, const std::string& tag, const std::vector<std::string>& extra) {
  fs::path key = dir / (tag + ".key.pem");
  fs::path cert = dir / (tag + ".crt.pem");
  std::vector<std::string> args = {"req", "-x509", "-nodes", "-keyout", key, "-out", cert, "-days", "30"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto r = RunOpenSSL(args);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return ToolCert{Slurp(cert), Slurp(key)};
}

TEST_F(CertStoreTest, ImportRecordsWhatTheCertificateSays) {
  ToolCert ec = MakeToolCert(dir_.path(), "ec",
                             {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-subj", "/O=Imp/CN=imp.example",
                              "-addext", "subjectAltName=IP:192.0.2.7,DNS:a.example,DNS:b.example"});
  auto r = store_->ImportCertificate(ImportCertRequest{
      .name = "Imported", .cert_pem = "\n\n" + ec.cert + " \n\n", .key_pem = ec.key + "  \n", .comment = "from ops"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->common_name, "imp.example");
  ASSERT_TRUE(r->sans.has_value());
  EXPECT_THAT(*r->sans, ElementsAre("a.example", "b.example", "192.0.2.7"));  // DNS names first
  EXPECT_EQ(r->issuer, "imp.example");
  EXPECT_EQ(r->key_type, "ECDSA");
  EXPECT_EQ(r->comment, "from ops");
  // A tool-made self-signed certificate carries CA:TRUE by default.
  EXPECT_TRUE(r->is_ca);
  EXPECT_EQ(r->type, "ca");
  auto certs = CertsOf(ec.cert);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(r->valid_from, NotBefore(certs[0].get()));
  EXPECT_EQ(r->valid_to, NotAfter(certs[0].get()));
  EXPECT_EQ(r->fingerprint, Fingerprint(certs[0].get()));
  // The texts are stored trimmed with one newline, key encoding as given.
  std::string want_cert = ec.cert;
  while (!want_cert.empty() && want_cert.back() == '\n') want_cert.pop_back();
  EXPECT_EQ(Slurp(Dir() / "Imported.crt"), want_cert + "\n");
  std::string want_key = ec.key;
  while (!want_key.empty() && want_key.back() == '\n') want_key.pop_back();
  EXPECT_EQ(Slurp(Dir() / "Imported.key"), want_key + "\n");
  EXPECT_EQ(ModeOf(Dir() / "Imported.key"), 0600u);
  EXPECT_TRUE(LogHas("certs,info", "Imported certificate: Imported (CN: imp.example)"));

  // A leaf without alternative names, an RSA key and a foreign issuer.
  ToolCert rsa = MakeToolCert(
      dir_.path(), "rsa",
      {"-newkey", "rsa:2048", "-subj", "/CN=plain.example", "-addext", "basicConstraints=critical,CA:FALSE"});
  auto plain = store_->ImportCertificate(ImportCertRequest{.name = "plain", .cert_pem = rsa.cert, .key_pem = rsa.key});
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  EXPECT_FALSE(plain->sans.has_value());
  EXPECT_FALSE(plain->is_ca);
  EXPECT_EQ(plain->type, "server");
  EXPECT_EQ(plain->key_type, "RSA");

  ToolCert ed = MakeToolCert(dir_.path(), "ed", {"-newkey", "ed25519", "-subj", "/CN=ed.example"});
  auto edr = store_->ImportCertificate(ImportCertRequest{.name = "ed", .cert_pem = ed.cert, .key_pem = ed.key});
  ASSERT_TRUE(edr.has_value()) << edr.error().Message();
  EXPECT_EQ(edr->key_type, "Unknown");
  EXPECT_TRUE(store_->GetTLSCertificate("ed").has_value());

  // A whole chain is stored as given and served as a chain.
  CertificateInfo ca = MakeCA("chainca");
  auto leaf = store_->CreateCertificate(CreateCertRequest{.name = "chainleaf",
                                                          .common_name = "c.example",
                                                          .ca_name = "chainca",
                                                          .key_type = "ECDSA-P256",
                                                          .is_server = true});
  ASSERT_TRUE(leaf.has_value());
  auto pem = store_->ExportPEM("chainleaf");
  ASSERT_TRUE(pem.has_value());
  auto chained =
      store_->ImportCertificate(ImportCertRequest{.name = "again", .cert_pem = pem->cert_pem, .key_pem = pem->key_pem});
  ASSERT_TRUE(chained.has_value()) << chained.error().Message();
  EXPECT_EQ(chained->issuer, "chainca Root");
  EXPECT_EQ(chained->fingerprint, leaf->fingerprint);
  auto pair = store_->GetTLSCertificate("again");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ((*pair)->chain.size(), 1u);
}

TEST_F(CertStoreTest, ImportErrors) {
  ToolCert a =
      MakeToolCert(dir_.path(), "a", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-subj", "/CN=a"});
  ToolCert b =
      MakeToolCert(dir_.path(), "b", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-subj", "/CN=b"});
  std::string junk_cert = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string what;
    ImportCertRequest req;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no name", {.name = " ", .cert_pem = a.cert, .key_pem = a.key}, "certificate name is required"},
      {"bad name", {.name = "x/y", .cert_pem = a.cert, .key_pem = a.key}, "invalid certificate name"},
      {"empty PEM", {.name = "x", .cert_pem = "", .key_pem = a.key}, "invalid or empty PEM certificate"},
      {"not PEM", {.name = "x", .cert_pem = "hello", .key_pem = a.key}, "invalid or empty PEM certificate"},
      {"key first", {.name = "x", .cert_pem = a.key + a.cert, .key_pem = a.key}, "invalid or empty PEM certificate"},
      {"unparsable", {.name = "x", .cert_pem = junk_cert, .key_pem = a.key}, "failed to parse certificate: "},
      {"other key", {.name = "x", .cert_pem = a.cert, .key_pem = b.key}, "private key does not match certificate: "},
      {"no key", {.name = "x", .cert_pem = a.cert, .key_pem = ""}, "private key does not match certificate: "},
      {"cert as key", {.name = "x", .cert_pem = a.cert, .key_pem = a.cert}, "private key does not match certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = store_->ImportCertificate(c.req);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    EXPECT_FALSE(fs::exists(Dir() / "x.crt"));
    EXPECT_FALSE(fs::exists(Dir() / "x.key"));
  }
  ASSERT_TRUE(store_->ImportCertificate(ImportCertRequest{.name = "taken", .cert_pem = a.cert, .key_pem = a.key}));
  std::string before = Slurp(Dir() / "taken.crt");
  auto dup = store_->ImportCertificate(ImportCertRequest{.name = "TAKEN", .cert_pem = b.cert, .key_pem = b.key});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "certificate \"TAKEN\" already exists");
  EXPECT_EQ(Slurp(Dir() / "taken.crt"), before);
  EXPECT_TRUE(store_->ListCertificates().size() == 1);
}

TEST_F(CertStoreTest, TLSKeyPairIsReadFreshEveryTime) {
  ToolCert a =
      MakeToolCert(dir_.path(), "a", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-subj", "/CN=a"});
  ToolCert b = MakeToolCert(dir_.path(), "b", {"-newkey", "rsa:2048", "-subj", "/CN=b"});
  ASSERT_TRUE(store_->ImportCertificate(ImportCertRequest{.name = "web", .cert_pem = a.cert, .key_pem = a.key}));

  auto first = store_->GetTLSCertificate("web");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(SubjectCommonName((*first)->leaf.get()), "a");
  EXPECT_EQ(X509_check_private_key((*first)->leaf.get(), (*first)->key.get()), 1);

  // Replaced on disk: the next call serves the new pair.
  Spit(Dir() / "web.crt", b.cert);
  Spit(Dir() / "web.key", b.key);
  auto second = store_->GetTLSCertificate("web");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(SubjectCommonName((*second)->leaf.get()), "b");
  // The earlier pair is untouched.
  EXPECT_EQ(SubjectCommonName((*first)->leaf.get()), "a");

  struct Case {
    std::string what;
    std::function<void()> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mismatch", [&] { Spit(Dir() / "web.key", a.key); }, "does not match"},
      {"key gone", [&] { fs::remove(Dir() / "web.key"); },
       "private key file missing: open " + (Dir() / "web.key").native()},
      {"cert gone", [&] { fs::remove(Dir() / "web.crt"); },
       "certificate file missing: open " + (Dir() / "web.crt").native()},
      {"garbage cert", [&] { Spit(Dir() / "web.crt", "nothing"); }, "no certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Spit(Dir() / "web.crt", b.cert);
    Spit(Dir() / "web.key", b.key);
    c.damage();
    auto r = store_->GetTLSCertificate("web");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error));
    // The record is still listed.
    EXPECT_TRUE(store_->GetCertificate("web").has_value());
  }
  // Both files gone: the certificate file is reported first.
  fs::remove(Dir() / "web.crt");
  fs::remove(Dir() / "web.key");
  auto r = store_->GetTLSCertificate("web");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("certificate file missing"));
  EXPECT_EQ(store_->GetTLSCertificate("none").error().Message(), "certificate \"none\" not found");
}

TEST_F(CertStoreTest, ExportPEM) {
  CertificateInfo ca = MakeCA("ca");
  auto pem = store_->ExportPEM("CA");
  ASSERT_TRUE(pem.has_value());
  EXPECT_EQ(pem->cert_pem, Slurp(ca.cert_path));
  EXPECT_EQ(pem->key_pem, Slurp(ca.key_path));

  fs::remove(ca.key_path);
  auto no_key = store_->ExportPEM("ca");
  ASSERT_FALSE(no_key.has_value());
  EXPECT_THAT(no_key.error().Message(), HasSubstr("failed to read key file: open "));
  fs::remove(ca.cert_path);
  auto no_cert = store_->ExportPEM("ca");
  ASSERT_FALSE(no_cert.has_value());
  EXPECT_THAT(no_cert.error().Message(), HasSubstr("failed to read cert file: open "));
  EXPECT_EQ(store_->ExportPEM("x").error().Message(), "certificate \"x\" not found");
}

TEST_F(CertStoreTest, DeleteRemovesFilesAndRecord) {
  CertificateInfo ca = MakeCA("Root");
  auto leaf = store_->CreateCertificate(CreateCertRequest{
      .name = "leaf", .common_name = "l.example", .ca_name = "Root", .key_type = "ECDSA-P256", .is_server = true});
  ASSERT_TRUE(leaf.has_value());

  ASSERT_TRUE(store_->DeleteCertificate("ROOT").has_value());
  EXPECT_FALSE(fs::exists(ca.cert_path));
  EXPECT_FALSE(fs::exists(ca.key_path));
  EXPECT_FALSE(store_->GetCertificate("Root").has_value());
  EXPECT_TRUE(LogHas("certs,info", "Certificate ROOT deleted"));
  // What the CA signed stays usable.
  EXPECT_TRUE(store_->GetTLSCertificate("leaf").has_value());
  // The name is free again.
  EXPECT_TRUE(store_->CreateCA(CreateCARequest{.name = "root", .key_type = "ECDSA-P256"}).has_value());

  auto again = store_->DeleteCertificate("nothing");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "certificate \"nothing\" not found");

  // Files already gone do not stop a deletion.
  fs::remove(leaf->cert_path);
  EXPECT_TRUE(store_->DeleteCertificate("leaf").has_value());
  auto reopened = Reopen();
  ASSERT_TRUE(reopened);
  auto list = reopened->ListCertificates();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "root");
}

// A crash between saving a deletion and removing the files leaves files
// without a record, never a listed certificate without files; the next start
// removes those files and nothing else.
TEST_F(CertStoreTest, DeleteInterruptedAfterTheSaveLeavesNoGhost) {
  MakeCA("Root");
  MakeCA("Other");
  const std::vector<std::string> others = {"notes.txt",   "bundle.pem",    "certs.json.bad-20250101T000000",
                                           ".hidden.crt", "two words.key", "Other.crt.orig"};
  for (const std::string& name : others) {
    Spit(Dir() / name, "keep");
  }
  fs::create_directory(Dir() / "folder.crt");
  std::vector<std::string> steps;
  store_->SetFaultHook([&](std::string_view step) {
    steps.emplace_back(step);
    return step != "delete: saved";
  });
  auto d = store_->DeleteCertificate("Root");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(steps, std::vector<std::string>{"delete: saved"});
  ASSERT_TRUE(fs::exists(Dir() / "Root.crt"));
  ASSERT_TRUE(fs::exists(Dir() / "Root.key"));

  store_.reset();  // the crash
  auto restarted = Reopen();
  ASSERT_TRUE(restarted);
  auto list = restarted->ListCertificates();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Other");
  for (const CertificateInfo& c : list) {
    EXPECT_TRUE(restarted->ExportPEM(c.name).has_value()) << c.name << " is listed without its files";
  }
  EXPECT_FALSE(fs::exists(Dir() / "Root.crt"));
  EXPECT_FALSE(fs::exists(Dir() / "Root.key"));
  EXPECT_TRUE(LogHas("certs,warning", "Removed " + (Dir() / "Root.crt").native() + ": no certificate record names it"));
  EXPECT_TRUE(LogHas("certs,warning", "Removed " + (Dir() / "Root.key").native() + ": no certificate record names it"));
  for (const std::string& name : others) {
    EXPECT_EQ(Slurp(Dir() / name), "keep") << name;
  }
  EXPECT_TRUE(fs::is_directory(Dir() / "folder.crt"));
  EXPECT_TRUE(restarted->GetTLSCertificate("Other").has_value());
}

// Without records that were read (no certs.json, or a damaged one) no file
// counts as stray.
TEST(NewCertManagerTest, NoRecordsReadNoFilesRemoved) {
  for (const char* metadata : {"", "[{\"name\": \"broken\""}) {
    SCOPED_TRACE(metadata);
    TempDir tmp;
    const fs::path dir = tmp.path() / "certs";
    fs::create_directory(dir);
    Spit(dir / "kept.crt", "cert");
    Spit(dir / "kept.key", "key");
    if (*metadata != '\0') {
      Spit(dir / "certs.json", metadata);
    }
    ASSERT_TRUE(NewCertManager(dir).has_value());
    EXPECT_EQ(Slurp(dir / "kept.crt"), "cert");
    EXPECT_EQ(Slurp(dir / "kept.key"), "key");
  }
}

TEST_F(CertStoreTest, HandEditedRecordsNeverReachOutsideTheFolder) {
  // A record whose name would leave the folder (only a hand-edited file can
  // hold one) is listed, but no operation touches a file for it.
  Spit(dir_.path() / "victim.crt", "keep me");
  Spit(dir_.path() / "victim.key", "keep me");
  CertificateInfo evil;
  evil.id = "cert-1";
  evil.name = "../victim";
  evil.cert_path = (dir_.path() / "victim.crt").native();
  evil.key_path = (dir_.path() / "victim.key").native();
  evil.type = "ca";
  evil.is_ca = true;
  CertificateInfo nameless;
  nameless.id = "cert-2";
  ASSERT_TRUE(host::WriteFileAtomic(Dir() / "certs.json",
                                    core::json::EncodeSettings(std::vector<CertificateInfo>{evil, nameless}), 0600));
  auto store = Reopen();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->ListCertificates().size(), 1u);  // the nameless record is skipped
  EXPECT_FALSE(store->ExportPEM("../victim").has_value());
  EXPECT_FALSE(store->GetTLSCertificate("../victim").has_value());
  EXPECT_FALSE(store
                   ->CreateCertificate(CreateCertRequest{
                       .name = "l", .common_name = "x", .ca_name = "../victim", .key_type = "ECDSA-P256"})
                   .has_value());
  ASSERT_TRUE(store->DeleteCertificate("../VICTIM").has_value());
  EXPECT_EQ(Slurp(dir_.path() / "victim.crt"), "keep me");
  EXPECT_EQ(Slurp(dir_.path() / "victim.key"), "keep me");
  EXPECT_TRUE(store->ListCertificates().empty());
}

TEST_F(CertStoreTest, MetadataFileRoundTrip) {
  CertificateInfo ca = MakeCA("ca");
  auto leaf = store_->CreateCertificate(CreateCertRequest{.name = "Leaf",
                                                          .common_name = "l.example",
                                                          .ca_name = "ca",
                                                          .key_type = "ECDSA-P256",
                                                          .is_server = true,
                                                          .comment = "a <b> & c"});
  ASSERT_TRUE(leaf.has_value());

  std::string text = Slurp(Dir() / "certs.json");
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"cert-")) << text.substr(0, 40);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_THAT(text, HasSubstr("\"sans\": null"));
  EXPECT_THAT(text, HasSubstr("\"comment\": \"a \\u003cb\\u003e \\u0026 c\""));
  auto parsed = core::json::Parse(text);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->is_array());
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*parsed)[0].items()) {
    keys.push_back(k);
  }
  // The CA has no comment, so the key is left out.
  const auto& first = (*parsed)[0]["name"] == "ca" ? (*parsed)[0] : (*parsed)[1];
  keys.clear();
  for (const auto& [k, v] : first.items()) {
    keys.push_back(k);
  }
  EXPECT_THAT(keys, ElementsAre("id", "name", "common_name", "sans", "is_ca", "issuer", "key_type", "valid_from",
                                "valid_to", "fingerprint", "cert_path", "key_path", "type"));

  auto reopened = Reopen();
  ASSERT_TRUE(reopened);
  auto got = reopened->GetCertificate("leaf");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, leaf->id);
  EXPECT_EQ(got->valid_from, leaf->valid_from);
  EXPECT_EQ(got->valid_from.Nanosecond(), leaf->valid_from.Nanosecond());
  EXPECT_EQ(got->sans, leaf->sans);
  EXPECT_EQ(got->comment, "a <b> & c");
  EXPECT_EQ(got->fingerprint, leaf->fingerprint);
  EXPECT_FALSE(reopened->GetCertificate("ca")->sans.has_value());
  EXPECT_TRUE(reopened->GetTLSCertificate("Leaf").has_value());
}

TEST_F(CertStoreTest, LaterRecordOfOneNameWins) {
  CertificateInfo one;
  one.id = "cert-1";
  one.name = "Web";
  one.comment = "first";
  CertificateInfo two = one;
  two.id = "cert-2";
  two.name = "WEB";
  two.comment = "second";
  ASSERT_TRUE(host::WriteFileAtomic(Dir() / "certs.json",
                                    core::json::EncodeSettings(std::vector<CertificateInfo>{one, two}), 0600));
  auto store = Reopen();
  auto list = store->ListCertificates();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].comment, "second");
}

TEST_F(CertStoreTest, AFailedSaveChangesNothing) {
  // certs.json replaced by a folder: every save fails. A creation then
  // leaves neither files nor a record, and a deletion keeps both.
  MakeCA("kept");
  const std::string stored = Slurp(Dir() / "certs.json");
  fs::rename(Dir() / "certs.json", dir_.path() / "certs.json.saved");
  fs::create_directory(Dir() / "certs.json");
  Spit(Dir() / "certs.json" / "x", "x");

  auto r = store_->CreateCA(CreateCARequest{.name = "ca", .key_type = "ECDSA-P256"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr((Dir() / "certs.json").native()));
  EXPECT_FALSE(fs::exists(Dir() / "ca.crt"));
  EXPECT_FALSE(fs::exists(Dir() / "ca.key"));
  EXPECT_FALSE(store_->GetCertificate("ca").has_value());

  auto d = store_->DeleteCertificate("kept");
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(store_->GetCertificate("kept").has_value());
  EXPECT_TRUE(store_->GetTLSCertificate("kept").has_value()) << "the files stay with the record";

  // What the next start finds is what the store still reports.
  fs::remove_all(Dir() / "certs.json");
  fs::rename(dir_.path() / "certs.json.saved", Dir() / "certs.json");
  EXPECT_EQ(Slurp(Dir() / "certs.json"), stored);
  auto reopened = Reopen();
  ASSERT_EQ(reopened->ListCertificates().size(), 1u);
  EXPECT_EQ(reopened->ListCertificates()[0].name, "kept");
  // The name of the failed creation is free again.
  EXPECT_TRUE(store_->CreateCA(CreateCARequest{.name = "ca", .key_type = "ECDSA-P256"}).has_value());
}

TEST_F(CertStoreTest, KeyWriteFailureRemovesTheCertificateFile) {
  // A folder where the key file should go makes the key write fail.
  fs::create_directory(Dir() / "k.key");
  Spit(Dir() / "k.key" / "x", "x");
  auto r = store_->CreateCA(CreateCARequest{.name = "k", .key_type = "ECDSA-P256"});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(Dir() / "k.crt"));
  EXPECT_FALSE(store_->GetCertificate("k").has_value());
}

TEST(ChallengeTableTest, RegisterReplaceUnregister) {
  TempDir tmp;
  auto store = NewCertManager(tmp.path());
  ASSERT_TRUE(store.has_value());
  CertManager& s = **store;
  EXPECT_FALSE(s.GetHTTP01Challenge("tok").has_value());
  s.RegisterHTTP01Challenge("tok", "tok.auth1");
  s.RegisterHTTP01Challenge("other", "other.auth");
  EXPECT_EQ(s.GetHTTP01Challenge("tok"), "tok.auth1");
  s.RegisterHTTP01Challenge("tok", "tok.auth2");
  EXPECT_EQ(s.GetHTTP01Challenge("tok"), "tok.auth2");
  s.UnregisterHTTP01Challenge("tok");
  EXPECT_FALSE(s.GetHTTP01Challenge("tok").has_value());
  EXPECT_EQ(s.GetHTTP01Challenge("other"), "other.auth");
  s.UnregisterHTTP01Challenge("never");                 // harmless
  EXPECT_FALSE(fs::exists(tmp.path() / "certs.json"));  // never written to a file
}

TEST(CertificateNameTest, Rules) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"router", true},
      {"Router-2025_v1.0", true},
      {"-dash-first", true},
      {std::string(64, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {std::string(65, 'a'), false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},
      {"a\nb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCertificateName(c.name), c.ok) << core::Quote(c.name);
  }
}

}  // namespace
}  // namespace quenzo::certs
