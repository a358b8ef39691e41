/*
 * Puts the DHCP client and server managers into the daemon's life cycle. Build finds the interface
 * operations, creates the manager, offers it to other components and joins it to interface
 * renames; Bind, AddCommands and the clients' Stop then use that same manager, so they need a
 * Build that got as far as creating it. Each component owns its manager, while the rename
 * callbacks hold plain references to it.
 */
#include "dhcp/component.h"

#include "dhcp/api_handlers.h"
#include "dhcp/client_manager.h"
#include "dhcp/server_manager.h"
#include "dhcp/shell_commands.h"
#include "dnsmasq/component.h"
#include "ops/interfaces.h"

namespace quenzo::dhcp {

// The callback captures clients by reference, so the manager must outlive every rename that ops
// can still run.
core::Result<void> JoinInterfaceOps(ops::InterfaceOps& ops, Manager& clients) {
  // The manager logs what it cannot follow (a new name that is no link name,
  // a client that already has the new name's id).
  return ops.JoinRename(kClientRenameRank, "dhcp clients",
                        [&clients](std::string_view old_name, std::string_view new_name) {
                          clients.RenameInterface(old_name, new_name);
                        });
}

core::Result<void> JoinInterfaceOps(ops::InterfaceOps& ops, ServerManager& servers) {
  return ops.JoinRename(kServerRenameRank, "dhcp servers",
                        [&servers](std::string_view old_name, std::string_view new_name) {
                          servers.RenameInterface(old_name, new_name);
                        });
}

namespace {

class ClientsComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "dhcp clients"; }
  std::optional<ops::RenameRank> JoinedRenameRank() const override { return kClientRenameRank; }

  core::Result<void> Build(app::Assembly& assembly) override {
    // Looked up before the manager is created: if it fails, no client has been loaded and no sync
    // task runs.
    auto ops = assembly.Need<ops::InterfaceOps>(Name());
    if (!ops) {
      return core::Fail(ops.error());
    }
    manager_ = std::make_unique<Manager>();
    assembly.Provide(*manager_);
    // A failed join fails Build although the manager already exists and may be syncing; destroying
    // the component then ends the sync task through the manager's destructor.
    return JoinInterfaceOps(ops->get(), *manager_);
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(manager_, ClientRoutes()); }

  void AddCommands(cli::Executor& executor) override { AddClientShellCommands(executor, *manager_); }

  // Ends the sync task while the manager itself stays alive for whoever still holds a reference;
  // the dhclient processes keep running.
  void Stop() override { manager_->Stop(); }

 private:
  std::unique_ptr<Manager> manager_;
};

class ServersComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "dhcp servers"; }
  std::optional<ops::RenameRank> JoinedRenameRank() const override { return kServerRenameRank; }

  core::Result<void> Build(app::Assembly& assembly) override {
    auto ops = assembly.Need<ops::InterfaceOps>(Name());
    if (!ops) {
      return core::Fail(ops.error());
    }
    // dnsmasq reads this area's drop-in and the DNS area's: the DNS area,
    // built later, restarts it once for both.
    dnsmasq::Controller& dnsmasq = dnsmasq::SharedController(assembly);
    // Must come before the manager is created, because its constructor already writes the drop-in
    // and asks for a restart.
    dnsmasq.HoldRestarts();
    manager_ = std::make_unique<ServerManager>(dnsmasq);
    assembly.Provide(*manager_);
    return JoinInterfaceOps(ops->get(), *manager_);
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(manager_, ServerRoutes()); }

  void AddCommands(cli::Executor& executor) override { AddServerShellCommands(executor, *manager_); }

 private:
  std::unique_ptr<ServerManager> manager_;
};

}  // namespace

std::unique_ptr<app::Component> NewClientComponent() { return std::make_unique<ClientsComponent>(); }

std::unique_ptr<app::Component> NewServerComponent() { return std::make_unique<ServersComponent>(); }

}  // namespace quenzo::dhcp
