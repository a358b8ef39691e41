#include "cli/shell.h"

#include <algorithm>

#include "auth/login_throttle.h"
#include "cli/completer.h"
#include "cli/output.h"
#include "core/format.h"
#include "core/strings.h"

namespace quenzo::cli {

namespace {

// A command line with a password= argument (/user add, /user set) is kept out
// of the history, as the password dialogue's answers are.
bool CarriesSecret(std::string_view line) {
  constexpr std::string_view kKey = "password=";
  for (std::size_t i = 0; i + kKey.size() <= line.size(); ++i) {
    if ((i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t') && core::HasPrefixFoldASCII(line.substr(i), kKey)) {
      return true;
    }
  }
  return false;
}

}  // namespace

LoginGate DirectLogin(auth::Manager& users) {
  // The users manager's login: the same throttle and bcrypt gate as the API's.
  return [&users](std::string_view address, std::string_view user, std::string_view password) {
    return users.Login(address, user, password).session;
  };
}

std::optional<Actor> TelnetLogin(LineEditor& editor, Terminal& term, auth::Manager& users, const LoginGate& gate,
                                 const LoginPolicy& policy, const Clock& clock, std::string_view address) {
  const Clock::time_point deadline = clock.Now() + policy.deadline;
  term.SetReadDeadline(deadline);
  editor.SetPrompt("");
  for (int attempt = 0; attempt < policy.attempts; ++attempt) {
    editor.SetPrompt("Quenzo login: ");
    auto line = editor.ReadLine();
    if (!line && !line.error().Is(ErrInterrupted())) {
      return std::nullopt;
    }
    const std::string name(line ? core::TrimSpace(*line) : std::string_view());
    editor.SetPrompt("");
    auto password = editor.ReadPassword("Password: ");
    if (!password && !password.error().Is(ErrInterrupted())) {
      return std::nullopt;
    }
    if (name.empty() || !password) {
      continue;  // uses up the attempt, without a message
    }
    auto session = gate(address, name, *password);
    if (session) {
      auto user = users.GetPublicUser(name);
      if (user) {
        term.SetReadDeadline(std::nullopt);
        return Actor{user->username, session->role, session->token, std::string(address)};
      }
      users.RevokeSession(session->token);
    } else if (session.error().Is(auth::ErrUserDisabled())) {
      editor.Write(RedLine("Login failed: user account is disabled\n"));
      return std::nullopt;
    }
    if (!session && (session.error().Is(auth::ErrLoginThrottled()) || session.error().Is(auth::ErrLoginBusy()))) {
      editor.Write(RedLine("Login failed: too many failed login attempts, try again later\n"));
    } else {
      editor.Write(RedLine("Login failed: invalid username or password\n"));
    }
    // Each failed password costs the client time; the pause counts against
    // the login phase's deadline.
    const Clock::time_point resume = std::min(clock.Now() + policy.failure_pause, deadline);
    clock.SleepUntil(resume);
    if (clock.Now() >= deadline) {
      return std::nullopt;
    }
  }
  editor.Write(RedLine("Too many failed login attempts. Disconnecting."));
  return std::nullopt;
}

void ChangePasswordDialogue(LineEditor& editor, auth::Manager& users, const Actor& actor) {
  auto current = editor.ReadPassword("Current password: ");
  if (!current) {
    return;
  }
  auto fresh = editor.ReadPassword("New password: ");
  if (!fresh) {
    return;
  }
  if (fresh->size() < auth::kMinPasswordBytes) {
    editor.Write(RedLine("Password must be at least 4 characters"));
    return;
  }
  auto confirm = editor.ReadPassword("Confirm new password: ");
  if (!confirm) {
    return;
  }
  if (*confirm != *fresh) {
    editor.Write(RedLine("Passwords do not match"));
    return;
  }
  // The shell's own session stays; the account's other sessions end.
  if (auto r = users.ChangePassword(actor.username, *current, *fresh, false, actor.token, actor.address); !r) {
    if (r.error().Is(auth::ErrLoginThrottled()) || r.error().Is(auth::ErrLoginBusy())) {
      editor.Write(RedLine("Error: too many failed login attempts, try again later"));
      return;
    }
    editor.Write(core::Sprintf("%sError: %s\n%s", kRed, Printable(r.error().Message()), kReset));
    return;
  }
  editor.Write(GreenLine("Password changed successfully!"));
}

void RunShell(LineEditor& editor, const ShellEnv& env, Actor actor) {
  std::string host = env.hostname ? env.hostname() : std::string();
  if (host.empty()) {
    host = "Quenzo";
  }
  editor.Write(Banner(actor.username, actor.role, host));
  editor.SetPrompt(Prompt(actor.username, host));
  Completer completer([&editor](std::string_view text) { editor.Write(text); }, env.executor, env.clock);
  editor.SetCompletionCallback(
      [&completer](std::string_view line, std::size_t pos, int key) { return completer.Callback(line, pos, key); });
  editor.SetHistoryFilter([](std::string_view line) { return !CarriesSecret(line); });

  for (;;) {
    auto line = editor.ReadLine();
    if (!line) {
      if (line.error().Is(ErrInterrupted())) {
        continue;
      }
      break;
    }
    const std::string_view text = core::TrimSpace(*line);
    if (text.empty()) {
      continue;
    }
    // The session follows the account: a disabled or deleted account, or a
    // password changed elsewhere, ends the shell here; a changed role
    // applies from this command on.
    auto session = env.users.ValidateSession(actor.token);
    if (!session) {
      editor.Write(RedLine("Session ended: " + Printable(session.error().Message())));
      break;
    }
    actor.role = session->role;
    if (text == "password") {
      ChangePasswordDialogue(editor, env.users, actor);
      continue;
    }
    CommandOutput out = env.executor.Execute(text, actor);
    if (!out.text.empty()) {
      editor.Write(out.text);
    }
    if (out.quit) {
      break;
    }
  }
  editor.SetCompletionCallback(nullptr);
  editor.SetHistoryFilter(nullptr);
}

}  // namespace quenzo::cli
