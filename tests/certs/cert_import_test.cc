// Certificates made elsewhere: imports, the TLS key pair and PEM exports.
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "certs/cert_manager.h"
#include "test_util.h"

namespace quenzo::certs {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::Slurp;
using test::Spit;
using test::ModeOf;
using test::CertsOf;
using test::LogHas;
using test::RunOpenSSL;
using test::CertStoreTest;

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

}  // namespace
}  // namespace quenzo::certs
