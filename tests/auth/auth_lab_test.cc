// The accounts store of the real norvane-router in a lab sandbox: the first
// start creates the users file from the initial administrator password, and a
// restart keeps the accounts but forgets every session.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_lab_support.h"
#include "auth/bcrypt.h"
#include "auth/users.h"
#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"
#include "services/services.h"

namespace quenzo::auth {
namespace {

using namespace std::chrono_literals;
using lab::Daemon;
using lab::Sandbox;

constexpr const char* kUsersFile = "/etc/norvane-router/users.json";
using lab_support::kPasswordFile;
constexpr const char* kServicesFile = "/etc/norvane-router/services.json";

class AuthLab : public lab::LabTest {};

// Yields text like "600 root\n": the octal mode, the owner, and the newline that stat -c adds.
// When stat fails, the description of the run comes back instead, so the caller's comparison fails
// and shows the reason.
std::string StatModeOwner(const Sandbox& box, const std::string& path) {
  auto r = box.Exec({"stat", "-c", "%a %U", path});
  return r.Ok() ? r.output : r.Describe();
}

// Checks are EXPECTs because a fatal ASSERT cannot be used in a function that returns a value. A
// body that does not decode gives an empty token, which the caller has to catch.
std::string AdminLogin(const Sandbox& box, const std::string& password) {
  auto res = lab::LoginAnswer(box, "admin", password);
  EXPECT_EQ(res.status, 200) << res.error << res.body;
  auto body = core::json::Decode<LoginResponse>(res.body);
  EXPECT_TRUE(body.has_value()) << res.body;
  if (!body) {
    return {};
  }
  EXPECT_TRUE(body->success);
  EXPECT_EQ(body->user.role, "full");
  return body->token;
}

// The status tells whether the daemon still knows the session: 200 for a live token, 401 for one
// it has forgotten.
int Me(const Sandbox& box, const std::string& token) {
  return box.Http("GET", 8080, "/api/auth/me", {}, {{"Authorization", "Bearer " + token}}).status;
}

TEST_F(AuthLab, FirstStartCreatesAccountsAndServicesFiles) {
  Sandbox box;
  std::string first_text;
  {
    // The first daemon lives only in this block, so it is gone before the second one takes the
    // same port and files.
    Daemon d(box);
    ASSERT_TRUE(d.WaitForPort(8080)) << d.Output();
    EXPECT_EQ(StatModeOwner(box, kUsersFile), "600 root\n") << d.Output();
    EXPECT_EQ(StatModeOwner(box, kPasswordFile), "600 root\n") << d.Output();
    EXPECT_EQ(StatModeOwner(box, kServicesFile), "644 root\n") << d.Output();

    auto pw = box.ReadFile(kPasswordFile);
    ASSERT_TRUE(pw.has_value());
    // The password is the first line without its newline; with no newline, find gives npos and
    // substr keeps the whole text.
    const std::string password = pw->substr(0, pw->find('\n'));
    // An empty string is found at position 0 of every text, which would make the two searches for
    // the password below meaningless.
    ASSERT_FALSE(password.empty());

    auto text = box.ReadFile(kUsersFile);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->find(password), std::string::npos) << "the password itself is never stored";
    EXPECT_EQ(d.Output().find(password), std::string::npos) << "nor logged";
    auto users = core::json::Decode<std::vector<User>>(*text);
    ASSERT_TRUE(users.has_value()) << *text;
    ASSERT_EQ(users->size(), 1U) << *text;
    EXPECT_EQ(users->at(0).username, "admin");
    EXPECT_EQ(users->at(0).role, "full");
    EXPECT_EQ(users->at(0).comment, "Default System Administrator");
    // The seven characters hold the bcrypt version (2a) and the cost (10).
    EXPECT_EQ(users->at(0).password_hash.substr(0, 7), "$2a$10$");
    EXPECT_TRUE(CheckPassword(users->at(0).password_hash, password));
    first_text = *text;

    auto services = box.ReadFile(kServicesFile);
    ASSERT_TRUE(services.has_value());
    auto table = core::json::Decode<std::vector<services::Service>>(*services);
    ASSERT_TRUE(table.has_value()) << *services;
    EXPECT_EQ(*table, services::DefaultServices());

    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(7s), 0) << d.Output();
  }
  // A restart keeps the accounts as they are.
  Daemon again(box);
  ASSERT_TRUE(again.WaitForPort(8080)) << again.Output();
  // The texts are compared byte for byte: an account created anew would get a fresh salt, and so
  // another hash, even from the same password. The first run makes no login, since that would be
  // recorded in the users file too.
  EXPECT_EQ(box.ReadFile(kUsersFile), first_text);
}

// A restart keeps the accounts but ends every session.
TEST_F(AuthLab, RestartKeepsAccountsButNotSessions) {
  Sandbox box;
  // Placed before the daemon starts, so the administrator gets a password the test knows.
  ASSERT_TRUE(box.WriteFile(kPasswordFile, "lab-admin-pw\n", 0600));
  std::string token;
  {
    Daemon d(box);
    ASSERT_TRUE(d.WaitForPort(8080)) << d.Output();
    token = AdminLogin(box, "lab-admin-pw");
    // Also stops the test when AdminLogin returned an empty token.
    ASSERT_EQ(token.size(), 64U);
    EXPECT_EQ(Me(box, token), 200);
    d.Signal(SIGTERM);
    ASSERT_EQ(d.Wait(7s), 0) << d.Output();
  }
  Daemon again(box);
  ASSERT_TRUE(again.WaitForPort(8080)) << again.Output();
  auto users = core::json::Decode<std::vector<User>>(box.ReadFile(kUsersFile).value_or(""));
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->size(), 1U);
  // This must be read before the fresh login below, which would set the time as well and hide a
  // record lost in the restart.
  EXPECT_FALSE(users->at(0).last_login_at.IsZero()) << "the login of the first run was recorded";

  // The session of the first run is gone; the account still logs in.
  EXPECT_EQ(Me(box, token), 401);
  const std::string fresh = AdminLogin(box, "lab-admin-pw");
  EXPECT_EQ(Me(box, fresh), 200);
}

// A users file that does not decode is kept aside, and the administrator is
// created anew from the password file.
TEST_F(AuthLab, DamagedUsersFileIsKeptAside) {
  Sandbox box;
  // The JSON ends inside its first object, so it cannot be parsed.
  const std::string damaged = "[{\"username\": \"ops\",";
  ASSERT_TRUE(box.WriteFile(kUsersFile, damaged, 0600));
  ASSERT_TRUE(box.WriteFile(kPasswordFile, "lab-admin-pw\n", 0600));
  Daemon d(box);
  ASSERT_TRUE(d.WaitForPort(8080)) << d.Output();
  EXPECT_NE(d.Stderr().find("[Auth] Failed to load users, initializing default: "), std::string::npos) << d.Output();
  // The test does not know the end of the kept file's name, so a shell expands the pattern. With
  // no match cat fails; with several their texts would be joined and differ from the damaged one.
  auto listing = box.Exec({"sh", "-c", "cat /etc/norvane-router/users.json.bad-*"});
  ASSERT_TRUE(listing.Ok()) << listing.Describe();
  EXPECT_EQ(listing.output, damaged);
  auto users = core::json::Decode<std::vector<User>>(box.ReadFile(kUsersFile).value_or(""));
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->size(), 1U);
  EXPECT_TRUE(CheckPassword(users->at(0).password_hash, "lab-admin-pw"));
}

}  // namespace
}  // namespace quenzo::auth
