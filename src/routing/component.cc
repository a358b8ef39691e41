#include "routing/component.h"

#include "ops/default_routes.h"
#include "ops/interfaces.h"
#include "routing/api_handlers.h"
#include "routing/routing_manager.h"
#include "routing/shell_commands.h"

namespace quenzo::routing {

core::Result<void> JoinInterfaceOps(ops::InterfaceOps& ops, RoutingManager& routing) {
  return ops.JoinRename(kRenameRank, "static routing",
                        [&routing](std::string_view old_name, std::string_view new_name) {
                          routing.RenameInterface(old_name, new_name);
                        });
}

namespace {

class RoutingComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "static routing"; }
  std::optional<ops::RenameRank> JoinedRenameRank() const override { return kRenameRank; }

  core::Result<void> Build(app::Assembly& assembly) override {
    auto ops = assembly.Need<ops::InterfaceOps>(Name());
    if (!ops) {
      return core::Fail(ops.error());
    }
    manager_ = std::make_unique<RoutingManager>();
    // Default routes that an area built earlier installs on purpose (a PPP
    // client's) are not swept as unmanaged.
    if (const ops::OwnedDefaultRoutes* owned = assembly.Find<ops::OwnedDefaultRoutes>()) {
      manager_->KeepDefaultRoutesThrough([owned](std::string_view link) { return owned->Owned(link); });
    }
    // The start-up push comes before the workers, so that the first re-check
    // finds the groups installed rather than installing them itself.
    manager_->ApplyAll();
    manager_->Start();
    assembly.Provide(*manager_);
    return JoinInterfaceOps(ops->get(), *manager_);
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(manager_, Routes()); }

  void AddCommands(cli::Executor& executor) override { AddShellCommands(executor, *manager_); }

  void Stop() override {
    if (manager_) {
      manager_->Stop();
    }
  }

 private:
  std::unique_ptr<RoutingManager> manager_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<RoutingComponent>(); }

}  // namespace quenzo::routing
