// The login, cookie and user administration endpoints over the real users
// manager.
#include <net/if.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "api/api_test_util.h"
#include "api/binder.h"
#include "api/endpoints_test_support.h"
#include "api/server.h"
#include "auth/api_handlers.h"
#include "auth/users.h"
#include "core/json.h"
#include "http/test_server.h"
#include "network/api_handlers.h"
#include "network/debian.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "ops/interfaces.h"
#include "services/api_handlers.h"
#include "services/services.h"
#include "system/api_handlers.h"
#include "system/identity.h"
#include "system/status.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/serve.h"
#include "testing/temp_dir.h"

namespace quenzo::api {
namespace {

using testing::Call;
using testing::Headers;
namespace fs = std::filesystem;

using testutil::TempDir;

using endpoints_test::Endpoints;
using endpoints_test::Json;
using endpoints_test::MakeLink;
using endpoints_test::ReadAll;
using endpoints_test::WriteAll;

// The steps share one server and build on each other. The token from the one successful login is
// checked against the stored session, used as a cookie, then ended by logout, so the logout has to
// stay after the requests that need a live session. The viewer account is disabled last, through
// the users manager rather than an endpoint.
TEST_F(Endpoints, LoginAndCookies) {
  struct Case {
    std::string body;
    int status;
    // Left empty when only the status matters; the loop then skips the body comparison.
    std::string answer;
  };
  // The rows follow the checks in turn: a body that does not parse, missing fields, then the
  // credentials. A username of two spaces counts as missing because it is trimmed first. An
  // unknown user gets exactly the answer a wrong password gets, so the reply does not tell which
  // accounts exist.
  const std::vector<Case> cases = {
      {"nope", 400, "{\"error\":true,\"message\":\"Invalid request payload\"}\n"},
      {"{}", 400, "{\"error\":true,\"message\":\"Username and password are required\"}\n"},
      {"{\"username\":\"  \",\"password\":\"x\"}", 400,
       "{\"error\":true,\"message\":\"Username and password are required\"}\n"},
      {"{\"username\":\"admin\",\"password\":\"wrong\"}", 401,
       "{\"error\":true,\"message\":\"Invalid username or password\"}\n"},
      {"{\"username\":\"ghost\",\"password\":\"wrong\"}", 401,
       "{\"error\":true,\"message\":\"Invalid username or password\"}\n"},
      // The password is compared as sent.
      {"{\"username\":\"admin\",\"password\":\" admin-pass-1\"}", 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = Call(*server_, "POST", "/api/auth/login", {}, c.body);
    EXPECT_EQ(w.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body, c.answer);
    }
    // A refused login must not hand out a session cookie, whatever the reason for the refusal.
    EXPECT_FALSE(w.headers.Has("Set-Cookie"));
  }

  // The spaces around the username are dropped, so " admin " logs in as admin, while the same
  // padding on the password was refused above.
  auto w = Call(*server_, "POST", "/api/auth/login", {}, "{\"username\":\" admin \",\"password\":\"admin-pass-1\"}");
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = Json(w);
  const std::string token = v["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(v["success"], true);
  EXPECT_EQ(v["message"], "Authentication successful");
  EXPECT_EQ(v["user"]["username"], "admin");
  EXPECT_FALSE(v["user"].contains("password_hash"));
  const std::string cookie(w.headers.Get("Set-Cookie"));
  // The prefix and suffix checks pin the attributes and their order, leaving just the date between
  // them to be compared below.
  EXPECT_TRUE(cookie.starts_with("quenzo_session=" + token + "; Path=/; Expires=")) << cookie;
  EXPECT_TRUE(cookie.ends_with(" GMT; HttpOnly; SameSite=Lax")) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  // The expected date is built from the stored session, which ties the cookie's lifetime to the
  // server's own expiry. The assertion guards the dereference that follows.
  auto session = users_->ValidateSession(token);
  ASSERT_TRUE(session);
  std::time_t exp = static_cast<std::time_t>(session->expires_at.UnixSeconds());
  // Cookie dates are in GMT, hence gmtime_r and not local time. The formatted text is 38
  // characters, such as "Expires=Thu, 01 Jan 1970 00:00:00 GMT;", so it fits the buffer with its
  // terminator.
  std::tm tm{};
  gmtime_r(&exp, &tm);
  char expires[64];
  std::strftime(expires, sizeof expires, "Expires=%a, %d %b %Y %H:%M:%S GMT;", &tm);
  EXPECT_NE(cookie.find(expires), std::string::npos) << cookie;

  // The cookie alone authenticates.
  auto me = Call(*server_, "GET", "/api/auth/me", {{"Cookie", "quenzo_session=" + token}});
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(Json(me)["username"], "admin");

  auto out = Call(*server_, "POST", "/api/auth/logout", {{"Cookie", "quenzo_session=" + token}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"message\":\"Logged out successfully\",\"success\":true}\n");
  // An empty value with a date in the past makes the browser drop its cookie.
  EXPECT_EQ(out.headers.Get("Set-Cookie"),
            "quenzo_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax");
  // Sending the old cookie again shows that logout also ended the session on the server, not just
  // in the browser.
  EXPECT_EQ(Call(*server_, "GET", "/api/auth/me", {{"Cookie", "quenzo_session=" + token}}).status, 401);

  // A disabled account is told so.
  ASSERT_TRUE(users_->UpdateUser("viewer", auth::UpdateUserRequest{"read", "", true}));
  // The password is the right one here, so the 403 comes from the account's state and differs from
  // the 401 for bad credentials.
  auto disabled =
      Call(*server_, "POST", "/api/auth/login", {}, "{\"username\":\"viewer\",\"password\":\"viewer-pass\"}");
  EXPECT_EQ(disabled.status, 403);
  EXPECT_EQ(disabled.body, "{\"error\":true,\"message\":\"User account is disabled\"}\n");
}

// One account, ops, is created, listed, updated, given a new password and deleted, so each step
// relies on the ones before it. The viewer's session then shows what the read role may do.
TEST_F(Endpoints, UserAdministration) {
  auto created = As(admin_, "POST", "/api/users",
                    "{\"username\":\" ops \",\"password\":\"ops-pass\",\"role\":\"full\",\"comment\":\"c\"}");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Json(created)["username"], "ops");
  EXPECT_EQ(created.body.find("hash"), std::string::npos);
  // The first name was sent as " ops " and stored trimmed, so this plain "ops" collides with it.
  auto again = As(admin_, "POST", "/api/users", "{\"username\":\"ops\",\"password\":\"ops-pass\",\"role\":\"full\"}");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Json(again)["message"], "username already exists");
  EXPECT_EQ(As(admin_, "POST", "/api/users", "x").body, "{\"error\":true,\"message\":\"Invalid request payload\"}\n");

  auto list = As(admin_, "GET", "/api/users");
  ASSERT_EQ(list.status, 200);
  // The new account brings the list to three; the duplicate and the unreadable request added
  // nothing.
  EXPECT_EQ(Json(list).size(), 3u);

  auto updated = As(admin_, "PUT", "/api/users/ops", "{\"role\":\"read\",\"comment\":\"now read\"}");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(Json(updated)["role"], "read");
  EXPECT_EQ(As(admin_, "PUT", "/api/users/ghost", "{\"role\":\"read\"}").body,
            "{\"error\":true,\"message\":\"user not found\"}\n");

  auto reset = As(admin_, "POST", "/api/users/ops/password", "{\"new_password\":\"fresh-pass\"}");
  EXPECT_EQ(reset.body, "{\"message\":\"Password for user ops reset successfully\",\"success\":true}\n");
  EXPECT_EQ(As(admin_, "POST", "/api/users/ops/password", "{}").body,
            "{\"error\":true,\"message\":\"New password cannot be empty\"}\n");
  // This login comes after the refused empty reset, so it also shows that the refusal left the new
  // password in place.
  EXPECT_FALSE(Login("ops", "fresh-pass").empty());

  // Resetting one's own password keeps the session making the reset, as a
  // change does; the account's other sessions end.
  const std::string other_admin = Login("admin", "admin-pass-1");
  auto own_reset = As(admin_, "POST", "/api/users/admin/password", "{\"new_password\":\"admin-pass-2\"}");
  EXPECT_EQ(own_reset.status, 200) << own_reset.body;
  EXPECT_EQ(As(admin_, "GET", "/api/auth/me").status, 200);
  EXPECT_EQ(Call(*server_, "GET", "/api/auth/me", {{"Authorization", "Bearer " + other_admin}}).status, 401);

  // The refusal leaves the admin account and its session usable, which the next deletion depends
  // on.
  auto self = As(admin_, "DELETE", "/api/users/admin");
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(Json(self)["message"], "cannot delete currently authenticated user");
  auto deleted = As(admin_, "DELETE", "/api/users/ops");
  EXPECT_EQ(deleted.body, "{\"message\":\"User ops deleted successfully\",\"success\":true}\n");

  // The read role: its own password yes, the users area never.
  auto own = As(viewer_, "POST", "/api/auth/change-password",
                "{\"old_password\":\"viewer-pass\",\"new_password\":\"viewer-pass-2\"}");
  EXPECT_EQ(own.body, "{\"message\":\"Password changed successfully\",\"success\":true}\n");
  EXPECT_EQ(As(viewer_, "GET", "/api/auth/me").status, 200);  // the changing session stays
  auto wrong = As(viewer_, "POST", "/api/auth/change-password",
                  "{\"old_password\":\"nope\",\"new_password\":\"viewer-pass-3\"}");
  EXPECT_EQ(wrong.body, "{\"error\":true,\"message\":\"current password incorrect\"}\n");
  // The old password "x" is wrong too, yet the answer names the missing new one, so that check
  // comes first.
  EXPECT_EQ(As(viewer_, "POST", "/api/auth/change-password", "{\"old_password\":\"x\"}").body,
            "{\"error\":true,\"message\":\"New password is required\"}\n");
  // The viewer's session is still valid, so the answer is 403 and not 401. The second request
  // shows that a read user cannot raise its own role.
  EXPECT_EQ(As(viewer_, "GET", "/api/users").status, 403);
  EXPECT_EQ(As(viewer_, "PUT", "/api/users/viewer", "{\"role\":\"full\"}").status, 403);
}

}  // namespace
}  // namespace quenzo::api
