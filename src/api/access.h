// Who may use a route: each route declares it beside its pattern
// (RouteRow::access), and the request gate (Server::ServeHTTP) reads it from
// the route the request takes.
//
// A request no route takes (a redirect, the web interface, a 404 or 405)
// is held outside "/api/" to nothing; a path sent under "/api/" that cleans
// out of it ("/api/users/..") counts as under it. Under it, a path that routes take with
// other methods is held to the loosest access of those routes; any other to
// a session whose role may change configuration (kNotRead), raised to the
// strictest access of the routes whose path, up to its first wildcard, the
// request's path begins with: so no path near a full-role route answers a
// weaker role otherwise than with a refusal.
#pragma once

namespace quenzo::api {

// From the loosest to the strictest.
enum class Access {
  // No session: the login, the certificate challenges.
  kOpen,
  // A session of any role, whatever the method: what a caller does to its
  // own session or account (logout, its own password).
  kAnyRole,
  // A session; the role "read" reads only (GET and HEAD). The default.
  kNotRead,
  // A session of the role "full": the user accounts.
  kFull,
};

}  // namespace quenzo::api
