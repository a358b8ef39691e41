// The type-specific key decoders (d2i_RSAPrivateKey, d2i_ECPrivateKey) are
// an order of magnitude faster than the generic decoder framework, and a key
// pair is parsed on every TLS handshake, so this file uses them on purpose.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "certs/x509.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "core/validate.h"

namespace quenzo::certs {

namespace {

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;

// Keeps the thread's OpenSSL error queue as it was on entry: parsing that is
// expected to fail must not leave errors behind for a TLS connection that
// later reads the queue on the same thread.
class ErrorMark {
 public:
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  // A copied mark would pop the queue a second time when destroyed and could remove errors that
  // were queued before the scope began, so copying is ruled out.
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

// The BIO reads the caller's bytes in place without copying them, so text must outlive the
// returned pointer. A null result means that the text is too long or that OpenSSL could not create
// the BIO.
BIOPtr MemoryReader(std::string_view text) {
  // BIO_new_mem_buf takes an int length and treats a negative one as "use strlen". A size past
  // INT_MAX could turn negative in the cast, and a string_view need not end in a zero byte.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    return nullptr;
  }
  return BIOPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// BIO_get_mem_data only lends a pointer into the BIO's own buffer, so the bytes are copied out
// before the caller's BIOPtr frees it. An empty buffer gives an empty string.
std::string DrainBIO(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap round for a suffix
  // longer than s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Changes only a to z and leaves every other byte alone, so the result does not depend on the
// process locale as toupper would.
std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

core::Time FromASN1Time(const ASN1_TIME* t) {
  std::tm tm{};
  // Null has to be caught here because ASN1_TIME_to_tm takes a null time to mean the current time.
  // A missing or unreadable time becomes a default core::Time instead.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return core::Time();
  }
  // The broken-down time is in UTC, so timegm converts it; mktime would shift it by the host's
  // time zone.
  return core::Time::FromUnix(timegm(&tm));
}

std::string ASN1Text(const ASN1_STRING* s) {
  if (s == nullptr) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::string NameCommonName(const X509_NAME* name) {
  if (name == nullptr) {
    return "";
  }
  // Starting from -1 searches from the first entry, so a name with several common names yields the
  // first one.
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) {
    return "";
  }
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // Names may be stored in other string types, such as BMPString or Latin-1 text, and this
  // converts them to UTF-8 in a newly allocated buffer that must be released with OPENSSL_free. If
  // conversion fails, the raw bytes are returned rather than nothing.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) {
    ERR_clear_error();
    return ASN1Text(data);
  }
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Builds the error for a failed OpenSSL call and empties the thread's queue in doing so. Errors
// caused by the caller's input are made with core::Invalid or kInvalid instead, so the two can be
// told apart.
core::Error SSLFail(std::string_view what) { return core::Error(TakeOpenSSLError(what)); }

// Adds one text extension that takes no user input ("critical,CA:TRUE").
core::Result<void> AddConfExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) {
    return core::Fail(SSLFail(core::Sprintf("cannot build extension %s", OBJ_nid2sn(nid))));
  }
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy of the extension, so this one is freed whether or not the
  // call succeeded.
  X509_EXTENSION_free(ext);
  if (ok != 1) {
    return core::Fail(SSLFail("cannot add extension"));
  }
  return {};
}

// The alternative names built directly as ASN.1, so that no text of a
// request is ever read as extension configuration.
core::Result<void> AddAlternativeNames(X509* cert, const CertificateTemplate& t) {
  if (t.dns_names.empty() && t.ip_addresses.empty()) {
    return {};
  }
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (names == nullptr) {
    return core::Fail(SSLFail("out of memory"));
  }
  // Until the list is encoded, this function owns names and every entry already pushed;
  // GENERAL_NAMES_free releases them all. Each early return after this point must free the list
  // once.
  auto fail = [&](std::string_view what) {
    GENERAL_NAMES_free(names);
    return core::Fail(SSLFail(what));
  };
  // Appends one name to the list. Up to GENERAL_NAME_set0_value the string and its wrapper are
  // separate and both need freeing; after it the wrapper owns the string, so a failed push frees
  // only the wrapper. After a successful push the list owns both.
  auto push = [&](int type, const void* data, std::size_t len) -> bool {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    if (gn == nullptr || s == nullptr || ASN1_STRING_set(s, data, static_cast<int>(len)) != 1) {
      GENERAL_NAME_free(gn);
      ASN1_STRING_free(s);
      return false;
    }
    GENERAL_NAME_set0_value(gn, type, s);
    if (sk_GENERAL_NAME_push(names, gn) == 0) {
      GENERAL_NAME_free(gn);
      return false;
    }
    return true;
  };
  for (const auto& dns : t.dns_names) {
    // The length is narrowed to int inside push, so a longer name is rejected before the cast can
    // change its value.
    if (dns.size() > INT_MAX || !push(GEN_DNS, dns.data(), dns.size())) {
      return fail("cannot add DNS name");
    }
  }
  for (const auto& text : t.ip_addresses) {
    auto ip = core::ParseIP(text);
    if (!ip) {
      GENERAL_NAMES_free(names);
      return core::Fail(core::Invalid("invalid IP address %q", text));
    }
    core::IPAddress a = ip->Unmap();
    if (!push(GEN_IPADD, a.bytes.data(), a.Is4() ? 4 : 16)) {
      return fail("cannot add IP address");
    }
  }
  // This encodes the list to DER inside the certificate and does not take ownership of it, hence
  // the free on the next line in both outcomes.
  int ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  if (ok != 1) {
    return core::Fail(SSLFail("cannot add alternative names"));
  }
  return {};
}

// 9999-12-31T23:59:59Z, the last second a certificate time can express.
constexpr std::int64_t kLastCertificateSecond = 253402300799;

core::Result<void> SetTime(ASN1_TIME* field, std::int64_t unix_seconds, std::string_view which) {
  // The upper limit is tested before the conversion because a year past 9999 does not fit the
  // four-digit year of a certificate time. One second more, 253402300800, is already refused.
  if (unix_seconds > kLastCertificateSecond || ASN1_TIME_set(field, static_cast<time_t>(unix_seconds)) == nullptr ||
      ASN1_TIME_check(field) != 1) {
    ERR_clear_error();
    return core::Fail(core::Invalid("days: validity %s is out of range", which));
  }
  return {};
}

core::Result<void> AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  // An empty value leaves the attribute out of the subject altogether, rather than adding an empty
  // one.
  if (value.empty()) {
    return {};
  }
  // The value is read as UTF-8, and OpenSSL applies its size limits for the attribute: a country
  // must be exactly 2 characters, so "DE" passes and "DEU" fails. The -1 and 0 append the value as
  // a new entry of its own, which keeps the order of the calls.
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return core::Fail(
        core::Errorf(core::ErrorKind::kInvalid, "subject %s %q: %s", field, value, TakeOpenSSLError("not allowed")));
  }
  return {};
}

}  // namespace

