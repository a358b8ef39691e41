#include "dynamicrouting/component.h"

#include <net/if.h>

#include <chrono>
#include <vector>

#include "dynamicrouting/api_handlers.h"
#include "dynamicrouting/manager.h"
#include "dynamicrouting/shell_commands.h"
#include "host/link_picture.h"
#include "network/interfaces.h"

namespace quenzo::dynamicrouting {
namespace {

// The IPv4 addresses of the router's links but loopback.
std::vector<core::IPAddress> OwnAddresses(host::LinkView& links) {
  std::vector<core::IPAddress> out;
  auto picture = links.Current();
  if (!picture) {
    return out;
  }
  for (const auto& entry : (*picture)->links) {
    if ((entry->link.flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    for (const host::Address& a : entry->ipv4) {
      out.push_back(a.prefix.address);
    }
  }
  return out;
}

class DynamicRoutingComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "dynamic routing"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    auto interfaces = assembly.Need<network::Manager>(Name());
    if (!interfaces) {
      return core::Fail(interfaces.error());
    }
    // Loads; BIRD's file is checked and loaded beside the later areas'
    // building (a failed apply is logged). The router's addresses come from
    // the live picture of the links, which costs no kernel dump, so a
    // derived router id's address is looked for every second.
    host::LinkView* links = &interfaces->get().Links();
    manager_ = std::make_unique<Manager>(host::DefaultRunner(),
                                         ManagerOptions{.local_addresses = [links] { return OwnAddresses(*links); },
                                                        .router_id_check_interval = std::chrono::seconds(1),
                                                        .apply_when_built = false});
    assembly.Provide(*manager_);
    assembly.Beside([m = manager_.get()] { m->ApplyAtStart(); });
    return {};
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(manager_, Routes()); }

  void AddCommands(cli::Executor& executor) override { AddShellCommands(executor, *manager_); }

  void Stop() override { manager_->Stop(); }

 private:
  std::unique_ptr<Manager> manager_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<DynamicRoutingComponent>(); }

}  // namespace quenzo::dynamicrouting
