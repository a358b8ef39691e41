/*
 * Connects the command shell to the users manager and keeps no state of its own. Login turns the
 * manager's errors into the shell's and returns an actor whose token the other calls hand back to
 * check, end or keep that session.
 */
#include "auth/shell_accounts.h"

#include "auth/login_throttle.h"
#include "auth/users.h"

namespace quenzo::auth {

core::Result<cli::Actor> ShellAccounts::Login(std::string_view address, std::string_view user,
                                              std::string_view password) {
  auto session = users_.Login(address, user, password).session;
  if (!session) {
    // The shell tells a disabled account and a throttled client apart; the
    // manager's own words stay the message.
    const core::Error& e = session.error();
    if (e.Is(ErrUserDisabled())) {
      return core::Fail(core::Error(e.Message()).WithCause(cli::ErrAccountDisabled()));
    }
    if (e.Is(ErrLoginThrottled()) || e.Is(ErrLoginBusy())) {
      return core::Fail(core::Error(e.Message()).WithCause(cli::ErrLoginThrottled()));
    }
    return core::Fail(e);
  }
  // The account's own spelling of its name, as stored.
  auto account = users_.GetPublicUser(session->username.empty() ? user : session->username);
  // The account can be deleted between the login and this lookup; the new session is then revoked,
  // since its token never reaches the caller.
  if (!account) {
    users_.RevokeSession(session->token);
    return core::Fail(ErrInvalidCredentials());
  }
  return cli::Actor{account->username, session->role, session->token};
}

core::Result<std::string> ShellAccounts::SessionRole(std::string_view token) {
  // The role comes from the account as it is now, so a change made after login shows here.
  auto session = users_.ValidateSession(token);
  if (!session) {
    return core::Fail(session.error());
  }
  return std::string(session->role);
}

void ShellAccounts::EndSession(std::string_view token) { users_.RevokeSession(token); }

core::Result<void> ShellAccounts::ChangePassword(const cli::Actor& actor, std::string_view current,
                                                 std::string_view fresh) {
  // The actor's token is the one session to survive; the account's others end.
  return users_.ChangePassword(actor.username, current, fresh, false, actor.token);
}

std::size_t ShellAccounts::MinPasswordBytes() const { return kMinPasswordBytes; }

}  // namespace quenzo::auth
