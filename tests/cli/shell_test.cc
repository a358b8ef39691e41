/*
 * Drives the Telnet login and the interactive shell through scripted terminals, with a fake clock
 * in place of real pauses. LoginRun feeds keystrokes to TelnetLogin and keeps the resulting actor,
 * output, gate calls and history. ShellRun authenticates directly, then runs RunShell over a list
 * of lines, and its hook can change accounts or wait for a running command just before a given
 * line is delivered. Tests therefore depend on the order of reads: the index given to the hook is
 * the position of the line about to be handed over.
 */
#include "cli/shell.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/shell_commands.h"
#include "cli/line_editor_access.h"
#include "cli/output.h"
#include "test_util.h"
#include "testing/wait.h"

namespace quenzo::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::FakeClock;
using testing::ScriptTerminal;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The search resumes one character after each match, so overlapping matches count too.
std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
    ++n;
  }
  return n;
}

// One login attempt sequence from start to finish. The terminal and editor live only inside Run,
// so whatever a test examines is copied into these fields before they go.
struct LoginRun {
  testing::UsersFixture accounts;
  FakeClock clock;
  std::vector<std::string> gate_calls;  // "address user"
  std::optional<Actor> actor;
  std::string output;
  // The read deadline still set on the terminal when the login returned; empty when there is none.
  std::optional<Clock::time_point> deadline_after;
  std::vector<std::string> history;

  void Run(std::vector<ScriptTerminal::Input> reads) {
    ScriptTerminal term(std::move(reads), &clock);
    LineEditor editor(term);
    // Notes who asked and from where, then lets the accounts decide. The number of recorded calls
    // thus shows which attempts got as far as a password check.
    LoginGate gate = [this](std::string_view address, std::string_view user, std::string_view password) {
      gate_calls.push_back(std::string(address) + " " + std::string(user));
      return accounts.shell->Login(address, user, password);
    };
    actor = TelnetLogin(editor, term, gate, LoginPolicy{}, clock, "192.0.2.7");
    output = term.Output();
    deadline_after = term.Deadline();
    history = LineEditorTestAccess::History(editor);
  }
};

TEST(TelnetLoginTest, ThreeEmptyNamesEndTheSessionWithoutPauses) {
  LoginRun r;
  // Each read answers both prompts with a bare Enter. The second name is two spaces, which are
  // echoed but count as empty. Such attempts never reach the gate and cost no pause, yet three of
  // them still use up the session.
  r.Run({{"\r\r"}, {"  \r\r"}, {"\r\r"}});
  EXPECT_FALSE(r.actor);
  EXPECT_THAT(r.gate_calls, IsEmpty());
  EXPECT_THAT(r.clock.Sleeps(), IsEmpty());
  EXPECT_EQ(r.output,
            "Quenzo login: \r\nPassword: \r\nQuenzo login:   \r\nPassword: \r\nQuenzo login: \r\n"
            "Password: \r\n\x1b[31mToo many failed login attempts. Disconnecting.\r\n\x1b[0m");
}

TEST(TelnetLoginTest, EachFailedPasswordCostsTwoSeconds) {
  LoginRun r;
  // Two wrong passwords give two pauses, and the success adds none. The spaces around the third
  // name are trimmed, as the gate calls below show.
  r.Run({{"admin\r"}, {"wrong\r"}, {"admin\r"}, {"wrong-again\r"}, {"  admin \r"}, {"admin-pass\r"}});
  ASSERT_TRUE(r.actor);
  EXPECT_EQ(r.actor->username, "admin");
  EXPECT_EQ(r.actor->role, "full");
  EXPECT_EQ(r.actor->token.size(), 64u);
  EXPECT_THAT(r.clock.Sleeps(), ElementsAre(milliseconds(2000), milliseconds(2000)));
  EXPECT_THAT(r.gate_calls, ElementsAre("192.0.2.7 admin", "192.0.2.7 admin", "192.0.2.7 admin"));
  EXPECT_EQ(Count(r.output, "Login failed"), 2u);
  EXPECT_EQ(Count(r.output, "Quenzo login: "), 3u);
  EXPECT_THAT(r.output, HasSubstr("\x1b[31mLogin failed: invalid username or password\r\n\r\n\x1b[0mQuenzo login: "));
  EXPECT_FALSE(r.deadline_after);  // the shell has no deadline
  EXPECT_TRUE(r.accounts.users->ValidateSession(r.actor->token));
}

