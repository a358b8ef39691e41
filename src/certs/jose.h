// JSON Web Signature pieces that ACME needs: unpadded base64url, the public
// JWK of an account key and its SHA-256 thumbprint, the HTTP-01 key
// authorization, and request bodies in the flattened JWS JSON form. Account
// keys are ECDSA P-256 (ES256) or RSA (RS256).
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace quenzo::certs::jose {

// Unpadded base64url.
std::string Base64URL(std::string_view bytes);

// "ES256" for a P-256 key, "RS256" for an RSA key; an error for other keys.
core::Result<std::string> Algorithm(EVP_PKEY* key);

// The public JWK with only its required members, in lexicographic order and
// without whitespace: {"crv":"P-256","kty":"EC","x":..,"y":..} or
// {"e":..,"kty":"RSA","n":..}. This text is also what the thumbprint hashes.
core::Result<std::string> PublicJWK(EVP_PKEY* key);
// base64url(SHA-256(PublicJWK)).
core::Result<std::string> Thumbprint(EVP_PKEY* key);
// token "." thumbprint, the HTTP-01 response body.
core::Result<std::string> KeyAuthorization(std::string_view token, EVP_PKEY* key);

// The signature of `input` in JWS form: SHA-256 with PKCS#1 v1.5 for RSA,
// SHA-256 ECDSA as the 64 bytes r || s for P-256.
core::Result<std::string> Sign(EVP_PKEY* key, std::string_view input);

// A flattened JWS: {"protected":..,"payload":..,"signature":..}, where the
// protected header holds alg, nonce, url and either the account URL as kid
// or, when kid is empty, the public JWK. An empty payload stays empty
// (POST-as-GET).
core::Result<std::string> SignedBody(EVP_PKEY* key, std::string_view kid, std::string_view nonce, std::string_view url,
                                     std::string_view payload);

// True for a non-empty text of base64url characters only.
bool IsBase64URLToken(std::string_view text);

}  // namespace quenzo::certs::jose
