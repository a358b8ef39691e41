// Serving one request straight through the API server, without a listener.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/binder.h"
#include "api/event_stream.h"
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

// The events of an answer's event stream, each the JSON text of one
// "data: " line, in order, until its producer closes the stream; empty
// when the answer is no stream. Gives up (ending the stream, as a client
// that leaves) when the time runs out.
inline std::vector<std::string> StreamEvents(Response& w,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::vector<std::string> events;
  if (!w.stream) {
    return events;
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const bool done = w.stream->Done();  // before Take: what was queued before the end is taken
    EventStream::Batch b = w.stream->Take();
    for (std::string& e : b.events) {
      // "data: <json>\n\n"
      events.push_back(e.substr(6, e.size() - 8));
    }
    if (b.closed || done || std::chrono::steady_clock::now() > until) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  w.stream->End();
  return events;
}

}  // namespace quenzo::api::testing
