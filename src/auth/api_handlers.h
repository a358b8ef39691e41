// Login, logout, the caller's own account and user administration as free
// functions over the users manager; the users component binds them.
#pragma once

#include <functional>
#include <string_view>

#include "api/binder.h"
#include "api/message.h"

namespace quenzo::auth {

class Manager;

void handleLogin(Manager& m, api::Request& r, api::Response& w);
void handleLogout(Manager& m, api::Request& r, api::Response& w);
void handleGetMe(Manager& m, api::Request& r, api::Response& w);
void handleChangePassword(Manager& m, api::Request& r, api::Response& w);
void handleListUsers(Manager& m, api::Request& r, api::Response& w);
void handleCreateUser(Manager& m, api::Request& r, api::Response& w);
void handleUpdateUser(Manager& m, api::Request& r, api::Response& w);
void handleDeleteUser(Manager& m, api::Request& r, api::Response& w);
void handleAdminResetPassword(Manager& m, api::Request& r, api::Response& w);

// The request gate's session check over the users manager: the session of a
// token with the account's current role.
std::function<core::Result<api::SessionInfo>(std::string_view token)> SessionCheck(Manager& m);

// The area's routes, each with the handler above that serves it.
std::span<const api::RouteRow<Manager>> Routes();

}  // namespace quenzo::auth
