// Login, logout, the caller's own account and the administration of user
// accounts. Every failure is a flagged error answer; the users manager makes
// every decision about names, passwords and roles.

#include <ctime>
#include <string>

#include "api/gate.h"
#include "api/server.h"
#include "auth/users.h"
#include "core/strings.h"

namespace quenzo::api {

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(std::int64_t unix_seconds) {
  // Zero gives "Thu, 01 Jan 1970 00:00:00 GMT", which handleLogout uses to expire the cookie.
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // strftime returns the length without the terminator, here 29, well within the buffer; a text
  // that did not fit would give 0 and so an empty date.
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// HttpOnly hides the token from page scripts, and SameSite=Lax keeps the browser from sending it
// with cross-site subrequests. The value is written as given, without quoting.
void SetSessionCookie(Response& w, std::string_view value, std::int64_t expires_unix) {
  std::string cookie = std::string(kSessionCookie) + "=" + std::string(value) +
                       "; Path=/; Expires=" + HttpDate(expires_unix) + "; HttpOnly; SameSite=Lax";
  // Add, not Set: each cookie needs a header line of its own, so one set before stays.
  w.headers.Add("Set-Cookie", cookie);
}

}  // namespace

// Checks the form of the request first, so a body that does not decode or lacks a name or password
// never reaches the manager and is answered 400. After that the manager's error picks the status,
// and only a session leads to the cookie and the 200.
void Server::handleLogin(Request& r, Response& w) {
  auto req = core::json::Decode<auth::LoginRequest>(r.body);
  if (!req) {
    writeError(w, 400, "Invalid request payload");
    return;
  }
  // Only the name is trimmed. A password of spaces counts as given and is passed on unchanged.
  std::string username(core::TrimSpace(req->username));
  if (username.empty() || req->password.empty()) {
    writeError(w, 400, "Username and password are required");
    return;
  }
  auth::Manager* users = options_.managers.authMgr;
  // Throttled per client address and user name (see auth::LoginThrottle).
  auth::LoginResult login = users->Login(r.remote_addr, username, req->password);
  auto& session = login.session;
  if (!session) {
    if (session.error().Is(auth::ErrUserDisabled())) {
      writeError(w, 403, "User account is disabled");
    } else if (session.error().Is(auth::ErrLoginThrottled())) {
      // Clients read this number as seconds: a count of 30 asks them to wait half a minute.
      SetHeader(w, "Retry-After", std::to_string(login.retry_after.count()));
      writeError(w, 429, "Too many failed login attempts, try again later");
    } else if (session.error().Is(auth::ErrLoginBusy())) {
      SetHeader(w, "Retry-After", "1");
      writeError(w, 503, "Too many logins in progress, try again later");
    } else {
      // Every other error gets the same words, which do not say whether the name or the password
      // was wrong.
      writeError(w, 401, "Invalid username or password");
    }
    return;
  }
  // The token goes out both in the cookie and in the JSON answer, and the cookie expires when the
  // session does.
  SetSessionCookie(w, session->token, session->expires_at.UnixSeconds());
  auth::LoginResponse answer;
  answer.success = true;
  answer.token = session->token;
  // The account is looked up separately after the login. If that fails, the session still stands,
  // so the answer falls back to the name and role the session carries.
  if (auto user = users->GetPublicUser(session->username); user) {
    answer.user = std::move(*user);
  } else {
    answer.user.username = session->username;
    answer.user.role = session->role;
  }
  answer.message = "Authentication successful";
  writeJSON(w, 200, answer);
}

// Prefers the session found in the request's context and otherwise revokes the token the request
// itself carries. With neither, nothing is revoked, yet the cookie is still cleared and the answer
// is 200.
void Server::handleLogout(Request& r, Response& w) {
  auth::Manager* users = options_.managers.authMgr;
  if (auto session = getSessionFromContext(r.Context())) {
    users->RevokeSession(session->token);
  } else if (std::string token = extractToken(r); !token.empty()) {
    users->RevokeSession(token);
  }
  // The same name and path as at login, with a date in the past, make the browser drop its cookie.
  SetSessionCookie(w, "", 0);
  writeJSON(w, 200, SuccessBody({{"message", "Logged out successfully"}}));
}

// Reads the account from the manager instead of answering from the session, so a session whose
// account cannot be found gets a 404.
void Server::handleGetMe(Request& r, Response& w) {
  auto session = getSessionFromContext(r.Context());
  if (!session) {
    writeError(w, 401, "Not authenticated");
    return;
  }
  auto user = options_.managers.authMgr->GetPublicUser(session->username);
  if (!user) {
    writeError(w, 404, "User not found");
    return;
  }
  writeJSON(w, 200, *user);
}

// The account name comes from the session, never from the body, so callers can change only their
// own password here.
void Server::handleChangePassword(Request& r, Response& w) {
  auto session = getSessionFromContext(r.Context());
  if (!session) {
    writeError(w, 401, "Not authenticated");
    return;
  }
  auto req = core::json::Decode<auth::ChangePasswordRequest>(r.body);
  if (!req) {
    writeError(w, 400, "Invalid request payload");
    return;
  }
  if (req->new_password.empty()) {
    writeError(w, 400, "New password is required");
    return;
  }
  // The session making the change stays valid; the account's others end.
  if (auto done = options_.managers.authMgr->ChangePassword(session->username, req->old_password, req->new_password,
                                                            false, session->token);
      !done) {
    writeError(w, 400, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"message", "Password changed successfully"}}));
}

