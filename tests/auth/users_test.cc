/*
 * Runs the users manager against a real JSON file in a temporary folder and checks accounts,
 * passwords, sessions and the clean-up of expired sessions. The fixture opens managers with a
 * clock the test moves, a counted source for the first administrator's password and a hook that
 * counts clean-up passes. Changes are often checked from two sides: what the manager answers, and
 * what the file holds when decoded anew. Since the file outlives a manager, a test can restart by
 * opening another one on the same path, or write the file first to choose what a start finds.
 */
#include "auth/users.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/bcrypt.h"
#include "auth/test_util.h"
#include "auth/users_access.h"
#include "core/json.h"
#include "logging/log_store.h"

namespace quenzo::auth {
namespace {

namespace fs = std::filesystem;
using testutil::FakeClock;
using testutil::Slurp;
using testutil::Spit;
using testutil::TempDir;

// Has to meet the four-byte minimum and must not occur elsewhere in users.json, because the first
// test searches the whole file for it.
constexpr const char* kAdminPassword = "s3cr3";

// The managers are locals of the test bodies, so they are gone before the fixture's members. That
// order matters, because their callbacks reach the clock and the counters through this.
class UsersTest : public ::testing::Test {
 protected:
  UsersTest() { logging::GetLogger(); }  // from now on the standard log is captured

  // The folder etc does not exist at first; the manager creates it with its first write. A test
  // that puts a file there beforehand has to create the folder itself.
  fs::path UsersFile() const { return dir_.path() / "etc" / "users.json"; }

  // A manager over the temporary users file; counts the calls of the
  // initial administrator password source.
  std::unique_ptr<Manager> Open(std::string admin_password = kAdminPassword,
                                std::chrono::milliseconds cleanup = kCleanupInterval) {
    ManagerOptions opts;
    opts.clock = clock_.Fn();
    opts.cleanup_interval = cleanup;
    // Called while the test's own thread may be reading the counter, which is why the counter is
    // atomic.
    opts.after_cleanup = [this] { ++cleanup_passes_; };
    return std::make_unique<Manager>(
        UsersFile(),
        [this, admin_password]() -> core::Result<std::string> {
          // The count tells a start that created the administrator from one that found accounts.
          // The password is captured by copy, as the callback is used after the parameter of Open
          // may be gone.
          ++password_calls_;
          return admin_password;
        },
        opts);
  }

  // Reads the file instead of asking the manager, so it shows what a restart would find. A file
  // that does not decode fails the test and yields an empty list; check the size before indexing.
  std::vector<User> StoredUsers() const {
    auto users = core::json::Decode<std::vector<User>>(Slurp(UsersFile()));
    EXPECT_TRUE(users.has_value()) << Slurp(UsersFile());
    return users.value_or(std::vector<User>{});
  }

  // A failed ASSERT here leaves this helper, not the calling test, which carries on without the
  // account.
  void Create(Manager& m, const std::string& name, const std::string& role, const std::string& password = "pass1") {
    auto r = m.CreateUser(CreateUserRequest{name, password, role, ""});
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().Message();
  }

  // Logs in without an address. On failure the test is marked failed and gets an empty session,
  // whose empty token no validation accepts.
  Session Login(Manager& m, const std::string& name, const std::string& password = "pass1") {
    auto s = m.Authenticate(name, password);
    EXPECT_TRUE(s.has_value()) << name << ": " << (s ? "" : s.error().Message());
    return s.value_or(Session{});
  }

  // Waits until two clean-up passes began after this call: the second one
  // surely saw the clock as it is now.
  bool WaitForCleanupPasses() {
    // With 7 passes counted it waits for 9: pass 8 may already have been running and have read the
    // clock before the test moved it, but pass 9 started after pass 8 was counted. Needs a manager
    // opened with a short interval.
    const int from = cleanup_passes_.load();
    return testutil::Eventually([&] { return cleanup_passes_.load() >= from + 2; });
  }

  // First of the members, so the folder is the last of them to be destroyed.
  TempDir dir_;
  FakeClock clock_;
  std::atomic<int> password_calls_{0};
  std::atomic<int> cleanup_passes_{0};
};

TEST_F(UsersTest, FirstStartCreatesDefaultAdministrator) {
  auto m = Open();
  EXPECT_EQ(password_calls_.load(), 1);
  auto users = StoredUsers();
  ASSERT_EQ(users.size(), 1U);
  EXPECT_EQ(users[0].username, "admin");
  EXPECT_EQ(users[0].role, "full");
  EXPECT_EQ(users[0].comment, "Default System Administrator");
  EXPECT_FALSE(users[0].disabled);
  // The clock stands still unless a test moves it, so times can be compared for equality.
  EXPECT_EQ(users[0].created_at, clock_.Now());
  EXPECT_TRUE(users[0].last_login_at.IsZero());
  // The first seven characters of a bcrypt hash name its variant, 2a, and its cost, 10.
  EXPECT_EQ(users[0].password_hash.substr(0, 7), "$2a$10$");
  EXPECT_EQ(testutil::ModeOf(UsersFile()), 0600);
  // The file never holds the password itself.
  EXPECT_EQ(Slurp(UsersFile()).find(kAdminPassword), std::string::npos);

  auto s = m->Authenticate("admin", kAdminPassword);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->role, "full");

