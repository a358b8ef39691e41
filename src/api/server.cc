#include "api/server.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "api/event_stream.h"
#include "api/gate.h"
#include "api/router.h"
#include "logging/log_store.h"

namespace quenzo::api {

namespace {

// The JSON API's paths; the rest is the web interface's.
constexpr std::string_view kApiPrefix = "/api/";

constexpr std::string_view kWwwDisabledBody =
    "503 Service Unavailable: Web service is disabled via /ip service disable www\n";

// The path and route that the admission of a request found, kept for the
// answer to it: a request served on the loop is answered on the same thread
// right after its admission, and its target is not parsed nor its route
// looked up a second time. Both depend on the method and the target alone
// (the route table does not change once built), so a request with the same
// ones may take them whatever connection it came on.
struct Remembered {
  std::uint64_t server = 0;  // Server::id_: never reused, unlike an address
  std::string method;
  std::string target;
  RequestPath path;
  bool found_valid = false;
  Router::Lookup found;
};

thread_local Remembered t_remembered;

// The path of the request is in t_remembered.path already.
void Remember(std::uint64_t server, const Request& head) {
  Remembered& m = t_remembered;
  m.server = server;
  m.method.assign(head.method);
  m.target.assign(head.target);
  m.found_valid = false;
}

// What the admission of this request found on this thread, or null.
Remembered* Recall(std::uint64_t server, const Request& r) {
  Remembered& m = t_remembered;
  if (m.server != server || m.method != r.method || m.target != r.target) {
    return nullptr;
  }
  return &m;
}

std::atomic<std::uint64_t> g_next_server_id{1};

// The refusal of a session whose role the route's access excludes, or "".
std::string_view RoleRefusal(Access access, std::string_view role, std::string_view method) {
  if (access == Access::kFull && role != "full") {
    return "Administrative privileges required";
  }
  if (access == Access::kNotRead && role == "read" && method != "GET" && method != "HEAD") {
    return "Read-only account cannot perform configuration modifications";
  }
  return {};
}

// Whether the path is the API's: one under "/api/", or one sent under it
// that cleans to "/api" or out of it ("/api/users/.."), whose redirect must
// not answer without a session what the path itself would refuse.
bool UnderApi(const RequestPath& path) {
  if (path.decoded.starts_with(kApiPrefix)) {
    return true;
  }
  if (path.clean) {
    return false;
  }
  const std::optional<std::string> raw = PercentDecode(path.raw);
  return raw && (raw->starts_with(kApiPrefix) || *raw == "/api");
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)), id_(g_next_server_id.fetch_add(1)) {}

Server::~Server() = default;

core::Result<std::unique_ptr<Server>> Server::NewServer(ServerOptions options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));
  if (auto r = s->RegisterRoutes(); !r) {
    return core::Fail(std::move(r).error());
  }
  return s;
}

core::Result<void> Server::RegisterRoutes() {
  for (BoundRoute& item : options_.routes) {
    if (auto r = router_.Add(item.pattern, std::move(item.handler), item.max_body, item.on_loop, item.access); !r) {
      return core::Fail(core::Errorf("register routes: %w", r.error()));
    }
    if (item.access > Access::kNotRead) {
      // The path up to its first wildcard (the router has checked its form).
      std::string_view path = std::string_view(item.pattern).substr(item.pattern.find(' ') + 1);
      strict_heads_.emplace_back(std::string(path.substr(0, path.find('{'))), item.access);
    }
  }
  options_.routes.clear();
  return {};
}

Access Server::AccessOf(const Router::Lookup& found, const RequestPath& path) const {
  if (found.outcome == Router::Outcome::kMatched) {
    return found.route->access;
  }
  if (!UnderApi(path)) {
    return Access::kOpen;
  }
  // A path that routes take with other methods is held to the loosest of
  // theirs (the login asked with GET answers 404, not 401).
  std::optional<Access> same_path;
  for (const std::string& method : router_.AllowedMethods(path)) {
    Router::Lookup other = router_.Find(method, path, {});
    if (other.outcome == Router::Outcome::kMatched && (!same_path || other.route->access < *same_path)) {
      same_path = other.route->access;
    }
  }
  if (same_path) {
    return *same_path;
  }
  Access access = Access::kNotRead;
  for (const auto& [head, strict] : strict_heads_) {
    if (path.decoded.starts_with(head) && strict > access) {
      access = strict;
    }
  }
  return access;
}

