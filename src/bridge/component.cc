#include "bridge/component.h"

#include "bridge/api_handlers.h"
#include "bridge/bridge_manager.h"
#include "bridge/shell_commands.h"
#include "logging/log_store.h"
#include "ops/interfaces.h"

namespace quenzo::bridge {

core::Result<void> JoinInterfaceOps(ops::InterfaceOps& ops, BridgeManager& bridges) {
  // For a link that is no bridge the address step does nothing ("bridge not
  // found"); a bridge whose record cannot take the change is logged.
  ops.JoinAddressChange("bridges", [&bridges](std::string_view iface, std::string_view cidr, bool add) {
    auto done = add ? bridges.AddBridgeIP(iface, cidr) : bridges.DeleteBridgeIP(iface, cidr);
    if (!done && done.error().Kind() != core::ErrorKind::kNotFound) {
      logging::Printf("[Bridge] %s %s on %s: %v", add ? "Adding" : "Removing", cidr, iface, done.error());
    }
  });
  // A link its owner made again (an EoIP tunnel rebuilt) comes back into
  // its bridge.
  ops.JoinLinkRemade("bridges", [&bridges](std::string_view link) {
    if (auto done = bridges.ReattachInterface(link); !done) {
      logging::Printf("[Bridge] %s made again but not attached: %v", link, done.error());
    }
  });
  return ops.JoinRename(kRenameRank, "bridges", [&bridges](std::string_view old_name, std::string_view new_name) {
    if (auto done = bridges.RenameInterface(old_name, new_name); !done) {
      logging::Printf("[Bridge] Rename %s to %s: %v", old_name, new_name, done.error());
    }
  });
}

namespace {

class BridgesComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "bridges"; }
  std::optional<ops::RenameRank> JoinedRenameRank() const override { return kRenameRank; }

  core::Result<void> Build(app::Assembly& assembly) override {
    auto ops = assembly.Need<ops::InterfaceOps>(Name());
    if (!ops) {
      return core::Fail(ops.error());
    }
    manager_ = std::make_unique<BridgeManager>();
    assembly.Provide(*manager_);
    return JoinInterfaceOps(ops->get(), *manager_);
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(manager_, Routes()); }

  void AddCommands(cli::Executor& executor) override { AddShellCommands(executor, *manager_); }

 private:
  std::unique_ptr<BridgeManager> manager_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<BridgesComponent>(); }

}  // namespace quenzo::bridge
