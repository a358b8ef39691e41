#include "eoip/component.h"

#include "eoip/api_handlers.h"
#include "eoip/manager.h"
#include "ops/clamped_links.h"

namespace quenzo::eoip {

std::unique_ptr<ops::ClampedLinks> ClampedLinksOf(Manager& eoip) {
  auto clamped = std::make_unique<ops::ClampedLinks>([&eoip] { return eoip.ClampMssLinks(); });
  eoip.OnClampChange([c = clamped.get()] { c->Changed(); });
  return clamped;
}

namespace {

class EoIPComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "eoip"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    manager_ = std::make_unique<Manager>();
    manager_->StartAll();
    clamped_ = ClampedLinksOf(*manager_);
    assembly.Provide(*manager_);
    assembly.Provide(*clamped_);
    return {};
  }

  core::Result<void> Bind(api::Binder& binder) override { return BindRoutes(binder, *manager_); }

  void Stop() override {
    if (manager_) {
      manager_->Shutdown();
    }
  }

 private:
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<ops::ClampedLinks> clamped_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<EoIPComponent>(); }

}  // namespace quenzo::eoip
