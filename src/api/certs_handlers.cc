// The certificate store's endpoints and the public responder of ACME
// HTTP-01 challenges. The store makes every decision about names, keys and
// validity; the handlers decode, call it once and answer. Every refusal of
// the store answers 400, except on reading and exporting, where it means
// "not found" (404).

#include <chrono>
#include <concepts>
#include <stop_token>

#include "api/server.h"
#include "certs/acme.h"
#include "certs/cert_manager.h"
#include "core/strings.h"
#include "services/services.h"

namespace quenzo::api {

namespace {

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

template <class Store>
concept IssuesCertificates = requires(Store& store, const certs::IssueContext& ctx,
                                      const certs::LetsEncryptRequest& req, const certs::AcmeOptions& options) {
  { store.IssueLetsEncrypt(ctx, req, options) } -> std::same_as<core::Result<certs::CertificateInfo>>;
};

template <class Store>
core::Result<certs::CertificateInfo> Issue(Store& store, const certs::IssueContext& ctx,
                                           const certs::LetsEncryptRequest& req, const certs::AcmeOptions& options) {
  if constexpr (IssuesCertificates<Store>) {
    return store.IssueLetsEncrypt(ctx, req, options);
  } else {
    return core::Fail(core::Error("certificate issuance is not available"));
  }
}

// Decodes a request body for the store; false after answering 400.
template <class T>
bool DecodeRequest(const Request& r, Response& w, T& out) {
  auto decoded = core::json::Decode<T>(r.body);
  if (!decoded) {
    writeError(w, 400, "invalid request payload");
    return false;
  }
  out = std::move(*decoded);
  return true;
}

// Answers a created record with 201, a refusal with 400.
void WriteCreated(Response& w, const core::Result<certs::CertificateInfo>& created) {
  if (!created) {
    writeError(w, 400, created.error().Message());
    return;
  }
  writeJSON(w, 201, *created);
}

}  // namespace

const bool kCanIssueCertificates = IssuesCertificates<certs::CertManager>;

bool Server::HaveCertificates(Response& w) const {
  if (options_.managers.certMgr == nullptr) {
    writeError(w, 503, "certificates manager not configured");
    return false;
  }
  return true;
}

void Server::handleListCertificates(Request&, Response& w) {
  if (!HaveCertificates(w)) {
    return;
  }
  std::vector<certs::CertificateInfo> list = options_.managers.certMgr->ListCertificates();
  if (list.empty()) {
    writeJSON(w, 200, Value());  // null
    return;
  }
  writeJSON(w, 200, list);
}

void Server::handleGetCertificate(Request& r, Response& w) {
  if (!HaveCertificates(w)) {
    return;
  }
  auto info = options_.managers.certMgr->GetCertificate(r.PathValue("name"));
  if (!info) {
    writeError(w, 404, info.error().Message());
    return;
  }
  writeJSON(w, 200, *info);
}

void Server::handleCreateCA(Request& r, Response& w) {
  if (!HaveCertificates(w)) {
    return;
  }
  certs::CreateCARequest req;
  if (DecodeRequest(r, w, req)) {
    WriteCreated(w, options_.managers.certMgr->CreateCA(req));
  }
}

void Server::handleCreateCertificate(Request& r, Response& w) {
  if (!HaveCertificates(w)) {
    return;
  }
  certs::CreateCertRequest req;
  if (DecodeRequest(r, w, req)) {
    WriteCreated(w, options_.managers.certMgr->CreateCertificate(req));
  }
}

void Server::handleImportCertificate(Request& r, Response& w) {
  if (!HaveCertificates(w)) {
    return;
  }
  certs::ImportCertRequest req;
  if (DecodeRequest(r, w, req)) {
    WriteCreated(w, options_.managers.certMgr->ImportCertificate(req));
  }
}

void Server::handleIssueLetsEncrypt(Request& r, Response& w) {
  if (!HaveCertificates(w)) {
    return;
  }
  certs::LetsEncryptRequest req;
  if (!DecodeRequest(r, w, req)) {
    return;
  }
  // The issuance has its own time limit, longer than the listener's write
  // time-out that bounds the request's context; only the client hanging up
  // ends it early. A certificate issued after the answer can no longer be
  // delivered is still stored.
  const certs::AcmeOptions options =
      options_.acme_options ? options_.acme_options() : certs::AcmeOptions::FromEnvironment();
  const auto ctx = certs::IssueContext::WithTimeout(certs::kIssueTimeout, r.Context().ClientGoneToken());
  WriteCreated(w, Issue(*options_.managers.certMgr, ctx, req, options));
}

void Server::handleExportCertificate(Request& r, Response& w) {
  if (!HaveCertificates(w)) {
    return;
  }
  std::string name(r.PathValue("name"));
  auto pem = options_.managers.certMgr->ExportPEM(name);
  if (!pem) {
    writeError(w, 404, pem.error().Message());
    return;
  }
  // A read-only account never receives a private key.
  const auto session = getSessionFromContext(r.Context());
  const bool read_only = session.has_value() && session->role == "read";
  writeJSON(w, 200,
            SortedObject({{"cert_pem", pem->cert_pem}, {"key_pem", read_only ? std::string() : pem->key_pem},
                          {"name", name}}));
}

void Server::handleDeleteCertificate(Request& r, Response& w) {
  if (!HaveCertificates(w)) {
    return;
  }
  std::string name(r.PathValue("name"));
  if (services::Manager* svc = options_.managers.servicesMgr; svc != nullptr) {
    if (auto ssl = svc->GetService(services::kServiceWWWSSL);
        ssl && !ssl->disabled && core::EqualFoldASCII(ssl->certificate, name)) {
      writeError(w, 400, "cannot delete certificate: actively in use by enabled www-ssl service");
      return;
    }
  }
  if (auto done = options_.managers.certMgr->DeleteCertificate(name); !done) {
    writeError(w, 400, done.error().Message());
    return;
  }
  writeJSON(w, 200, SortedObject({{"message", "certificate deleted"}}));
}

void Server::handleACMEChallenge(Request& r, Response& w) {
  std::string token(r.PathValue("token"));
  if (token.empty() && r.path.starts_with(kChallengePrefix)) {
    token = r.path.substr(kChallengePrefix.size());
  }
  if (certs::CertManager* store = options_.managers.certMgr; store != nullptr && !token.empty()) {
    if (std::optional<std::string> key_auth = store->GetHTTP01Challenge(token)) {
      w.headers.Remove("Content-Length");
      SetHeader(w, "Content-Type", "text/plain");
      w.status = 200;
      w.body = std::move(*key_auth);
      return;
    }
  }
  PlainTextError(w, 404, "404 page not found");
}

}  // namespace quenzo::api