std::string TakeOpenSSLError(std::string_view fallback) {
  // ERR_get_error returns the oldest entry in the queue, which is usually the root cause, with
  // later entries added as the failure passed up through the callers. The rest are then discarded,
  // including any that were queued before the failing call.
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) {
    return std::string(fallback);
  }
  const char* reason = ERR_reason_error_string(first);
  const char* lib = ERR_lib_error_string(first);
  std::string text;
  if (lib != nullptr) {
    text += lib;
    text += ": ";
  }
  text += reason != nullptr ? reason : core::Sprintf("error %x", first);
  return text;
}

std::vector<PEMBlock> DecodePEM(std::string_view text) {
  std::vector<PEMBlock> blocks;
  BIOPtr bio = MemoryReader(text);
  if (!bio) {
    return blocks;
  }
  // The loop ends by letting a read fail, and even a well-formed text leaves a "no start line"
  // error at its end. The mark removes that error on return.
  ErrorMark mark;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // On success the three buffers belong to this function and are freed below. PEM_read_bio does
    // not decrypt: the header is dropped, so the block of a passphrase-protected traditional key
    // holds its encrypted bytes.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      break;  // no further block, or a malformed one
    }
    blocks.push_back(PEMBlock{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return blocks;
}

std::optional<PEMBlock> FirstPEMBlock(std::string_view text) {
  BIOPtr bio = MemoryReader(text);
  if (!bio) {
    return std::nullopt;
  }
  ErrorMark mark;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return std::nullopt;
  }
  PEMBlock block{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  std::string t(type);
  PEM_write_bio(bio.get(), t.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return DrainBIO(bio.get());
}

KeyKind KeyKindFor(std::string_view key_type) {
  // The comparison uses the upper-case form, so "ecdsa-p256" selects the P-256 kind, while an
  // empty or unknown text falls through to RSA-2048.
  std::string upper = ToUpperASCII(key_type);
  if (upper == "RSA-4096") {
    return KeyKind::kRSA4096;
  }
  if (upper == "ECDSA-P256") {
    return KeyKind::kECDSAP256;
  }
  return KeyKind::kRSA2048;
}

core::Result<PKeyPtr> GenerateKey(KeyKind kind) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case KeyKind::kRSA2048:
      // The trailing arguments are variadic, so the compiler does not convert them. OpenSSL reads
      // a size_t for RSA, and a plain int literal could be read wrongly; for EC it reads a curve
      // name instead.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
    case KeyKind::kRSA4096:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(4096));
      break;
    case KeyKind::kECDSAP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
  }
  if (key == nullptr) {
    return core::Fail(SSLFail("key generation failed"));
  }
  return PKeyPtr(key);
}

