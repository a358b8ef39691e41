// The /user menu per role and the shell's view of the accounts, against the
// real users manager in a folder of its own.
#include "auth/shell_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/shell_accounts.h"
#include "auth/users.h"
#include "cli/executor.h"
#include "cli/output.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace quenzo::auth {
namespace {

using ::testing::HasSubstr;
using cli::GreenLine;
using cli::RedLine;
using cli::testing::kAdmin;
using cli::testing::kOperator;
using cli::testing::kViewer;
using cli::testing::LineCase;
using cli::testing::Plain;

// Shell fixture with a users manager and accounts of its own, so a test may remove or disable any
// of them without touching another test. Two of the three accounts, admin and ops, have the role
// full; viewer has read.
struct Menus : cli::testing::Shell<Menus> {
  // Declared before the manager, hence destroyed after it: the folder stays in place for as long
  // as the manager may write users.json.
  testutil::TempDir dir{"quenzo-auth-shell"};
  std::unique_ptr<Manager> users;

  Menus() {
    // The folder starts without users.json, so the manager asks this callback for a password and
    // creates the account admin with it.
    users = std::make_unique<Manager>(dir / "users.json",
                                      []() -> core::Result<std::string> { return std::string("admin-pass"); });
    // EXPECT rather than ASSERT: a fatal assertion returns from its function, which a constructor
    // does not allow.
    EXPECT_TRUE(users->CreateUser({"ops", "secret1", "full", ""}));
    EXPECT_TRUE(users->CreateUser({"viewer", "secret1", "read", ""}));
    AddShellCommands(exec, *users);
  }
  cli::Executor exec;  // last: it goes before what its rows use
};

TEST(UserMenuTest, LinesPerRole) {
  const std::string denied = RedLine("Permission denied: admin role required to manage users");
  // The viewer and operator rows show that the role is checked before the action: "/user frob" is
  // denied to a viewer, while an admin gets the usage line. Missing arguments are answered by the
  // menu itself; values the manager refuses come back as its own text behind "Error creating user:
  // " and the like. The name "ab" fails because it has two characters and three are needed.
  const std::vector<LineCase> cases = {
      {"/user add name=newbie password=abcd", kViewer, denied},
      {"/user add name=newbie password=abcd", kOperator, denied},
      {"/user frob", kViewer, denied},
      {"/user frob", kAdmin, RedLine("Usage: /user [print|add|remove|set]")},
      {"/user add name=newbie", kAdmin,
       RedLine("Usage: /user add name=<username> password=<pwd> [role=full|read] [comment=...]")},
      {"/user add name=newbie password=abcd", kAdmin, GreenLine("User newbie created.")},
      {"/user add name=newbie password=abcd role=admin", kAdmin,
       "\x1b[31mError creating user: role must be \"full\" or \"read\"\x1b[0m\n"},
      {"/user add name=ab password=abcd", kAdmin,
       "\x1b[31mError creating user: username must be at least 3 characters and contain only alphanumeric "
       "characters, dashes or underscores\x1b[0m\n"},
      {"/user set", kAdmin, RedLine("Usage: /user set <username> [password=...] [role=full|read] [disabled=yes|no]")},
      {"/user set nosuch role=read", kAdmin, RedLine("User not found")},
      {"/user set viewer role=admin", kAdmin,
       "\x1b[31mError updating user: role must be \"full\" or \"read\"\x1b[0m\n"},
      {"/user set viewer role=full", kAdmin, GreenLine("User viewer updated.")},
      {"/user set viewer role= comment=night-shift", kAdmin, GreenLine("User viewer updated.")},
      {"/user remove", kAdmin, RedLine("Usage: /user remove <username>")},
      {"/user remove admin", kAdmin,
       "\x1b[31mError removing user: cannot delete currently authenticated user\x1b[0m\n"},
      {"/user remove viewer", kAdmin, GreenLine("User viewer removed.")},
  };
  // The helper is given the type, not an object, and builds the fixtures itself, so a row must not
  // count on an account that an earlier row created.
  cli::testing::ExpectLinesEachFresh<Menus>(cases);
}

// The manager's UpdateUser replaces the comment and the disabled flag with whatever the request
// holds. The menu therefore has to fill in the stored values for parameters the line leaves out,
// and this test fails if it stops doing so.
TEST(UserMenuTest, SetKeepsWhatIsNotGivenAndResetsPasswords) {
  Menus m;
  auto& users = *m.users;
  m.Run("/user add name=newbie password=abcd");
  EXPECT_EQ(users.GetPublicUser("newbie")->role, "read");  // no role: the manager's default

  m.Run("/user set viewer role= comment=night-shift");
  auto viewer = users.GetPublicUser("viewer");
  EXPECT_EQ(viewer->role, "read");
  EXPECT_EQ(viewer->comment, "night-shift");
  // The value is accepted in capitals too. The line gives no comment, so night-shift has to
  // survive the update.
  m.Run("/user set viewer disabled=YES");
  EXPECT_TRUE(users.GetPublicUser("viewer")->disabled);
  EXPECT_EQ(users.GetPublicUser("viewer")->comment, "night-shift");
  // One line, two steps: the account is enabled first, then the password is reset without asking
  // for the old one.
  m.Run("/user set viewer disabled=no password=fresh-one");
  EXPECT_FALSE(users.GetPublicUser("viewer")->disabled);
  EXPECT_TRUE(users.Authenticate("viewer", "fresh-one"));
  // Printing is open to a viewer, unlike the changes above.
  EXPECT_THAT(Plain(m.Run("/user print", kViewer)), HasSubstr("viewer  read  "));

  // The last full administrator cannot be made read-only.
  m.Run("/user remove ops");
  EXPECT_EQ(m.Run("/user set admin role=read"),
            "\x1b[31mError updating user: cannot delete or disable the last active administrator\x1b[0m\n");
  // A failed password reset keeps the update before it.
  EXPECT_EQ(m.Run("/user set newbie comment=x password=abc"),
            "\x1b[31mError resetting password: password must be at least 4 characters\x1b[0m\n");
  EXPECT_EQ(users.GetPublicUser("newbie")->comment, "x");
}

TEST(UserMenuTest, TableMarksDisabledUsersAndNeverLoggedIn) {
  Menus m;
  m.Run("/user set viewer disabled=yes");
  // Gives admin a login time, while viewer has none and must show "never".
  ASSERT_TRUE(m.users->Authenticate("admin", "admin-pass"));
  const std::string table = Plain(m.Run("/user"));
  EXPECT_THAT(table, HasSubstr(" FLAGS  NAME    ROLE  LAST-LOGIN       COMMENT "));
  EXPECT_THAT(table, HasSubstr(" X      viewer  read  never "));
  // The fixture sets no clock, so the time is the real one and just its form can be checked, for
  // example "Jan/05 09:07:31".
  EXPECT_THAT(table, ::testing::ContainsRegex(" +admin +full +[A-Z][a-z][a-z]/[0-9][0-9] [0-9:]{8} "));
}

TEST(UserMenuTest, PasswordsAreSecretsOfTheLine) {
  Menus m;
  // The parameter's name is matched without regard to case and at the start of a word: in
  // name=nopassword=x the text "password=" is part of a value and hides nothing.
  EXPECT_TRUE(m.exec.CarriesSecret("/user add name=bob password=Pw-1234x"));
  EXPECT_TRUE(m.exec.CarriesSecret("user set ops PASSWORD=x"));
  EXPECT_FALSE(m.exec.CarriesSecret("/user add name=nopassword=x"));
  EXPECT_EQ(m.exec.Redacted("/user add name=bob password=Pw-1234x role=read"),
            "user add name=bob password=*** role=read");
}

// ShellAccounts turns the manager's errors into those of the cli: a disabled account and a
// throttled login have their own, and a wrong password must match neither.
TEST(ShellAccountsTest, LoginRefusalsSaySoAndSessionsFollowTheAccount) {
  Menus m;
  ShellAccounts accounts(*m.users);
  auto ops = accounts.Login("192.0.2.7", "ops", "secret1");
  ASSERT_TRUE(ops) << ops.error().Message();
  EXPECT_EQ(ops->username, "ops");
  EXPECT_EQ(ops->role, "full");
  EXPECT_EQ(*accounts.SessionRole(ops->token), "full");

  auto wrong = accounts.Login("192.0.2.7", "ops", "nope");
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(wrong.error().Is(cli::ErrAccountDisabled()));
  EXPECT_FALSE(wrong.error().Is(cli::ErrLoginThrottled()));

  // The request's fields are role, comment and disabled, in that order.
  ASSERT_TRUE(m.users->UpdateUser("viewer", {"read", "", true}));
  auto disabled = accounts.Login("192.0.2.7", "viewer", "secret1");
  ASSERT_FALSE(disabled);
  EXPECT_TRUE(disabled.error().Is(cli::ErrAccountDisabled()));
  EXPECT_EQ(disabled.error().Message(), "user account is disabled");

  // A role change is seen at the next check; the end of the session too.
  ASSERT_TRUE(m.users->UpdateUser("ops", {"read", "", false}));
  EXPECT_EQ(*accounts.SessionRole(ops->token), "read");
  // A wrong current password changes nothing, so the next call can still use secret1. The new one,
  // abcd, has exactly the four bytes required.
  EXPECT_FALSE(accounts.ChangePassword(*ops, "nope", "abcd"));
  EXPECT_TRUE(accounts.ChangePassword(*ops, "secret1", "abcd"));
  EXPECT_TRUE(accounts.SessionRole(ops->token));  // the changing session stays
  accounts.EndSession(ops->token);
  EXPECT_FALSE(accounts.SessionRole(ops->token));
  EXPECT_EQ(accounts.MinPasswordBytes(), kMinPasswordBytes);
}

TEST(ShellAccountsTest, ManyFailuresAreThrottled) {
  Menus m;
  ShellAccounts accounts(*m.users);
  core::Result<cli::Actor> last = core::Fail(core::Error("none yet"));
  // Stops at the first throttled answer. With five free failures and a delay of 1 s after them,
  // the sixth quick attempt is the one expected to be refused; 30 merely bounds the loop. The
  // starting error is of another kind, so the first pass runs.
  for (int i = 0; i < 30 && !(!last && last.error().Is(cli::ErrLoginThrottled())); ++i) {
    last = accounts.Login("192.0.2.9", "ops", "wrong");
  }
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().Is(cli::ErrLoginThrottled())) << last.error().Message();
}

TEST(UserMenuTest, EveryOfferIsAcceptedAndCompletes) {
  Menus m;
  cli::testing::ExpectEveryOfferAccepted(m.exec);
  cli::testing::ExpectUnknownParametersRefused(m.exec);
  cli::testing::ExpectEveryAcceptedOffered(m.exec);
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/user add ").list, "\n  comment=    name=       password=   role=\n");
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/user add role=").list, "\n  full      read\n");
  // viewer is the one account starting with v, so the name is completed in full and a blank
  // follows.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/user remove v").line, "/user remove viewer ");
}

}  // namespace
}  // namespace quenzo::auth
