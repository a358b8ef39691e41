// The certificate endpoints and the public ACME challenge responder as free
// functions; the certificates component binds them.
#pragma once

#include "api/binder.h"
#include "api/message.h"

#include <functional>

namespace quenzo::ops {
class CertificateOps;
}

namespace quenzo::certs {

class CertManager;
struct AcmeOptions;

// What the certificate endpoints use; without a certificate store they answer
// 503 (the challenge responder 404).
struct CertEndpoints {
  CertManager* certs = nullptr;
  // Deletes certificates, refusing one the enabled www-ssl service uses;
  // null: the store deletes them itself.
  ops::CertificateOps* operations = nullptr;
  // Where ACME issuance finds its CA, asked at each issuance. Unset: the
  // defaults with the daemon's environment applied.
  std::function<AcmeOptions()> acme_options;
};

// Whether the certificate store of this build issues certificates over
// ACME; when it does not, the issue route is left unbound.
extern const bool kCanIssueCertificates;

void HandleListCertificates(CertEndpoints& m, api::Request& r, api::Response& w);
void HandleGetCertificate(CertEndpoints& m, api::Request& r, api::Response& w);
void HandleCreateCA(CertEndpoints& m, api::Request& r, api::Response& w);
void HandleCreateCertificate(CertEndpoints& m, api::Request& r, api::Response& w);
void HandleImportCertificate(CertEndpoints& m, api::Request& r, api::Response& w);
void HandleIssueLetsEncrypt(CertEndpoints& m, api::Request& r, api::Response& w);
void HandleExportCertificate(CertEndpoints& m, api::Request& r, api::Response& w);
void HandleDeleteCertificate(CertEndpoints& m, api::Request& r, api::Response& w);
void HandleACMEChallenge(CertEndpoints& m, api::Request& r, api::Response& w);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<CertEndpoints>> Routes();

}  // namespace quenzo::certs
