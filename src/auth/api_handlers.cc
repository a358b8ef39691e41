// Login, logout, the caller's own account and the administration of user
// accounts. Every failure is a flagged error answer; the users manager makes
// every decision about names, passwords and roles.

#include "auth/api_handlers.h"

#include <ctime>
#include <string>
#include "api/answer.h"

#include "api/gate.h"
#include "auth/users.h"
#include "core/strings.h"

namespace quenzo::auth {

using api::Request;
using api::Response;
using api::SuccessBody;
using api::writeError;
using api::writeJSON;

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

void SetSessionCookie(Response& w, std::string_view value, std::int64_t expires_unix) {
  std::string cookie = std::string(api::kSessionCookie) + "=" + std::string(value) +
                       "; Path=/; Expires=" + HttpDate(expires_unix) + "; HttpOnly; SameSite=Lax";
  w.headers.Add("Set-Cookie", cookie);
}

}  // namespace

void handleLogin(Manager& m, Request& r, Response& w) {
  auto req = core::json::DecodeBody<LoginRequest>(r.body);
  if (!req) {
    writeError(w, 400, api::BodyRefusal(req.error(), "Invalid request payload"));
    return;
  }
  std::string username(core::TrimSpace(req->username));
  if (username.empty() || req->password.empty()) {
    writeError(w, 400, "Username and password are required");
    return;
  }
  // Throttled per client address and user name (see LoginThrottle).
  LoginResult login = m.Login(r.remote_addr, username, req->password);
  auto& session = login.session;
  if (!session) {
    if (session.error().Is(ErrUserDisabled())) {
      writeError(w, 403, "User account is disabled");
    } else if (session.error().Is(ErrLoginThrottled())) {
      SetHeader(w, "Retry-After", std::to_string(login.retry_after.count()));
      writeError(w, 429, "Too many failed login attempts, try again later");
    } else if (session.error().Is(ErrLoginBusy())) {
      SetHeader(w, "Retry-After", "1");
      writeError(w, 503, "Too many logins in progress, try again later");
    } else {
      writeError(w, 401, "Invalid username or password");
    }
    return;
  }
  SetSessionCookie(w, session->token, session->expires_at.UnixSeconds());
  LoginResponse answer;
  answer.success = true;
  answer.token = session->token;
  if (auto user = m.GetPublicUser(session->username); user) {
    answer.user = std::move(*user);
  } else {
    answer.user.username = session->username;
    answer.user.role = session->role;
  }
  answer.message = "Authentication successful";
  writeJSON(w, 200, answer);
}

void handleLogout(Manager& m, Request& r, Response& w) {
  if (auto session = getSessionFromContext(r.Context())) {
    m.RevokeSession(session->token);
  } else if (std::string token = extractToken(r); !token.empty()) {
    m.RevokeSession(token);
  }
  SetSessionCookie(w, "", 0);
  writeJSON(w, 200, SuccessBody({{"message", "Logged out successfully"}}));
}

void handleGetMe(Manager& m, Request& r, Response& w) {
  // Read where the gate put it, not copied: this answer is asked for on
  // every page.
  const auto& session = r.Context().session();
  if (!session) {
    writeError(w, 401, "Not authenticated");
    return;
  }
  auto user = m.GetPublicUser(session->username);
  if (!user) {
    writeError(w, 404, "User not found");
    return;
  }
  writeJSON(w, 200, *user);
}

void handleChangePassword(Manager& m, Request& r, Response& w) {
  auto session = getSessionFromContext(r.Context());
  if (!session) {
    writeError(w, 401, "Not authenticated");
    return;
  }
  auto req = core::json::DecodeBody<ChangePasswordRequest>(r.body);
  if (!req) {
    writeError(w, 400, api::BodyRefusal(req.error(), "Invalid request payload"));
    return;
  }
  if (req->new_password.empty()) {
    writeError(w, 400, "New password is required");
    return;
  }
  // The session making the change stays valid; the account's others end.
  std::chrono::seconds retry_after{0};
  if (auto done = m.ChangePassword(session->username, req->old_password, req->new_password, false, session->token,
                                   r.remote_addr, &retry_after);
      !done) {
    if (done.error().Is(ErrLoginThrottled())) {
      SetHeader(w, "Retry-After", std::to_string(retry_after.count()));
      writeError(w, 429, "Too many failed login attempts, try again later");
      return;
    }
    if (done.error().Is(ErrLoginBusy())) {
      SetHeader(w, "Retry-After", "1");
      writeError(w, 503, "Too many logins in progress, try again later");
      return;
    }
    writeError(w, 400, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"message", "Password changed successfully"}}));
}

