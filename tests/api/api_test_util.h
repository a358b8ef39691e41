// Serving one request straight through the API server, without a listener.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/binder.h"
#include "api/server.h"
#include "core/error.h"
#include "testing/raw_client.h"

namespace quenzo::api::testing {

// The two sessions handler tests sign in with: "tok-full" (admin, role
// full) and "tok-read" (viewer, role read); any other token has expired.
inline core::Result<SessionInfo> TwoSessions(std::string_view token) {
  if (token == "tok-full") {
    return SessionInfo{"tok-full", "admin", "full", core::Time()};
  }
  if (token == "tok-read") {
    return SessionInfo{"tok-read", "viewer", "read", core::Time()};
  }
  return core::Fail(core::Error("session expired or invalid"));
}

// A server with the routes `bind` binds (an area's BindRoutes) and the two
// sessions above, as the daemon would serve that area alone.
template <class Bind>
core::Result<std::unique_ptr<Server>> ServeOnly(Bind&& bind) {
  Binder binder;
  if (auto bound = bind(binder); !bound) {
    return core::Fail(bound.error());
  }
  ServerOptions o;
  o.handlers = binder.Take();
  o.validate_session = TwoSessions;
  return Server::NewServer(std::move(o));
}

using Headers = std::vector<std::pair<std::string, std::string>>;
using testutil::BodyOf;
using testutil::HeadOf;
using testutil::RawClient;

inline Response Call(Server& server, std::string method, const std::string& target, Headers headers = {},
                     std::string body = {}) {
  api::Headers h;
  for (auto& [k, v] : headers) {
    h.Add(k, v);
  }
  Request req(std::move(method), target, std::move(h), std::move(body));
  Response w;
  server.ServeHTTP(req, w);
  return w;
}

}  // namespace quenzo::api::testing
