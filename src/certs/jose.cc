/*
 * Builds signed ACME requests and HTTP-01 answers from an OpenSSL key. Algorithm decides which
 * keys are accepted, and PublicJWK and Sign branch on its answer. PublicJWK's exact text feeds
 * Thumbprint, which feeds KeyAuthorization, while SignedBody joins the header, the payload and
 * Sign's result. The functions share no state, and failures come back as core::Result errors.
 */
#include "certs/jose.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "certs/x509.h"

namespace quenzo::certs::jose {

namespace {

// The position of a character is the 6-bit value it encodes. Values 62 and 63 are '-' and '_',
// where plain base64 has '+' and '/'.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNFree>;

struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

core::Error SSLError(std::string_view what) { return core::Error(TakeOpenSSLError(what)); }

// The group can be reported under its OpenSSL name or its NIST name, so both are accepted. The
// type check comes first because only EC keys should be asked for a curve.
bool IsP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return false;
  }
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &len) != 1) {
    return false;
  }
  return std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256";
}

// With bn starting as null OpenSSL allocates the number, and the returned BNPtr owns and frees it.
core::Result<BNPtr> BigParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1 || bn == nullptr) {
    return core::Fail(SSLError(core::Sprintf("cannot read key parameter %s", name)));
  }
  return BNPtr(bn);
}

// Big-endian bytes, left-padded with zeros to width (0: minimal length).
std::string BigBytes(const BIGNUM* bn, int width) {
  // The exponent 65537 with width 0 gives the three bytes 01 00 01; with width 4 it would give 00
  // 01 00 01.
  int n = width > 0 ? width : BN_num_bytes(bn);
  std::string out(static_cast<size_t>(n), '\0');
  if (width > 0) {
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), width);
  } else {
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  }
  return out;
}

}  // namespace

std::string Base64URL(std::string_view bytes) {
  std::string out;
  // This is 4n/3 rounded up: 1 byte needs 2 characters, 2 need 3, 3 need 4, and a 32-byte digest
  // needs 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise extend its sign
  // into the higher bits of v.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four groups of six: "Man" becomes "TWFu".
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes left over give two or three characters, with the missing low bits zero and no
  // '=' added: "M" becomes "TQ" and "Ma" becomes "TWE".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Padding '=' and '.' are refused too; the latter keeps the separator in a key authorization
// unambiguous.
bool IsBase64URLToken(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The null check here also covers PublicJWK and Sign, which call this before they touch the key.
core::Result<std::string> Algorithm(EVP_PKEY* key) {
  if (key == nullptr) {
    return core::Fail(core::Invalid("no key"));
  }
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    return std::string("RS256");
  }
  if (IsP256(key)) {
    return std::string("ES256");
  }
  return core::Fail(core::Invalid("unsupported account key type"));
}

core::Result<std::string> PublicJWK(EVP_PKEY* key) {
  auto alg = Algorithm(key);
  if (!alg) {
    return core::Fail(alg.error());
  }
  // Built by hand: the member order and the absence of whitespace are part
  // of the thumbprint.
  if (*alg == "RS256") {
    auto n = BigParam(key, OSSL_PKEY_PARAM_RSA_N);
    if (!n) {
      return core::Fail(n.error());
    }
    auto e = BigParam(key, OSSL_PKEY_PARAM_RSA_E);
    if (!e) {
      return core::Fail(e.error());
    }
    // Both integers use minimal length, because a JWK carries them without leading zero bytes;
    // padding would change the thumbprint.
    return R"({"e":")" + Base64URL(BigBytes(e->get(), 0)) + R"(","kty":"RSA","n":")" +
           Base64URL(BigBytes(n->get(), 0)) + R"("})";
  }
  // Algorithm returns only two names, so the key is P-256 from here on.
  auto x = BigParam(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) {
    return core::Fail(x.error());
  }
  auto y = BigParam(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) {
    return core::Fail(y.error());
  }
  // Coordinates are always 32 bytes, so 43 characters each. A coordinate that starts with a zero
  // byte would come out shorter at minimal length, giving a wrong JWK and thumbprint.
  return R"({"crv":"P-256","kty":"EC","x":")" + Base64URL(BigBytes(x->get(), 32)) + R"(","y":")" +
         Base64URL(BigBytes(y->get(), 32)) + R"("})";
}

