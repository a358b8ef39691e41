// The rule between the certificate store and the management services: the
// enabled www-ssl service never names a certificate the store does not hold.
// A deletion and a service change each check it and act under one lock, so
// a deletion cannot slip between a service change's check and its save, nor
// the other way round. The API and the command shell both change services
// and delete certificates through these operations.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quenzo::certs {
class CertManager;
}
namespace quenzo::services {
class Manager;
}

namespace quenzo::ops {

// "certificate is in use by the enabled www-ssl service" (ErrorKind::kConflict).
const core::Error& ErrCertificateInUse();

class CertificateOps {
 public:
  CertificateOps(certs::CertManager& certificates, services::Manager& services)
      : certificates_(certificates), services_(services) {}

  // Deletes the certificate unless the enabled www-ssl service names it
  // (compared without regard to case): ErrCertificateInUse, or the store's
  // errors.
  core::Result<void> DeleteCertificate(std::string_view name);

  // The services manager's changes, refused when they would leave the
  // enabled www-ssl service on a certificate the store does not hold:
  // "certificate %q not found" (ErrorKind::kNotFound); else its errors.
  core::Result<void> SetService(std::string_view name, int port, bool disabled, std::optional<std::string> certificate);
  core::Result<void> SetServiceState(std::string_view name, bool disabled);

 private:
  // The www-ssl service after a change of it, checked; nullopt when fine.
  std::optional<core::Error> CheckWwwSsl(std::string_view name, bool disabled,
                                         const std::optional<std::string>& certificate) const;

  certs::CertManager& certificates_;
  services::Manager& services_;
  std::mutex mu_;
};

}  // namespace quenzo::ops
