/*
 * Puts a check in front of certificate deletions and service changes, and passes the call on to
 * the store or the services manager only when the check lets it through. The public operations
 * hold mu_ from the check to the end of that call. CheckWwwSsl takes no lock itself, so its
 * callers must already hold mu_.
 */
#include "ops/certificates.h"

#include "certs/cert_manager.h"
#include "core/strings.h"
#include "services/services.h"

namespace quenzo::ops {

const core::Error& ErrCertificateInUse() {
  static const core::Error e =
      core::Error::Sentinel("certificate is in use by the enabled www-ssl service", core::ErrorKind::kConflict);
  return e;
}

core::Result<void> CertificateOps::DeleteCertificate(std::string_view name) {
  std::lock_guard lock(mu_);
  // A disabled www-ssl does not block the deletion and may go on naming the deleted certificate:
  // enabling it later runs CheckWwwSsl, which refuses the missing name.
  if (auto ssl = services_.GetService(services::kServiceWWWSSL);
      ssl && !ssl->disabled && core::EqualFoldASCII(ssl->certificate, name)) {
    return core::Fail(ErrCertificateInUse());
  }
  return certificates_.DeleteCertificate(name);
}

std::optional<core::Error> CertificateOps::CheckWwwSsl(std::string_view name, bool disabled,
                                                       const std::optional<std::string>& certificate) const {
  auto current = services_.GetService(name);
  if (!current || current->name != services::kServiceWWWSSL || disabled) {
    return std::nullopt;  // no such service (its manager says so), another one, or www-ssl off
  }
  // Without a new certificate the service's current one is checked, which is how SetServiceState
  // tests it; an empty name passes.
  const std::string cert = certificate.value_or(current->certificate);
  if (cert.empty() || certificates_.GetCertificate(cert)) {
    return std::nullopt;
  }
  return core::NotFound("certificate %q not found", cert);
}

core::Result<void> CertificateOps::SetService(std::string_view name, int port, bool disabled,
                                              std::optional<std::string> certificate) {
  std::lock_guard lock(mu_);
  if (auto refused = CheckWwwSsl(name, disabled, certificate)) {
    return core::Fail(*refused);
  }
  return services_.SetService(name, port, disabled, std::move(certificate));
}

core::Result<void> CertificateOps::SetServiceState(std::string_view name, bool disabled) {
  std::lock_guard lock(mu_);
  if (auto refused = CheckWwwSsl(name, disabled, std::nullopt)) {
    return core::Fail(*refused);
  }
  return services_.SetServiceState(name, disabled);
}

}  // namespace quenzo::ops
