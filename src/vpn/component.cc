#include "vpn/component.h"

#include "ops/interfaces.h"
#include "vpn/api_handlers.h"
#include "vpn/manager.h"

namespace quenzo::vpn {
namespace {

class VPNComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "vpn"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    auto ops = assembly.Need<ops::InterfaceOps>(Name());
    if (!ops) {
      return core::Fail(ops.error());
    }
    facade_ = std::make_unique<Manager>();
    endpoints_.facade = facade_.get();
    assembly.Provide(*facade_);
    return ops->get().JoinRename(ops::RenameRank::kVpn, "vpn",
                                 [facade = facade_.get()](std::string_view old_name, std::string_view new_name) {
                                   facade->RenameInterface(old_name, new_name);
                                 });
  }

  core::Result<void> Bind(api::Binder& binder) override { return BindRoutes(binder, endpoints_); }

 private:
  std::unique_ptr<Manager> facade_;
  Endpoints endpoints_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<VPNComponent>(); }

}  // namespace quenzo::vpn
