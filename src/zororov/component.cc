#include "zororov/component.h"

#include "vpn/manager.h"
#include "zororov/api_handlers.h"
#include "zororov/manager.h"

namespace quenzo::zororov {

core::Result<void> JoinVPN(vpn::Manager& facade, Manager& zororov) {
  return facade.Join(vpn::Manager::Counting<vpn::ZoroROVCounts>(
      "ZoroROV",
      [&zororov] {
        const SummaryStats s = zororov.GetSummaryStats();
        return vpn::ZoroROVCounts{.total = s.total_tunnels,
                                  .active = s.active_tunnels,
                                  .saved_bytes = s.total_saved_bytes,
                                  .ratio = s.average_ratio};
      },
      [](const vpn::ZoroROVCounts& c, vpn::OverallVPNStatus& st) {
        st.total_zororov = c.total;
        st.active_zororov = c.active;
        st.zororov_saved_bytes = c.saved_bytes;
        st.zororov_ratio = c.ratio;
        st.total_active_tunnels += c.active;
      }));
}

namespace {

class ZoroROVComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "zororov"; }

  core::Result<void> Build(app::Assembly& assembly) override {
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
