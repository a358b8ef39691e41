#include "tools/component.h"

#include "tools/api_handlers.h"
#include "tools/manager.h"
#include "tools/shell_commands.h"

namespace quenzo::tools {

namespace {

class ToolsComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "tools"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    manager_ = std::make_unique<Manager>();
    endpoints_ = std::make_unique<Endpoints>(Endpoints{*manager_});
    assembly.Provide(*manager_);
    assembly.Provide(manager_->Runs());  // the bandwidth-test client counts against it too
    return {};
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(endpoints_, Routes()); }

  void AddCommands(cli::Executor& executor) override { AddShellCommands(executor, *manager_); }

  // Kills the programs, live runs' included: their streams end at once, and
  // no run starts any more.
  void BeginShutdown() override { manager_->Stop(); }
  void Stop() override { manager_->Stop(); }

 private:
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<Endpoints> endpoints_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<ToolsComponent>(); }

}  // namespace quenzo::tools
