// Certificates issued over ACME with the HTTP-01 challenge:
// CertManager::IssueLetsEncrypt and what it takes.
//
//   auto rec = store.IssueLetsEncrypt(certs::IssueContext::WithTimeout(certs::kIssueTimeout),
//                                     req, certs::AcmeOptions::FromEnvironment());
//
// While an order runs, the challenge token and its key authorization sit in
// the store's challenge table; the daemon's HTTP listener answers the CA's
// validation request from it on /.well-known/acme-challenge/{token}.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_decl.h"

namespace quenzo::certs {

// One certificate for one DNS name.
struct LetsEncryptRequest {
  std::string name{};    // the certificate's name; the domain when empty
  std::string domain{};  // the DNS name to certify
  std::string email{};   // contact of the ACME account; none when empty
  bool staging = false;  // the CA's staging service instead of production
  std::string comment{};
};
QUENZO_JSON_DECLARE(LetsEncryptRequest);

inline constexpr const char* kProductionDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr const char* kStagingDirectory = "https://acme-staging-v02.api.letsencrypt.org/directory";
inline constexpr const char* kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

// The environment variables of the daemon that replace the directory URL
// (production and staging alike) and the bundle of trusted CA certificates.
inline constexpr const char* kDirectoryEnv = "NORVANE_ACME_DIRECTORY";
inline constexpr const char* kCABundleEnv = "NORVANE_ACME_CA_BUNDLE";

// Where the CA is and whom to trust when talking to it.
struct AcmeOptions {
  std::string production_directory = kProductionDirectory;
  std::string staging_directory = kStagingDirectory;
  std::string ca_bundle = kSystemCABundle;  // a PEM file

  // The defaults, with NORVANE_ACME_DIRECTORY and NORVANE_ACME_CA_BUNDLE
  // applied when they are set and not empty.
  static AcmeOptions FromEnvironment();
};

// The time both front ends allow one issuance.
inline constexpr std::chrono::seconds kIssueTimeout{180};

// Bounds a long operation: it ends with ErrDeadlineExceeded() once the
// deadline has passed and with ErrCanceled() once stop is requested,
// interrupting whichever request or wait is running.
struct IssueContext {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop{};

  static IssueContext WithTimeout(std::chrono::steady_clock::duration timeout, std::stop_token stop = {});
  // ErrDeadlineExceeded() or ErrCanceled() when the context has ended.
  core::Result<void> Check() const;
};

// "deadline exceeded" and "canceled": match them with Error::Is.
const core::Error& ErrDeadlineExceeded();
const core::Error& ErrCanceled();

}  // namespace quenzo::certs
