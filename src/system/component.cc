#include "system/component.h"

#include <optional>

#include "network/interfaces.h"
#include "system/api_handlers.h"
#include "system/identity.h"
#include "system/status.h"

namespace quenzo::system {
namespace {

class SystemComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "system"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    auto interfaces = assembly.Need<network::Manager>(Name());
    if (!interfaces) {
      return core::Fail(interfaces.error());
    }
    status_ = std::make_unique<StatusReader>();
    identity_ = std::make_unique<IdentityManager>();
    assembly.Provide(*status_);
    assembly.Provide(*identity_);
    endpoints_.emplace(SystemEndpoints{*status_, interfaces->get(), *identity_});
    return {};
  }

  core::Result<void> Bind(api::Binder& binder) override { return BindRoutes(binder, *endpoints_); }

 private:
  std::unique_ptr<StatusReader> status_;
  std::unique_ptr<IdentityManager> identity_;
  std::optional<SystemEndpoints> endpoints_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<SystemComponent>(); }

}  // namespace quenzo::system
