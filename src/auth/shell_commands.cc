/*
 * Builds the shell's /user menu and registers it with the executor. Each verb checks that its
 * required arguments are there, calls the manager and turns the result into an output line. The
 * rules for names, roles and passwords stay in the manager, whose error text is shown. Set and
 * remove also pass on who is acting, because the manager treats the actor's own session and
 * account differently.
 */
#include "auth/shell_commands.h"

#include "auth/users.h"
#include "cli/executor.h"
#include "cli/menu.h"
#include "cli/output.h"
#include "core/format.h"

namespace quenzo::auth {

namespace {

using cli::Args;
using cli::CommandOutput;
using cli::CommandRequest;
using cli::ErrorLine;
using cli::GreenLine;
using cli::Printable;
using cli::RedLine;

// The words of role= are the daemon's roles, as Tab offers them and the
// usage lines name them.
const cli::Values kRoles{.fixed = {std::string(kRoleFull), std::string(kRoleRead)}};
const std::string kRoleWords = core::Sprintf("%s|%s", kRoleFull, kRoleRead);
const cli::Values kYesNo{.fixed = {"yes", "no"}};

std::string UserTable(Manager& users) {
  cli::TableWriter t({"FLAGS", "NAME", "ROLE", "LAST-LOGIN", "COMMENT"});
  for (const auto& u : users.ListUsers()) {
    // A zero login time means that no login has been recorded for the account, hence the word
    // never.
    t.AddRow({u.disabled ? "X" : " ", Printable(u.username), Printable(u.role),
              u.last_login_at.IsZero() ? "never" : cli::ShortStamp(u.last_login_at), Printable(u.comment)});
  }
  return t.Render();
}

CommandOutput AddUser(Manager& users, const Args& args) {
  auto name = args.NonEmpty("name");
  auto password = args.NonEmpty("password");
  if (!name || !password) {
    return {
        RedLine(core::Sprintf("Usage: /user add name=<username> password=<pwd> [role=%s] [comment=...]", kRoleWords))};
  }
  // No role gives the manager's default ("read"); any other word than the
  // two it knows gets its error.
  CreateUserRequest create{*name, *password, args.Get("role"), args.Get("comment")};
  if (auto r = users.CreateUser(create); !r) {
    return {ErrorLine("Error creating user: ", r.error())};
  }
  return {GreenLine(core::Sprintf("User %s created.", Printable(*name)))};
}

CommandOutput SetUser(Manager& users, const Args& args, const cli::Actor& actor) {
  if (args.positional.empty()) {
    return {
        RedLine(core::Sprintf("Usage: /user set <username> [password=...] [role=%s] [disabled=yes|no]", kRoleWords))};
  }
  const std::string name = args.First();
  auto user = users.GetPublicUser(name);
  if (!user) {
    return {RedLine("User not found")};
  }
  // UpdateUser overwrites the comment and the disabled flag with whatever the request holds, so
  // the request starts from the stored values. Without that, "/user set bob role=read" would also
  // wipe bob's comment and enable a disabled account.
  UpdateUserRequest update{user->role, user->comment, user->disabled};
  if (auto role = args.NonEmpty("role")) {
    update.role = *role;
  }
  if (args.Has("disabled")) {
    update.disabled = cli::IsYes(args.Get("disabled"));
  }
  // Has is asked here instead of NonEmpty, so that an empty comment= clears the comment, while an
  // empty role= or password= counts as not given.
  if (args.Has("comment")) {
    update.comment = args.Get("comment");
  }
  if (auto r = users.UpdateUser(name, update); !r) {
    return {ErrorLine("Error updating user: ", r.error())};
  }
  // The password is a separate commit after the update: when it is refused, the changes above are
  // already stored.
  if (auto password = args.NonEmpty("password")) {
    // An administrator's reset; the acting session survives it when the
    // account is its own.
    if (auto r = users.ChangePassword(name, "", *password, true, actor.token); !r) {
      return {ErrorLine("Error resetting password: ", r.error())};
    }
  }
  return {GreenLine(core::Sprintf("User %s updated.", Printable(name)))};
}

CommandOutput RemoveUser(Manager& users, const Args& args, const cli::Actor& actor) {
  if (args.positional.empty()) {
    return {RedLine("Usage: /user remove <username>")};
  }
  const std::string name = args.First();
  // The actor's name lets the manager refuse to delete the account that is asking.
  if (auto r = users.DeleteUser(name, actor.username); !r) {
    return {ErrorLine("Error removing user: ", r.error())};
  }
  return {GreenLine(core::Sprintf("User %s removed.", Printable(name)))};
}

}  // namespace

void AddShellCommands(cli::Executor& executor, Manager& users) {
  // The handlers copy this pointer and run after this function has returned, so the manager must
  // outlive the executor.
  Manager* m = &users;
  cli::Menu menu{
      .print = [m](const CommandRequest&) { return CommandOutput{UserTable(*m)}; },
      .verbs =
          {
              {.word = {.word = "add", .params = {{"name"}, {"password", {}, true}, {"role", kRoles}, {"comment"}}},
               .run = [m](const CommandRequest&, const Args& args) { return AddUser(*m, args); }},
              {.word = {.word = "set",
                        .params = {{"password", {}, true}, {"role", kRoles}, {"comment"}, {"disabled", kYesNo}},
                        .values = {.supplier = "users"}},
               .run = [m](const CommandRequest& req, const Args& args) { return SetUser(*m, args, req.actor); }},
              {.word = cli::RemoveWord({}, {.supplier = "users"}),
               .run = [m](const CommandRequest& req, const Args& args) { return RemoveUser(*m, args, req.actor); }},
          },
      .usage = "Usage: /user [print|add|remove|set]",
      .access = cli::Access::kFull,
      .denied = "Permission denied: admin role required to manage users",
      .help = {{.order = 6000, .path = "/user", .description = "Local user accounts (print, add, remove, set)"}},
  };
  executor.table().Add(cli::MenuRow({{"user"}}, std::move(menu)));
  // The key must equal the supplier name used by set and remove above. The names are read anew at
  // each call, and can be moved out because ListUsers returns copies.
  executor.SetSupplier("users", [m]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> names;
    for (auto& u : m->ListUsers()) {
      names.push_back(std::move(u.username));
    }
    return names;
  });
}

}  // namespace quenzo::auth
