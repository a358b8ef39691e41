#include "api/server.h"

#include <exception>
#include <new>

#include "api/event_stream.h"
#include "api/gate.h"
#include "api/router.h"
#include "logging/log_store.h"

namespace quenzo::api {

namespace {

constexpr std::string_view kWwwDisabledBody =
    "503 Service Unavailable: Web service is disabled via /ip service disable www\n";

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {}

Server::~Server() = default;

core::Result<std::unique_ptr<Server>> Server::NewServer(ServerOptions options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));
  if (auto r = s->registerRoutes(); !r) {
    return core::Fail(std::move(r).error());
  }
  return s;
}

core::Result<void> Server::registerRoutes() {
  for (BoundRoute& item : options_.routes) {
    if (auto r = router_.Add(item.pattern, std::move(item.handler), item.max_body, item.on_loop); !r) {
      return core::Fail(core::Errorf("register routes: %w", r.error()));
    }
  }
  options_.routes.clear();
  return {};
}

void Server::ServeHTTP(Request& r, Response& w) {
  std::string_view target = r.target;
  std::string_view raw_path = target.substr(0, target.find('?'));
  std::string_view query = raw_path.size() < target.size() ? target.substr(raw_path.size() + 1) : std::string_view();
  auto parsed = ParseRequestPath(raw_path);

  // 1. The "www" switch: every request of every listener while it is off.
  if (options_.www_disabled && options_.www_disabled()) {
    w.headers.Remove("Content-Length");
    SetHeader(w, "Content-Type", "text/plain; charset=utf-8");
    w.status = 503;
    w.body.assign(kWwwDisabledBody);
    return;
  }
  if (!parsed) {
    PlainTextError(w, 400, "400 Bad Request");
    return;
  }
  const RequestPath& path = *parsed;
  r.path = path.decoded;

  // 2. CORS, on every answer from here on.
  SetHeader(w, "Access-Control-Allow-Origin", "*");
  SetHeader(w, "Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS, PUT");
  SetHeader(w, "Access-Control-Allow-Headers", "Content-Type, Authorization");

  // 3. Pre-flight, whatever the path.
  if (r.method == "OPTIONS") {
    w.status = 200;
    w.body.clear();
    return;
  }

  // 4. Token and role checks of the JSON API, on the same cleaned and decoded
  // path that the route table matches.
  const std::string& p = path.decoded;
  if (p.starts_with("/api/") && p != "/api/auth/login") {
    std::string token = extractToken(r);
    // The session the admission found for this very token when nothing ran
    // between them (see Admit), or the check made now.
    const SessionInfo* session = nullptr;
    core::Result<SessionInfo> checked = core::Fail(core::Error("no session check"));
    if (r.ctx && r.ctx->session() && r.ctx->session()->token == token) {
      session = &*r.ctx->session();
    } else {
      if (options_.validate_session) {
        checked = options_.validate_session(token);
      }
      if (!checked) {
        writeJSON(w, 401,
                  SortedObject({{"error", true}, {"login_required", true}, {"message", "Authentication required"}}));
        return;
      }
      session = &*checked;
    }
    if (p.starts_with("/api/users") && session->role != "full") {
      writeError(w, 403, "Administrative privileges required");
      return;
    }
    if (session->role == "read" && r.method != "GET" && r.method != "HEAD" && p != "/api/auth/logout" &&
        p != "/api/auth/change-password") {
      writeError(w, 403, "Read-only account cannot perform configuration modifications");
      return;
    }
    if (checked) {
      r.Context().set_session(std::move(*checked));
    }
  }

  // 5. The route table.
  Router::Lookup found = router_.Find(r.method, path, query);
  switch (found.outcome) {
    case Router::Outcome::kRedirect:
      SetHeader(w, "Location", found.location);
      w.status = 301;
      w.body.clear();
      return;
    case Router::Outcome::kMatched:
      r.path_values = std::move(found.values);
      Dispatch(found.route->handler, r, w);
      return;
    case Router::Outcome::kUnmatched:
      break;
  }
  if (options_.fs_handler) {
    Dispatch(options_.fs_handler, r, w);
    return;
  }
  std::vector<std::string> allowed = router_.AllowedMethods(path);
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& m : allowed) {
      allow += allow.empty() ? "" : ", ";
      allow += m;
      if (m == "GET") {
        allow += ", HEAD";
      }
    }
    SetHeader(w, "Allow", allow);
    PlainTextError(w, 405, "Method Not Allowed");
  } else {
    PlainTextError(w, 404, "404 page not found");
  }
}

Admission Server::Admit(Request& head) {
  Admission a;
  std::string_view target = head.target;
  std::string_view raw_path = target.substr(0, target.find('?'));
  std::string_view query = raw_path.size() < target.size() ? target.substr(raw_path.size() + 1) : std::string_view();
  auto parsed = ParseRequestPath(raw_path);
  const bool api_path = parsed && parsed->decoded.starts_with("/api/") && parsed->decoded != "/api/auth/login";
  if ((options_.www_disabled && options_.www_disabled()) || !parsed || head.method == "OPTIONS") {
    // Answered the same whatever the body: no body is worth reading.
    a.max_body = 0;
    a.answer.emplace();
    ServeHTTP(head, *a.answer);
    return a;
  }
  if (api_path) {
    std::string token = extractToken(head);
    core::Result<SessionInfo> session = core::Fail(core::Error("no session check"));
    if (options_.validate_session) {
      session = options_.validate_session(token);
    }
    if (session) {
      a.anonymous = false;
      Router::Lookup found = router_.Find(head.method, *parsed, query);
      a.on_loop = found.outcome == Router::Outcome::kMatched && found.route->on_loop;
      // A request served on the loop runs right after this, with nothing
      // between: its session is checked once, here. One that goes to a
      // worker, or still has a body to read, is checked again when served.
      if (a.on_loop && head.ctx) {
        head.ctx->set_session(std::move(*session));
      }
      return a;  // the transport's bound
    }
    a.answer.emplace();
    ServeHTTP(head, *a.answer);  // 401 without reading what was sent
    return a;
  }
  a.max_body = kAnonymousBodyBytes;
  Router::Lookup found = router_.Find(head.method, *parsed, query);
  if (found.outcome == Router::Outcome::kMatched && found.route->max_body > 0) {
    a.max_body = found.route->max_body;
  }
  return a;
}

Service Server::AsService() {
  return Service([this](Request& r, Response& w) { ServeHTTP(r, w); }, [this](Request& head) { return Admit(head); });
}

void Server::Dispatch(const Handler& h, Request& r, Response& w) {
  // A failing handler costs its own request only: whatever it wrote is
  // replaced by a 500 answer.
  auto fail = [&](const char* what) {
    logging::Printf("[API] %s %s: handler failed: %s", r.method, r.path, what);
    if (w.stream) {
      w.stream->End();
      w.stream.reset();
    }
    w.producer = nullptr;
    PlainTextError(w, 500, "Internal Server Error");
  };
  try {
    h(r, w);
  } catch (const std::bad_alloc&) {
    fail("out of memory");
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown exception");
  }
}

}  // namespace quenzo::api
