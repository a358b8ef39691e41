#include "zororov/component.h"

#include "zororov/api_handlers.h"
#include "zororov/manager.h"

namespace quenzo::zororov {

namespace {

class ZoroROVComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "zororov"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    manager_ = std::make_unique<Manager>();
    manager_->StartAll();
    assembly.Provide(*manager_);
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
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<ZoroROVComponent>(); }

}  // namespace quenzo::zororov
