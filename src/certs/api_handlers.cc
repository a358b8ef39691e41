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
#include "api/bodies.h"
#include "certs/acme.h"
#include "certs/cert_manager.h"
#include "core/strings.h"
#include "ops/certificates.h"

namespace quenzo::certs {

using api::Request;
using api::Value;
using api::Response;
using api::SortedObject;
using api::WriteError;
using api::WriteJSON;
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

// How a request body for the store is read. Certificates and keys are long
// texts: the store bounds each value itself.
constexpr api::BodyAnswer kStoreBody{.lead = "invalid request payload", .limits = core::json::kDefaultLimits};

// Answers a created record with 201, a refusal with 400.
void WriteCreated(Response& w, const core::Result<CertificateInfo>& created) {
  if (!created) {
    WriteError(w, 400, created.error().Message());
    return;
  }
  WriteJSON(w, 201, *created);
}

bool HaveCertificates(CertEndpoints& m, Response& w) {
  if (m.certs == nullptr) {
    WriteError(w, 503, "certificates manager not configured");
    return false;
  }
  return true;
}

}  // namespace

const bool kCanIssueCertificates = IssuesCertificates<CertManager>;

void HandleListCertificates(CertEndpoints& m, Request&, Response& w) {
  if (!HaveCertificates(m, w)) {
    return;
  }
  std::vector<CertificateInfo> list = m.certs->ListCertificates();
  if (list.empty()) {
    WriteJSON(w, 200, Value());  // null
    return;
  }
  WriteJSON(w, 200, list);
}

void HandleGetCertificate(CertEndpoints& m, Request& r, Response& w) {
  if (!HaveCertificates(m, w)) {
    return;
  }
  auto info = m.certs->GetCertificate(r.PathValue("name"));
  if (!info) {
    WriteError(w, 404, info.error().Message());
    return;
  }
  WriteJSON(w, 200, *info);
}

void HandleCreateCA(CertEndpoints& m, Request& r, Response& w) {
  if (!HaveCertificates(m, w)) {
    return;
  }
  CreateCARequest req{};
  if (api::ReadBodyInto(r, w, req, kStoreBody)) {
    WriteCreated(w, m.certs->CreateCA(req));
  }
}

void HandleCreateCertificate(CertEndpoints& m, Request& r, Response& w) {
  if (!HaveCertificates(m, w)) {
    return;
  }
  CreateCertRequest req{};
  if (api::ReadBodyInto(r, w, req, kStoreBody)) {
    WriteCreated(w, m.certs->CreateCertificate(req));
  }
}

void HandleImportCertificate(CertEndpoints& m, Request& r, Response& w) {
  if (!HaveCertificates(m, w)) {
    return;
  }
  ImportCertRequest req{};
  if (api::ReadBodyInto(r, w, req, kStoreBody)) {
    WriteCreated(w, m.certs->ImportCertificate(req));
  }
}

void HandleIssueLetsEncrypt(CertEndpoints& m, Request& r, Response& w) {
  if (!HaveCertificates(m, w)) {
    return;
  }
  LetsEncryptRequest req{};
  if (!api::ReadBodyInto(r, w, req, kStoreBody)) {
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

void HandleExportCertificate(CertEndpoints& m, Request& r, Response& w) {
  if (!HaveCertificates(m, w)) {
    return;
  }
  std::string name(r.PathValue("name"));
  auto pem = m.certs->ExportPEM(name);
  if (!pem) {
    WriteError(w, 404, pem.error().Message());
    return;
  }
  // A read-only account never receives a private key.
  const auto session = api::GetSessionFromContext(r.Context());
  const bool read_only = session.has_value() && session->role == "read";
  WriteJSON(w, 200,
            SortedObject(
                {{"cert_pem", pem->cert_pem}, {"key_pem", read_only ? std::string() : pem->key_pem}, {"name", name}}));
}

void HandleDeleteCertificate(CertEndpoints& m, Request& r, Response& w) {
  if (!HaveCertificates(m, w)) {
    return;
  }
  std::string name(r.PathValue("name"));
  auto done = m.operations != nullptr ? m.operations->DeleteCertificate(name) : m.certs->DeleteCertificate(name);
  if (!done) {
    if (done.error().Is(ops::ErrCertificateInUse())) {
      WriteError(w, 400, "cannot delete certificate: actively in use by enabled www-ssl service");
      return;
    }
    WriteError(w, 400, done.error().Message());
    return;
  }
  WriteJSON(w, 200, SortedObject({{"message", "certificate deleted"}}));
}

void HandleACMEChallenge(CertEndpoints& m, Request& r, Response& w) {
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
      {"GET /api/certificates", HandleListCertificates},
      {"GET /api/certificates/{name}", HandleGetCertificate},
      {"POST /api/certificates/ca", HandleCreateCA},
      {"POST /api/certificates/generate", HandleCreateCertificate},
      {"POST /api/certificates/import", HandleImportCertificate},
      {"GET /api/certificates/{name}/export", HandleExportCertificate},
      {"DELETE /api/certificates/{name}", HandleDeleteCertificate},
      {"GET /.well-known/acme-challenge/{token}", HandleACMEChallenge, api::Access::kOpen},
      {"POST /api/certificates/letsencrypt", HandleIssueLetsEncrypt},
  };
  std::span<const api::RouteRow<CertEndpoints>> all = kRoutes;
  return kCanIssueCertificates ? all : all.first(all.size() - 1);
}

}  // namespace quenzo::certs
