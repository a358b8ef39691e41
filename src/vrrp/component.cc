/*
 * Creates the VRRP manager, provides it to the assembly and connects it to interface renames, the
 * API routes and the shell commands. Build comes before AddCommands, which dereferences the
 * manager that Build creates.
 */
#include "vrrp/component.h"

#include "ops/interfaces.h"
#include "vrrp/api_handlers.h"
#include "vrrp/shell_commands.h"
#include "vrrp/vrrp_manager.h"

namespace quenzo::vrrp {

core::Result<void> JoinInterfaceOps(ops::InterfaceOps& ops, Manager& vrrp) {
  // The callback keeps a reference, so the manager must live as long as ops may call it.
  return ops.JoinRename(kRenameRank, "vrrp", [&vrrp](std::string_view old_name, std::string_view new_name) {
    vrrp.RenameInterface(old_name, new_name);
  });
}

namespace {

class VRRPComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "vrrp"; }
  // The same constant JoinInterfaceOps registers with, so the reported rank matches the joined
  // one.
  std::optional<ops::RenameRank> JoinedRenameRank() const override { return kRenameRank; }

  core::Result<void> Build(app::Assembly& assembly) override {
    // Checked first, so a failure leaves no manager created or provided.
    auto ops = assembly.Need<ops::InterfaceOps>(Name());
    if (!ops) {
      return core::Fail(ops.error());
    }
    manager_ = std::make_unique<Manager>();
    assembly.Provide(*manager_);
    // keepalived is brought to the stored instances beside the later areas'
    // building (the interfaces it watches exist by now).
    assembly.Beside([m = manager_.get()] { m->ApplyAtStart(); });
    return JoinInterfaceOps(ops->get(), *manager_);
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(manager_, Routes()); }

  void AddCommands(cli::Executor& executor) override { AddShellCommands(executor, *manager_); }

 private:
  std::unique_ptr<Manager> manager_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<VRRPComponent>(); }

}  // namespace quenzo::vrrp
