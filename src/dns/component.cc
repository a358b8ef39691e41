#include "dns/component.h"

#include "dns/api_handlers.h"
#include "dns/manager.h"
#include "dns/shell_commands.h"
#include "dnsmasq/component.h"

namespace quenzo::dns {
namespace {

class DNSComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "dns"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    manager_ = std::make_unique<Manager>(dnsmasq::SharedController(assembly));
    assembly.Provide(*manager_);
    return {};
  }

  core::Result<void> Bind(api::Binder& binder) override { return BindRoutes(binder, *manager_); }

  void AddCommands(cli::Executor& executor) override { AddShellCommands(executor, *manager_); }

 private:
  std::unique_ptr<Manager> manager_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<DNSComponent>(); }

}  // namespace quenzo::dns
