/*
 * Ties the status reader and the identity manager into the daemon. Build takes the interfaces
 * manager from the assembly, creates both objects, offers them to other components and gathers the
 * three in endpoints_. Bind and AddCommands rely on that state, so a successful Build must come
 * first.
 */
#include "system/component.h"

#include <optional>

#include "cli/clock.h"
#include "host/runner.h"
#include "network/interfaces.h"
#include "system/api_handlers.h"
#include "system/identity.h"
#include "system/shell_commands.h"
#include "system/status.h"

namespace quenzo::system {
namespace {

class SystemComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "system"; }
  // The status and the identity are read from the host as they are; the
  // status is served on the loop.
  bool AnswersDuringHostWork() const override { return true; }

  core::Result<void> Build(app::Assembly& assembly) override {
    // Looked up before anything is created, so a failure leaves the members empty and nothing
    // offered.
    auto interfaces = assembly.Need<network::Manager>(Name());
    if (!interfaces) {
      return core::Fail(interfaces.error());
    }
    status_ = std::make_unique<StatusReader>();
    identity_ = std::make_unique<IdentityManager>();
    assembly.Provide(*status_);
    assembly.Provide(*identity_);
    endpoints_.emplace(SystemEndpoints{*status_, interfaces->get(), *identity_});
    return {};
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(endpoints_, Routes()); }

  void AddCommands(cli::Executor& executor) override {
    // The status closure keeps this plain pointer, and the commands get the identity manager
    // itself, so this component must outlive the executor's commands.
    StatusReader* status = status_.get();
    AddShellCommands(executor, {.status = [status] { return core::Result<SystemStatus>(status->GetStatus()); },
                                .identity = *identity_,
                                .runner = host::DefaultRunner(),
                                .clock = cli::SystemClock()});
  }

 private:
  std::unique_ptr<StatusReader> status_;
  std::unique_ptr<IdentityManager> identity_;
  // Holds references into the two objects above; declared after them, it is destroyed first.
  std::optional<SystemEndpoints> endpoints_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<SystemComponent>(); }

}  // namespace quenzo::system
