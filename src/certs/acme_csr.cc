// What the ACME client reads and makes without the CA: a Retry-After value
// and the certificate signing request.
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>

#include "certs/acme_client.h"
#include "certs/x509.h"
#include "core/strings.h"

namespace quenzo::certs {

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::time_t now) {
  value = core::TrimSpace(value, " ");  // spaces only
  if (value.empty()) {
    return std::nullopt;
  }
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Ten or more digits, leading zeros included, count as one year (31,536,000 s). Nine digits
    // reach at most 999,999,999, which fits even a 32-bit long, so strtol cannot overflow.
    if (value.size() > 9) {
      return std::chrono::seconds(86400 * 365);
    }
    return std::chrono::seconds(std::strtol(std::string(value).c_str(), nullptr, 10));
  }
  // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  struct tm tm {};
  std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after "GMT" makes the value unreadable.
  if (end == nullptr || *end != '\0') {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, where mktime would shift them by the local zone. A date 30 s
  // ahead of now gives 30; one in the past gives 0, never a negative wait.
  std::time_t at = timegm(&tm);
  return std::chrono::seconds(at > now ? at - now : 0);
}

core::Result<std::string> CreateCSR(std::string_view domain, EVP_PKEY* key) {
  struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
  };
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) {
    return core::Fail(core::Error(TakeOpenSSLError("cannot make a certificate request")));
  }
  // Points into req, which keeps ownership, so it is not freed here.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(domain.data()),
                                 static_cast<int>(domain.size()), -1, 0) != 1) {
    return core::Fail(core::Error(TakeOpenSSLError("cannot set the common name")));
  }
  // The alternative name is built from its parts, never from a text that
  // OpenSSL would interpret.
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  // Each pointer is set to null once its object has a new owner, so the frees below release just
  // what is still held here; they accept null.
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  bool built = names != nullptr && dns != nullptr && ia5 != nullptr &&
               ASN1_STRING_set(ia5, domain.data(), static_cast<int>(domain.size())) == 1;
  if (built) {
    GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
    ia5 = nullptr;
    built = sk_GENERAL_NAME_push(names, dns) > 0;
    if (built) {
      dns = nullptr;
    }
  }
  STACK_OF(X509_EXTENSION)* exts = nullptr;
  if (built) {
    exts = sk_X509_EXTENSION_new_null();
    // The extension holds an encoded copy of names, which therefore still has to be freed below.
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names);
    built = exts != nullptr && ext != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0;
    // An extension that was not pushed does not belong to exts and needs its own free.
    if (!built && ext != nullptr) {
      X509_EXTENSION_free(ext);
    }
    built = built && X509_REQ_add_extensions(req.get(), exts) == 1;
  }
  if (exts != nullptr) {
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  ASN1_IA5STRING_free(ia5);
  GENERAL_NAME_free(dns);
  GENERAL_NAMES_free(names);
  if (!built) {
    return core::Fail(core::Error(TakeOpenSSLError("cannot add the alternative name")));
  }
  // Signing comes last because the signature covers the subject, the extensions and the public
  // key. X509_REQ_sign returns the signature's length, hence the test against 0.
  if (X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return core::Fail(core::Error(TakeOpenSSLError("cannot sign the certificate request")));
  }
  // A null pointer makes i2d_X509_REQ allocate the buffer, which is copied and then released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) {
    return core::Fail(core::Error(TakeOpenSSLError("cannot encode the certificate request")));
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace quenzo::certs