void Server::handleListUsers(Request&, Response& w) {
  writeJSON(w, 200, options_.managers.authMgr->ListUsers());
}

void Server::handleCreateUser(Request& r, Response& w) {
  auto req = core::json::Decode<auth::CreateUserRequest>(r.body);
  if (!req) {
    writeError(w, 400, "Invalid request payload");
    return;
  }
  // Written back into the request so that the account is created and then looked up under one
  // name: " ops " becomes "ops" for both calls.
  req->username = std::string(core::TrimSpace(req->username));
  auth::Manager* users = options_.managers.authMgr;
  if (auto done = users->CreateUser(*req); !done) {
    writeError(w, 400, done.error().Message());
    return;
  }
  auto user = users->GetPublicUser(req->username);
  if (!user) {
    writeError(w, 400, user.error().Message());
    return;
  }
  writeJSON(w, 201, *user);
}

void Server::handleUpdateUser(Request& r, Response& w) {
  std::string username(r.PathValue("username"));
  if (username.empty()) {
    writeError(w, 400, "Username is required");
    return;
  }
  auto req = core::json::Decode<auth::UpdateUserRequest>(r.body);
  if (!req) {
    writeError(w, 400, "Invalid request payload");
    return;
  }
  auth::Manager* users = options_.managers.authMgr;
  if (auto done = users->UpdateUser(username, *req); !done) {
    writeError(w, 400, done.error().Message());
    return;
  }
  // Read back after the change, so the answer shows the account as the manager holds it, not an
  // echo of the request.
  auto user = users->GetPublicUser(username);
  if (!user) {
    writeError(w, 400, user.error().Message());
    return;
  }
  writeJSON(w, 200, *user);
}

// Hands the manager both the account to delete and the name of the caller, which is empty when the
// request has no session. A refusal comes back as 400 with the manager's own message.
void Server::handleDeleteUser(Request& r, Response& w) {
  std::string username(r.PathValue("username"));
  if (username.empty()) {
    writeError(w, 400, "Username is required");
    return;
  }
  auto session = getSessionFromContext(r.Context());
  std::string actor = session ? session->username : std::string();
  if (auto done = options_.managers.authMgr->DeleteUser(username, actor); !done) {
    writeError(w, 400, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"message", "User " + username + " deleted successfully"}}));
}

void Server::handleAdminResetPassword(Request& r, Response& w) {
  std::string username(r.PathValue("username"));
  if (username.empty()) {
    writeError(w, 400, "Username is required");
    return;
  }
  auto req = core::json::Decode<auth::AdminResetPasswordRequest>(r.body);
  if (!req) {
    writeError(w, 400, "Invalid request payload");
    return;
  }
  if (req->new_password.empty()) {
    writeError(w, 400, "New password cannot be empty");
    return;
  }
  // The old password is empty and the flag is true, where handleChangePassword passes the caller's
  // old password and false. The last argument is the caller's own session token, not one of the
  // named account; a request without a session passes the token of a default SessionInfo.
  if (auto done = options_.managers.authMgr->ChangePassword(username, "", req->new_password, true,
                                                            getSessionFromContext(r.Context()).value_or(SessionInfo{}).token);
      !done) {
    writeError(w, 400, done.error().Message());
    return;
  }
  writeJSON(w, 200, SuccessBody({{"message", "Password for user " + username + " reset successfully"}}));
}

}  // namespace quenzo::api
