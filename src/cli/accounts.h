// What the command servers need of the user accounts, and no more: the
// login of a connection, the session check before each command, the end of
// a session and the shell's own password dialogue. The users area
// implements it (auth::ShellAccounts), so the shell links no manager.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/command_table.h"
#include "core/error.h"

namespace quenzo::cli {

// "user account is disabled": the password was right, the account is off.
const core::Error& ErrAccountDisabled();
// "too many failed login attempts": refused without a password comparison.
const core::Error& ErrLoginThrottled();

class Accounts {
 public:
  virtual ~Accounts() = default;
  // One password check of a login from the peer's address (without its
  // port): the actor of the new session (the account's own name, its role,
  // the session token), or a refusal; a refusal that is
  // ErrAccountDisabled or ErrLoginThrottled (Is) says so.
  virtual core::Result<Actor> Login(std::string_view address, std::string_view user, std::string_view password) = 0;
  // The role the session's account has now; an error (a disabled or deleted
  // account, a password changed elsewhere) ends the shell with its message.
  virtual core::Result<std::string> SessionRole(std::string_view token) = 0;
  // Ends the session; an unknown token is ignored.
  virtual void EndSession(std::string_view token) = 0;
  // The account's own password change; the session making it stays and
  // every other session of the account ends.
  virtual core::Result<void> ChangePassword(const Actor& actor, std::string_view current, std::string_view fresh) = 0;
  // The shortest password the accounts take.
  virtual std::size_t MinPasswordBytes() const = 0;
};

}  // namespace quenzo::cli
