// X.509 and key handling for the certificate store on OpenSSL: key
// generation, PEM decoding and encoding, key-pair loading for TLS, and the
// record fields derived from a certificate.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace quenzo::certs {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// A certificate chain with the private key of its first certificate, ready
// to be served on a TLS handshake. Immutable once built; the OpenSSL objects
// are reference counted, so a handshake takes its own references.
struct TLSKeyPair {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;  // the certificates after the leaf, in file order
  PKeyPtr key;
};

// One PEM block: its type ("CERTIFICATE", "RSA PRIVATE KEY", ...) and the
// decoded bytes.
struct PEMBlock {
  std::string type;
  std::string der;
};

// The blocks of a PEM text in order; text around and between blocks is
// skipped. Decoding stops at the first malformed block.
std::vector<PEMBlock> DecodePEM(std::string_view text);
// The first block, or nullopt when the text holds none.
std::optional<PEMBlock> FirstPEMBlock(std::string_view text);

std::string EncodePEM(std::string_view type, std::string_view der);

// The message of OpenSSL's most recent error on this thread, or fallback when
// there is none; the thread's error queue is emptied.
std::string TakeOpenSSLError(std::string_view fallback);

// Key kinds the store generates.
enum class KeyKind { kRSA2048, kRSA4096, kECDSAP256 };
// The kind for a requested key-type text: "RSA-4096" and "ECDSA-P256"
// (without regard to case), everything else RSA-2048.
KeyKind KeyKindFor(std::string_view key_type);
core::Result<PKeyPtr> GenerateKey(KeyKind kind);

// A private key in its traditional PEM form: PKCS#1 "RSA PRIVATE KEY" for
// RSA, SEC 1 "EC PRIVATE KEY" for ECDSA; PKCS#8 "PRIVATE KEY" for other kinds.
core::Result<std::string> PrivateKeyPEM(EVP_PKEY* key);
core::Result<std::string> CertificatePEM(X509* cert);

// Private key DER in the named encodings, tried in this order.
enum class KeyEncoding { kPKCS1, kSEC1, kPKCS8 };
std::optional<PKeyPtr> ParsePrivateKeyDER(std::string_view der, std::initializer_list<KeyEncoding> order);

core::Result<X509Ptr> ParseCertificateDER(std::string_view der);

// Loads a certificate chain and a private key as a TLS key pair: every
// "CERTIFICATE" block of cert_pem in order, and the first block of key_pem
// whose type ends in "PRIVATE KEY" (PKCS#1, PKCS#8 or SEC 1), which must be
// the key of the first certificate.
core::Result<TLSKeyPair> LoadKeyPair(std::string_view cert_pem, std::string_view key_pem);

// SHA-256 of the DER form as 32 upper-case hex pairs joined by ':'.
std::string Fingerprint(X509* cert);

// The subject's (or issuer's) first common name, or "".
std::string SubjectCommonName(X509* cert);
std::string IssuerCommonName(X509* cert);
// The DNS names followed by the IP addresses of the alternative names.
std::vector<std::string> AlternativeNames(X509* cert);
bool IsCACertificate(X509* cert);
// "RSA", "ECDSA" or "Unknown" by the public key's algorithm.
std::string PublicKeyTypeText(X509* cert);
core::Time NotBefore(X509* cert);
core::Time NotAfter(X509* cert);

// What a new certificate says about itself.
struct CertificateTemplate {
  std::string common_name;
  std::string organization;
  std::string country;
  std::int64_t not_before_unix = 0;
  std::int64_t not_after_unix = 0;
  bool is_ca = false;
  bool server_auth = false;  // leaf only: server or client authentication
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // text forms that parse as IP addresses
};

// A serial number: 16 bytes from the cryptographic random source, read as
// an unsigned integer in [0, 2^128).
core::Result<std::string> RandomSerial();

// Builds and signs a certificate for subject_key with the serial (big-endian
// bytes). With no issuer it signs itself with subject_key; otherwise
// issuer_key, which must belong to issuer_cert, signs it.
core::Result<X509Ptr> BuildCertificate(const CertificateTemplate& t, std::string_view serial, EVP_PKEY* subject_key,
                                       X509* issuer_cert, EVP_PKEY* issuer_key);

}  // namespace quenzo::certs
