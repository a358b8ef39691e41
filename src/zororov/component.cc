/*
 * Wires the tunnel manager into the daemon. Build creates the manager and starts its tunnels
 * before offering it to other components and joining the VPN facade, whose callback then reads the
 * totals from it. Bind serves the same manager, so it has to come after Build.
 */
#include "zororov/component.h"

#include "vpn/manager.h"
#include "zororov/api_handlers.h"
#include "zororov/manager.h"

namespace quenzo::zororov {

core::Result<void> JoinVPN(vpn::Manager& facade, Manager& zororov) {
  // The ZoroROV keys stand after EoIP's (600) and before the PPP server's (800).
  constexpr vpn::StatusPlace kStatusPlace{700};
  // The callback keeps a reference, so the manager must live as long as the facade may call it.
  // The keys of one answer come from a single snapshot and so belong together.
  return facade.Join({"ZoroROV",
                      kStatusPlace,
                      [&zororov] {
                        const SummaryStats s = zororov.GetSummaryStats();
                        vpn::KindStatus st;
                        st.keys["total_zororov"] = s.total_tunnels;
                        st.keys["active_zororov"] = s.active_tunnels;
                        st.keys["zororov_saved_bytes"] = s.total_saved_bytes;
                        st.keys["zororov_ratio"] = s.average_ratio;
                        st.active = s.active_tunnels;
                        return st;
                      },
                      {}});
}

namespace {

class ZoroROVComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "zororov"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    // Needed before anything is made: a failure here leaves manager_ null and no tunnel started.
    auto vpn = assembly.Need<vpn::Manager>(Name());
    if (!vpn) {
      return core::Fail(vpn.error());
    }
    manager_ = std::make_unique<Manager>();
    manager_->StartAll();
    assembly.Provide(*manager_);
    return JoinVPN(vpn->get(), *manager_);
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(manager_, Routes()); }

  void Stop() override {
    // Null when Build never ran or failed before making the manager.
    if (manager_) {
      manager_->Shutdown();
    }
  }

 private:
  std::unique_ptr<Manager> manager_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<ZoroROVComponent>(); }

}  // namespace quenzo::zororov
