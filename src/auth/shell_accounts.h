// The command servers' view of the user accounts (cli::Accounts) over the
// users manager: the same login, throttle and session rules as the API.
#pragma once

#include "cli/accounts.h"

namespace quenzo::auth {

class Manager;

class ShellAccounts final : public cli::Accounts {
 public:
  explicit ShellAccounts(Manager& users) : users_(users) {}

  core::Result<cli::Actor> Login(std::string_view address, std::string_view user, std::string_view password) override;
  core::Result<std::string> SessionRole(std::string_view token) override;
  void EndSession(std::string_view token) override;
  core::Result<void> ChangePassword(const cli::Actor& actor, std::string_view current, std::string_view fresh) override;
  std::size_t MinPasswordBytes() const override;

 private:
  Manager& users_;
};

}  // namespace quenzo::auth
