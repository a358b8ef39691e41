// Login, logout, the caller's own account and user administration as free
// functions over the users manager; the users component binds them.
#pragma once

#include <functional>
#include <string_view>

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::auth {

class Manager;

void HandleLogin(Manager& m, api::Request& r, api::Response& w);
void HandleLogout(Manager& m, api::Request& r, api::Response& w);
void HandleGetMe(Manager& m, api::Request& r, api::Response& w);
void HandleChangePassword(Manager& m, api::Request& r, api::Response& w);
void HandleListUsers(Manager& m, api::Request& r, api::Response& w);
void HandleCreateUser(Manager& m, api::Request& r, api::Response& w);
void HandleUpdateUser(Manager& m, api::Request& r, api::Response& w);
void HandleDeleteUser(Manager& m, api::Request& r, api::Response& w);
void HandleAdminResetPassword(Manager& m, api::Request& r, api::Response& w);

// The request gate's session check over the users manager: the session of a
// token with the account's current role.
std::function<core::Result<api::SessionInfo>(std::string_view token)> SessionCheck(Manager& m);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Manager>> Routes();

}  // namespace quenzo::auth
