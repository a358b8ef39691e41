/*
 * Wires the certificate store into the daemon. Build opens the store, offers it to the other
 * components and fills the endpoint record; Bind and AddCommands then hand out what Build left in
 * the members, so Build must have succeeded before either runs.
 */
#include "certs/component.h"

#include "certs/acme.h"
#include "certs/api_handlers.h"
#include "certs/cert_manager.h"
#include "certs/shell_commands.h"
#include "cli/clock.h"
#include "ops/certificates.h"
#include "services/services.h"

namespace quenzo::certs {
namespace {

class CertificatesComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "certificates"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    // Called without a folder, so the store opens in kDefaultDir.
    auto store = NewCertManager();
    if (!store) {
      return core::Fail(core::Errorf("Failed to initialize certificate manager: %w", store.error()));
    }
    manager_ = std::move(*store);
    assembly.Provide(*manager_);
    // The rule between this store and the www-ssl service, when the daemon
    // has the services.
    if (auto* services = assembly.Find<services::Manager>()) {
      // Without the services manager operations_ stays null; the shell's remove verb then deletes
      // through the store directly.
      operations_ = std::make_unique<ops::CertificateOps>(*manager_, *services);
      assembly.Provide(*operations_);
    }
    endpoints_.certs = manager_.get();
    endpoints_.operations = operations_.get();
    // A function rather than a value: the environment is read at each call, not once at start.
    endpoints_.acme_options = [] { return AcmeOptions::FromEnvironment(); };
    return {};
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(endpoints_, Routes()); }

  void AddCommands(cli::Executor& executor) override {
    AddShellCommands(executor, {.store = *manager_,
                                .operations = operations_.get(),
                                .acme_options = endpoints_.acme_options,
                                .clock = cli::SystemClock()});
  }

 private:
  // operations_ is built on *manager_ and endpoints_ points to both. Members are destroyed in
  // reverse order, so manager_ must stay declared first.
  std::unique_ptr<CertManager> manager_;
  std::unique_ptr<ops::CertificateOps> operations_;
  CertEndpoints endpoints_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<CertificatesComponent>(); }

}  // namespace quenzo::certs
