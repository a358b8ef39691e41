#include "services/component.h"

#include <optional>

#include "services/api_handlers.h"
#include "services/services.h"

namespace quenzo::services {
namespace {

class ServicesComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "services"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    manager_ = std::make_unique<Manager>();
    assembly.Provide(*manager_);
    endpoints_.services = manager_.get();
    return {};
  }

  core::Result<void> Bind(api::Binder& binder) override { return BindRoutes(binder, endpoints_); }

  void Stop() override { manager_->StopHooks(); }

 private:
  std::unique_ptr<Manager> manager_;
  ServiceEndpoints endpoints_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<ServicesComponent>(); }

}  // namespace quenzo::services