TEST(TelnetLoginTest, ThirdFailureDisconnects) {
  LoginRun r;
  // A read may hold name and password together; what follows the first Enter answers the next
  // prompt. The fourth pair is correct but must stay unused, since the third failure already ends
  // the login.
  r.Run({{"admin\rx\r"}, {"admin\ry\r"}, {"admin\rz\r"}, {"admin\radmin-pass\r"}});
  EXPECT_FALSE(r.actor);
  EXPECT_EQ(r.gate_calls.size(), 3u);
  EXPECT_THAT(r.output, EndsWith("\x1b[31mToo many failed login attempts. Disconnecting.\r\n\x1b[0m"));
}

TEST(TelnetLoginTest, DisabledAccountIsToldOnlyWithTheRightPassword) {
  LoginRun r;
  ASSERT_TRUE(r.accounts.users->UpdateUser("viewer", {"read", "", true}));
  // The wrong password gets the general message, so a guesser doesn't learn that the account is
  // disabled. The right password gets the real reason and ends the login at once, leaving the
  // valid admin pair unread.
  r.Run({{"viewer\rwrong\r"}, {"viewer\rsecret1\r"}, {"admin\radmin-pass\r"}});
  EXPECT_FALSE(r.actor);
  EXPECT_THAT(r.output, HasSubstr("Login failed: invalid username or password"));
  EXPECT_THAT(r.output, EndsWith("\x1b[31mLogin failed: user account is disabled\r\n\r\n\x1b[0m"));
  EXPECT_EQ(r.gate_calls.size(), 2u);  // no further try after the disabled account
}

TEST(TelnetLoginTest, LoginPhaseHasADeadline) {
  struct Case {
    std::string name;
    std::vector<ScriptTerminal::Input> reads;
    std::size_t gate_calls;
    std::vector<milliseconds> sleeps;
  };
  // The delays add up on the fake clock against a limit of 60 s. 61 s is past it in one read, and
  // 30 + 30 s reaches it exactly, which is already too late, so the gate isn't asked. In the last
  // case 59 s have gone, so the usual 2 s pause is cut to 1 s.
  const std::vector<Case> cases = {
      {"silent client", {{"admin\r", milliseconds(61000)}}, 0, {}},
      {"slow password", {{"admin\r", milliseconds(30000)}, {"admin-pass\r", milliseconds(30000)}}, 0, {}},
      // A failed password at 59 s: the pause ends at the deadline, and so
      // does the login.
      {"pause runs into the deadline",
       {{"admin\r", milliseconds(59000)}, {"wrong\r"}, {"admin\radmin-pass\r"}},
       1,
       {milliseconds(1000)}},
  };
  for (const auto& c : cases) {
    LoginRun r;
    r.Run(c.reads);
    EXPECT_FALSE(r.actor) << c.name;
    EXPECT_EQ(r.gate_calls.size(), c.gate_calls) << c.name;
    EXPECT_EQ(r.clock.Sleeps(), c.sleeps) << c.name;
  }
}

TEST(TelnetLoginTest, CtrlCAtTheNameUsesUpTheAttempt) {
  LoginRun r;
  // Ctrl-C discards "adm" and leaves an empty name; the Enter of the second read then answers the
  // password prompt. That spends one attempt without a gate call or a pause, and the next one logs
  // in.
  r.Run({{"adm\x03"}, {"\r"}, {"admin\radmin-pass\r"}});
  ASSERT_TRUE(r.actor);
  EXPECT_EQ(r.gate_calls.size(), 1u);
  EXPECT_THAT(r.clock.Sleeps(), IsEmpty());
}

TEST(TelnetLoginTest, NothingOfTheLoginEntersTheHistory) {
  // A password typed at the name prompt by mistake must not come back with Up.
  LoginRun r;
  // The first name is really a password, so the history is checked after a failed attempt and a
  // successful one: neither may leave an entry.
  r.Run({{"Pw-9876zz\r"}, {"x\r"}, {"admin\r"}, {"admin-pass\r"}});
  ASSERT_TRUE(r.actor);
  EXPECT_THAT(r.history, IsEmpty());
}

