#include "dns/component.h"

#include "dns/api_handlers.h"
#include "dns/manager.h"
#include "dns/shell_commands.h"
#include "dnsmasq/component.h"
#include "logging/log_store.h"

namespace quenzo::dns {
namespace {

class DNSComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "dns"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    dnsmasq::Controller& dnsmasq = dnsmasq::SharedController(assembly);
    manager_ = std::make_unique<Manager>(dnsmasq);
    assembly.Provide(*manager_);
    // The one start-up restart for both drop-ins (the DHCP servers' area,
    // built earlier, held its own), beside the later areas' building.
    assembly.Beside([&dnsmasq] {
      if (auto restarted = dnsmasq.ReleaseRestarts(); !restarted) {
        logging::Printf("[DNS] Error applying initial DNS configuration: %v", restarted.error());
      }
    });
    return {};
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(manager_, Routes()); }

  void AddCommands(cli::Executor& executor) override { AddShellCommands(executor, *manager_); }

 private:
  std::unique_ptr<Manager> manager_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<DNSComponent>(); }

}  // namespace quenzo::dns
