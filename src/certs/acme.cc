/*
 * Obtains a certificate from an ACME CA for one domain and stores it, proving control of the
 * domain with an http-01 challenge. IssueLetsEncrypt runs the whole exchange in order: check the
 * input, make an account key, register, order, answer the challenges, finalize with a CSR, then
 * check and commit the result. The challenge answers go into the CertManager's own table while the
 * order runs and are taken out on return. The IssueContext given to the client carries a deadline
 * and a stop token, and its Check turns either into a fixed error.
 */
#include "certs/acme.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "certs/acme_client.h"
#include "certs/cert_manager.h"
#include "certs/jose.h"
#include "certs/x509.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/validate.h"
#include "logging/log_store.h"

namespace quenzo::certs {

// The strings are the JSON keys, so changing one changes the request format; an empty comment is
// left out when written.
QUENZO_JSON_DEFINE(LetsEncryptRequest, F("name", &LetsEncryptRequest::name), F("domain", &LetsEncryptRequest::domain),
                   F("email", &LetsEncryptRequest::email), F("staging", &LetsEncryptRequest::staging),
                   F("comment", &LetsEncryptRequest::comment, kOmitEmpty));

namespace {

// An unset variable and one that is empty or only blanks both give the fallback, so a setting of "
// " counts as absent.
std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) {
    return fallback;
  }
  std::string text(core::TrimSpace(v));
  return text.empty() ? fallback : text;
}

// Removes the challenge tokens it was given from the store's table when it
// goes out of scope, whichever way the issuance ends.
class ChallengeTokens {
 public:
  explicit ChallengeTokens(CertManager& store) : store_(store) {}
  ~ChallengeTokens() {
    for (const auto& token : tokens_) {
      store_.UnregisterHTTP01Challenge(token);
    }
  }
  // A copy would unregister the same tokens when it was destroyed, while the order might still
  // need them.
  ChallengeTokens(const ChallengeTokens&) = delete;
  ChallengeTokens& operator=(const ChallengeTokens&) = delete;

  void Register(const std::string& token, const std::string& key_authorization) {
    // Recorded before it is registered, so the destructor covers the token even if the
    // registration throws.
    tokens_.push_back(token);
    store_.RegisterHTTP01Challenge(token, key_authorization);
  }

 private:
  CertManager& store_;
  std::vector<std::string> tokens_;
};

}  // namespace

AcmeOptions AcmeOptions::FromEnvironment() {
  AcmeOptions o;
  std::string dir = EnvOr(kDirectoryEnv, "");
  // One override replaces both directories: staging and production requests then go to the same
  // server.
  if (!dir.empty()) {
    o.production_directory = dir;
    o.staging_directory = dir;
  }
  o.ca_bundle = EnvOr(kCABundleEnv, o.ca_bundle);
  return o;
}

// The error is built on the first call and lives until the program ends, so callers may hold the
// reference.
const core::Error& ErrDeadlineExceeded() {
  static const core::Error e = core::Error::Sentinel("deadline exceeded", core::ErrorKind::kUnavailable);
  return e;
}

const core::Error& ErrCanceled() {
  static const core::Error e = core::Error::Sentinel("canceled", core::ErrorKind::kUnavailable);
  return e;
}

IssueContext IssueContext::WithTimeout(std::chrono::steady_clock::duration timeout, std::stop_token stop) {
  IssueContext ctx;
  // The steady clock keeps the timeout correct when the system time is changed during an order.
  ctx.deadline = std::chrono::steady_clock::now() + timeout;
  ctx.stop = std::move(stop);
  return ctx;
}

core::Result<void> IssueContext::Check() const {
  // Tested before the deadline: when both apply, the caller sees "canceled". The deadline instant
  // itself already counts as exceeded, so a timeout of 0 fails at the first check.
  if (stop.stop_requested()) {
    return core::Fail(ErrCanceled());
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    return core::Fail(ErrDeadlineExceeded());
  }
  return {};
}

