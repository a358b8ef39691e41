#include "test_util.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <fstream>

#include "host/runner.h"
#include "host/settings_file.h"
#include "logging/log_store.h"

namespace quenzo::certs::test {

namespace fs = std::filesystem;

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

bool Verifies(X509* leaf, const std::vector<X509*>& roots, const std::vector<X509*>& untrusted) {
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

}  // namespace quenzo::certs::test
