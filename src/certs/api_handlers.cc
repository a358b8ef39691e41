// The certificate store's endpoints and the public responder of ACME
// HTTP-01 challenges. The store makes every decision about names, keys and
// validity; the handlers decode, call it once and answer. Every refusal of
// the store answers 400, except on reading and exporting, where it means
// "not found" (404).

#include "certs/api_handlers.h"

#include <chrono>
#include <concepts>
#include <stop_token>
#include "api/answer.h"

#include "certs/acme.h"
#include "certs/cert_manager.h"
#include "core/strings.h"
#include "ops/certificates.h"

namespace quenzo::certs {

using api::Request;
using api::Value;
using api::Response;
using api::SortedObject;
using api::writeError;
using api::writeJSON;
using api::PlainTextError;

namespace {

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

template <class Store>
concept IssuesCertificates = requires(Store& store, const IssueContext& ctx, const LetsEncryptRequest& req,
                                      const AcmeOptions& options) {
  { store.IssueLetsEncrypt(ctx, req, options) } -> std::same_as<core::Result<CertificateInfo>>;
};

template <class Store>
core::Result<CertificateInfo> Issue(Store& store, const IssueContext& ctx, const LetsEncryptRequest& req,
                                    const AcmeOptions& options) {
  if constexpr (IssuesCertificates<Store>) {
    return store.IssueLetsEncrypt(ctx, req, options);
  } else {
    return core::Fail(core::Error("certificate issuance is not available"));
  }
}

// Decodes a request body for the store; false after answering 400.
template <class T>
bool DecodeRequest(const Request& r, Response& w, T& out) {
  // Certificates and keys are long texts: the store bounds each value itself.
  auto decoded = core::json::DecodeBody<T>(r.body, core::json::kDefaultLimits);
  if (!decoded) {
    writeError(w, 400, api::BodyRefusal(decoded.error(), "invalid request payload"));
    return false;
  }
  out = std::move(*decoded);
  return true;
}

// Answers a created record with 201, a refusal with 400.
void WriteCreated(Response& w, const core::Result<CertificateInfo>& created) {
  if (!created) {
    writeError(w, 400, created.error().Message());
    return;
  }
  writeJSON(w, 201, *created);
}

bool HaveCertificates(CertEndpoints& m, Response& w) {
  if (m.certs == nullptr) {
    writeError(w, 503, "certificates manager not configured");
    return false;
  }
  return true;
}

}  // namespace

const bool kCanIssueCertificates = IssuesCertificates<CertManager>;

void handleListCertificates(CertEndpoints& m, Request&, Response& w) {
  if (!HaveCertificates(m, w)) {
    return;
  }
  std::vector<CertificateInfo> list = m.certs->ListCertificates();
  if (list.empty()) {
    writeJSON(w, 200, Value());  // null
    return;
  }
  writeJSON(w, 200, list);
}

void handleGetCertificate(CertEndpoints& m, Request& r, Response& w) {
  if (!HaveCertificates(m, w)) {
    return;
  }
  auto info = m.certs->GetCertificate(r.PathValue("name"));
  if (!info) {
    writeError(w, 404, info.error().Message());
    return;
  }
  writeJSON(w, 200, *info);
}

void handleCreateCA(CertEndpoints& m, Request& r, Response& w) {
  if (!HaveCertificates(m, w)) {
    return;
  }
  CreateCARequest req;
  if (DecodeRequest(r, w, req)) {
    WriteCreated(w, m.certs->CreateCA(req));
  }
}

void handleCreateCertificate(CertEndpoints& m, Request& r, Response& w) {
  if (!HaveCertificates(m, w)) {
    return;
  }
  CreateCertRequest req;
  if (DecodeRequest(r, w, req)) {
    WriteCreated(w, m.certs->CreateCertificate(req));
  }
}

void handleImportCertificate(CertEndpoints& m, Request& r, Response& w) {
  if (!HaveCertificates(m, w)) {
    return;
  }
  ImportCertRequest req;
  if (DecodeRequest(r, w, req)) {
    WriteCreated(w, m.certs->ImportCertificate(req));
  }
}

void handleIssueLetsEncrypt(CertEndpoints& m, Request& r, Response& w) {
  if (!HaveCertificates(m, w)) {
    return;
  }
  LetsEncryptRequest req;
  if (!DecodeRequest(r, w, req)) {
    return;
  }
  // The issuance has its own time limit, longer than the listener's write
  // time-out that bounds the request's context; only the client hanging up
  // ends it early. A certificate issued after the answer can no longer be
  // delivered is still stored.
  const AcmeOptions options = m.acme_options ? m.acme_options() : AcmeOptions::FromEnvironment();
  const auto ctx = IssueContext::WithTimeout(kIssueTimeout, r.Context().ClientGoneToken());
  WriteCreated(w, Issue(*m.certs, ctx, req, options));
}

void handleExportCertificate(CertEndpoints& m, Request& r, Response& w) {
  if (!HaveCertificates(m, w)) {
    return;
  }
  std::string name(r.PathValue("name"));
  auto pem = m.certs->ExportPEM(name);
  if (!pem) {
    writeError(w, 404, pem.error().Message());
    return;
  }
  // A read-only account never receives a private key.
  const auto session = api::getSessionFromContext(r.Context());
  const bool read_only = session.has_value() && session->role == "read";
  writeJSON(w, 200,
            SortedObject(
                {{"cert_pem", pem->cert_pem}, {"key_pem", read_only ? std::string() : pem->key_pem}, {"name", name}}));
}

void handleDeleteCertificate(CertEndpoints& m, Request& r, Response& w) {
  if (!HaveCertificates(m, w)) {
    return;
  }
  std::string name(r.PathValue("name"));
  auto done = m.operations != nullptr ? m.operations->DeleteCertificate(name) : m.certs->DeleteCertificate(name);
  if (!done) {
    if (done.error().Is(ops::ErrCertificateInUse())) {
      writeError(w, 400, "cannot delete certificate: actively in use by enabled www-ssl service");
      return;
    }
    writeError(w, 400, done.error().Message());
    return;
  }
  writeJSON(w, 200, SortedObject({{"message", "certificate deleted"}}));
}

void handleACMEChallenge(CertEndpoints& m, Request& r, Response& w) {
  std::string token(r.PathValue("token"));
  if (token.empty() && r.path.starts_with(kChallengePrefix)) {
    token = r.path.substr(kChallengePrefix.size());
  }
  if (CertManager* store = m.certs; store != nullptr && !token.empty()) {
    if (std::optional<std::string> key_auth = store->GetHTTP01Challenge(token)) {
      w.headers.Remove("Content-Length");
      api::SetHeader(w, "Content-Type", "text/plain");
      w.status = 200;
      w.body = std::move(*key_auth);
      return;
    }
  }
  PlainTextError(w, 404, "404 page not found");
}

std::span<const api::RouteRow<CertEndpoints>> Routes() {
  // The last row is served only where the manager can issue certificates.
  static constexpr api::RouteRow<CertEndpoints> kRoutes[] = {
      {"GET /api/certificates", handleListCertificates},
      {"GET /api/certificates/{name}", handleGetCertificate},
      {"POST /api/certificates/ca", handleCreateCA},
      {"POST /api/certificates/generate", handleCreateCertificate},
      {"POST /api/certificates/import", handleImportCertificate},
      {"GET /api/certificates/{name}/export", handleExportCertificate},
      {"DELETE /api/certificates/{name}", handleDeleteCertificate},
      {"GET /.well-known/acme-challenge/{token}", handleACMEChallenge, api::Access::kOpen},
      {"POST /api/certificates/letsencrypt", handleIssueLetsEncrypt},
  };
  std::span<const api::RouteRow<CertEndpoints>> all = kRoutes;
  return kCanIssueCertificates ? all : all.first(all.size() - 1);
}

}  // namespace quenzo::certs
