// The API server: the one request handler behind the HTTP and HTTPS
// listeners. Every request passes the request gate (ServeHTTP) and then the
// route table; requests that no bound route takes go to the web interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/access.h"
#include "api/answer.h"
#include "api/binder.h"
#include "api/message.h"
#include "api/router.h"
#include "core/error.h"

namespace quenzo::api {

// The message of the 404 answer to a path under /api/ that no route takes.
inline constexpr std::string_view kNoSuchEndpoint = "API endpoint not found";

// What the server needs of the rest of the daemon.
struct ServerOptions {
  // The session check: the session of a token (whose role is the account's
  // current role), or an error for an empty, unknown or expired token and for
  // a missing or disabled account (the users manager's ValidateSession).
  // Unset: every API path but the login is refused.
  std::function<core::Result<SessionInfo>(std::string_view token)> validate_session;
  // True while the management service "www" exists and is disabled; read on
  // every request. Unset: never disabled.
  std::function<bool()> www_disabled;
  // The web interface (the static file handler), taking every request outside
  // /api/ that no route takes, whatever its method. Unset: unmatched requests
  // get 404, or 405 when the path has routes of other methods (the daemon
  // always sets it). Under /api/ the answer is the API's JSON error either
  // way: 404 with kNoSuchEndpoint (or 405 without the web interface).
  Handler fs_handler;
  // The routes the areas declared (api::Binder::Take), each with its handler.
  std::vector<BoundRoute> routes;
};

class Server {
 public:
  // Builds the server and registers every route. A malformed or conflicting
  // pattern, or one without a handler, is a programming error that must stop
  // the daemon: it comes back as the error.
  static core::Result<std::unique_ptr<Server>> NewServer(ServerOptions options);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The request gate and the route table: the one entry point of the API,
  // given a request read whole. An exception escaping a handler becomes a
  // 500 answer (and a log line); it never leaves here.
  void ServeHTTP(Request& r, Response& w);

  // The admission of a request from its line and header alone (the
  // listeners' api::Admitter): what ServeHTTP would answer whatever the
  // body (the "www" switch off, a path that does not parse, a request
  // whose access needs a session without a valid one, or a role the
  // route's access excludes) is answered before the body is read, and a
  // request without a session may carry no more
  // than its route's bound or kAnonymousBodyBytes.
  Admission Admit(Request& head);

  // Both ends a listener serves: Admit and ServeHTTP.
  Service AsService();

  const Router& router() const { return router_; }

 private:
  explicit Server(ServerOptions options);
  core::Result<void> RegisterRoutes();
  // Who may send a request: its route's access, or for a request no route
  // takes the one api/access.h gives it by its cleaned, decoded path.
  Access AccessOf(const Router::Lookup& found, const RequestPath& path) const;
  // Runs a handler; an exception escaping it becomes a 500 answer.
  void Dispatch(const Handler& h, Request& r, Response& w);

  ServerOptions options_;
  Router router_;
  // The path up to the first wildcard of each route stricter than
  // Access::kNotRead, with its access: what a request no route takes is
  // held to.
  std::vector<std::pair<std::string, Access>> strict_heads_;
  // Names this server in the per-thread memory of the last admission
  // (server.cc); unlike its address, never taken by a later server.
  const std::uint64_t id_;
};

}  // namespace quenzo::api
