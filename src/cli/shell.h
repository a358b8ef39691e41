// A logged-in shell session, shared by the Telnet-style port and SSH: the
// banner, the prompt, Tab completion and the read-execute loop, and the
// Telnet-style login in front of it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/accounts.h"
#include "cli/clock.h"
#include "cli/command_table.h"
#include "cli/executor.h"
#include "cli/line_editor.h"

namespace quenzo::cli {

// Checks one password of a login on a command server, given the peer's
// address without its port ("192.0.2.7", "2001:db8::7"); Accounts::Login
// unless a server is given another.
using LoginGate =
    std::function<core::Result<Actor>(std::string_view address, std::string_view user, std::string_view password)>;

// The gate of the accounts' own login.
LoginGate DirectLogin(Accounts& accounts);

// Limits of the login phase.
struct LoginPolicy {
  int attempts = 3;
  // The pause after each failed password.
  std::chrono::milliseconds failure_pause{2000};
  // The whole login phase, from the connection's start.
  std::chrono::milliseconds deadline{60000};
};

// What a shell needs around it.
struct ShellEnv {
  Accounts& accounts;
  const Executor& executor;
  const Clock& clock;
  // The host name for the banner and prompt ("Quenzo" when it has none).
  std::function<std::string()> hostname;
};

// The Telnet-style login: at most policy.attempts tries of a name and a
// password, within policy.deadline. Returns the logged-in actor (with the
// session token the gate returned), or nullopt when the connection is to
// close. The terminal's read deadline is cleared after a successful login.
std::optional<Actor> TelnetLogin(LineEditor& editor, Terminal& term, const LoginGate& gate, const LoginPolicy& policy,
                                 const Clock& clock, std::string_view address);

// The shell: banner, prompt, completion and the read-execute loop, until
// end of input, a read error, quit, or the end of the actor's session (the
// account disabled or deleted, its password changed elsewhere). Before each
// command the token is checked again and the account's current role used.
// The caller revokes the token when the connection ends (an SSH connection
// may carry several shells on one login).
void RunShell(LineEditor& editor, const ShellEnv& env, Actor actor);

// The password dialogue of the shell's "password" line.
void ChangePasswordDialogue(LineEditor& editor, Accounts& accounts, const Actor& actor);

}  // namespace quenzo::cli
