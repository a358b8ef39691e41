#include "vpn/component.h"

#include "ops/interfaces.h"
#include "vpn/api_handlers.h"
#include "vpn/manager.h"

namespace quenzo::vpn {
namespace {

class VPNComponent final : public app::Component {
 public:
  explicit VPNComponent(ComponentOptions options)
      : options_(std::move(options)),
        runner_(options_.runner != nullptr ? *options_.runner : host::DefaultRunner()),
        netlink_(options_.netlink != nullptr ? *options_.netlink : host::DefaultNetlink()) {}

  std::string_view Name() const override { return "vpn"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    auto ops = assembly.Need<ops::InterfaceOps>(Name());
    if (!ops) {
      return core::Fail(ops.error());
    }
    facade_ = std::make_unique<Manager>();
    // The kinds of this module, in the order they start. WireGuard loads
    // here and brings its enabled interfaces up from Start, in the
    // background, once the daemon answers.
    wireguard_ = std::make_unique<WireGuardManager>(runner_, netlink_, options_.wireguard);
    if (auto joined = facade_->JoinWireGuard([wg = wireguard_.get()] { return wg->Counts(); }); !joined) {
      return joined;
    }
    endpoints_ = {.facade = facade_.get(), .wireguard = wireguard_.get()};
    assembly.Provide(*facade_);
    assembly.Provide(*wireguard_);
    return ops->get().JoinRename(ops::RenameRank::kVpn, "vpn",
                                 [facade = facade_.get()](std::string_view old_name, std::string_view new_name) {
                                   facade->RenameInterface(old_name, new_name);
                                 });
  }

  core::Result<void> Bind(api::Binder& binder) override { return BindRoutes(binder, endpoints_); }

  void Start(app::Assembly&) override { wireguard_->StartAtBoot(); }

  // In reverse order of the start. Interfaces and host daemons keep running.
  void Stop() override {
    if (wireguard_) {
      wireguard_->Stop();
    }
  }

 private:
  ComponentOptions options_;
  host::CommandRunner& runner_;
  host::Netlink& netlink_;
  std::unique_ptr<Manager> facade_;
  std::unique_ptr<WireGuardManager> wireguard_;
  Endpoints endpoints_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent(ComponentOptions options) {
  return std::make_unique<VPNComponent>(std::move(options));
}

}  // namespace quenzo::vpn
