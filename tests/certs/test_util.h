// Helpers of the certificate manager's unit tests: reading and writing
// files, reading back with OpenSSL what the manager wrote, and a fixture
// holding a fresh manager in a temporary folder.
#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "certs/cert_manager.h"
#include "certs/x509.h"
#include "core/error.h"
#include "testing/temp_dir.h"

namespace quenzo::certs::test {

std::string Slurp(const std::filesystem::path& p);
void Spit(const std::filesystem::path& p, const std::string& text);
mode_t ModeOf(const std::filesystem::path& p);

// Every certificate of a PEM file, in order.
std::vector<X509Ptr> CertsOf(const std::string& pem);
// The first private key of a PEM file.
PKeyPtr KeyOf(const std::string& pem);
// Verifies leaf (with the untrusted intermediates) against the trusted roots.
bool Verifies(X509* leaf, const std::vector<X509*>& roots, const std::vector<X509*>& untrusted = {});
std::string Hex(const ASN1_INTEGER* i);
int SerialBits(X509* c);
std::string SubjectField(X509* c, int nid);
// Whether the system log holds an entry with exactly these topics and message.
bool LogHas(std::string_view topics, std::string_view message);
// The stock openssl tool's output.
core::Result<std::string> RunOpenSSL(const std::vector<std::string>& args);

class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewCertManager(dir_.path() / "certs");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
  }
  std::filesystem::path Dir() const { return dir_.path() / "certs"; }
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

  testutil::TempDir dir_;
  std::unique_ptr<CertManager> store_;
};

}  // namespace quenzo::certs::test