core::Result<std::string> PrivateKeyPEM(EVP_PKEY* key) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  int id = EVP_PKEY_get_base_id(key);
  int ok = 0;
  // Only these two key kinds have the traditional form written here; the others go out as PKCS#8.
  // Both calls pass no cipher, so the PEM text holds the key unencrypted.
  if (id == EVP_PKEY_RSA || id == EVP_PKEY_EC) {
    ok = PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    ok = PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  if (ok != 1) {
    return core::Fail(SSLFail("cannot encode private key"));
  }
  return DrainBIO(bio.get());
}

core::Result<std::string> CertificatePEM(X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) {
    return core::Fail(SSLFail("cannot encode certificate"));
  }
  return DrainBIO(bio.get());
}

std::optional<PKeyPtr> ParsePrivateKeyDER(std::string_view der, std::initializer_list<KeyEncoding> order) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return std::nullopt;
  }
  // Trying encodings in turn means that failed attempts are normal. The mark drops their errors
  // even when a later encoding succeeds.
  ErrorMark mark;
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const long len = static_cast<long>(der.size());
  for (KeyEncoding enc : order) {
    // The d2i functions advance the pointer they are given, so each attempt starts from a fresh
    // copy of begin. In the cases below, continue leaves the switch and goes on to the next
    // encoding.
    const unsigned char* p = begin;
    switch (enc) {
      case KeyEncoding::kPKCS1: {
        RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, len);
        if (rsa == nullptr) {
          continue;
        }
        PKeyPtr key(EVP_PKEY_new());
        // A successful assign hands rsa over to key, which then frees it. If the assign fails, or
        // key is null, rsa is still owned here and has to be freed by hand. The EC case follows
        // the same rule.
        if (!key || EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
          RSA_free(rsa);
          continue;
        }
        return key;
      }
      case KeyEncoding::kSEC1: {
        EC_KEY* ec = d2i_ECPrivateKey(nullptr, &p, len);
        if (ec == nullptr) {
          continue;
        }
        PKeyPtr key(EVP_PKEY_new());
        if (!key || EVP_PKEY_assign_EC_KEY(key.get(), ec) != 1) {
          EC_KEY_free(ec);
          continue;
        }
        return key;
      }
      case KeyEncoding::kPKCS8: {
        PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
        if (p8 == nullptr) {
          continue;
        }
        // The new key does not depend on the PKCS#8 structure, so that structure is freed before
        // the result is checked.
        EVP_PKEY* key = EVP_PKCS82PKEY(p8);
        PKCS8_PRIV_KEY_INFO_free(p8);
        if (key == nullptr) {
          continue;
        }
        return PKeyPtr(key);
      }
    }
  }
  return std::nullopt;
}

core::Result<X509Ptr> ParseCertificateDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    return core::Fail(core::Error(TakeOpenSSLError("malformed certificate"), core::ErrorKind::kInvalid));
  }
  return X509Ptr(cert);
}

core::Result<TLSKeyPair> LoadKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  TLSKeyPair pair;
  for (auto& block : DecodePEM(cert_pem)) {
    // Blocks of other types are skipped, so certificate and key may come from one combined text. A
    // CERTIFICATE block that does not parse fails the whole load instead of being left out of the
    // chain.
    if (block.type != "CERTIFICATE") {
      continue;
    }
    auto cert = ParseCertificateDER(block.der);
    if (!cert) {
      return core::Fail(core::Errorf(core::ErrorKind::kInvalid, "failed to parse certificate: %w", cert.error()));
    }
    if (!pair.leaf) {
      pair.leaf = std::move(*cert);
    } else {
      pair.chain.push_back(std::move(*cert));
    }
  }
  if (!pair.leaf) {
    return core::Fail(core::Invalid("no certificate found in the certificate PEM data"));
  }
  std::optional<PEMBlock> key_block;
  for (auto& block : DecodePEM(key_pem)) {
    // The leading space admits "RSA PRIVATE KEY" and "EC PRIVATE KEY" and passes over blocks such
    // as "EC PARAMETERS", which often precede an EC key. "ENCRYPTED PRIVATE KEY" matches too, but
    // none of the encodings tried below can read it, so it ends as an unrecognized format. Later
    // key blocks are not tried.
    if (block.type == "PRIVATE KEY" || EndsWith(block.type, " PRIVATE KEY")) {
      key_block = std::move(block);
      break;
    }
  }
  if (!key_block) {
    return core::Fail(core::Invalid("no private key found in the key PEM data"));
  }
  // The encoding is found by trying to parse the bytes, not from the block's label, so a key under
  // another private key label still loads.
  auto key = ParsePrivateKeyDER(key_block->der, {KeyEncoding::kPKCS1, KeyEncoding::kPKCS8, KeyEncoding::kSEC1});
  if (!key) {
    return core::Fail(core::Invalid("unrecognized private key format"));
  }
  pair.key = std::move(*key);
  {
    ErrorMark mark;
    // EVP_PKEY_eq returns 0 for different keys and negative values for different or unsupported
    // key types, so only 1 counts as a match. Without this check a wrong key would show up only
    // when a handshake tried to sign with it.
    if (EVP_PKEY_eq(X509_get0_pubkey(pair.leaf.get()), pair.key.get()) != 1) {
      return core::Fail(core::Invalid("private key does not match the certificate's public key"));
    }
  }
  return pair;
}