core::Result<CertificateInfo> CertManager::IssueLetsEncrypt(const IssueContext& ctx, const LetsEncryptRequest& req,
                                                            const AcmeOptions& options) {
  const std::string domain(core::TrimSpace(req.domain));
  const std::string email(core::TrimSpace(req.email));
  if (domain.empty()) {
    return core::Fail(core::Invalid("domain is required for Let's Encrypt"));
  }
  // The domain goes into the log, the request to the CA and the
  // certificate: only a DNS name is taken.
  if (!core::IsHostName(domain)) {
    return core::Fail(core::Invalid("invalid domain %q: a DNS name is required", domain));
  }
  if (auto r = core::CheckTextLength("comment", req.comment); !r) {
    return core::Fail(r.error());
  }
  std::string requested(core::TrimSpace(req.name));
  if (requested.empty()) {
    requested = domain;
  }
  // The name is checked now, before anything is asked of the CA, and again
  // when the certificate is stored.
  auto name = CheckNewName(requested);
  if (!name) {
    return core::Fail(name.error());
  }

  logging::Log("certs,info", "Starting Let's Encrypt order for domain %s (Staging=%t)", domain, req.staging);

  // A fresh account key for each call. It must outlive the client, which gets the raw handle, and
  // it also signs for the challenges below: a key authorization made with another key would not
  // match the registered account.
  auto account_key = GenerateKey(KeyKind::kECDSAP256);
  if (!account_key) {
    return core::Fail(core::Errorf("failed generating ACME account key: %w", account_key.error()));
  }
  AcmeClient client(account_key->get(), req.staging ? options.staging_directory : options.production_directory,
                    options.ca_bundle, ctx);

  std::vector<std::string> contacts;
  if (!email.empty()) {
    contacts.push_back("mailto:" + email);
  }
  // An account that already exists is no failure. It is recognized by the message text, so the
  // wording in the client's error must keep "already exists".
  if (auto reg = client.Register(contacts); !reg && reg.error().Message().find("already exists") == std::string::npos) {
    return core::Fail(core::Errorf("failed registering ACME account: %w", reg.error()));
  }

  auto order = client.AuthorizeOrder(domain);
  if (!order) {
    return core::Fail(core::Errorf("failed requesting order for %s: %w", domain, order.error()));
  }

  // Declared before any token is registered: its destructor removes them on
  // every way out of this function.
  ChallengeTokens tokens(*this);
  for (const auto& url : order->authorizations) {
    auto authz = client.GetAuthorization(url);
    if (!authz) {
      return core::Fail(core::Errorf("failed getting authorization %s: %w", url, authz.error()));
    }
    // The CA may already hold a valid authorization for the domain; there is then no challenge to
    // answer.
    if (authz->status == "valid") {
      continue;
    }
    // Points into authz->challenges, so it is good only within this turn of the loop.
    const AcmeChallenge* chosen = nullptr;
    for (const auto& ch : authz->challenges) {
      if (ch.type == "http-01") {
        chosen = &ch;
        break;
      }
    }
    if (chosen == nullptr) {
      return core::Fail(core::NotFound("no http-01 challenge available for domain %s", domain));
    }
    auto key_auth = jose::KeyAuthorization(chosen->token, account_key->get());
    if (!key_auth) {
      return core::Fail(core::Errorf("failed generating challenge response: %w", key_auth.error()));
    }
    // The answer must be in place before Accept, which tells the CA that it may come and fetch it.
    tokens.Register(chosen->token, *key_auth);
    if (auto accepted = client.Accept(chosen->url); !accepted) {
      return core::Fail(core::Errorf("failed accepting challenge: %w", accepted.error()));
    }
    if (auto valid = client.WaitAuthorization(chosen->url); !valid) {
      return core::Fail(core::Errorf("ACME authorization failed for %s: %w", domain, valid.error()));
    }
  }

  // A key of its own, since ACME does not allow the account key in the CSR. The kind must agree
  // with the key_type text recorded below.
  auto cert_key = GenerateKey(KeyKind::kRSA2048);
  if (!cert_key) {
    return core::Fail(core::Errorf("failed generating certificate key: %w", cert_key.error()));
  }
  auto csr = CreateCSR(domain, cert_key->get());
  if (!csr) {
    return core::Fail(core::Errorf("failed creating CSR: %w", csr.error()));
  }
  auto issued = client.FinalizeOrder(*order, *csr);
  if (!issued) {
    return core::Fail(core::Errorf("failed finalizing ACME order: %w", issued.error()));
  }
  // The chain may come with the finalize answer; only when it did not is it fetched from the URL.
  // With neither, the next check fails the order, and front() below relies on that check.
  if (issued->chain.empty() && !issued->certificate_url.empty()) {
    auto chain = client.FetchCertificate(issued->certificate_url);
    if (!chain) {
      return core::Fail(core::Errorf("failed fetching issued cert: %w", chain.error()));
    }
    issued->chain = std::move(*chain);
  }
  if (issued->chain.empty()) {
    return core::Fail(core::Errorf("failed fetching issued cert: %w", core::Error("the CA returned no certificate")));
  }

  // The chain as the CA sent it, leaf first. A leaf that does not parse, or
  // that is not for the key made above, is of no use and is not stored.
  std::string cert_pem;
  for (const auto& der : issued->chain) {
    cert_pem += EncodePEM("CERTIFICATE", der);
  }
  auto leaf = ParseCertificateDER(issued->chain.front());
  if (!leaf) {
    return core::Fail(core::Errorf("failed to parse issued certificate: %w", leaf.error()));
  }
  auto key_pem = PrivateKeyPEM(cert_key->get());
  if (!key_pem) {
    return core::Fail(core::Errorf("failed generating certificate key: %w", key_pem.error()));
  }
  if (auto pair = LoadKeyPair(cert_pem, *key_pem); !pair) {
    return core::Fail(core::Errorf("issued certificate does not match its key: %w", pair.error()));
  }

  CertificateInfo info;
  info.id = core::UnixNanoID("cert");
  // The name as CheckNewName returned it, not the raw text of the request.
  info.name = *name;
  info.common_name = domain;
  info.sans = std::vector<std::string>{domain};
  info.is_ca = false;
  info.issuer = req.staging ? "Let's Encrypt (Staging)" : "Let's Encrypt";
  info.key_type = "RSA-2048";
  // Validity and fingerprint are read from the leaf, while the issuer text above follows the
  // staging flag and not the certificate.
  info.valid_from = NotBefore(leaf->get());
  info.valid_to = NotAfter(leaf->get());
  info.fingerprint = Fingerprint(leaf->get());
  info.type = "acme";
  info.comment = req.comment;
  // The only step here that stores the certificate, so a failure before it leaves no record. Its
  // own error goes back without a prefix, and info is moved from and must not be used after it.
  auto rec = Commit(std::move(info), cert_pem, *key_pem);
  if (!rec) {
    return rec;
  }
  logging::Log("certs,info", "Successfully issued Let's Encrypt certificate for %s", domain);
  return rec;
}

}  // namespace quenzo::certs
