#include "auth/component.h"

#include <functional>

#include "auth/api_handlers.h"
#include "auth/shell_accounts.h"
#include "auth/shell_commands.h"

namespace quenzo::auth {
namespace {

class UsersComponent final : public app::Component {
 public:
  explicit UsersComponent(AdminPasswordSource admin_password) : admin_password_(std::move(admin_password)) {}

  std::string_view Name() const override { return "users"; }
  // Logins, sessions and accounts touch no host state: the login page and
  // the session answer come at once.
  bool AnswersDuringHostWork() const override { return true; }

  // The users file is read, and on a first start the administrator's
  // password hashed (by design the slowest step of a start), beside the
  // other areas' building: nothing here needs them.
  std::function<void()> BuildAhead() override {
    return [this] {
      manager_ = std::make_unique<Manager>(std::filesystem::path(), admin_password_);
      accounts_ = std::make_unique<ShellAccounts>(*manager_);
    };
  }

  core::Result<void> Build(app::Assembly& assembly) override {
    assembly.Provide(*manager_);
    // The command servers' logins and session checks.
    assembly.Provide<cli::Accounts>(*accounts_);
    return {};
  }

  core::Result<void> Bind(api::Binder& binder) override { return binder.Serve(manager_, Routes()); }

  void AddCommands(cli::Executor& executor) override { AddShellCommands(executor, *manager_); }

 private:
  AdminPasswordSource admin_password_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<ShellAccounts> accounts_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent(AdminPasswordSource admin_password) {
  return std::make_unique<UsersComponent>(std::move(admin_password));
}

}  // namespace quenzo::auth