  // A later start keeps the accounts and never asks for the password again.
  m.reset();
  // Offers a different password on purpose: had the source been asked again, the counter would be
  // 2 and the first password would no longer work.
  auto again = Open("other");
  EXPECT_EQ(password_calls_.load(), 1);
  EXPECT_TRUE(again->Authenticate("admin", kAdminPassword).has_value());
  // Sessions live in memory only.
  EXPECT_EQ(again->ValidateSession(s->token).error(), ErrSessionExpired());
}

// Pins the text of the file, not just its meaning: two-space indentation, the order of the fields
// and the escapes.
TEST_F(UsersTest, UsersFileForm) {
  auto m = Open();
  ASSERT_TRUE(m->CreateUser(CreateUserRequest{"ops", "pass1", "", "<R&D> team"}).has_value());
  const std::string text = Slurp(UsersFile());
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']') << "no newline after the last bracket";
  EXPECT_NE(text.find("\n  {\n    \"username\": \"ops\",\n    \"password_hash\": \"$2a$10$"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"comment\": \"\\u003cR\\u0026D\\u003e team\""), std::string::npos) << text;
  // A user who has never logged in is stored with the zero time, year 1. No comma follows, so this
  // is the record's last field.
  EXPECT_NE(text.find("\"last_login_at\": \"0001-01-01T00:00:00Z\"\n"), std::string::npos) << text;
  const auto users = StoredUsers();
  ASSERT_EQ(users.size(), 2U);
}

// A file that decodes to no users counts as a first start. The manager is local to the loop body,
// so the first one is gone before the second round overwrites the file.
TEST_F(UsersTest, EmptyTableIsReplacedByDefaultAdministrator) {
  for (const std::string content : {"[]", "null"}) {
    SCOPED_TRACE(content);
    fs::create_directories(UsersFile().parent_path());
    Spit(UsersFile(), content);
    auto m = Open();
    auto users = StoredUsers();
    ASSERT_EQ(users.size(), 1U);
    EXPECT_EQ(users[0].username, "admin");
    EXPECT_TRUE(m->Authenticate("admin", kAdminPassword).has_value());
  }
}

TEST_F(UsersTest, DamagedFileIsKeptAsideBeforeDefaultAdministrator) {
  // Damaged in two ways: the role is a number, and the closing bracket is missing.
  const std::string damaged = "[{\"username\": \"ops\", \"role\": 7}";
  fs::create_directories(UsersFile().parent_path());
  Spit(UsersFile(), damaged);
  auto m = Open();
  ASSERT_EQ(StoredUsers().size(), 1U);
  EXPECT_TRUE(m->Authenticate("admin", kAdminPassword).has_value());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(UsersFile().parent_path())) {
    // The name goes on after "bad-", so the copy is looked for by its beginning.
    if (e.path().filename().string().starts_with("users.json.bad-")) {
      aside.push_back(e.path());
    }
  }
  ASSERT_EQ(aside.size(), 1U);
  // The copy holds the same bytes as before, so the accounts can still be recovered by hand after
  // the new file has taken the old one's place.
  EXPECT_EQ(Slurp(aside[0]), damaged);
  EXPECT_FALSE(logging::GetLogger().List(0, "[Auth] Failed to load users, initializing default: ").empty());
}

TEST_F(UsersTest, LaterRecordOfOneNameWins) {
  auto hash = HashPassword("second");
  ASSERT_TRUE(hash.has_value());
  std::vector<User> stored = {
      User{"ops", "$2a$10$PrSyOmWF/9KQjknPHMYMduUyd04gHg/ud4L5UCTE4I53UqL9D0qzi", "read", "first", false, {}, {}},
      User{"ops", *hash, "full", "second", false, {}, {}},
  };
  fs::create_directories(UsersFile().parent_path());
  Spit(UsersFile(), core::json::EncodeSettings(stored));
  auto m = Open();
  // A file with at least one account is taken as it is: no password is asked for, even though none
  // of the accounts is called admin.
  EXPECT_EQ(password_calls_.load(), 0);
  auto users = m->ListUsers();
  ASSERT_EQ(users.size(), 1U);
  EXPECT_EQ(users[0].comment, "second");
  EXPECT_TRUE(m->Authenticate("ops", "second").has_value());
}