void Server::ServeHTTP(Request& r, Response& w) {
  std::string_view target = r.target;
  std::string_view raw_path = target.substr(0, target.find('?'));
  std::string_view query = raw_path.size() < target.size() ? target.substr(raw_path.size() + 1) : std::string_view();
  Remembered* remembered = Recall(id_, r);
  core::Result<RequestPath> parsed = core::Fail(core::Error("not parsed"));
  if (remembered == nullptr) {
    parsed = ParseRequestPath(raw_path);
  }

  // 1. The "www" switch: every request of every listener while it is off.
  if (options_.www_disabled && options_.www_disabled()) {
    w.headers.Remove("Content-Length");
    w.headers.SetFixed("Content-Type", "text/plain; charset=utf-8");
    w.status = 503;
    w.body.assign(kWwwDisabledBody);
    return;
  }
  if (remembered == nullptr && !parsed) {
    PlainTextError(w, 400, "400 Bad Request");
    return;
  }
  const RequestPath& path = remembered != nullptr ? remembered->path : *parsed;
  r.path = path.decoded;

  // 2. CORS, on every answer from here on.
  // Fixed texts, set without a copy.
  w.headers.SetFixed("Access-Control-Allow-Origin", "*");
  w.headers.SetFixed("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS, PUT");
  w.headers.SetFixed("Access-Control-Allow-Headers", "Content-Type, Authorization");

  // 3. Pre-flight, whatever the path.
  if (r.method == "OPTIONS") {
    w.status = 200;
    w.body.clear();
    return;
  }

  // 4. The route, and the token and role checks its access asks for, on the
  // same cleaned and decoded path that the route table matches.
  Router::Lookup found =
      remembered != nullptr && remembered->found_valid ? remembered->found : router_.Find(r.method, path, query);
  const Access access = AccessOf(found, path);
  if (access != Access::kOpen) {
    const std::string_view token = ExtractTokenView(r);
    // The session the admission found for this very token when nothing ran
    // between them (see Admit), or the check made now.
    const SessionInfo* session = nullptr;
    std::optional<core::Result<SessionInfo>> checked;  // none: no check made (and no error made up for it)
    if (r.ctx && r.ctx->session() && r.ctx->session()->token == token) {
      session = &*r.ctx->session();
    } else {
      if (options_.validate_session) {
        checked.emplace(options_.validate_session(token));
      }
      if (!checked || !*checked) {
        WriteJSON(w, 401,
                  SortedObject({{"error", true}, {"login_required", true}, {"message", "Authentication required"}}));
        return;
      }
      session = &**checked;
    }
    if (const std::string_view refused = RoleRefusal(access, session->role, r.method); !refused.empty()) {
      WriteError(w, 403, refused);
      return;
    }
    if (checked) {
      r.Context().set_session(std::move(**checked));
    }
  }

  // 5. The route's handler.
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
  // A path under /api/ that no route takes is the API's to answer, in its
  // own JSON form: the web files know nothing of it.
  const bool api = path.decoded.starts_with(kApiPrefix);
  if (options_.fs_handler && !api) {
    Dispatch(options_.fs_handler, r, w);
    return;
  }
  std::vector<std::string> allowed = options_.fs_handler ? std::vector<std::string>() : router_.AllowedMethods(path);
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
    if (api) {
      WriteError(w, 405, "Method Not Allowed");
    } else {
      PlainTextError(w, 405, "Method Not Allowed");
    }
  } else if (api) {
    WriteError(w, 404, kNoSuchEndpoint);
  } else {
    PlainTextError(w, 404, "404 page not found");
  }
}

Admission Server::Admit(Request& head) {
  Admission a;
  std::string_view target = head.target;
  std::string_view raw_path = target.substr(0, target.find('?'));
  std::string_view query = raw_path.size() < target.size() ? target.substr(raw_path.size() + 1) : std::string_view();
  // Parsed into the memory of the last request's path on this thread.
  Remembered& m = t_remembered;
  m.server = 0;
  const bool parsed = ParseRequestPathInto(raw_path, m.path).has_value();
  if ((options_.www_disabled && options_.www_disabled()) || !parsed || head.method == "OPTIONS") {
    // Answered the same whatever the body: no body is worth reading.
    a.max_body = 0;
    a.answer.emplace();
    ServeHTTP(head, *a.answer);
    return a;
  }
  Remember(id_, head);
  m.found = router_.Find(head.method, m.path, query);
  m.found_valid = true;
  if (const Access access = AccessOf(m.found, m.path); access != Access::kOpen) {
    const std::string_view token = ExtractTokenView(head);
    std::optional<core::Result<SessionInfo>> session;
    if (options_.validate_session) {
      session.emplace(options_.validate_session(token));
    }
    if (session && *session && !RoleRefusal(access, (*session)->role, head.method).empty()) {
      // Refused whatever the body: none of it is read, so an account that
      // may only read cannot make the daemon hold bodies it will refuse.
      a.anonymous = false;
      a.max_body = 0;
      if (head.ctx) {
        head.ctx->set_session(std::move(**session));
      }
      a.answer.emplace();
      ServeHTTP(head, *a.answer);
      return a;
    }
    if (session && *session) {
      a.anonymous = false;
      a.on_loop = m.found.outcome == Router::Outcome::kMatched && m.found.route->on_loop;
      // A request served on the loop runs right after this, with nothing
      // between: its session is checked once, here. One that goes to a
      // worker, or still has a body to read, is checked again when served.
      if (a.on_loop && head.ctx) {
        head.ctx->set_session(std::move(**session));
      }
      return a;  // the transport's bound
    }
    a.answer.emplace();
    ServeHTTP(head, *a.answer);  // 401 without reading what was sent
    return a;
  }
  a.max_body = kAnonymousBodyBytes;
  if (m.found.outcome == Router::Outcome::kMatched && m.found.route->max_body > 0) {
    a.max_body = m.found.route->max_body;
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
    w.fixed_head = {};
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
