// An ACME client (RFC 8555) over HTTPS: the directory, replay nonces (a
// "badNonce" answer is retried with the nonce it carries), account
// registration, orders, authorizations and challenges, polling with
// Retry-After, finalisation and the certificate download. Every request is
// signed with the account key; the context given at construction bounds
// every connection, request and wait, and interrupts requests in flight.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "certs/acme.h"
#include "core/error.h"

namespace httplib {
class Client;
}

namespace quenzo::certs {

struct AcmeChallenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
};

struct AcmeAuthorization {
  std::string status;
  std::string identifier;  // the DNS name
  std::vector<AcmeChallenge> challenges;
};

struct AcmeOrder {
  std::string url;  // the order's own URL (Location of the new order)
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
};

struct AcmeIssued {
  std::vector<std::string> chain;  // DER certificates, leaf first
  std::string certificate_url;
};

// Largest answer body read from the CA.
inline constexpr std::size_t kMaxAcmeBody = 1 << 20;
// How often a request is sent again after a "badNonce" answer.
inline constexpr int kBadNonceRetries = 10;

class AcmeClient {
 public:
  // The key stays owned by the caller and must outlive the client. Only
  // https URLs are followed.
  AcmeClient(EVP_PKEY* account_key, std::string directory_url, std::string ca_bundle, IssueContext ctx);
  ~AcmeClient();
  AcmeClient(const AcmeClient&) = delete;
  AcmeClient& operator=(const AcmeClient&) = delete;

  // Creates the account with the contacts ("mailto:...") and agreement to
  // the terms of service; the account URL signs every later request.
  core::Result<void> Register(const std::vector<std::string>& contacts);
  core::Result<AcmeOrder> AuthorizeOrder(std::string_view domain);
  core::Result<AcmeAuthorization> GetAuthorization(const std::string& url);
  // Tells the CA that the response to the challenge is ready.
  core::Result<void> Accept(const std::string& challenge_url);
  // Polls the URL (an authorization or a challenge) until its status is
  // "valid"; "invalid" is an error holding the CA's problem.
  core::Result<void> WaitAuthorization(const std::string& url);
  // Sends the CSR, waits until the order is valid and downloads the chain.
  core::Result<AcmeIssued> FinalizeOrder(const AcmeOrder& order, std::string_view csr_der);
  // Downloads a certificate chain (PEM) as DER certificates.
  core::Result<std::vector<std::string>> FetchCertificate(const std::string& url);

 private:
  struct Response {
    int status = 0;
    std::string body;
    std::string location;
    std::string content_type;
    std::string retry_after;
    std::string nonce;
  };
  core::Result<Response> Send(const std::string& method, const std::string& url, const std::string& body,
                              const std::string& content_type, const std::string& accept);
  core::Result<void> Discover();
  core::Result<std::string> TakeNonce();
  // A signed POST; an empty payload is a POST-as-GET. Answers with a
  // problem document become errors; a "badNonce" problem is retried with
  // the nonce of that answer.
  core::Result<Response> Post(const std::string& url, std::string_view payload,
                              const std::string& accept = "application/json");
  // Sleeps for the answer's Retry-After (1 s without one), or until the
  // context ends.
  core::Result<void> Pause(const Response& res);
  httplib::Client& ClientFor(const std::string& origin);
  void Watch(std::stop_token own);

  EVP_PKEY* key_;
  const std::string directory_url_;
  const std::string ca_bundle_;
  const IssueContext ctx_;
  std::string new_nonce_url_;
  std::string new_account_url_;
  std::string new_order_url_;
  std::string kid_;
  std::optional<std::string> nonce_;

  // One client per origin. The watcher interrupts their requests once the
  // context has ended; it is declared last so that it stops first.
  std::mutex clients_mu_;
  std::map<std::string, std::unique_ptr<httplib::Client>> clients_;
  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;
  std::jthread watcher_;
};

// The wait an answer's Retry-After asks for: delay seconds or an HTTP date
// (IMF-fixdate) relative to now; nullopt when absent or unreadable.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::time_t now);

// A DER certificate request signed with key: subject common name and one DNS
// alternative name, both the domain.
core::Result<std::string> CreateCSR(std::string_view domain, EVP_PKEY* key);

}  // namespace quenzo::certs