void handleListUsers(Manager& m, Request&, Response& w) { writeJSON(w, 200, m.ListUsers()); }

void handleCreateUser(Manager& m, Request& r, Response& w) {
  auto req = core::json::DecodeBody<CreateUserRequest>(r.body);
  if (!req) {
    writeError(w, 400, api::BodyRefusal(req.error(), "Invalid request payload"));
    return;
  }
  req->username = std::string(core::TrimSpace(req->username));
  if (auto done = m.CreateUser(*req); !done) {
    writeError(w, 400, done.error().Message());
    return;
  }
  auto user = m.GetPublicUser(req->username);
  if (!user) {
    writeError(w, 400, user.error().Message());
    return;
  }
  writeJSON(w, 201, *user);
}

void handleUpdateUser(Manager& m, Request& r, Response& w) {
  std::string username(r.PathValue("username"));
  if (username.empty()) {
    writeError(w, 400, "Username is required");
    return;
  }
  auto req = core::json::DecodeBody<UpdateUserRequest>(r.body);
  if (!req) {
    writeError(w, 400, api::BodyRefusal(req.error(), "Invalid request payload"));
    return;
  }
  if (auto done = m.UpdateUser(username, *req); !done) {
    writeError(w, 400, done.error().Message());
    return;
  }
  auto user = m.GetPublicUser(username);
  if (!user) {
    writeError(w, 400, user.error().Message());
    return;
  }
  writeJSON(w, 200, *user);
}

void handleDeleteUser(Manager& m, Request& r, Response& w) {
  std::string username(r.PathValue("username"));
  if (username.empty()) {
    writeError(w, 400, "Username is required");
    return;
  }
  auto session = getSessionFromContext(r.Context());
  std::string actor = session ? session->username : std::string();
  if (auto done = m.DeleteUser(username, actor); !done) {
    writeError(w, 400, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"message", "User " + username + " deleted successfully"}}));
}

void handleAdminResetPassword(Manager& m, Request& r, Response& w) {
  std::string username(r.PathValue("username"));
  if (username.empty()) {
    writeError(w, 400, "Username is required");
    return;
  }
  auto req = core::json::DecodeBody<AdminResetPasswordRequest>(r.body);
  if (!req) {
    writeError(w, 400, api::BodyRefusal(req.error(), "Invalid request payload"));
    return;
  }
  if (req->new_password.empty()) {
    writeError(w, 400, "New password cannot be empty");
    return;
  }
  if (auto done = m.ChangePassword(username, "", req->new_password, true,
                                   getSessionFromContext(r.Context()).value_or(api::SessionInfo{}).token);
      !done) {
    writeError(w, 400, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"message", "Password for user " + username + " reset successfully"}}));
}

std::function<core::Result<api::SessionInfo>(std::string_view token)> SessionCheck(Manager& m) {
  return [&m](std::string_view token) -> core::Result<api::SessionInfo> {
    auto s = m.ValidateSession(token);
    if (!s) {
      return core::Fail(std::move(s).error());
    }
    return api::SessionInfo{std::move(s->token), std::move(s->username), std::move(s->role), s->expires_at};
  };
}

std::span<const api::RouteRow<Manager>> Routes() {
  static constexpr api::RouteRow<Manager> kRoutes[] = {
      {"POST /api/auth/login", handleLogin, api::Access::kOpen, api::kAnonymousBodyBytes},
      {"POST /api/auth/logout", handleLogout, api::Access::kAnyRole},
      {"GET /api/auth/me", handleGetMe, api::Access::kNotRead, 0, true},
      {"POST /api/auth/change-password", handleChangePassword, api::Access::kAnyRole},
      {"GET /api/users", handleListUsers, api::Access::kFull},
      {"POST /api/users", handleCreateUser, api::Access::kFull},
      {"PUT /api/users/{username}", handleUpdateUser, api::Access::kFull},
      {"DELETE /api/users/{username}", handleDeleteUser, api::Access::kFull},
      {"POST /api/users/{username}/password", handleAdminResetPassword, api::Access::kFull},
  };
  return kRoutes;
}

}  // namespace quenzo::auth
