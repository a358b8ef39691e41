#include "certs/component.h"

#include "certs/acme.h"
#include "certs/api_handlers.h"
#include "certs/cert_manager.h"
#include "services/services.h"

namespace quenzo::certs {
namespace {

class CertificatesComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "certificates"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    auto store = NewCertManager();
    if (!store) {
      return core::Fail(core::Errorf("Failed to initialize certificate manager: %w", store.error()));
    }
    manager_ = std::move(*store);
    assembly.Provide(*manager_);
    endpoints_.certs = manager_.get();
    endpoints_.services = assembly.Find<services::Manager>();
    endpoints_.acme_options = [] { return AcmeOptions::FromEnvironment(); };
    return {};
  }

  core::Result<void> Bind(api::Binder& binder) override { return BindRoutes(binder, endpoints_); }

 private:
  std::unique_ptr<CertManager> manager_;
  CertEndpoints endpoints_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<CertificatesComponent>(); }

}  // namespace quenzo::certs
