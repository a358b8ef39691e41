#include "firewall/component.h"

#include <optional>

#include "firewall/api_handlers.h"
#include "firewall/new_firewall_manager.h"
#include "firewall/shell_commands.h"
#include "logging/log_store.h"
#include "network/metadata.h"
#include "ops/clamped_links.h"
#include "ops/interfaces.h"

namespace quenzo::firewall {

core::Result<void> JoinInterfaceOps(ops::InterfaceOps& ops, FirewallManager& firewall) {
  // RenameInterface logs its own failures.
  return ops.JoinRename(kRenameRank, "firewall", [&firewall](std::string_view old_name, std::string_view new_name) {
    firewall.RenameInterface(old_name, new_name);
  });
}

namespace {

class FirewallComponent final : public app::Component {
 public:
  explicit FirewallComponent(std::string metadata_path) : metadata_path_(std::move(metadata_path)) {}

  std::string_view Name() const override { return "firewall"; }
  std::optional<ops::RenameRank> JoinedRenameRank() const override { return kRenameRank; }

  core::Result<void> Build(app::Assembly& assembly) override {
    auto ops = assembly.Need<ops::InterfaceOps>(Name());
    if (!ops) {
      return core::Fail(ops.error());
    }
    host::CommandRunner& runner = host::DefaultRunner();
    // The rule set's first apply runs beside the later areas' building.
    FirewallOptions options{.metadata_path = metadata_path_, .apply_when_built = false};
    // Tunnels whose MSS is clamped, when their area was built: their rules
    // are part of every payload, and a change of them applies again.
    ops::ClampedLinks* clamped = assembly.Find<ops::ClampedLinks>();
    if (clamped != nullptr) {
      options.clamp_mss_links = [clamped] { return clamped->Links(); };
    }
    manager_ = NewFirewallManager(runner, std::move(options));
    if (clamped != nullptr) {
      clamped->OnChange([fw = manager_.get()] {
        if (auto r = fw->Apply(); !r) {
          logging::Printf("[Firewall] Failed to apply the tunnels' MSS clamping: %v", r.error());
        }
      });
    }
    // A role change moves interfaces in or out of the rules' interface
    // lists: applied at once, not at the next unrelated change.
    if (auto* metadata = assembly.Find<network::MetadataManager>(); metadata != nullptr) {
      metadata->OnRolesChanged([fw = manager_.get()] { fw->RolesChanged(); });
    }
    assembly.Provide(*manager_);
    assembly.Beside([fw = manager_.get()] { fw->ApplyAtStart(); });
    endpoints_.emplace(Endpoints{*manager_, runner});
    return JoinInterfaceOps(ops->get(), *manager_);
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(endpoints_, Routes()); }

  void AddCommands(cli::Executor& executor) override { AddShellCommands(executor, *manager_); }

  void Stop() override {
    if (GeoIPManager* geo = manager_ ? manager_->GeoIP() : nullptr) {
      geo->Stop();
    }
  }

 private:
  const std::string metadata_path_;
  std::unique_ptr<FirewallManager> manager_;
  std::optional<Endpoints> endpoints_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent(std::string metadata_path) {
  return std::make_unique<FirewallComponent>(std::move(metadata_path));
}

}  // namespace quenzo::firewall
