// A small ACME CA of the tests' own, served over TLS on loopback: it checks
// what a real CA checks and can be told to misbehave. Its routes are
// compiled once, in acme_fake_ca.cc.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "certs/acme.h"
#include "certs/cert_manager.h"
#include "certs/x509.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace quenzo::certs::acme_test_support {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class FakeCA {
 public:
  // What the CA does; set before the issuance starts.
  bool bad_nonce_once = false;  // answers the first account request with badNonce
  std::vector<std::string> challenge_types{"http-01"};
  bool authz_already_valid = false;
  std::string fail_validation;   // problem detail of a failed validation
  bool never_validates = false;  // "processing" for ever, with this Retry-After
  std::string retry_after = "1";
  bool hold_new_order = false;        // keeps the new-order request open until Release() (15 s at most)
  bool garbage_certificate = false;   // a CERTIFICATE block that is no certificate
  bool wrong_key = false;             // certifies a key other than the CSR's
  std::function<void()> on_finalize;  // runs when the finalize request arrives

  FakeCA(CertManager& challenge_table, const fs::path& dir);
  ~FakeCA();

  std::string Directory() const { return base_ + "/dir"; }
  const std::string& Bundle() const { return bundle_; }
  AcmeOptions Options() const {
    AcmeOptions o;
    o.production_directory = Directory();
    o.staging_directory = Directory();
    o.ca_bundle = bundle_;
    return o;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // What the CA saw.
  int Requests() const { return requests_.load(); }
  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::string Token() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  // The key authorization the challenge table held when the CA looked.
  std::optional<std::string> Served() const {
    std::lock_guard lock(mu_);
    return served_;
  }
  Json AccountPayload() const {
    std::lock_guard lock(mu_);
    return account_payload_;
  }
  bool HeldRequestAnswered() const { return held_answered_.load(); }
  int ChallengePolls() const { return polls_; }
  bool ReusedBadNonceAnswer() const { return reused_bad_nonce_answer_.load(); }

 private:
  static std::string ReadAll(const std::string& path);

  std::string NewNonce();

  void Problem(httplib::Response& res, int status, const std::string& type, const std::string& detail);

  void Reply(httplib::Response& res, int status, const Json& body, const std::string& location = {});

  // Checks the JWS of a POST as a CA does; the payload text on success.
  std::optional<std::string> Verify(const httplib::Request& req, httplib::Response& res, bool new_account);

  Json OrderJson();

  Json ChallengeJson(const std::string& type);

  void Routes();

  CertManager& table_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::string base_;
  std::string bundle_;
  std::string ca_pem_;
  std::unique_ptr<TLSKeyPair> ca_pair_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::set<std::string> nonces_;
  int nonce_counter_ = 0;
  std::string bad_nonce_given_ = "<none>";
  std::vector<std::string> log_;
  std::atomic<int> requests_{0};
  std::atomic<bool> held_answered_{false};
  std::atomic<bool> reused_bad_nonce_answer_{false};
  Json account_jwk_;
  Json account_payload_;
  std::string domain_;
  std::string token_;
  std::optional<std::string> served_;
  std::string challenge_status_ = "pending";
  std::string final_status_;
  std::atomic<int> polls_{0};
  std::string order_status_ = "pending";
  std::string leaf_pem_;
};

}  // namespace quenzo::certs::acme_test_support
