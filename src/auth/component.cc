#include "auth/component.h"

#include "auth/api_handlers.h"

namespace quenzo::auth {
namespace {

class UsersComponent final : public app::Component {
 public:
  explicit UsersComponent(AdminPasswordSource admin_password) : admin_password_(std::move(admin_password)) {}

  std::string_view Name() const override { return "users"; }

  core::Result<void> Build(app::Assembly& assembly) override {
    manager_ = std::make_unique<Manager>(std::filesystem::path(), admin_password_);
    assembly.Provide(*manager_);
    return {};
  }

  core::Result<void> Bind(api::Binder& binder) override { return BindRoutes(binder, *manager_); }

 private:
  AdminPasswordSource admin_password_;
  std::unique_ptr<Manager> manager_;
};

}  // namespace

std::unique_ptr<app::Component> NewComponent(AdminPasswordSource admin_password) {
  return std::make_unique<UsersComponent>(std::move(admin_password));
}

}  // namespace quenzo::auth
