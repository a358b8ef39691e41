/*
 * Binds the auth routes to the caller's users manager, then builds an API server from those routes
 * and a session check on the same manager.
 */
#include "auth_server.h"

#include <utility>

#include "api/binder.h"
#include "auth/api_handlers.h"

namespace quenzo::bench {

core::Result<std::unique_ptr<api::Server>> AuthServer(auth::Manager& users) {
  api::Binder binder;
  // A failed bind returns here, before any server exists, so callers get an error and not a server
  // lacking routes.
  if (!binder.Serve(users, auth::Routes())) {
    return core::Fail(core::Error("binding the auth routes failed"));
  }
  api::ServerOptions options;
  options.validate_session = auth::SessionCheck(users);
  options.routes = binder.Take();
  return api::Server::NewServer(std::move(options));
}

}  // namespace quenzo::bench