// An empty password and one of 73 bytes, one more than bcrypt takes, both leave the manager
// running without accounts. No file is written either, so a later start can still create the
// administrator.
TEST_F(UsersTest, NoDefaultAdministratorWithoutUsablePassword) {
  for (const std::string& pw : {std::string(), std::string(73, 'x')}) {
    SCOPED_TRACE(pw.size());
    std::error_code ec;
    fs::remove_all(UsersFile().parent_path(), ec);
    auto m = Open(pw);
    EXPECT_TRUE(m->ListUsers().empty());
    EXPECT_FALSE(fs::exists(UsersFile()));
  }
  ManagerOptions opts;
  // Built directly, because the source that Open supplies never returns an error.
  Manager failing(
      UsersFile(), [] { return core::Result<std::string>(core::Fail(core::Error("no source"))); }, opts);
  EXPECT_TRUE(failing.ListUsers().empty());
  EXPECT_FALSE(logging::GetLogger().List(0, "initial administrator password: no source").empty());
}

// An unknown name and a wrong password give the same error, so the answer does not reveal which
// names exist.
TEST_F(UsersTest, AuthenticateErrors) {
  auto m = Open();
  Create(*m, "ops", "read");
  Create(*m, "off", "read");
  ASSERT_TRUE(m->UpdateUser("off", UpdateUserRequest{"", "", true}).has_value());
  struct Case {
    std::string name;
    std::string password;
    std::optional<core::Error> want;
  };
  // Names must match exactly: "Ops" and " ops" are not ops, although CreateUser strips blanks
  // around a new name. The long password has 5 + 80 = 85 bytes, more than bcrypt takes, and still
  // counts as plainly wrong instead of getting an error of its own.
  const Case cases[] = {
      {"ops", "pass1", std::nullopt},
      {"nobody", "pass1", ErrInvalidCredentials()},
      {"ops", "wrong", ErrInvalidCredentials()},
      {"Ops", "pass1", ErrInvalidCredentials()},
      {" ops", "pass1", ErrInvalidCredentials()},
      {"ops", "", ErrInvalidCredentials()},
      {"", "", ErrInvalidCredentials()},
      {"ops", "pass1" + std::string(80, 'x'), ErrInvalidCredentials()},
      // A disabled account is told apart only once its password was right.
      {"off", "pass1", ErrUserDisabled()},
      {"off", "wrong", ErrInvalidCredentials()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.password);
    auto s = m->Authenticate(c.name, c.password);
    // No expected error means that the login has to succeed.
    if (!c.want) {
      EXPECT_TRUE(s.has_value());
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(*c.want));
    EXPECT_EQ(s.error().Message(), c.want->Message());
  }
  EXPECT_EQ(ErrInvalidCredentials().Message(), "invalid username or password");
  EXPECT_EQ(ErrUserDisabled().Message(), "user account is disabled");
}

TEST_F(UsersTest, LoginIssuesSevenDaySessionAndRecordsLoginTime) {
  auto m = Open();
  const core::Time t0 = clock_.Now();
  auto s = m->Authenticate("admin", kAdminPassword);
  ASSERT_TRUE(s.has_value());
  // 64 hexadecimal digits stand for 32 bytes.
  EXPECT_THAT(s->token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(s->username, "admin");
  EXPECT_EQ(s->role, "full");
  EXPECT_EQ(s->expires_at, t0.Add(std::chrono::hours(24 * 7)));
  // The login time is in the file by the time Authenticate returns, not just in memory.
  EXPECT_EQ(StoredUsers().at(0).last_login_at, t0);
  EXPECT_EQ(m->GetPublicUser("admin")->last_login_at, t0);

  auto other = m->Authenticate("admin", kAdminPassword);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->token, s->token);
  // A second login leaves the first session in place; an account can hold several.
  EXPECT_EQ(ManagerTestAccess::SessionCount(*m), 2U);

  // The encoded session ends in a newline, unlike the users file.
  const auto encoded = core::json::EncodeBody(*s);
  EXPECT_EQ(encoded, "{\"token\":\"" + s->token + "\",\"username\":\"admin\",\"role\":\"full\",\"expires_at\":\"" +
                         s->expires_at.FormatRFC3339() + "\"}\n");
}

