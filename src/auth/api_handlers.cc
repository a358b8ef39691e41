// Login, logout, the caller's own account and the administration of user
// accounts. Every failure is a flagged error answer; the users manager makes
// every decision about names, passwords and roles.

#include "auth/api_handlers.h"

#include <ctime>
#include <string>
#include "api/answer.h"
#include "api/bodies.h"

#include "api/gate.h"
#include "auth/users.h"
#include "core/strings.h"

namespace quenzo::auth {

using api::Request;
using api::Response;
using api::SuccessBody;
using api::WriteError;
using api::WriteJSON;

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(std::int64_t unix_seconds) {
  // Seconds since 1970 become the fixed UTC form that cookies use: 0 gives "Thu, 01 Jan 1970
  // 00:00:00 GMT". gmtime_r fills the local tm, so requests served at the same time on several
  // threads share no buffer.
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // strftime returns the length it wrote, or 0 when the text does not fit; the usual 29 characters
  // leave ample room in 64.
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Serves both to set the cookie and to remove it: logout passes an empty value with time 0, and a
// browser drops a cookie whose Expires lies in the past. The value goes in unescaped, so it must
// hold no semicolon. HttpOnly keeps page scripts from reading the token.
void SetSessionCookie(Response& w, std::string_view value, std::int64_t expires_unix) {
  std::string cookie = std::string(api::kSessionCookie) + "=" + std::string(value) +
                       "; Path=/; Expires=" + HttpDate(expires_unix) + "; HttpOnly; SameSite=Lax";
  w.headers.Add("Set-Cookie", cookie);
}

}  // namespace

void HandleLogin(Manager& m, Request& r, Response& w) {
  auto req = api::ReadBody<LoginRequest>(r, w, {.lead = "Invalid request payload"});
  // ReadBody has the response and the lead text, so a body it refuses is answered there and the
  // handler just returns.
  if (!req) {
    return;
  }
  // Only the name is trimmed: " bob " logs in as "bob", while spaces in a password count as part
  // of it.
  std::string username(core::TrimSpace(req->username));
  if (username.empty() || req->password.empty()) {
    WriteError(w, 400, "Username and password are required");
    return;
  }
  // Throttled per client address and user name (see LoginThrottle).
  LoginResult login = m.Login(r.remote_addr, username, req->password);
  auto& session = login.session;
  if (!session) {
    // The errors with a status of their own are picked out first; whatever remains shares one 401
    // text, which does not tell a wrong name from a wrong password.
    if (session.error().Is(ErrUserDisabled())) {
      WriteError(w, 403, "User account is disabled");
    } else if (session.error().Is(ErrLoginThrottled())) {
      SetHeader(w, "Retry-After", std::to_string(login.retry_after.count()));
      WriteError(w, 429, "Too many failed login attempts, try again later");
    } else if (session.error().Is(ErrLoginBusy())) {
      // Busy means that no place for a password comparison came free, not that this client failed
      // too often, so there is no computed delay and a fixed second is sent.
      SetHeader(w, "Retry-After", "1");
      WriteError(w, 503, "Too many logins in progress, try again later");
    } else {
      WriteError(w, 401, "Invalid username or password");
    }
    return;
  }
  // The token goes out twice, in the cookie and in the body, and the cookie expires together with
  // the session.
  SetSessionCookie(w, session->token, session->expires_at.UnixSeconds());
  LoginResponse answer;
  answer.success = true;
  answer.token = session->token;
  // The session already exists here, so a failed account lookup does not undo the login: the
  // answer then carries just the name and role the session holds.
  if (auto user = m.GetPublicUser(session->username); user) {
    answer.user = std::move(*user);
  } else {
    answer.user.username = session->username;
    answer.user.role = session->role;
  }
  answer.message = "Authentication successful";
  WriteJSON(w, 200, answer);
}

void HandleLogout(Manager& m, Request& r, Response& w) {
  // The session found by the gate comes first; without one, the token is taken from the request
  // itself. With neither, nothing is revoked, yet the cookie is still cleared and the answer is
  // still 200.
  if (auto session = GetSessionFromContext(r.Context())) {
    m.RevokeSession(session->token);
  } else if (std::string token = ExtractToken(r); !token.empty()) {
    m.RevokeSession(token);
  }
  SetSessionCookie(w, "", 0);
  WriteJSON(w, 200, SuccessBody({{"message", "Logged out successfully"}}));
}

void HandleGetMe(Manager& m, Request& r, Response& w) {
  // Read where the gate put it, not copied: this answer is asked for on
  // every page.
  const auto& session = r.Context().session();
  if (!session) {
    WriteError(w, 401, "Not authenticated");
    return;
  }
  // The account is looked up anew rather than answered from the session, so one that no longer
  // exists gives 404.
  auto user = m.GetPublicUser(session->username);
  if (!user) {
    WriteError(w, 404, "User not found");
    return;
  }
  WriteJSON(w, 200, *user);
}

void HandleChangePassword(Manager& m, Request& r, Response& w) {
  auto session = GetSessionFromContext(r.Context());
  if (!session) {
    WriteError(w, 401, "Not authenticated");
    return;
  }
  auto req = api::ReadBody<ChangePasswordRequest>(r, w, {.lead = "Invalid request payload"});
  if (!req) {
    return;
  }
  if (req->new_password.empty()) {
    WriteError(w, 400, "New password is required");
    return;
  }
  // The session making the change stays valid; the account's others end.
  std::chrono::seconds retry_after{0};
  // The account name comes from the session, never from the body, so callers can change only their
  // own password here. The old password goes along with the flag false; HandleAdminResetPassword
  // passes true and an empty old password. retry_after is filled through the pointer and read only
  // for the throttled error.
  if (auto done = m.ChangePassword(session->username, req->old_password, req->new_password, false, session->token,
                                   r.remote_addr, &retry_after);
      !done) {
    if (done.error().Is(ErrLoginThrottled())) {
      SetHeader(w, "Retry-After", std::to_string(retry_after.count()));
      WriteError(w, 429, "Too many failed login attempts, try again later");
      return;
    }
    if (done.error().Is(ErrLoginBusy())) {
      SetHeader(w, "Retry-After", "1");
      WriteError(w, 503, "Too many logins in progress, try again later");
      return;
    }
    WriteError(w, 400, done.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"message", "Password changed successfully"}}));
}

