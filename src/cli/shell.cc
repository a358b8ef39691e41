#include "cli/shell.h"

#include <algorithm>
#include <stop_token>
#include <thread>

#include "cli/completer.h"
#include "cli/output.h"
#include "core/format.h"
#include "core/strings.h"

namespace quenzo::cli {

namespace {

// Runs the line. An interruptible row's command runs on a thread of its own
// while this one watches the terminal: Ctrl-C asks it to stop (its host
// program is killed), and the shell goes on with what it answered.
CommandOutput RunCommand(LineEditor& editor, const Executor& executor, std::string_view text, const Actor& actor) {
  if (!executor.Interruptible(text)) {
    return executor.Execute(text, actor);
  }
  std::stop_source done;
  CommandOutput out;
  std::jthread worker([&](std::stop_token stop) {
    out = executor.Execute(text, actor, std::move(stop));
    done.request_stop();
  });
  if (editor.WatchInterrupt(done.get_token()) == LineEditor::Watch::kInterrupted) {
    worker.request_stop();
  }
  worker.join();
  return out;
}

}  // namespace

const core::Error& ErrAccountDisabled() {
  static const core::Error e = core::Error::Sentinel("user account is disabled");
  return e;
}

const core::Error& ErrLoginThrottled() {
  static const core::Error e = core::Error::Sentinel("too many failed login attempts");
  return e;
}

LoginGate DirectLogin(Accounts& accounts) {
  return [&accounts](std::string_view address, std::string_view user, std::string_view password) {
    return accounts.Login(address, user, password);
  };
}

std::optional<Actor> TelnetLogin(LineEditor& editor, Terminal& term, const LoginGate& gate, const LoginPolicy& policy,
                                 const Clock& clock, std::string_view address) {
  const Clock::time_point deadline = clock.Now() + policy.deadline;
  term.SetReadDeadline(deadline);
  editor.SetPrompt("");
  for (int attempt = 0; attempt < policy.attempts; ++attempt) {
    editor.SetPrompt("Quenzo login: ");
    // Nothing of the login dialogue enters the history: a password typed
    // at the name prompt by mistake must not come back with Up.
    auto line = editor.ReadLine(LineEditor::Recall::kSkip);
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
      term.SetReadDeadline(std::nullopt);
      return std::move(*session);
    }
    if (session.error().Is(ErrAccountDisabled())) {
      editor.Write(RedLine("Login failed: user account is disabled\n"));
      return std::nullopt;
    }
    if (session.error().Is(ErrLoginThrottled())) {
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

void ChangePasswordDialogue(LineEditor& editor, Accounts& accounts, const Actor& actor) {
  auto current = editor.ReadPassword("Current password: ");
  if (!current) {
    return;
  }
  auto fresh = editor.ReadPassword("New password: ");
  if (!fresh) {
    return;
  }
  if (fresh->size() < accounts.MinPasswordBytes()) {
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
  if (auto r = accounts.ChangePassword(actor, *current, *fresh); !r) {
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
  // A line that carries a secret (a password, a key) is never recalled.
  editor.SetHistoryFilter([&env](std::string_view line) { return !env.executor.CarriesSecret(line); });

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
    auto role = env.accounts.SessionRole(actor.token);
    if (!role) {
      editor.Write(RedLine("Session ended: " + Printable(role.error().Message())));
      break;
    }
    actor.role = std::move(*role);
    if (text == "password") {
      ChangePasswordDialogue(editor, env.accounts, actor);
      continue;
    }
    CommandOutput out = RunCommand(editor, env.executor, text, actor);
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