std::string Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) {
    ERR_clear_error();
    // If the digest fails, 32 zero bytes stand in for it, so the text keeps its usual length and
    // shape: "00:00:" and so on.
    len = 32;
    std::fill(md, md + len, 0);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 3);
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) {
      out += ':';
    }
    // The high four bits give the first digit and the low four the second: 0xA7 becomes index 10,
    // 'A', then index 7, '7'. With 32 bytes and 31 colons the text is 95 characters long.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

std::string SubjectCommonName(X509* cert) { return NameCommonName(X509_get_subject_name(cert)); }
std::string IssuerCommonName(X509* cert) { return NameCommonName(X509_get_issuer_name(cert)); }

// Gathers DNS names and addresses in separate lists while walking the extension once, then joins
// them, so DNS names come first whatever their order in the certificate. Other kinds, such as
// e-mail addresses and URIs, are left out.
std::vector<std::string> AlternativeNames(X509* cert) {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  ErrorMark mark;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // Null covers a missing extension as well as one that is repeated or cannot be decoded; each
  // gives an empty list, not an error.
  if (names == nullptr) {
    return dns;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    // The cast holds only for the string-based kinds, so value must not be used before type has
    // been checked.
    const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    if (type == GEN_DNS) {
      dns.push_back(ASN1Text(value));
    } else if (type == GEN_IPADD) {
      // The byte length tells the address family, and an address of any length other than 4 or 16
      // is skipped. A mapped IPv6 address is shown as IPv4, matching the form AddAlternativeNames
      // writes.
      const int n = ASN1_STRING_length(value);
      char buf[INET6_ADDRSTRLEN] = {};
      if (n == 4 && inet_ntop(AF_INET, ASN1_STRING_get0_data(value), buf, sizeof buf) != nullptr) {
        ips.emplace_back(buf);
      } else if (n == 16 && inet_ntop(AF_INET6, ASN1_STRING_get0_data(value), buf, sizeof buf) != nullptr) {
        core::IPAddress a{AF_INET6, {}};
        std::copy_n(ASN1_STRING_get0_data(value), 16, a.bytes.begin());
        ips.push_back(a.Unmap().ToString());
      }
    }
  }
  GENERAL_NAMES_free(names);
  dns.insert(dns.end(), ips.begin(), ips.end());
  return dns;
}

bool IsCACertificate(X509* cert) {
  ErrorMark mark;
  // The flag comes from the basic constraints extension, so a certificate without that extension
  // is not counted as a CA, even if it is self-signed.
  return (X509_get_extension_flags(cert) & EXFLAG_CA) != 0;
}

std::string PublicKeyTypeText(X509* cert) {
  // The key is borrowed from the certificate and must not be freed. It is null when the algorithm
  // is unsupported or the key cannot be decoded.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  ERR_clear_error();
  if (key == nullptr) {
    return "Unknown";
  }
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return "RSA";
    case EVP_PKEY_EC:
      return "ECDSA";
    default:
      return "Unknown";
  }
}

core::Time NotBefore(X509* cert) { return FromASN1Time(X509_get0_notBefore(cert)); }
core::Time NotAfter(X509* cert) { return FromASN1Time(X509_get0_notAfter(cert)); }

core::Result<std::string> RandomSerial() {
  std::string bytes(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
    return core::Fail(SSLFail("random source failed"));
  }
  return bytes;
}