// The expiry instant itself still belongs to the session: it is valid while the time is at or
// before expires_at, and one nanosecond later it has expired.
TEST_F(UsersTest, SessionValidUpToItsExpiryInstant) {
  auto m = Open();
  Session s = Login(*m, "admin", kAdminPassword);
  clock_.Set(s.expires_at);
  auto at = m->ValidateSession(s.token);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->token, s.token);
  clock_.Advance(std::chrono::nanoseconds(1));
  auto after = m->ValidateSession(s.token);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "session expired");
  EXPECT_TRUE(after.error().Is(ErrSessionExpired()));
}

TEST_F(UsersTest, ValidateSessionErrors) {
  auto m = Open();
  Create(*m, "ops", "full");
  Session s = Login(*m, "ops");
  struct Case {
    std::string token;
    core::Error want;
  };
  // The answer is the same for an empty token, a short one and an unknown one of the right length.
  // The last row is a live token without its final digit: a matching beginning is not enough.
  const Case cases[] = {
      {"", ErrSessionExpired()},
      {"00", ErrSessionExpired()},
      {std::string(64, 'a'), ErrSessionExpired()},
      {s.token.substr(0, 63), ErrSessionExpired()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto r = m->ValidateSession(c.token);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(c.want));
  }

  // Disabling suspends the session; enabling again restores it.
  ASSERT_TRUE(m->UpdateUser("ops", UpdateUserRequest{"", "", true}).has_value());
  auto disabled = m->ValidateSession(s.token);
  ASSERT_FALSE(disabled.has_value());
  EXPECT_TRUE(disabled.error().Is(ErrUserDisabled()));
  // The same token works again without a new login, so disabling must not remove the account's
  // sessions.
  ASSERT_TRUE(m->UpdateUser("ops", UpdateUserRequest{"", "", false}).has_value());
  EXPECT_TRUE(m->ValidateSession(s.token).has_value());

  // A role change reaches existing sessions at their next validation.
  ASSERT_TRUE(m->UpdateUser("ops", UpdateUserRequest{"read", "", false}).has_value());
  auto demoted = m->ValidateSession(s.token);
  ASSERT_TRUE(demoted.has_value());
  // The role comes from the account as it is now, not from the moment of login, when it was full.
  EXPECT_EQ(demoted->role, "read");
}

TEST_F(UsersTest, RevokeSession) {
  auto m = Open();
  Session a = Login(*m, "admin", kAdminPassword);
  Session b = Login(*m, "admin", kAdminPassword);
  // Empty and unknown tokens are ignored, and so is the second revocation of the same token
  // further down; RevokeSession reports nothing in these cases.
  m->RevokeSession("");
  m->RevokeSession(std::string(64, 'f'));
  EXPECT_EQ(ManagerTestAccess::SessionCount(*m), 2U);
  m->RevokeSession(a.token);
  // To its holder a revoked session looks just like an expired one.
  EXPECT_TRUE(m->ValidateSession(a.token).error().Is(ErrSessionExpired()));
  EXPECT_TRUE(m->ValidateSession(b.token).has_value());
  m->RevokeSession(a.token);
  EXPECT_EQ(ManagerTestAccess::SessionCount(*m), 1U);
}

