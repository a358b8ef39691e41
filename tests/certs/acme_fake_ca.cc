#include "certs/acme_fake_ca.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

#include "certs/acme_test_support.h"
#include "certs/jose.h"
#include "testing/serve.h"

namespace quenzo::certs::acme_test_support {

FakeCA::FakeCA(CertManager& challenge_table, const fs::path& dir) : table_(challenge_table) {
  auto ca_store = NewCertManager(dir / "ca");
  EXPECT_TRUE(ca_store);
  auto ca = (*ca_store)->CreateCA({.name = "fake-ca", .common_name = "Fake ACME Root"});
  EXPECT_TRUE(ca) << ca.error().Message();
  auto tls = (*ca_store)->CreateCertificate(
      {.name = "fake-tls", .common_name = "127.0.0.1", .ca_name = "fake-ca", .is_server = true});
  EXPECT_TRUE(tls) << tls.error().Message();
  bundle_ = ca->cert_path;
  auto ca_pem = ReadAll(ca->cert_path);
  ca_pem_ = ca_pem;
  auto pair = LoadKeyPair(ca_pem, ReadAll(ca->key_path));
  EXPECT_TRUE(pair);
  ca_pair_ = std::make_unique<TLSKeyPair>(std::move(*pair));
  server_ = std::make_unique<httplib::SSLServer>(tls->cert_path.c_str(), tls->key_path.c_str());
  Routes();
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = testutil::Serve(*server_);
  base_ = "https://127.0.0.1:" + std::to_string(port_);
}

FakeCA::~FakeCA() {
  Release();
  server_->stop();
  thread_.join();
}

std::string FakeCA::ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string FakeCA::NewNonce() {
  std::lock_guard lock(mu_);
  std::string n = "n" + std::to_string(++nonce_counter_) + "x" + std::to_string(port_);
  nonces_.insert(n);
  return n;
}

void FakeCA::Problem(httplib::Response& res, int status, const std::string& type, const std::string& detail) {
  res.status = status;
  res.set_header("Replay-Nonce", NewNonce());
  res.set_content(Json{{"type", type}, {"detail", detail}, {"status", status}}.dump(), "application/problem+json");
}

void FakeCA::Reply(httplib::Response& res, int status, const Json& body, const std::string& location) {
  res.status = status;
  res.set_header("Replay-Nonce", NewNonce());
  if (!location.empty()) {
    res.set_header("Location", location);
  }
  res.set_content(body.dump(), "application/json");
}

std::optional<std::string> FakeCA::Verify(const httplib::Request& req, httplib::Response& res, bool new_account) {
  requests_++;
  Json jws = Json::parse(req.body, nullptr, false);
  if (jws.is_discarded() || req.get_header_value("Content-Type") != "application/jose+json") {
    Problem(res, 400, "urn:ietf:params:acme:error:malformed", "not a JWS");
    return std::nullopt;
  }
  Json header = Json::parse(Unb64(jws.value("protected", "")), nullptr, false);
  std::string nonce = header.value("nonce", "");
  {
    std::lock_guard lock(mu_);
    log_.push_back(req.path);
    if (nonce == bad_nonce_given_) {
      reused_bad_nonce_answer_ = true;
    }
    if (nonces_.erase(nonce) == 0) {
      // Unknown or used before.
      res.status = 400;
    }
  }
  if (res.status == 400) {
    Problem(res, 400, "urn:ietf:params:acme:error:badNonce", "unknown nonce");
    return std::nullopt;
  }
  if (header.value("url", "") != base_ + req.path) {
    Problem(res, 401, "urn:ietf:params:acme:error:unauthorized", "url does not match");
    return std::nullopt;
  }
  PKeyPtr key;
  if (new_account) {
    if (!header.contains("jwk") || header.contains("kid")) {
      Problem(res, 400, "urn:ietf:params:acme:error:malformed", "new account needs jwk");
      return std::nullopt;
    }
    key = KeyFromJWK(header["jwk"]);
    account_jwk_ = header["jwk"];
  } else {
    if (header.value("kid", "") != base_ + "/acct/1" || header.contains("jwk")) {
      Problem(res, 401, "urn:ietf:params:acme:error:accountDoesNotExist", "bad kid");
      return std::nullopt;
    }
    key = KeyFromJWK(account_jwk_);
  }
  std::string input = jws.value("protected", "") + "." + jws.value("payload", "");
  if (!key || !VerifyJWS(key.get(), header.value("alg", ""), input, Unb64(jws.value("signature", "")))) {
    Problem(res, 400, "urn:ietf:params:acme:error:malformed", "bad signature");
    return std::nullopt;
  }
  return Unb64(jws.value("payload", ""));
}

Json FakeCA::OrderJson() {
  Json o{{"status", order_status_},
         {"identifiers", Json::array({{{"type", "dns"}, {"value", domain_}}})},
         {"authorizations", Json::array({base_ + "/authz/1"})},
         {"finalize", base_ + "/finalize/1"}};
  if (order_status_ == "valid") {
    o["certificate"] = base_ + "/cert/1";
  }
  return o;
}

Json FakeCA::ChallengeJson(const std::string& type) {
  Json c{{"type", type}, {"url", base_ + "/chall/" + type}, {"token", token_}, {"status", challenge_status_}};
  if (challenge_status_ == "invalid") {
    c["error"] = {{"type", "urn:ietf:params:acme:error:unauthorized"}, {"detail", fail_validation}};
  }
  return c;
}

void FakeCA::Routes() {
  server_->Get("/dir", [this](const httplib::Request&, httplib::Response& res) {
    requests_++;
    res.set_content(
        Json{{"newNonce", base_ + "/nonce"}, {"newAccount", base_ + "/acct"}, {"newOrder", base_ + "/order"}}.dump(),
        "application/json");
  });
  server_->Get("/nonce", [this](const httplib::Request&, httplib::Response& res) {
    requests_++;
    res.set_header("Replay-Nonce", NewNonce());
    res.status = 200;
  });
  server_->Post("/acct", [this](const httplib::Request& req, httplib::Response& res) {
    auto payload = Verify(req, res, true);
    if (!payload) {
      return;
    }
    if (bad_nonce_once) {
      bad_nonce_once = false;
      Problem(res, 400, "urn:ietf:params:acme:error:badNonce", "try again");
      std::lock_guard lock(mu_);
      bad_nonce_given_ = res.get_header_value("Replay-Nonce");
      return;
    }
    {
      std::lock_guard lock(mu_);
      account_payload_ = Json::parse(*payload, nullptr, false);
    }
    Reply(res, 201, {{"status", "valid"}}, base_ + "/acct/1");
  });
  server_->Post("/order", [this](const httplib::Request& req, httplib::Response& res) {
    auto payload = Verify(req, res, false);
    if (!payload) {
      return;
    }
    if (hold_new_order) {
      std::unique_lock lock(mu_);
      // Answered on release, or by itself after a while: a client that
      // cannot break off a request gets this answer.
      cv_.wait_for(lock, std::chrono::seconds(15), [this] { return released_; });
      held_answered_ = true;
    }
    Json p = Json::parse(*payload, nullptr, false);
    domain_ = p["identifiers"][0]["value"];
    token_ = B64("token-" + std::to_string(port_) + "-0123456789abcdef");
    challenge_status_ = "pending";
    order_status_ = "pending";
    Reply(res, 201, OrderJson(), base_ + "/order/1");
  });
  server_->Post("/authz/1", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Verify(req, res, false)) {
      return;
    }
    Json chs = Json::array();
    for (const auto& t : challenge_types) {
      chs.push_back(ChallengeJson(t));
    }
    Reply(res, 200,
          {{"status", authz_already_valid ? "valid" : "pending"},
           {"identifier", {{"type", "dns"}, {"value", domain_}}},
           {"challenges", chs}});
  });
  server_->Post(R"(/chall/([a-z0-9-]+))", [this](const httplib::Request& req, httplib::Response& res) {
    auto payload = Verify(req, res, false);
    if (!payload) {
      return;
    }
    if (*payload == "{}" && challenge_status_ == "pending") {
      // Validation: read the response from the table the HTTP listener
      // serves and compare it with what the account key demands.
      auto served = table_.GetHTTP01Challenge(token_);
      PKeyPtr key = KeyFromJWK(account_jwk_);
      auto expected = jose::KeyAuthorization(token_, key.get());
      {
        std::lock_guard lock(mu_);
        served_ = served;
      }
      challenge_status_ = "processing";
      final_status_ = (!fail_validation.empty() || !served || !expected || *served != *expected) ? "invalid" : "valid";
      if (fail_validation.empty() && final_status_ == "invalid") {
        fail_validation = "wrong key authorization";
      }
      Reply(res, 200, ChallengeJson(req.matches[1]));
      return;
    }
    if (challenge_status_ == "processing" && !never_validates) {
      // One more round before the verdict, with a zero Retry-After.
      if (++polls_ > 1) {
        challenge_status_ = final_status_;
      }
      res.set_header("Retry-After", "0");
    } else if (never_validates) {
      res.set_header("Retry-After", retry_after);
      polls_++;
    }
    Reply(res, 200, ChallengeJson(req.matches[1]));
  });
  server_->Post("/finalize/1", [this](const httplib::Request& req, httplib::Response& res) {
    auto payload = Verify(req, res, false);
    if (!payload) {
      return;
    }
    Json p = Json::parse(*payload, nullptr, false);
    std::string der = Unb64(p.value("csr", ""));
    const auto* d = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* csr = d2i_X509_REQ(nullptr, &d, static_cast<long>(der.size()));
    if (csr == nullptr || X509_REQ_verify(csr, X509_REQ_get0_pubkey(csr)) != 1) {
      X509_REQ_free(csr);
      Problem(res, 400, "urn:ietf:params:acme:error:badCSR", "bad CSR");
      return;
    }
    if (on_finalize) {
      on_finalize();
    }
    PKeyPtr other;
    if (wrong_key) {
      other = std::move(*GenerateKey(KeyKind::kRSA2048));
    }
    CertificateTemplate t;
    t.common_name = domain_;
    t.dns_names = {domain_};
    t.not_before_unix = ::time(nullptr) - 60;
    t.not_after_unix = ::time(nullptr) + 90 * 86400;
    t.server_auth = true;
    auto serial = RandomSerial();
    auto leaf = BuildCertificate(t, *serial, wrong_key ? other.get() : X509_REQ_get0_pubkey(csr), ca_pair_->leaf.get(),
                                 ca_pair_->key.get());
    X509_REQ_free(csr);
    if (!leaf) {
      Problem(res, 500, "urn:ietf:params:acme:error:serverInternal", leaf.error().Message());
      return;
    }
    leaf_pem_ = *CertificatePEM(leaf->get());
    order_status_ = "processing";
    res.set_header("Retry-After", "0");
    Reply(res, 200, OrderJson());
  });
  server_->Post("/order/1", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Verify(req, res, false)) {
      return;
    }
    order_status_ = "valid";
    Reply(res, 200, OrderJson());
  });
  server_->Post("/cert/1", [this](const httplib::Request& req, httplib::Response& res) {
    if (!Verify(req, res, false)) {
      return;
    }
    res.status = 200;
    res.set_header("Replay-Nonce", NewNonce());
    std::string body = garbage_certificate ? "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n"
                                           : leaf_pem_ + ca_pem_;
    res.set_content(body, "application/pem-certificate-chain");
  });
}

}  // namespace quenzo::certs::acme_test_support
