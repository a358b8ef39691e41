/*
 * Wires the EoIP manager into the daemon: building it starts the tunnels, offers the manager and
 * its clamped links to other components, and joins the VPN facade with a callback that counts
 * tunnels on request. The callbacks hold references or plain pointers to these objects, so their
 * lifetimes and the order of the build steps matter.
 */
#include "eoip/component.h"

#include "eoip/api_handlers.h"
#include "eoip/manager.h"
#include "eoip/shell_commands.h"
#include "ops/clamped_links.h"
#include "ops/interfaces.h"
#include "vpn/manager.h"

namespace quenzo::eoip {

std::unique_ptr<ops::ClampedLinks> ClampedLinksOf(Manager& eoip) {
  // The callback refers to eoip, so the manager must outlive the object returned.
  auto clamped = std::make_unique<ops::ClampedLinks>([&eoip] { return eoip.ClampMssLinks(); });
  eoip.OnClampChange([c = clamped.get()] { c->Changed(); });
  return clamped;
}

core::Result<void> JoinVPN(vpn::Manager& facade, Manager& eoip) {
  // The EoIP keys stand after the site-to-site tunnels' (500).
  constexpr vpn::StatusPlace kStatusPlace{600};
  return facade.Join({"EoIP",
                      kStatusPlace,
                      [&eoip] {
                        vpn::KindCounts c;
                        // Counts afresh from the manager's list at each call, so no tally has to
                        // be kept in step with the tunnels.
                        for (const EoIPInstance& t : eoip.List()) {
                          ++c.total;
                          c.active += t.running ? 1 : 0;
                        }
                        return vpn::Manager::TotalAndActive("eoip", c);
                      },
                      {}});
}

namespace {

class EoIPComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "eoip"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    auto vpn = assembly.Need<vpn::Manager>(Name());
    if (!vpn) {
      return core::Fail(vpn.error());
    }
    manager_ = std::make_unique<Manager>();
    // A tunnel's link made again (its worker rebuilt) has left its bridge.
    if (auto* ops = assembly.Find<ops::InterfaceOps>(); ops != nullptr) {
      // Set before StartAll, so a link remade while the tunnels start is reported too.
      manager_->OnLinkRemade([ops](std::string_view link) { ops->LinkRemade(link); });
    }
    manager_->StartAll();
    clamped_ = ClampedLinksOf(*manager_);
    assembly.Provide(*manager_);
    assembly.Provide(*clamped_);
    return JoinVPN(vpn->get(), *manager_);
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(manager_, Routes()); }

  void AddCommands(cli::Executor& executor) override { AddShellCommands(executor, *manager_); }

  void Stop() override {
    // Without a completed Build there may be no manager to shut down.
    if (manager_) {
      manager_->Shutdown();
    }
  }

 private:
  // Must stay declared before clamped_: members are destroyed in reverse, so the object referring
  // to the manager goes first.
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<ops::ClampedLinks> clamped_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<EoIPComponent>(); }

}  // namespace quenzo::eoip