TEST_F(UsersTest, UsernameRule) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The length is counted after blanks are stripped: " ab " leaves two characters and fails, while
  // "abc\n" leaves three and passes. Letters outside ASCII are refused. The upper limit is 256
  // characters, so 257 is one too many.
  const Case cases[] = {
      {"ab", false},
      {"a b c", false},
      {"bob!", false},
      {"jos\xc3\xa9", false},
      {"", false},
      {"   ", false},
      {" ab ", false},
      {"a.b", true},
      {"a-b", true},
      {"a_b", true},
      {"  carol  ", true},
      {"Dave99", true},
      {"a/b", false},
      {"a\tb", false},
      {"abc\n", true},
      {std::string(256, 'u'), true},
      {std::string(257, 'u'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUsername(c.name), c.ok);
  }
  auto m = Open();
  auto bad = m->CreateUser(CreateUserRequest{"a b", "pass1", "", ""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "username must be at least 3 characters and contain only alphanumeric characters, dashes or underscores");
  // A valid name with blanks around it is stored without them.
  ASSERT_TRUE(m->CreateUser(CreateUserRequest{"  carol ", "pass1", "", ""}).has_value());
  EXPECT_TRUE(m->GetPublicUser("carol").has_value());
  EXPECT_TRUE(m->Authenticate("carol", "pass1").has_value());
}

TEST_F(UsersTest, CreateUserPasswordAndRoleRules) {
  auto m = Open();
  struct Case {
    std::string name;
    std::string password;
    std::string role;
    std::optional<std::string> want_error;  // nullopt: created with want_role
    std::string want_role;
  };
  // Lengths are counted in bytes, with 4 and 72 both allowed. The password with a NUL is built
  // with an explicit length of 7, since the literal alone would end at the NUL. Role names are
  // matched with their case, so "Read" is refused; an empty role becomes read.
  const Case cases[] = {
      {"u3byte", "abc", "", "password must be at least 4 characters", ""},
      {"u2char", "\xc3\xa9\xc3\xa9", "", std::nullopt, "read"},  // two 2-byte characters are 4 bytes
      {"u72", std::string(72, 'x'), "full", std::nullopt, "full"},
      {"u73", std::string(73, 'x'), "", "failed to hash password: password length exceeds 72 bytes", ""},
      {"unul", std::string("abcd\0ef", 7), "", "failed to hash password: password must not contain a NUL byte", ""},
      {"ucap", "pass1", "Read", "role must be \"full\" or \"read\"", ""},
      {"uadm", "pass1", "admin", "role must be \"full\" or \"read\"", ""},
      {"ufull", "pass1", "full", std::nullopt, "full"},
      {"uread", "pass1", "read", std::nullopt, "read"},
      {"admin", "pass1", "", "username already exists", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m->CreateUser(CreateUserRequest{c.name, c.password, c.role, "note"});
    if (c.want_error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), *c.want_error);
      // In the last row the name is taken by the default administrator, so it is still found after
      // the refusal. The other refused names must not exist.
      if (c.name != "admin") {
        EXPECT_TRUE(m->GetPublicUser(c.name).error().Is(ErrUserNotFound()));
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    auto u = m->GetPublicUser(c.name);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->role, c.want_role);
    EXPECT_EQ(u->comment, "note");
    EXPECT_FALSE(u->disabled);
    EXPECT_EQ(u->created_at, clock_.Now());
    EXPECT_TRUE(u->last_login_at.IsZero());
    EXPECT_TRUE(m->Authenticate(c.name, c.password).has_value());
  }
  // The default administrator plus the four rows without an error: u2char, u72, ufull and uread.
  EXPECT_EQ(m->ListUsers().size(), 5U);
  EXPECT_EQ(StoredUsers().size(), 5U);
}

TEST_F(UsersTest, UpdateUser) {
  auto m = Open();
  Create(*m, "ops", "read");
  auto missing = m->UpdateUser("nobody", UpdateUserRequest{"read", "", false});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "user not found");
  EXPECT_EQ(m->UpdateUser("ops", UpdateUserRequest{"FULL", "", false}).error().Message(),
            "role must be \"full\" or \"read\"");

  ASSERT_TRUE(m->UpdateUser("ops", UpdateUserRequest{"full", "night shift", false}).has_value());
  auto u = m->GetPublicUser("ops");
  EXPECT_EQ(u->role, "full");
  EXPECT_EQ(u->comment, "night shift");
  // An empty role keeps the role; the comment is always replaced.
  ASSERT_TRUE(m->UpdateUser("ops", UpdateUserRequest{"", "", false}).has_value());
  u = m->GetPublicUser("ops");
  EXPECT_EQ(u->role, "full");
  EXPECT_EQ(u->comment, "");
  EXPECT_EQ(StoredUsers().size(), 2U);
  // Looks the account up by name in the file, so the check does not depend on the order of the
  // records.
  for (const auto& s : StoredUsers()) {
    if (s.username == "ops") {
      EXPECT_EQ(s.role, "full");
    }
  }
}

// Comments are bounded when given; an account stored with a longer one (an
// older file) is kept and can still be changed and deleted.
TEST_F(UsersTest, CommentsAreBounded) {
  // One byte over the limit of 256.
  const std::string over(257, 'c');
  const std::string stored_long(5000, 'c');
  auto hash = HashPassword("pass1");
  ASSERT_TRUE(hash.has_value());
  fs::create_directories(UsersFile().parent_path());
  // Written straight into the file, because CreateUser would refuse a comment of 5000 bytes.
  Spit(UsersFile(), core::json::EncodeSettings(
                        std::vector<User>{User{"admin", *hash, "full", "", false, clock_.Now(), core::Time{}},
                                          User{"old", *hash, "read", stored_long, false, clock_.Now(), core::Time{}}}));
  auto m = Open();
  ASSERT_TRUE(m->GetPublicUser("old").has_value());
  ASSERT_EQ(m->GetPublicUser("old")->comment, stored_long);

  const std::string before = Slurp(UsersFile());
  auto created = m->CreateUser(CreateUserRequest{"ops", "pass1", "", over});
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Message(), "comment is too long (257 bytes, at most 256)");
  // The limit applies to the new comment alone: 257 bytes are refused even though the stored
  // comment is far longer.
  auto updated = m->UpdateUser("old", UpdateUserRequest{"", over, false});
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(updated.error().Is(core::ErrorKind::kInvalid));
  // A comment is one line of text: no NUL, no line break, no escape.
  for (const std::string& bad : {std::string("a\0b", 3), std::string("a\r\nb"), std::string("\x1b[2J")}) {
    auto r = m->CreateUser(CreateUserRequest{"ops", "pass1", "", bad});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "comment must not contain control characters");
    EXPECT_FALSE(m->UpdateUser("old", UpdateUserRequest{"", bad, false}).has_value());
  }
  EXPECT_EQ(Slurp(UsersFile()), before) << "nothing written";
  EXPECT_FALSE(m->GetPublicUser("ops").has_value());

  // Exactly 256 bytes are still accepted.
  ASSERT_TRUE(m->CreateUser(CreateUserRequest{"ops", "pass1", "", std::string(256, 'c')}).has_value());
  ASSERT_TRUE(m->DeleteUser("old", "admin").has_value());
  EXPECT_EQ(Slurp(UsersFile()).find(stored_long), std::string::npos);
}