// A logged-in shell over a scripted terminal; steps run between reads.
struct ShellRun {
  testing::UsersFixture accounts;
  FakeClock clock;
  Executor exec;
  std::string output;

  // Adds two small commands to the account ones: status, which just prints a line, and change,
  // which the read role may not use.
  ShellRun() {
    auth::AddShellCommands(exec, *accounts.users);
    exec.table().Add({.path = {{"status"}},
                      .handler = [](const CommandRequest&) { return CommandOutput{YellowLine("Status fine")}; }});
    exec.table().Add({.path = {{"change"}},
                      .handler =
                          [](const CommandRequest& req) {
                            // The handler asks for the refusal itself and prints it in place of
                            // the usage line. Which of the two texts appears tells a test what
                            // role the command was run with.
                            if (auto refused = req.Refused()) {
                              return CommandOutput{*refused};
                            }
                            return CommandOutput{RedLine("Usage: change <name> mtu=<val>")};
                          },
                      .access = Access::kNotRead,
                      .denied = "Permission denied: viewer role cannot modify things"});
  }

  // Opens a session directly, without the Telnet prompts or their attempt limit. The returned
  // actor carries that session's token and the role as it was at this moment.
  Actor Login(const std::string& user, const std::string& password) {
    auto s = accounts.users->Authenticate(user, password);
    EXPECT_TRUE(s);
    return Actor{user, s->role, s->token, ""};
  }

  // Runs the shell; `between` runs before the read with the given index.
  void Run(const Actor& actor, std::vector<std::string> lines, std::function<void(std::size_t)> between = nullptr) {
    // Hands out one scripted line per Read and collects everything written.
    struct Stepped final : Terminal {
      std::vector<std::string> lines;
      std::function<void(std::size_t)> between;
      std::size_t next = 0;
      std::string out;
      core::Result<std::size_t> Read(char* buf, std::size_t size) override {
        // Zero bytes means end of input, so a script without quit still ends the shell.
        if (next >= lines.size()) {
          return 0;
        }
        // Runs before the line is handed over, so a change made here is in place when the shell
        // handles that line.
        if (between) {
          between(next);
        }
        const std::string& l = lines[next++];
        // The index has already moved on, so a line must fit into a single read; what doesn't fit
        // isn't delivered later.
        const std::size_t n = std::min(size, l.size());
        l.copy(buf, n);
        return n;
      }
      core::Result<void> Write(std::string_view d) override {
        out += d;
        return {};
      }
      void SetReadDeadline(std::optional<Clock::time_point>) override {}
    } term;
    term.lines = std::move(lines);
    term.between = std::move(between);
    LineEditor editor(term);
    // The host name is fixed, which makes every prompt read [user@r1].
    RunShell(editor, ShellEnv{*accounts.shell, exec, clock, [] { return std::string("r1"); }}, actor);
    // The expected texts of the shell tests carry no colour codes, because they are compared with
    // this plain form.
    output = testing::Plain(term.out);
  }
};

TEST(ShellTest, RunsCommandsUntilQuit) {
  ShellRun s;
  Actor a = s.Login("admin", "admin-pass");
  // The empty line between the commands must do nothing. The help after quit must never run, which
  // the missing directory listing proves.
  s.Run(a, {"/user print\r", "\r", "quit\r", "help\r"});
  EXPECT_THAT(s.output, HasSubstr(" Authenticated User : admin (Role: FULL)"));
  EXPECT_THAT(s.output, HasSubstr("[admin@r1] > /user print\r\n FLAGS  NAME "));
  EXPECT_THAT(s.output, EndsWith("[admin@r1] > quit\r\nConnection closed. Goodbye!\r\n"));
  EXPECT_THAT(s.output, Not(HasSubstr("Command Directory")));
}

