#include "dynamicrouting/component.h"

#include "dynamicrouting/api_handlers.h"
#include "dynamicrouting/manager.h"
#include "dynamicrouting/shell_commands.h"

namespace quenzo::dynamicrouting {
namespace {

class DynamicRoutingComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "dynamic routing"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    // Loads; BIRD's file is checked and loaded beside the later areas'
    // building (a failed apply is logged).
    manager_ = std::make_unique<Manager>(host::DefaultRunner(), ManagerOptions{.apply_when_built = false});
    assembly.Provide(*manager_);
    assembly.Beside([m = manager_.get()] { m->ApplyAtStart(); });
    return {};
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(manager_, Routes()); }

  void AddCommands(cli::Executor& executor) override { AddShellCommands(executor, *manager_); }

 private:
  std::unique_ptr<Manager> manager_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<DynamicRoutingComponent>(); }

}  // namespace quenzo::dynamicrouting
