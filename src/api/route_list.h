// The JSON API's route list: every method-and-path pattern with the name of
// its handler.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quenzo::api {

struct RouteEntry {
  std::string_view pattern;  // "GET /api/interfaces/{name}"
  std::string_view handler;  // "handleGetInterface"
  std::string_view area;     // "interfaces": the area whose component binds it
  // The largest body the route takes; 0: the transport's bound. A route
  // that needs no session names a small one, so that a request nobody has
  // vouched for costs little to read and to decode.
  std::size_t max_body = 0;
  // The handler never blocks (a session check, a cached listing, a reading
  // shared by every request): for a request with a session it runs on the
  // event loop that read it, without a trip to a worker.
  bool on_loop = false;
};

// The body bound of the login, and of any request without a session that no
// route of its own bounds (the web files, the certificate challenges).
inline constexpr std::size_t kAnonymousBodyBytes = 4096;

// The patterns in their order of registration.
std::span<const RouteEntry> RouteList();

}  // namespace quenzo::api