TEST(ShellTest, TheSessionFollowsTheAccount) {
  struct Case {
    std::string name;
    std::function<void(auth::Manager&)> change;
    std::string ending;
  };
  // A disabled account is named as the reason, while a deleted account and a password reset by
  // someone else both appear as an expired session.
  const std::vector<Case> cases = {
      {"disabled",
       [](auth::Manager& u) {
         ASSERT_TRUE(u.UpdateUser("ops", {"full", "", true}));
       },
       "Session ended: user account is disabled\r\n"},
      {"deleted", [](auth::Manager& u) { ASSERT_TRUE(u.DeleteUser("ops", "admin")); },
       "Session ended: session expired\r\n"},
      {"password reset elsewhere", [](auth::Manager& u) { ASSERT_TRUE(u.ChangePassword("ops", "", "another", true)); },
       "Session ended: session expired\r\n"},
  };
  for (const auto& c : cases) {
    ShellRun s;
    Actor a = s.Login("ops", "secret1");
    // The first status runs before the change. The second is typed after it, and the shell ends
    // instead of running it, so "Status fine" appears once and the third line plays no part.
    s.Run(a, {"/status\r", "/status\r", "/status\r"}, [&](std::size_t i) {
      if (i == 1) {
        c.change(*s.accounts.users);
      }
    });
    EXPECT_EQ(Count(s.output, "Status fine"), 1u) << c.name;
    EXPECT_THAT(s.output, EndsWith("[ops@r1] > /status\r\n" + c.ending)) << c.name;
  }
}

TEST(ShellTest, ARoleDowngradeRefusesTheNextChange) {
  ShellRun s;
  Actor a = s.Login("ops", "secret1");
  // The actor still holds the role "full" from its login. The second, identical command is refused
  // all the same, so the role must come from the account at the time of the command, and the
  // session itself survives the downgrade.
  s.Run(a, {"/change eth0\r", "/change eth0\r"}, [&](std::size_t i) {
    if (i == 1) {
      ASSERT_TRUE(s.accounts.users->UpdateUser("ops", {"read", "", false}));
    }
  });
  EXPECT_THAT(s.output, HasSubstr("/change eth0\r\nUsage: change <name> mtu=<val>\r\n"));
  EXPECT_THAT(s.output, HasSubstr("/change eth0\r\nPermission denied: viewer role cannot modify things\r\n"));
}

TEST(ShellTest, CommandsCarryingAPasswordAreNotRecalled) {
  // Each script types a command, then Up and Enter: the secret must show only
  // in the echo of the typed line, never again from the history.
  struct Case {
    std::string name;
    std::string command;
    std::string secret;
    bool recalled;
  };
  // Only a parameter whose key is password, in upper or lower case, keeps a command out of the
  // history. In the third case the key is name and the word is just part of its value, so Up
  // brings the line back.
  const std::vector<Case> cases = {
      {"add", "/user add name=bob password=Pw-1234x group=read", "Pw-1234x", false},
      {"set, upper case", "/user set ops PASSWORD=Qz-9876y", "Qz-9876y", false},
      {"a name that merely contains the word", "/user add name=nopassword=x group=read", "nopassword=x", true},
  };
  for (const auto& c : cases) {
    ShellRun s;
    Actor a = s.Login("admin", "admin-pass");
    // The second line is the Up key followed by Enter. A recalled command is echoed again, so its
    // text appears more than once.
    s.Run(a, {c.command + "\r", "\x1b[A\r"});
    if (c.recalled) {
      EXPECT_GT(Count(s.output, c.secret), 1u) << c.name;
    } else {
      EXPECT_EQ(Count(s.output, c.secret), 1u) << c.name;
    }
  }
}

TEST(ShellTest, CtrlCEndsARunningCommandAndTheShellGoesOn) {
  ShellRun s;
  // Atomic because the handler sets it while the terminal's read, on another thread, polls it.
  std::atomic<bool> started = false;
  s.exec.table().Add({.path = {{"wait"}},
                      .handler =
                          [&started](const CommandRequest& req) {
                            started = true;
                            std::mutex mu;
                            std::condition_variable_any cv;
                            // The mutex is the wait's own: nothing else locks it.
                            // cppcheck-suppress localMutex
                            std::unique_lock lock(mu);
                            // The predicate is always false and nobody notifies, so the wait ends
                            // only on a stop request or after 30 s. wait_for returns the
                            // predicate's value, false in both cases, so stop_requested tells them
                            // apart.
                            const bool stopped =
                                cv.wait_for(lock, req.stop, std::chrono::seconds(30), [] { return false; }) ||
                                req.stop.stop_requested();
                            return CommandOutput{stopped ? "stopped\n" : "ran out\n"};
                          },
                      .interruptible = true});
  Actor a = s.Login("ops", "secret1");
  s.Run(a, {"/wait\r", "\x03", "/status\r"}, [&](std::size_t i) {
    // Holds Ctrl-C back until the handler is running; sent earlier, it could reach the prompt
    // instead of the command.
    if (i == 1) {
      ASSERT_TRUE(testutil::Eventually([&] { return started.load(); }, std::chrono::seconds(10)));
    }
  });
  EXPECT_THAT(s.output, HasSubstr("[ops@r1] > /wait\r\n^C\r\nstopped\r\n[ops@r1] > /status\r\nStatus fine"));
}

