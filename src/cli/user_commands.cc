// /user: the local accounts. Printing is open to every user; every change
// needs the role "full".
#include "auth/users.h"
#include "cli/args.h"
#include "cli/output.h"
#include "cli/shell_commands.h"
#include "core/format.h"
#include "core/strings.h"

namespace quenzo::cli {

namespace {

// Shows a zero login time as "never" and marks disabled accounts with X. Names, roles and comments
// are stored text, so they go through Printable before reaching the terminal.
std::string UserTable(auth::Manager& users) {
  TableWriter t({"FLAGS", "NAME", "ROLE", "LAST-LOGIN", "COMMENT"});
  for (const auto& u : users.ListUsers()) {
    t.AddRow({u.disabled ? "X" : " ", Printable(u.username), Printable(u.role),
              u.last_login_at.IsZero() ? "never" : ShortStamp(u.last_login_at), Printable(u.comment)});
  }
  return t.Render();
}

CommandOutput AddUser(auth::Manager& users, const Args& args) {
  auto name = args.NonEmpty("name");
  auto password = args.NonEmpty("password");
  if (!name || !password) {
    return {RedLine("Usage: /user add name=<username> password=<pwd> [role=full|read] [comment=...]")};
  }
  // No role gives the manager's default ("read"); any other word than the
  // two it knows gets its error.
  auth::CreateUserRequest create{*name, *password, args.Get("role"), args.Get("comment")};
  if (auto r = users.CreateUser(create); !r) {
    return {ErrorLine("Error creating user: ", r.error())};
  }
  return {GreenLine(core::Sprintf("User %s created.", Printable(*name)))};
}

// Changes the account in two steps, first role, comment and disabled flag together, then the
// password.
CommandOutput SetUser(auth::Manager& users, const Args& args, const Actor& actor) {
  if (args.positional.empty()) {
    return {RedLine("Usage: /user set <username> [password=...] [role=...] [disabled=yes|no]")};
  }
  const std::string name = args.First();
  auto user = users.GetPublicUser(name);
  if (!user) {
    return {RedLine("User not found")};
  }
  // Starts from the stored values because the update carries all three fields: "set bob comment=x"
  // must leave bob's role and disabled flag as they were.
  auth::UpdateUserRequest update{user->role, user->comment, user->disabled};
  if (auto role = args.NonEmpty("role")) {
    update.role = *role;
  }
  if (args.Has("disabled")) {
    // A value that IsYes does not accept gives false, which enables the account.
    update.disabled = IsYes(args.Get("disabled"));
  }
  // Tests for presence, so that an empty comment can clear the stored one.
  if (args.Has("comment")) {
    update.comment = args.Get("comment");
  }
  if (auto r = users.UpdateUser(name, update); !r) {
    return {ErrorLine("Error updating user: ", r.error())};
  }
  // The update above has already been applied by now; a failure here leaves it in place and
  // reports only the password.
  if (auto password = args.NonEmpty("password")) {
    // An administrator's reset; the acting session survives it when the
    // account is its own.
    if (auto r = users.ChangePassword(name, "", *password, true, actor.token); !r) {
      return {ErrorLine("Error resetting password: ", r.error())};
    }
  }
  return {GreenLine(core::Sprintf("User %s updated.", Printable(name)))};
}

// Answers print before the permission check and sends everything else through it, so a new verb
// that changes accounts belongs below that check.
CommandOutput HandleUser(auth::Manager& users, const CommandRequest& req) {
  if (req.words.empty() || req.words[0] == "print" || req.words[0] == "pr") {
    return {UserTable(users)};
  }
  if (auto refused = req.Refused()) {
    return {*refused};
  }
  const std::string verb = core::ToLowerASCII(req.words[0]);
  // Leaves out the verb, so the first positional word is the account: "set bob role=read" gives
  // First() as "bob". The check for empty words above keeps subspan(1) in range.
  const Args args = ParseArgs(req.words.subspan(1));
  if (verb == "add") {
    return AddUser(users, args);
  }
  if (verb == "set") {
    return SetUser(users, args, req.actor);
  }
  if (verb == "remove" || verb == "rem" || verb == "delete") {
    if (args.positional.empty()) {
      return {RedLine("Usage: /user remove <username>")};
    }
    const std::string name = args.First();
    if (auto r = users.DeleteUser(name, req.actor.username); !r) {
      return {ErrorLine("Error removing user: ", r.error())};
    }
    return {GreenLine(core::Sprintf("User %s removed.", Printable(name)))};
  }
  return {RedLine("Usage: /user [print|add|remove|set]")};
}

}  // namespace

void RegisterUserCommands(Executor& executor, const ShellManagers& m) {
  CommandRow row{.path = {{"user"}},
                 .access = Access::kFull,
                 .denied = "Permission denied: admin role required to manage users",
                 .unavailable = "Auth manager not available."};
  // Without a manager the row is still added, but its handler stays empty.
  if (auth::Manager* users = m.users) {
    // The handler keeps the bare pointer, so the manager must outlive every call made through the
    // executor's table.
    row.handler = [users](const CommandRequest& req) { return HandleUser(*users, req); };
  }
  executor.table().Add(std::move(row));
}

}  // namespace quenzo::cli