void HandleListUsers(Manager& m, Request&, Response& w) { WriteJSON(w, 200, m.ListUsers()); }

void HandleCreateUser(Manager& m, Request& r, Response& w) {
  auto req = api::ReadBody<CreateUserRequest>(r, w, {.lead = "Invalid request payload"});
  if (!req) {
    return;
  }
  // Written back into the request so that CreateUser and the lookup after it use the same trimmed
  // name.
  req->username = std::string(core::TrimSpace(req->username));
  if (auto done = m.CreateUser(*req); !done) {
    WriteError(w, 400, done.error().Message());
    return;
  }
  auto user = m.GetPublicUser(req->username);
  if (!user) {
    WriteError(w, 400, user.error().Message());
    return;
  }
  WriteJSON(w, 201, *user);
}

void HandleUpdateUser(Manager& m, Request& r, Response& w) {
  std::string username(r.PathValue("username"));
  if (username.empty()) {
    WriteError(w, 400, "Username is required");
    return;
  }
  auto req = api::ReadBody<UpdateUserRequest>(r, w, {.lead = "Invalid request payload"});
  if (!req) {
    return;
  }
  if (auto done = m.UpdateUser(username, *req); !done) {
    WriteError(w, 400, done.error().Message());
    return;
  }
  // Read back from the manager, so the answer shows the account as stored and not the fields that
  // were sent.
  auto user = m.GetPublicUser(username);
  if (!user) {
    WriteError(w, 400, user.error().Message());
    return;
  }
  WriteJSON(w, 200, *user);
}

void HandleDeleteUser(Manager& m, Request& r, Response& w) {
  std::string username(r.PathValue("username"));
  if (username.empty()) {
    WriteError(w, 400, "Username is required");
    return;
  }
  auto session = GetSessionFromContext(r.Context());
  // Tells the manager who is deleting; empty when the request carries no session.
  std::string actor = session ? session->username : std::string();
  if (auto done = m.DeleteUser(username, actor); !done) {
    WriteError(w, 400, done.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"message", "User " + username + " deleted successfully"}}));
}

void HandleAdminResetPassword(Manager& m, Request& r, Response& w) {
  std::string username(r.PathValue("username"));
  if (username.empty()) {
    WriteError(w, 400, "Username is required");
    return;
  }
  auto req = api::ReadBody<AdminResetPasswordRequest>(r, w, {.lead = "Invalid request payload"});
  if (!req) {
    return;
  }
  if (req->new_password.empty()) {
    WriteError(w, 400, "New password cannot be empty");
    return;
  }
  // The last argument is the administrator's own token, or an empty one without a session, so
  // resetting one's own password here keeps the current session.
  if (auto done = m.ChangePassword(username, "", req->new_password, true,
                                   GetSessionFromContext(r.Context()).value_or(api::SessionInfo{}).token);
      !done) {
    WriteError(w, 400, done.error().Message());
    return;
  }
  WriteJSON(w, 200, SuccessBody({{"message", "Password for user " + username + " reset successfully"}}));
}

std::function<core::Result<api::SessionInfo>(std::string_view token)> SessionCheck(Manager& m) {
  // The function holds the manager by reference, so the manager must outlive every copy of it.
  return [&m](std::string_view token) -> core::Result<api::SessionInfo> {
    auto s = m.ValidateSession(token);
    if (!s) {
      return core::Fail(std::move(s).error());
    }
    return api::SessionInfo{std::move(s->token), std::move(s->username), std::move(s->role), s->expires_at};
  };
}

std::span<const api::RouteRow<Manager>> Routes() {
  // Static, since the returned span only points at the rows and must stay valid after the call.
  // Login is open because its caller has no session yet, and its row sets a body limit for
  // anonymous callers; the rows under /api/users all ask for full access.
  static constexpr api::RouteRow<Manager> kRoutes[] = {
      {"POST /api/auth/login", HandleLogin, api::Access::kOpen, api::kAnonymousBodyBytes},
      {"POST /api/auth/logout", HandleLogout, api::Access::kAnyRole},
      {"GET /api/auth/me", HandleGetMe, api::Access::kNotRead, 0, true},
      {"POST /api/auth/change-password", HandleChangePassword, api::Access::kAnyRole},
      {"GET /api/users", HandleListUsers, api::Access::kFull},
      {"POST /api/users", HandleCreateUser, api::Access::kFull},
      {"PUT /api/users/{username}", HandleUpdateUser, api::Access::kFull},
      {"DELETE /api/users/{username}", HandleDeleteUser, api::Access::kFull},
      {"POST /api/users/{username}/password", HandleAdminResetPassword, api::Access::kFull},
  };
  return kRoutes;
}

}  // namespace quenzo::auth
