/*
 * Hands the one store that GetLogger returns to the assembly, the HTTP routes and the shell menu,
 * so all three work on the same entries; the first GetLogger call also starts the copying of
 * standard-log lines.
 */
#include "logging/component.h"

#include "logging/api_handlers.h"
#include "logging/log_store.h"
#include "logging/shell_commands.h"

namespace quenzo::logging {
namespace {

class LogsComponent final : public app::Component {
 public:
  std::string_view Name() const override { return "logs"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    assembly.Provide(GetLogger());
    return {};
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(GetLogger(), Routes()); }

  void AddCommands(cli::Executor& executor) override { AddShellCommands(executor, GetLogger()); }
};

}  // namespace

std::unique_ptr<app::Component> NewComponent() { return std::make_unique<LogsComponent>(); }

}  // namespace quenzo::logging
