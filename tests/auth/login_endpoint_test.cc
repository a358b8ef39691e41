// The login endpoint under attack: hostile bodies and password guessing,
// with the real users manager on a settable throttle clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "api/binder.h"
#include "api/server.h"
#include "auth/api_handlers.h"
#include "auth/users.h"
#include "auth/users_access.h"
#include "core/json.h"
#include "testing/temp_dir.h"

namespace quenzo::auth {
namespace {

using namespace std::chrono_literals;
using api::Headers;
using api::Request;
using api::Response;
using api::Server;

class LoginEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ManagerOptions opts;
    opts.throttle.clock = [this] { return LoginThrottle::Clock::time_point(now_.load()); };
    opts.throttle.max_concurrent = 1;
    opts.throttle.max_waiting = 0;
    users_ = std::make_unique<Manager>(
        dir_.path() / "users.json", [] { return core::Result<std::string>("admin-pass-1"); }, opts);
    api::Binder binder;
    ASSERT_TRUE(binder.Serve(*users_, Routes()).has_value());
    api::ServerOptions o;
    o.validate_session = SessionCheck(*users_);
    o.routes = binder.Take();
    auto s = Server::NewServer(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  Response Post(const std::string& remote_addr, std::string body) {
    Headers headers;
    headers.Add("Content-Type", "application/json");
    Request req("POST", "/api/auth/login", std::move(headers), std::move(body));
    req.remote_addr = remote_addr;
    req.remote_port = 40000;
    Response w;
    server_->ServeHTTP(req, w);
    return w;
  }

  Response Login(const std::string& remote_addr, const std::string& user, const std::string& password) {
    return Post(remote_addr, core::json::DumpBody(core::json::Value{{"username", user}, {"password", password}}));
  }

  testutil::TempDir dir_;
  std::atomic<LoginThrottle::Clock::duration> now_{std::chrono::hours(1000)};
  std::unique_ptr<Manager> users_;
  std::unique_ptr<Server> server_;
};

// A 7 MiB body of distinct keys is refused like any undecodable body, after
// reading no more than the bound of members per object.
TEST_F(LoginEndpoint, HostileBodyIsRefusedAtTheBound) {
  std::string body = "{";
  for (int i = 0; body.size() < (7u << 20); ++i) {
    body += "\"k" + std::to_string(i) + "\":0,";
  }
  body += "\"username\":\"admin\",\"password\":\"admin-pass-1\"}";
  ASSERT_LT(body.size(), std::size_t{8} << 20);  // under the transport's body bound
  auto w = Post("10.0.0.66", body);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"error\":true,\"message\":\"Invalid request payload\"}\n");
  const core::json::ParseWork work = core::json::LastParseWork();
  EXPECT_LE(work.members, core::json::kDefaultLimits.max_members + 1);
  EXPECT_LE(work.values, core::json::kDefaultLimits.max_members + 2);
}

// After five failures the sixth attempt is answered 429 with Retry-After and
// no password check; the owner's place and other addresses are not slowed;
// after the wait the right password logs in and resets the count.
TEST_F(LoginEndpoint, GuessingIsThrottled) {
  ASSERT_EQ(Login("192.0.2.10", "admin", "admin-pass-1").status, 200);  // the owner's desk
  ASSERT_TRUE(users_->CreateUser(CreateUserRequest{"operator", "operator-pass", "read", ""}).has_value());

  for (int i = 0; i < 5; ++i) {
    auto w = Login("10.0.0.66", "admin", "guess" + std::to_string(i));
    ASSERT_EQ(w.status, 401) << w.body;
    EXPECT_FALSE(w.headers.Has("Retry-After"));
  }
  auto refused = Login("10.0.0.66", "admin", "admin-pass-1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "1");
  EXPECT_EQ(refused.body, "{\"error\":true,\"message\":\"Too many failed login attempts, try again later\"}\n");
  EXPECT_EQ(refused.headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(refused.headers.Has("Set-Cookie"));

  EXPECT_EQ(Login("192.0.2.10", "admin", "admin-pass-1").status, 200);
  EXPECT_EQ(Login("10.0.0.67", "operator", "operator-pass").status, 200);

  now_ = now_.load() + 1s;
  EXPECT_EQ(Login("10.0.0.66", "admin", "admin-pass-1").status, 200);
  EXPECT_EQ(Login("10.0.0.66", "admin", "guess").status, 401) << "the count starts again";
}

// With every comparison place taken and no room to wait, a login is
// answered 503 in the login's style.
TEST_F(LoginEndpoint, BusyGateAnswers503) {
  auto held = ManagerTestAccess::Throttle(*users_).Acquire();
  ASSERT_TRUE(held.has_value());
  auto w = Login("10.0.0.5", "admin", "admin-pass-1");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.headers.Get("Retry-After"), "1");
  EXPECT_EQ(w.body, "{\"error\":true,\"message\":\"Too many logins in progress, try again later\"}\n");
  held->Release();
  EXPECT_EQ(Login("10.0.0.5", "admin", "admin-pass-1").status, 200) << "a busy answer counted no failure";
}

}  // namespace
// The old password of a change is a password check like a login: a
// read-role account guessing it (its session is valid, so the gate lets it
// through) is throttled per account and per address, and the admin's login
// from elsewhere is not slowed.
TEST_F(LoginEndpoint, ChangePasswordGuessesCountInTheThrottle) {
  ASSERT_TRUE(users_->CreateUser(CreateUserRequest{"viewer", "viewer-pass", "read", ""}).has_value());
  auto login = Login("10.0.0.70", "viewer", "viewer-pass");
  ASSERT_EQ(login.status, 200) << login.body;
  auto token = core::json::Parse(login.body);
  ASSERT_TRUE(token.has_value());
  const std::string bearer = "Bearer " + (*token)["token"].get<std::string>();
  auto change = [&](const std::string& old_password) {
    Headers headers;
    headers.Add("Authorization", bearer);
    Request req("POST", "/api/auth/change-password", std::move(headers),
                core::json::DumpBody(core::json::Value{{"old_password", old_password}, {"new_password", "new-pass"}}));
    req.remote_addr = "10.0.0.70";
    Response w;
    server_->ServeHTTP(req, w);
    return w;
  };
  int wrong = 0;
  int throttled = 0;
  for (int i = 0; i < 48; ++i) {
    auto w = change("guess" + std::to_string(i));
    wrong += w.status == 400 ? 1 : 0;
    throttled += w.status == 429 ? 1 : 0;
    if (w.status == 429) {
      EXPECT_FALSE(w.headers.Get("Retry-After").empty());
    }
  }
  EXPECT_EQ(wrong, 5) << "five free failures, then no comparison at all";
  EXPECT_EQ(throttled, 43);
  EXPECT_EQ(change("viewer-pass").status, 429) << "even the right one waits its delay";
  EXPECT_EQ(Login("192.0.2.10", "admin", "admin-pass-1").status, 200);
  now_ = now_.load() + 2s;
  EXPECT_EQ(change("viewer-pass").status, 200);
}

}  // namespace quenzo::auth
