#include "services/component.h"

#include <functional>
#include <optional>

#include "ops/certificates.h"
#include "services/api_handlers.h"
#include "services/services.h"
#include "services/shell_commands.h"

namespace quenzo::services {
namespace {

class ServicesComponent final : public app::Component {
 public:
  explicit ServicesComponent(std::string http_addr) : http_addr_(std::move(http_addr)) {}

  std::string_view Name() const override { return "services"; }

  // The services file is read, and on a first start the defaults written,
  // beside the other areas' building: nothing here needs them.
  std::function<void()> BuildAhead() override {
    return [this] { manager_ = std::make_unique<Manager>(); };
  }

  core::Result<void> Build(app::Assembly& assembly) override {
    assembly.Provide(*manager_);
    endpoints_.services = manager_.get();
    endpoints_.http_addr = http_addr_;
    return {};
  }

  // The certificate store comes after this area: its operations, which
  // make every service change, are found once all areas are built.
  void Start(app::Assembly& assembly) override { endpoints_.operations = assembly.Find<ops::CertificateOps>(); }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(endpoints_, Routes()); }

  void AddCommands(cli::Executor& executor) override {
    AddShellCommands(executor, *manager_, endpoints_.operations, http_addr_);
  }

  void Stop() override { manager_->StopHooks(); }

 private:
  const std::string http_addr_;
  std::unique_ptr<Manager> manager_;
  ServiceEndpoints endpoints_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent(std::string http_addr) {
  return std::make_unique<ServicesComponent>(std::move(http_addr));
}

}  // namespace quenzo::services