core::Result<std::string> Thumbprint(EVP_PKEY* key) {
  auto jwk = PublicJWK(key);
  if (!jwk) {
    return core::Fail(jwk.error());
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(jwk->data()), jwk->size(), digest.data());
  return Base64URL(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

core::Result<std::string> KeyAuthorization(std::string_view token, EVP_PKEY* key) {
  if (!IsBase64URLToken(token)) {
    return core::Fail(core::Invalid("challenge token %q is not base64url", token));
  }
  auto thumb = Thumbprint(key);
  if (!thumb) {
    return core::Fail(thumb.error());
  }
  std::string out(token);
  out += '.';
  out += *thumb;
  return out;
}

core::Result<std::string> Sign(EVP_PKEY* key, std::string_view input) {
  auto alg = Algorithm(key);
  if (!alg) {
    return core::Fail(alg.error());
  }
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return core::Fail(SSLError("cannot start signing"));
  }
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // With a null buffer this call only reports the largest possible signature size. A DER ECDSA
  // signature is often shorter, so sig is cut to the real length after the second call.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size()) != 1) {
    return core::Fail(SSLError("cannot sign"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data, input.size()) != 1) {
    return core::Fail(SSLError("cannot sign"));
  }
  sig.resize(len);
  if (*alg == "RS256") {
    return sig;
  }
  // OpenSSL gives ECDSA signatures in DER; JWS wants r and s as two
  // fixed-width integers.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  // d2i_ECDSA_SIG advances the pointer it is given, hence the separate p.
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  if (es == nullptr) {
    return core::Fail(SSLError("cannot decode ECDSA signature"));
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to es, so their bytes must be copied out before es is freed.
  ECDSA_SIG_get0(es, &r, &s);
  std::string raw = BigBytes(r, 32) + BigBytes(s, 32);
  ECDSA_SIG_free(es);
  return raw;
}

core::Result<std::string> SignedBody(EVP_PKEY* key, std::string_view kid, std::string_view nonce, std::string_view url,
                                     std::string_view payload) {
  auto alg = Algorithm(key);
  if (!alg) {
    return core::Fail(alg.error());
  }
  nlohmann::ordered_json header;
  header["alg"] = *alg;
  if (kid.empty()) {
    auto jwk = PublicJWK(key);
    if (!jwk) {
      return core::Fail(jwk.error());
    }
    // Parsed so that the key is embedded as a JSON object, not as a quoted string; ordered_json
    // keeps the member order.
    header["jwk"] = nlohmann::ordered_json::parse(*jwk);
  } else {
    header["kid"] = std::string(kid);
  }
  header["nonce"] = std::string(nonce);
  header["url"] = std::string(url);
  // With the replace handler, invalid UTF-8 in the nonce, kid or url is substituted instead of
  // making dump throw.
  const std::string protected64 =
      Base64URL(header.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  const std::string payload64 = Base64URL(payload);
  // The signature covers these two encoded strings joined by '.', and the body must carry the same
  // strings. Encoding the header a second time could yield other bytes and break verification.
  auto sig = Sign(key, protected64 + "." + payload64);
  if (!sig) {
    return core::Fail(sig.error());
  }
  nlohmann::ordered_json body;
  body["protected"] = protected64;
  body["payload"] = payload64;
  body["signature"] = Base64URL(*sig);
  // The three values are base64url, hence ASCII, so the default strict UTF-8 check has nothing to
  // reject.
  return body.dump();
}

}  // namespace quenzo::certs::jose