TEST(ShellTest, WhatIsTypedWhileACommandRunsIsKept) {
  ShellRun s;
  std::atomic<int> typed = 0;
  std::atomic<bool> finished = false;
  // The handler and the reads wait for each other. The command can't finish before the read with
  // index 2 begins, so /status has certainly been taken in while it was still running.
  s.exec.table().Add({.path = {{"slow"}},
                      .handler =
                          [&](const CommandRequest&) {
                            EXPECT_TRUE(
                                testutil::Eventually([&] { return typed.load() >= 1; }, std::chrono::seconds(10)));
                            finished = true;
                            return CommandOutput{"slow done\n"};
                          },
                      .interruptible = true});
  Actor a = s.Login("ops", "secret1");
  s.Run(a, {"/slow\r", "/status\r", "quit\r"}, [&](std::size_t i) {
    // Reaching this read releases the handler. Waiting for it to finish then delivers quit only
    // after the command's work is done, and the output must show slow, status and goodbye in turn.
    if (i == 2) {
      typed = 1;
      ASSERT_TRUE(testutil::Eventually([&] { return finished.load(); }, std::chrono::seconds(10)));
    }
  });
  EXPECT_THAT(s.output, HasSubstr("slow done\r\n"));
  EXPECT_THAT(s.output, HasSubstr("/status\r\nStatus fine"));
  EXPECT_THAT(s.output, EndsWith("Connection closed. Goodbye!\r\n"));
}

TEST(ShellTest, PasswordDialogue) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string want;
    std::string password_after;
  };
  // Spaces around the word password are trimmed, but its case matters. "abc" is refused before the
  // repeat is asked for, while "abcd" has just the 4 characters needed. A wrong current password
  // is reported only after both new entries.
  const std::vector<Case> cases = {
      {"too short", {" password \r", "secret1\r", "abc\r"}, "Password must be at least 4 characters", "secret1"},
      {"mismatch", {"password\r", "secret1\r", "abcd\r", "abce\r"}, "Passwords do not match", "secret1"},
      {"wrong current", {"password\r", "nope\r", "abcd\r", "abcd\r"}, "Error: current password incorrect", "secret1"},
      {"changed",
       {"password\r", "secret1\r", "abcd\r", "abcd\r", "/status\r"},
       "Password changed successfully!",
       "abcd"},
      {"capital P is a command", {"Password\r"}, "Unknown command or syntax error: \"Password\"", "secret1"},
  };
  for (const auto& c : cases) {
    ShellRun s;
    Actor a = s.Login("ops", "secret1");
    s.Run(a, c.lines);
    EXPECT_THAT(s.output, HasSubstr(c.want)) << c.name;
    // Logging in with the expected password shows what is stored: the old one after each refusal,
    // the new one only after the successful change.
    EXPECT_TRUE(s.accounts.users->Authenticate("ops", c.password_after)) << c.name;
    // What is typed at the dialogue's prompts must not be echoed, whether the change succeeds or
    // not.
    EXPECT_THAT(s.output, Not(HasSubstr("abcd"))) << c.name;
  }
  // After its own change the shell goes on.
  ShellRun s;
  Actor a = s.Login("ops", "secret1");
  s.Run(a, {"password\r", "secret1\r", "abcd\r", "abcd\r", "/status\r"});
  // A reset from outside ends the session as expired, as TheSessionFollowsTheAccount shows. A
  // change made through the dialogue leaves its own session valid, so the next command still runs.
  EXPECT_THAT(s.output, HasSubstr("Status fine"));
}

}  // namespace
}  // namespace quenzo::cli
