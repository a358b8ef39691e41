// The /certificate menu of the command shell: the certificate store.
// Printing is open to every user; every change, and the export of a private
// key, needs the role "full".
#pragma once

#include <functional>

namespace quenzo::cli {
class Executor;
class Clock;
}  // namespace quenzo::cli
namespace quenzo::ops {
class CertificateOps;
}

namespace quenzo::certs {

class CertManager;
struct AcmeOptions;

struct ShellDeps {
  CertManager& store;
  // Deletes, refusing the certificate of the enabled www-ssl service; null:
  // the store deletes itself.
  ops::CertificateOps* operations = nullptr;
  // Where issuance finds its CA, asked at each issuance.
  std::function<AcmeOptions()> acme_options;
  // Expiry is shown against its wall clock.
  const cli::Clock& clock;
};

void AddShellCommands(cli::Executor& executor, ShellDeps deps);

}  // namespace quenzo::certs
