// The API server with the users manager's routes and session check, as the
// daemon serves them: for the benchmarks of logins and of the session path.
#pragma once

#include <memory>

#include "api/server.h"
#include "auth/users.h"
#include "core/error.h"

namespace quenzo::bench {

core::Result<std::unique_ptr<api::Server>> AuthServer(auth::Manager& users);

}  // namespace quenzo::bench
