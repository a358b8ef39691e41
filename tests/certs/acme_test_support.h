// What the ACME tests share: base64url shorthands, and checking a JWS
// signature the way a CA does, with OpenSSL's own verifier.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "certs/jose.h"
#include "certs/x509.h"

namespace quenzo::certs::acme_test_support {

using Json = nlohmann::json;

inline std::string B64(std::string_view s) { return jose::Base64URL(s); }
// Decoded with OpenSSL's base64 decoder after mapping the URL alphabet back,
// as a CA would, so that the daemon's encoder is checked against another
// implementation.
inline std::string Unb64(std::string_view s) {
  std::string text(s);
  for (char& c : text) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      return "<bad base64url>";
    }
  }
  const std::size_t pad = (4 - text.size() % 4) % 4;
  if (pad == 3) {
    return "<bad base64url>";
  }
  text.append(pad, '=');
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) {
    return "<bad base64url>";
  }
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;
inline BN ToBN(std::string_view bytes) {
  return BN(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// A public key from its JWK members, built the way a CA would.
inline PKeyPtr KeyFromJWK(const Json& jwk) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  EVP_PKEY_CTX* ctx = nullptr;
  BN n, e;
  std::string point;
  if (jwk.value("kty", "") == "RSA") {
    n = ToBN(Unb64(jwk.value("n", "")));
    e = ToBN(Unb64(jwk.value("e", "")));
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  } else {
    point = std::string(1, '\x04') + Unb64(jwk.value("x", "")) + Unb64(jwk.value("y", ""));
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(ctx);
  return PKeyPtr(key);
}

// Checks a JWS signature with OpenSSL's verifier: r || s for ES256, the
// PKCS#1 v1.5 signature for RS256.
inline bool VerifyJWS(EVP_PKEY* key, std::string_view alg, std::string_view input, std::string sig) {
  if (alg == "ES256") {
    if (sig.size() != 64) {
      return false;
    }
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, ToBN(sig.substr(0, 32)).release(), ToBN(sig.substr(32)).release());
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    sig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
  } else if (alg != "RS256") {
    return false;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace quenzo::certs::acme_test_support
