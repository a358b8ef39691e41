// The users area as a component of the daemon.
#pragma once

#include <memory>

#include "app/component.h"
#include "auth/users.h"

namespace quenzo::auth {

// Builds the users manager (loading users.json, or creating the default
// administrator with the password admin_password gives) with its clean-up
// task; binds the login, own-account and user endpoints.
std::unique_ptr<app::Component> NewComponent(AdminPasswordSource admin_password);

}  // namespace quenzo::auth