TEST_F(UsersTest, LastActiveAdministratorIsProtected) {
  auto m = Open();
  // The calls are wrapped so that they run one by one inside the loop. As each has to be refused,
  // the next one finds the same single administrator.
  struct Case {
    std::string what;
    std::function<core::Result<void>()> op;
  };
  const Case refused[] = {
      {"disable",
       [&] {
         return m->UpdateUser("admin", UpdateUserRequest{"", "", true});
       }},
      {"demote",
       [&] {
         return m->UpdateUser("admin", UpdateUserRequest{"read", "", false});
       }},
      {"delete", [&] { return m->DeleteUser("admin", "someone"); }},
      {"delete, actor unknown", [&] { return m->DeleteUser("admin", ""); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = c.op();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrCannotDeleteAdmin()));
    EXPECT_EQ(r.error().Message(), "cannot delete or disable the last active administrator");
    auto admin = m->GetPublicUser("admin");
    ASSERT_TRUE(admin.has_value());
    EXPECT_EQ(admin->role, "full");
    EXPECT_FALSE(admin->disabled);
  }
  // Changing only the comment is fine.
  ASSERT_TRUE(m->UpdateUser("admin", UpdateUserRequest{"", "root of all", false}).has_value());
  EXPECT_EQ(m->GetPublicUser("admin")->role, "full");

  // A disabled administrator does not count and may be changed freely.
  Create(*m, "sleeper", "full");
  ASSERT_TRUE(m->UpdateUser("sleeper", UpdateUserRequest{"", "", true}).has_value());
  // Both accounts have the role full, but sleeper is disabled, so admin is still the last active
  // one.
  EXPECT_TRUE(m->UpdateUser("admin", UpdateUserRequest{"read", "", false}).error().Is(ErrCannotDeleteAdmin()));
  ASSERT_TRUE(m->UpdateUser("sleeper", UpdateUserRequest{"read", "", true}).has_value());
  ASSERT_TRUE(m->DeleteUser("sleeper", "admin").has_value());

  // With a second active administrator every one of them succeeds.
  Create(*m, "second", "full");
  // Leaves second as the one active administrator. The next update enables admin again but with
  // the role read, so second still cannot be deleted. Once admin is full again there are two, and
  // either may go.
  ASSERT_TRUE(m->UpdateUser("admin", UpdateUserRequest{"", "", true}).has_value());
  ASSERT_TRUE(m->UpdateUser("admin", UpdateUserRequest{"read", "", false}).has_value());
  EXPECT_TRUE(m->DeleteUser("second", "admin").error().Is(ErrCannotDeleteAdmin()));
  ASSERT_TRUE(m->UpdateUser("admin", UpdateUserRequest{"full", "", false}).has_value());
  ASSERT_TRUE(m->DeleteUser("admin", "second").has_value());
  EXPECT_TRUE(m->GetPublicUser("admin").error().Is(ErrUserNotFound()));
}

TEST_F(UsersTest, DeleteUser) {
  auto m = Open();
  Create(*m, "ops", "read");
  Session s1 = Login(*m, "ops");
  Session s2 = Login(*m, "ops");
  Session admin = Login(*m, "admin", kAdminPassword);

  // The actor is compared with the name before the account is looked up: ghost does not exist, yet
  // the answer is that one cannot delete oneself.
  auto self = m->DeleteUser("ghost", "ghost");
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().Message(), "cannot delete currently authenticated user");
  EXPECT_TRUE(m->DeleteUser("ops", "ops").error().Is(ErrCannotDeleteSelf()));
  EXPECT_TRUE(m->DeleteUser("ghost", "admin").error().Is(ErrUserNotFound()));

  ASSERT_TRUE(m->DeleteUser("ops", "admin").has_value());
  // Deleting the account removes its sessions at once, rather than leaving them to expire. The
  // administrator's session, which belongs to another account, stays.
  EXPECT_TRUE(m->ValidateSession(s1.token).error().Is(ErrSessionExpired()));
  EXPECT_TRUE(m->ValidateSession(s2.token).error().Is(ErrSessionExpired()));
  EXPECT_TRUE(m->ValidateSession(admin.token).has_value());
  EXPECT_EQ(ManagerTestAccess::SessionCount(*m), 1U);
  EXPECT_EQ(StoredUsers().size(), 1U);
  EXPECT_TRUE(m->Authenticate("ops", "pass1").error().Is(ErrInvalidCredentials()));
}