core::Result<X509Ptr> BuildCertificate(const CertificateTemplate& t, std::string_view serial, EVP_PKEY* subject_key,
                                       X509* issuer_cert, EVP_PKEY* issuer_key) {
  ErrorMark mark;
  // True when exactly one of the two is null. Both null means self-signed and both set means
  // signed by an issuer; half a pair is refused before anything is built.
  if ((issuer_cert == nullptr) != (issuer_key == nullptr)) {
    return core::Fail(core::Invalid("an issuer needs both its certificate and its key"));
  }
  EVP_PKEY* signer = issuer_key != nullptr ? issuer_key : subject_key;
  // A certificate signed with a key other than the issuer's would be built without complaint but
  // would fail verification against issuer_cert, so the pair is checked first.
  if (issuer_cert != nullptr && X509_check_private_key(issuer_cert, issuer_key) != 1) {
    ERR_clear_error();
    return core::Fail(core::Invalid("the CA's private key does not match its certificate"));
  }

  X509Ptr cert(X509_new());
  // Extensions are allowed only in version 3 certificates, so the version is set before any are
  // added.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return core::Fail(SSLFail("out of memory"));
  }

  // The bytes are read as an unsigned number, so {0x01, 0x00} becomes 256. A set top bit does not
  // make the serial negative: the DER form gains a leading zero byte, and a 16-byte serial takes
  // at most 17.
  BIGNUM* bn =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()), nullptr);
  bool serial_ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!serial_ok) {
    return core::Fail(SSLFail("cannot set serial number"));
  }

  if (auto r = SetTime(X509_getm_notBefore(cert.get()), t.not_before_unix, "start"); !r) {
    return core::Fail(r.error());
  }
  if (auto r = SetTime(X509_getm_notAfter(cert.get()), t.not_after_unix, "end"); !r) {
    return core::Fail(r.error());
  }

  // This points into the new certificate, so the entries added below change its subject directly
  // and nothing needs freeing.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  for (auto [field, value] : {std::pair{"C", &t.country}, {"O", &t.organization}, {"CN", &t.common_name}}) {
    if (auto r = AddNameEntry(subject, field, *value); !r) {
      return core::Fail(r.error());
    }
  }
  // For a self-signed certificate the issuer is its own subject. X509_set_issuer_name copies the
  // name, so this must come after the subject entries are added, or the issuer would stay empty.
  X509_NAME* issuer = issuer_cert != nullptr ? X509_get_subject_name(issuer_cert) : subject;
  if (X509_set_issuer_name(cert.get(), issuer) != 1 || X509_set_pubkey(cert.get(), subject_key) != 1) {
    return core::Fail(SSLFail("cannot set names"));
  }

  X509V3_CTX ctx;
  // The context tells the extension builder which certificates to take keys from: "hash" uses the
  // public key of the new certificate, which must therefore be set already, and "keyid" uses the
  // issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer_cert != nullptr ? issuer_cert : cert.get(), cert.get(), nullptr, nullptr, 0);
  // For a CA the template's alternative names and server_auth are not used; only the leaf branch
  // writes them.
  if (t.is_ca) {
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              {NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"},
                              {NID_subject_key_identifier, "hash"}}) {
      if (auto r = AddConfExtension(cert.get(), &ctx, nid, value); !r) {
        return core::Fail(r.error());
      }
    }
  } else {
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                              {NID_ext_key_usage, t.server_auth ? "serverAuth" : "clientAuth"},
                              {NID_subject_key_identifier, "hash"}}) {
      if (auto r = AddConfExtension(cert.get(), &ctx, nid, value); !r) {
        return core::Fail(r.error());
      }
    }
    // A self-signed leaf has no separate issuer to point to, so it gets no authority key
    // identifier.
    if (issuer_cert != nullptr) {
      if (auto r = AddConfExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid"); !r) {
        return core::Fail(r.error());
      }
    }
    if (auto r = AddAlternativeNames(cert.get(), t); !r) {
      return core::Fail(r.error());
    }
  }

  const int signer_id = EVP_PKEY_get_base_id(signer);
  // Ed25519 and Ed448 hash internally as part of signing, and OpenSSL rejects a separate digest
  // for them, so null is passed. The choice follows the signer's key, not the subject's: an RSA CA
  // signing for another kind of key still uses SHA-256.
  const EVP_MD* md = signer_id == EVP_PKEY_ED25519 || signer_id == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers all the fields and extensions set above;
  // changing one afterwards would make it invalid. X509_sign returns the signature's size, so zero
  // or less means failure.
  if (X509_sign(cert.get(), signer, md) <= 0) {
    return core::Fail(SSLFail("signing failed"));
  }
  return cert;
}

}  // namespace quenzo::certs