TEST_F(UsersTest, ChangePassword) {
  auto m = Open();
  Create(*m, "ops", "read", "old-pass");
  Session mine = Login(*m, "ops", "old-pass");
  Session other = Login(*m, "ops", "old-pass");
  Session admin = Login(*m, "admin", kAdminPassword);

  struct Case {
    std::string user;
    std::string old_pw;
    std::string new_pw;
    bool is_admin;
    std::string want;
  };
  // Each row breaks one rule and keeps the others, so the message shows which check refused it.
  // The row with 73 bytes gives the right old password, and so gets as far as the hashing.
  const Case errors[] = {
      {"ops", "old-pass", "abc", false, "password must be at least 4 characters"},
      {"ghost", "old-pass", "new-pass", false, "user not found"},
      {"ops", "wrong", "new-pass", false, "current password incorrect"},
      {"ops", "old-pass", std::string(73, 'n'), false, "failed to hash password: password length exceeds 72 bytes"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.want);
    auto r = m->ChangePassword(c.user, c.old_pw, c.new_pw, c.is_admin, mine.token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_TRUE(m->ValidateSession(other.token).has_value()) << "a failed change ends no session";

  // An own change keeps the session making it and ends the others.
  ASSERT_TRUE(m->ChangePassword("ops", "old-pass", "new-pass", false, mine.token).has_value());
  EXPECT_TRUE(m->ValidateSession(mine.token).has_value());
  EXPECT_TRUE(m->ValidateSession(other.token).error().Is(ErrSessionExpired()));
  EXPECT_TRUE(m->ValidateSession(admin.token).has_value());
  EXPECT_TRUE(m->Authenticate("ops", "old-pass").error().Is(ErrInvalidCredentials()));
  // A second live session besides mine, so that the reset below has two to end.
  Session fresh = Login(*m, "ops", "new-pass");

  // An administrator's reset ignores the old password and ends every
  // session of the account; the administrator's own token is not one of them.
  ASSERT_TRUE(m->ChangePassword("ops", "", "reset-pass", true, admin.token).has_value());
  EXPECT_TRUE(m->ValidateSession(mine.token).error().Is(ErrSessionExpired()));
  EXPECT_TRUE(m->ValidateSession(fresh.token).error().Is(ErrSessionExpired()));
  EXPECT_TRUE(m->ValidateSession(admin.token).has_value());
  EXPECT_TRUE(m->Authenticate("ops", "reset-pass").has_value());
  // The administrator's session and the one opened by the login just above.
  EXPECT_EQ(ManagerTestAccess::SessionCount(*m), 2U);

  // An administrator resetting the own password keeps the session making
  // the reset and ends the account's others.
  Session admin2 = Login(*m, "admin", kAdminPassword);
  ASSERT_TRUE(m->ChangePassword("admin", "", "admin-reset", true, admin.token).has_value());
  EXPECT_TRUE(m->ValidateSession(admin.token).has_value());
  EXPECT_TRUE(m->ValidateSession(admin2.token).error().Is(ErrSessionExpired()));
}

TEST_F(UsersTest, CleanupDropsOnlyExpiredSessions) {
  // Passes come every 20 ms of real time, while expiry is judged by the test's clock, so seven
  // days need no waiting.
  auto m = Open(kAdminPassword, std::chrono::milliseconds(20));
  Session old1 = Login(*m, "admin", kAdminPassword);
  Session old2 = Login(*m, "admin", kAdminPassword);
  // The third session starts a day later and so expires a day later than the first two.
  clock_.Advance(std::chrono::hours(24));
  Session young = Login(*m, "admin", kAdminPassword);
  ASSERT_EQ(ManagerTestAccess::SessionCount(*m), 3U);

  // At the expiry instant of the first two nothing is dropped.
  clock_.Set(old1.expires_at);
  ASSERT_TRUE(WaitForCleanupPasses());
  // The clean-up draws the same line as validation: a session at its expiry instant is still kept.
  EXPECT_EQ(ManagerTestAccess::SessionCount(*m), 3U);

  // The first two sessions were opened without moving the clock, so they share one expiry and both
  // go.
  clock_.Set(old2.expires_at.Add(std::chrono::nanoseconds(1)));
  ASSERT_TRUE(testutil::Eventually([&] { return ManagerTestAccess::SessionCount(*m) == 1; }));
  EXPECT_TRUE(m->ValidateSession(young.token).has_value());
  // The token list of the account still works for the ones left.
  ASSERT_TRUE(m->DeleteUser("admin", "x").error().Is(ErrCannotDeleteAdmin()));
  Create(*m, "second", "full");
  ASSERT_TRUE(m->DeleteUser("admin", "second").has_value());
  EXPECT_EQ(ManagerTestAccess::SessionCount(*m), 0U);
}

TEST_F(UsersTest, FailedWriteChangesNothing) {
  auto m = Open();
  Create(*m, "ops", "read");
  Session ops = Login(*m, "ops");
  Session ops2 = Login(*m, "ops");
  const std::string before = Slurp(UsersFile());
  // Together with the five minutes added next, this makes a recorded login visible: a new login
  // time would differ from the old one.
  const auto login_before = m->GetPublicUser("ops")->last_login_at;
  clock_.Advance(std::chrono::minutes(5));
  // If the folder cannot be made read-only, the writes below would succeed and prove nothing, so
  // the test is skipped.
  if (!testutil::MakeFolderReadOnly(UsersFile().parent_path())) {
    GTEST_SKIP() << "cannot make a folder read-only here";
  }

  EXPECT_FALSE(m->CreateUser(CreateUserRequest{"newbie", "pass1", "", ""}).has_value());
  EXPECT_TRUE(m->GetPublicUser("newbie").error().Is(ErrUserNotFound()));

  // Asks for a new role, a comment and disabling at once; none of the three may show in memory
  // when the file could not be written.
  EXPECT_FALSE(m->UpdateUser("ops", UpdateUserRequest{"full", "changed", true}).has_value());
  auto u = m->GetPublicUser("ops");
  EXPECT_EQ(u->role, "read");
  EXPECT_EQ(u->comment, "");
  EXPECT_FALSE(u->disabled);

  EXPECT_FALSE(m->ChangePassword("ops", "pass1", "other", false, ops.token).has_value());
  // Other sessions are ended only by a change that was stored; here the old password is still in
  // force.
  EXPECT_TRUE(m->ValidateSession(ops2.token).has_value());

  EXPECT_FALSE(m->DeleteUser("ops", "admin").has_value());
  EXPECT_TRUE(m->GetPublicUser("ops").has_value());
  EXPECT_TRUE(m->ValidateSession(ops.token).has_value());

  // A login still works; its time is not recorded anywhere.
  auto s = m->Authenticate("ops", "pass1");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(m->GetPublicUser("ops")->last_login_at, login_before);

  // Has to come before the deletion below, and before the temporary folder is removed, since
  // entries cannot be deleted from a read-only folder.
  testutil::MakeFolderWritable(UsersFile().parent_path());
  EXPECT_EQ(Slurp(UsersFile()), before);
  // Everything works again once the folder is writable.
  ASSERT_TRUE(m->DeleteUser("ops", "admin").has_value());
  EXPECT_EQ(StoredUsers().size(), 1U);
}

// Logins change the session table and the accounts while another thread validates a session
// without pause. Results go into atomic counters that are checked after the threads have been
// joined.
TEST_F(UsersTest, LoginsAndValidationsRunConcurrently) {
  auto m = Open();
  Create(*m, "ops", "read");
  Session held = Login(*m, "admin", kAdminPassword);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread validator([&] {
    while (!stop.load()) {
      auto r = m->ValidateSession(held.token);
      if (!r.has_value() || r->role != "full") {
        bad.fetch_add(1);
      }
    }
  });
  std::vector<std::thread> logins;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // i is captured by value, because the loop changes it while the threads run. Threads 0 and 2
    // log in as ops, 1 and 3 as admin.
    logins.emplace_back([&, i] {
      auto s = m->Authenticate(i % 2 == 0 ? "ops" : "admin", i % 2 == 0 ? "pass1" : kAdminPassword);
      if (s.has_value() && m->ValidateSession(s->token).has_value()) {
        ok.fetch_add(1);
      }
    });
  }
  for (auto& t : logins) {
    t.join();
  }
  // Set after the logins are joined, so that validation keeps running until the last of them is
  // done.
  stop.store(true);
  validator.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(bad.load(), 0);
  // The session held from the start plus one from each of the four logins.
  EXPECT_EQ(ManagerTestAccess::SessionCount(*m), 5U);
}

}  // namespace
}  // namespace quenzo::auth
