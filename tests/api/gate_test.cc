// The request gate, request by request: status, exact body bytes, headers,
// and whether a handler ran with which session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/binder.h"
#include "api/gate.h"
#include "api/server.h"

namespace quenzo::api {
namespace {

constexpr std::string_view kDisabledBody =
    "503 Service Unavailable: Web service is disabled via /ip service disable www\n";
constexpr std::string_view k401 = "{\"error\":true,\"login_required\":true,\"message\":\"Authentication required\"}\n";
constexpr std::string_view kAdmin = "{\"error\":true,\"message\":\"Administrative privileges required\"}\n";
constexpr std::string_view kNoEndpoint = "{\"error\":true,\"message\":\"API endpoint not found\"}\n";
constexpr std::string_view kReadOnly =
    "{\"error\":true,\"message\":\"Read-only account cannot perform configuration modifications\"}\n";

// Tokens the fake session check knows, with their roles.
const std::map<std::string, std::string, std::less<>> kTokens = {
    {"tok-full", "full"}, {"tok-read", "read"}, {"tok-oper", "operator"}};

struct Seen {
  std::string handler;  // "" when none ran; "web" for the web handler
  std::optional<SessionInfo> session;
  std::map<std::string, std::string> values;
};

class Gate : public ::testing::Test {
 protected:
  void SetUp() override { Build(true); }

  void Build(bool with_web) {
    ServerOptions o;
    o.validate_session = [this](std::string_view token) -> core::Result<SessionInfo> {
      checked_tokens_.push_back(std::string(token));
      auto it = kTokens.find(token);
      if (it == kTokens.end()) {
        return core::Fail(core::Error("session expired or invalid"));
      }
      return SessionInfo{std::string(token), "user-" + it->second, it->second, core::Time()};
    };
    o.www_disabled = [this] { return www_disabled_.load(); };
    if (with_web) {
      o.fs_handler = [this](Request& r, Response& w) {
        seen_.handler = "web";
        seen_.session = GetSessionFromContext(r.Context());
        PlainTextError(w, 404, "404 page not found");
      };
    }
    // The daemon's routes of the paths these cases send, each answering with
    // its name; the rest of the table plays no part in the gate.
    struct Stub {
      std::string pattern;
      std::string name;
      Access access = Access::kNotRead;
      std::size_t max_body = 0;
      bool on_loop = false;
    };
    const std::vector<Stub> stubs = {
        {"GET /api/system/status", "HandleSystemStatus", Access::kNotRead, 0, true},
        {"POST /api/auth/login", "HandleLogin", Access::kOpen, kAnonymousBodyBytes},
        {"POST /api/auth/logout", "HandleLogout", Access::kAnyRole},
        {"POST /api/auth/change-password", "HandleChangePassword", Access::kAnyRole},
        {"GET /api/users", "HandleListUsers", Access::kFull},
        {"POST /api/users", "HandleCreateUser", Access::kFull},
        {"POST /api/tools/ping/stream", "HandleToolsPingStream"},
        {"GET /api/tools/ping/stream", "HandleToolsPingStream"},
        {"POST /api/routes", "HandleSaveRoute"},
        {"GET /api/interfaces/{name}", "HandleGetInterface"},
        {"GET /.well-known/acme-challenge/{token}", "HandleACMEChallenge", Access::kOpen},
        {"POST /api/vpn/wireguard/peers/delete", "HandleDeleteWireGuardPeer"},
        {"DELETE /api/vpn/wireguard/peers", "HandleDeleteWireGuardPeer"},
        {"DELETE /api/vpn/wireguard/peers/{iface}/{pubkey...}", "HandleDeleteWireGuardPeer"},
    };
    for (const Stub& stub : stubs) {
      const std::string name = stub.name;
      o.routes.push_back({stub.pattern,
                          [this, name](Request& r, Response& w) {
                            seen_.handler = name;
                            seen_.session = GetSessionFromContext(r.Context());
                            for (std::string key : {"name", "iface", "pubkey", "token"}) {
                              if (!r.PathValue(key).empty()) {
                                seen_.values[key] = std::string(r.PathValue(key));
                              }
                            }
                            WriteJSON(w, 200, SuccessBody({{"handler", name}}));
                          },
                          stub.max_body, stub.on_loop, stub.access});
    }
    auto s = Server::NewServer(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  Response Serve(std::string method, std::string target,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    seen_ = Seen{};
    checked_tokens_.clear();
    return testing::Call(*server_, std::move(method), target, std::move(headers));
  }

  std::atomic<bool> www_disabled_{false};
  std::unique_ptr<Server> server_;
  Seen seen_;
  std::vector<std::string> checked_tokens_;
};

bool HasCors(const Response& w) {
  return w.headers.Get("Access-Control-Allow-Origin") == "*" &&
         w.headers.Get("Access-Control-Allow-Methods") == "GET, POST, DELETE, OPTIONS, PUT" &&
         w.headers.Get("Access-Control-Allow-Headers") == "Content-Type, Authorization";
}

TEST_F(Gate, ChecksInOrder) {
  using H = std::vector<std::pair<std::string, std::string>>;
  const H full = {{"Authorization", "Bearer tok-full"}};
  const H read = {{"Authorization", "Bearer tok-read"}};
  const H oper = {{"Authorization", "Bearer tok-oper"}};
  struct Case {
    std::string method;
    std::string target;
    H headers;
    int status;
    std::string body;     // exact, or "" to skip
    std::string handler;  // the handler that ran, "" none
  };
  const std::vector<Case> cases = {
      // No token: 401 on API paths, but not on the login, the web files or "/api" itself.
      {"GET", "/api/system/status", {}, 401, std::string(k401), ""},
      {"POST", "/api/auth/login", {}, 200, "", "HandleLogin"},
      {"POST", "/api/auth/login/", {}, 401, std::string(k401), ""},
      {"GET", "/index.html", {}, 404, "404 page not found\n", "web"},
      {"GET", "/api", {}, 404, "404 page not found\n", "web"},
      {"GET", "/.well-known/acme-challenge/abc", {}, 200, "", "HandleACMEChallenge"},
      // A full session reaches everything.
      {"GET", "/api/system/status", full, 200, "{\"handler\":\"HandleSystemStatus\",\"success\":true}\n",
       "HandleSystemStatus"},
      {"GET", "/api/users", full, 200, "", "HandleListUsers"},
      {"POST", "/api/routes", full, 200, "", "HandleSaveRoute"},
      // Unmatched API paths get the API's own 404 after the checks, still
      // with CORS: a known path with another method too, and never the web
      // handler's.
      {"PUT", "/api/routes", full, 404, std::string(kNoEndpoint), ""},
      {"GET", "/api/routes/", full, 404, std::string(kNoEndpoint), ""},
      {"GET", "/api/no/such/thing", full, 404, std::string(kNoEndpoint), ""},
      {"GET", "/api/", full, 404, std::string(kNoEndpoint), ""},
      {"GET", "/api/auth/login", {}, 404, std::string(kNoEndpoint), ""},
      {"PUT", "/api/routes", {}, 401, std::string(k401), ""},
      // Doubled slash: redirected, no handler.
      {"GET", "/api//system/status", full, 301, "", ""},
      // A path sent under /api/ that cleans out of it is still the API's:
      // no redirect without a session.
      {"GET", "/api/users/..", {}, 401, std::string(k401), ""},
      {"GET", "/api/%75sers/..", {}, 401, std::string(k401), ""},
      {"GET", "/api/users/../..", {}, 401, std::string(k401), ""},
      // The read role: GET and HEAD everywhere but the users area, logout and change-password.
      {"GET", "/api/system/status", read, 200, "", "HandleSystemStatus"},
      {"HEAD", "/api/system/status", read, 200, "", "HandleSystemStatus"},
      {"POST", "/api/auth/logout", read, 200, "", "HandleLogout"},
      {"POST", "/api/auth/change-password", read, 200, "", "HandleChangePassword"},
      {"POST", "/api/tools/ping/stream", read, 403, std::string(kReadOnly), ""},
      {"GET", "/api/tools/ping/stream", read, 200, "", "HandleToolsPingStream"},
      {"DELETE", "/api/routes/r1", read, 403, std::string(kReadOnly), ""},
      {"PUT", "/api/routes", read, 403, std::string(kReadOnly), ""},
      {"GET", "/api/users", read, 403, std::string(kAdmin), ""},
      {"POST", "/api/users", read, 403, std::string(kAdmin), ""},  // the users check comes first
      {"GET", "/api/usersettings", read, 403, std::string(kAdmin), ""},
      // The users check looks at the cleaned, decoded path.
      {"GET", "/api//users", read, 403, std::string(kAdmin), ""},
      {"GET", "/api/%75sers", read, 403, std::string(kAdmin), ""},
      {"GET", "/api/./users", oper, 403, std::string(kAdmin), ""},
      {"POST", "/api/auth/%6Cogout", read, 200, "", "HandleLogout"},
      // Any other role: everything but the users area.
      {"GET", "/api/users", oper, 403, std::string(kAdmin), ""},
      {"POST", "/api/routes", oper, 200, "", "HandleSaveRoute"},
      // Path values arrive decoded.
      {"GET", "/api/interfaces/eth%2E10", full, 200, "", "HandleGetInterface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response w = Serve(c.method, c.target, c.headers);
    EXPECT_EQ(w.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body);
    }
    EXPECT_EQ(seen_.handler, c.handler);
    EXPECT_TRUE(HasCors(w));
    if (c.status == 401 || c.status == 403 || c.body.starts_with('{')) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(w.headers.Count("Content-Type"), 1u);
    }
    if (c.status == 301) {
      EXPECT_EQ(w.headers.Get("Location"), "/api/system/status");
    }
  }
  Serve("GET", "/api/interfaces/eth%2E10", full);
  EXPECT_EQ(seen_.values["name"], "eth.10");
}

TEST_F(Gate, SessionTravelsWithTheRequest) {
  Serve("GET", "/api/system/status", {{"Authorization", "Bearer tok-read"}});
  ASSERT_TRUE(seen_.session.has_value());
  EXPECT_EQ(seen_.session->username, "user-read");
  EXPECT_EQ(seen_.session->role, "read");
  EXPECT_EQ(seen_.session->token, "tok-read");

  // The login path and the web files carry no session, even with a token.
  Serve("POST", "/api/auth/login", {{"Authorization", "Bearer tok-full"}});
  EXPECT_EQ(seen_.handler, "HandleLogin");
  EXPECT_FALSE(seen_.session.has_value());
  EXPECT_TRUE(checked_tokens_.empty());
  Serve("GET", "/app.js", {{"Authorization", "Bearer tok-full"}});
  EXPECT_EQ(seen_.handler, "web");
  EXPECT_FALSE(seen_.session.has_value());
}

TEST_F(Gate, WwwSwitchRefusesEverything) {
  www_disabled_ = true;
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/api/system/status"},
      {"OPTIONS", "/api/system/status"},
      {"POST", "/api/auth/login"},
      {"GET", "/"},
      {"GET", "/.well-known/acme-challenge/t"},
      {"DELETE", "/api//x"},
      {"GET", "/api/interfaces/%zz"},
  };
  for (const auto& [m, t] : requests) {
    SCOPED_TRACE(m + " " + t);
    Response w = Serve(m, t, {{"Authorization", "Bearer tok-full"}});
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(w.body, kDisabledBody);
    EXPECT_EQ(w.body.size(), 77u);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(w.headers.Has("Access-Control-Allow-Origin"));
    EXPECT_FALSE(w.headers.Has("X-Content-Type-Options"));
    EXPECT_EQ(seen_.handler, "");
  }
  // Read on every request: switching it back on takes effect at once.
  www_disabled_ = false;
  EXPECT_EQ(Serve("GET", "/api/system/status", {{"Authorization", "Bearer tok-full"}}).status, 200);
}

TEST_F(Gate, PreflightAnswersAnyPathWithoutToken) {
  for (std::string target : {"/api/system/status", "/api/users", "/anything", "/api//x", "/api/auth/login"}) {
    SCOPED_TRACE(target);
    Response w = Serve("OPTIONS", target);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "");
    EXPECT_TRUE(HasCors(w));
    EXPECT_EQ(seen_.handler, "");
    EXPECT_TRUE(checked_tokens_.empty());
  }
}

TEST_F(Gate, TokenSources) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::string token;  // what ExtractToken finds
    int status;
  };
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer tok-full"}}, "", "tok-full", 200},
      {{{"Authorization", "BEARER    tok-full  "}}, "", "tok-full", 200},
      {{{"Authorization", "bearer tok-full"}}, "", "tok-full", 200},
      // Basic is passed over: the cookie decides.
      {{{"Authorization", "Basic dXNlcjpwYXNz"}, {"Cookie", "quenzo_session=tok-full"}}, "", "tok-full", 200},
      // "Bearer" without its blank is another scheme.
      {{{"Authorization", "Bearer"}}, "token=tok-full", "tok-full", 200},
      // A wrong bearer token loses even with a good cookie.
      {{{"Authorization", "Bearer wrong"}, {"Cookie", "quenzo_session=tok-full"}}, "", "wrong", 401},
      // An empty bearer token ends the search.
      {{{"Authorization", "Bearer   "}, {"Cookie", "quenzo_session=tok-full"}}, "token=tok-full", "", 401},
      // Cookies: among others, quoted, the first of two.
      {{{"Cookie", "theme=dark; quenzo_session=tok-read ; x=1"}}, "", "tok-read", 200},
      {{{"Cookie", "quenzo_session=\"tok-full\""}}, "", "tok-full", 200},
      {{{"Cookie", "a=b"}, {"Cookie", "quenzo_session=tok-full"}, {"Cookie", "quenzo_session=tok-read"}},
       "",
       "tok-full",
       200},
      // An empty cookie decides although the query holds a good token.
      {{{"Cookie", "quenzo_session="}}, "token=tok-full", "", 401},
      // The query, trimmed; its first value.
      {{}, "token=%20tok-oper%20", "tok-oper", 200},
      {{}, "token=tok-full&token=tok-read", "tok-full", 200},
      {{}, "", "", 401},
  };
  for (const auto& c : cases) {
    std::string target = "/api/system/status" + (c.query.empty() ? "" : "?" + c.query);
    SCOPED_TRACE(target + (c.headers.empty() ? "" : " " + c.headers[0].second));
    Response w = Serve("GET", target, c.headers);
    EXPECT_EQ(w.status, c.status);
    ASSERT_EQ(checked_tokens_.size(), 1u);
    EXPECT_EQ(checked_tokens_[0], c.token);
  }
}

TEST_F(Gate, WithoutWebHandlerUnmatchedRequestsGet404Or405) {
  Build(false);
  const std::vector<std::pair<std::string, std::string>> full = {{"Authorization", "Bearer tok-full"}};
  Response w = Serve("PUT", "/api/system/status", full);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "{\"error\":true,\"message\":\"Method Not Allowed\"}\n");
  EXPECT_EQ(w.headers.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_TRUE(HasCors(w));

  w = Serve("GET", "/api/nothing", full);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, kNoEndpoint);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");

  w = Serve("GET", "/nothing", full);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  // A path no declared pattern of any method takes: no reason for a 405.
  w = Serve("GET", "/api/interfaces/eth0/state", full);
  EXPECT_EQ(w.status, 404);
  EXPECT_FALSE(w.headers.Has("Allow"));
}

// The admission decides from the header alone what the body may cost: an
// API request without a valid session is answered 401 before its body is
// read, the login and everything outside the API take only a small body,
// and a request with a session the transport's bound.
TEST_F(Gate, AdmissionFromTheHeader) {
  struct Case {
    std::string what;
    std::string method;
    std::string target;
    std::string token;
    int answer;  // 0: none, the body is read
    std::size_t max_body;
    bool anonymous;
  };
  const std::size_t any = static_cast<std::size_t>(-1);
  const std::vector<Case> cases = {
      {"an API write without a session", "POST", "/api/routes", "", 401, any, true},
      {"an API write with an expired session", "POST", "/api/routes", "tok-gone", 401, any, true},
      {"an API write with a session", "POST", "/api/routes", "tok-full", 0, any, false},
      // A role the route's access excludes: refused before its body is read.
      {"a read-role session's write", "POST", "/api/routes", "tok-read", 403, 0, false},
      {"a read-role session in the users area", "GET", "/api/users", "tok-read", 403, 0, false},
      {"a read-role session's read", "GET", "/api/system/status", "tok-read", 0, any, false},
      {"a read-role session's own password", "POST", "/api/auth/change-password", "tok-read", 0, any, false},
      {"the login", "POST", "/api/auth/login", "", 0, kAnonymousBodyBytes, true},
      {"a web path", "POST", "/index.html", "", 0, kAnonymousBodyBytes, true},
      {"a pre-flight", "OPTIONS", "/api/routes", "", 200, 0, true},
      {"a path that does not parse", "POST", "/a%zz", "", 400, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    api::Headers h;
    if (!c.token.empty()) {
      h.Add("Authorization", "Bearer " + c.token);
    }
    Request head(c.method, c.target, std::move(h));
    seen_ = Seen{};
    Admission a = server_->Admit(head);
    EXPECT_EQ(seen_.handler, "") << "no handler runs on a header";
    if (c.answer == 0) {
      EXPECT_FALSE(a.answer.has_value());
    } else {
      ASSERT_TRUE(a.answer.has_value());
      EXPECT_EQ(a.answer->status, c.answer);
    }
    if (!a.answer) {
      EXPECT_EQ(a.max_body, c.max_body);
      EXPECT_EQ(a.anonymous, c.anonymous);
    }
  }
  // A route marked for the loop runs there for a request with a session.
  for (auto [token, on_loop] : {std::pair{"tok-full", true}, std::pair{"tok-read", true}}) {
    api::Headers h;
    h.Add("Authorization", std::string("Bearer ") + token);
    Request status("GET", "/api/system/status", std::move(h));
    EXPECT_EQ(server_->Admit(status).on_loop, on_loop);
  }
  api::Headers h;
  h.Add("Authorization", "Bearer tok-full");
  Request save("POST", "/api/routes", std::move(h));
  EXPECT_FALSE(server_->Admit(save).on_loop);

  www_disabled_ = true;
  Request head("POST", "/api/auth/login");
  Admission a = server_->Admit(head);
  ASSERT_TRUE(a.answer.has_value());
  EXPECT_EQ(a.answer->status, 503);
}

// A request served on the loop runs right after its admission: its session
// is checked once. One served by a worker (or after a body) is checked again
// when served, so a session ended meanwhile is refused; and a session kept
// from the admission serves only the token it was found for.
TEST_F(Gate, SessionCheckedOnceOnTheLoopAgainForAWorker) {
  const struct {
    const char* what;
    std::string method;
    std::string target;
    std::string handler;
    bool on_loop;
  } cases[] = {
      {"on the loop", "GET", "/api/system/status", "HandleSystemStatus", true},
      {"for a worker", "POST", "/api/routes", "HandleSaveRoute", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = [&c] {
      api::Headers h;
      h.Add("Authorization", "Bearer tok-full");
      return Request(c.method, c.target, std::move(h), {}, std::make_shared<RequestContext>());
    };
    Request r = request();
    checked_tokens_.clear();
    seen_ = Seen{};
    Admission a = server_->Admit(r);
    ASSERT_FALSE(a.answer.has_value());
    EXPECT_EQ(a.on_loop, c.on_loop);
    Response w;
    server_->ServeHTTP(r, w);
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(seen_.handler, c.handler);
    ASSERT_TRUE(seen_.session.has_value());
    EXPECT_EQ(seen_.session->token, "tok-full");
    EXPECT_EQ(seen_.session->role, "full");
    EXPECT_EQ(checked_tokens_.size(), c.on_loop ? 1U : 2U);

    // Another token by the time it is served: checked, and refused.
    Request changed = request();
    ASSERT_FALSE(server_->Admit(changed).answer.has_value());
    changed.headers.Set("Authorization", "Bearer tok-gone");
    seen_ = Seen{};
    Response refused;
    server_->ServeHTTP(changed, refused);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, k401);
    EXPECT_EQ(seen_.handler, "");
  }
}

// A route table the router cannot serve as declared is refused whole, with
// the pattern at fault named: a route without a handler, a malformed pattern,
// two patterns that take the same requests.
TEST(ServerRegistration, RefusesATableItCannotServe) {
  const Handler noop = [](Request&, Response&) {};
  struct Case {
    const char* name;
    std::vector<BoundRoute> routes;
    std::string named;  // in the error; "" when the table is served
  };
  const std::vector<Case> cases = {
      {"served", {{"DELETE /api/vpn/wireguard/peers/{iface}/{pubkey...}", noop}, {"GET /api/a", noop}}, ""},
      {"no handler", {{"GET /api/a", noop}, {"GET /api/b", Handler()}}, "GET /api/b"},
      {"malformed", {{"GET api/a", noop}}, "GET api/a"},
      {"same requests", {{"GET /api/x/{a}", noop}, {"GET /api/x/{b}", noop}}, "GET /api/x/{b}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.routes = c.routes;
    auto s = Server::NewServer(std::move(o));
    if (c.named.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_EQ((*s)->router().routes().size(), c.routes.size());
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_THAT(s.error().Message(), ::testing::HasSubstr(c.named));
    }
  }
}

// The answer takes the path and route its admission found only for that very
// request: another one served in between, or served without an admission of
// its own, gets its own route and values, and a request answered twice gets
// the same values both times.
TEST_F(Gate, AnswerUsesTheRouteOfItsOwnTarget) {
  auto request = [](std::string method, std::string target) {
    api::Headers h;
    h.Add("Authorization", "Bearer tok-full");
    return Request(std::move(method), std::move(target), std::move(h), {}, std::make_shared<RequestContext>());
  };
  const struct {
    std::string method;
    std::string target;
    int status;
    std::string handler;
    std::string name;  // the wildcard's value the handler saw
  } cases[] = {
      {"GET", "/api/interfaces/eth0", 200, "HandleGetInterface", "eth0"},
      {"GET", "/api/interfaces/eth%2F1", 200, "HandleGetInterface", "eth/1"},
      {"GET", "/api/interfaces//eth0", 301, "", ""},
      {"GET", "/api/system/status?x=1", 200, "HandleSystemStatus", ""},
      {"POST", "/api/routes", 200, "HandleSaveRoute", ""},
      {"DELETE", "/api/system/status", 404, "", ""},
  };
  for (const auto& admitted : cases) {
    for (const auto& served : cases) {
      SCOPED_TRACE(admitted.method + " " + admitted.target + " admitted, " + served.method + " " + served.target +
                   " served");
      Request a = request(admitted.method, admitted.target);
      ASSERT_FALSE(server_->Admit(a).answer.has_value());
      for (int round = 0; round < 2; ++round) {
        Request r = request(served.method, served.target);
        seen_ = Seen{};
        Response w;
        server_->ServeHTTP(r, w);
        EXPECT_EQ(w.status, served.status) << w.body;
        EXPECT_EQ(seen_.handler, served.handler);
        EXPECT_EQ(seen_.values["name"], served.name);
      }
    }
  }

  // Another server's answer to the same request is its own.
  ServerOptions o;
  o.validate_session = [](std::string_view) -> core::Result<SessionInfo> {
    return SessionInfo{"tok-full", "user-full", "full", core::Time()};
  };
  o.routes.push_back({"GET /api/system/status", [](Request&, Response& w) { WriteError(w, 418, "other server"); }});
  auto other = Server::NewServer(std::move(o));
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  Request a = request("GET", "/api/system/status");
  ASSERT_FALSE(server_->Admit(a).answer.has_value());
  Request r = request("GET", "/api/system/status");
  Response w;
  (*other)->ServeHTTP(r, w);
  EXPECT_EQ(w.status, 418) << w.body;
}

// The gate asks what each route declares, whatever its path: a route of an
// area the gate knows nothing of may be open, for any role, or full-role
// only; and a request no route takes near a full-role route is held to it.
TEST(DeclaredAccess, EachRouteIsHeldToItsOwn) {
  std::string ran;
  ServerOptions o;
  o.validate_session = [](std::string_view token) -> core::Result<SessionInfo> {
    auto it = kTokens.find(token);
    if (it == kTokens.end()) {
      return core::Fail(core::Error("session expired or invalid"));
    }
    return SessionInfo{std::string(token), "user-" + it->second, it->second, core::Time()};
  };
  o.fs_handler = [&ran](Request&, Response& w) {
    ran = "web";
    PlainTextError(w, 404, "404 page not found");
  };
  const std::vector<std::pair<std::string, Access>> routes = {
      {"POST /api/scratch/hello", Access::kOpen},       {"POST /api/scratch/note", Access::kAnyRole},
      {"POST /api/scratch/item", Access::kNotRead},     {"GET /api/scratch/item", Access::kNotRead},
      {"GET /api/scratch/vault/{name}", Access::kFull}, {"GET /scratch/page", Access::kNotRead},
  };
  for (const auto& [pattern, access] : routes) {
    o.routes.push_back({pattern,
                        [&ran, pattern](Request&, Response& w) {
                          ran = pattern;
                          WriteJSON(w, 200, SuccessBody({}));
                        },
                        0, false, access});
  }
  auto server = Server::NewServer(std::move(o));
  ASSERT_TRUE(server.has_value()) << server.error().Message();

  struct Case {
    std::string method;
    std::string target;
    std::string token;  // "" none
    int status;
    std::string body;  // exact, or "" to skip
  };
  const std::vector<Case> cases = {
      {"POST", "/api/scratch/hello", "", 200, ""},
      {"POST", "/api/scratch/hello", "tok-read", 200, ""},
      {"POST", "/api/scratch/note", "", 401, std::string(k401)},
      {"POST", "/api/scratch/note", "tok-read", 200, ""},
      {"POST", "/api/scratch/item", "tok-read", 403, std::string(kReadOnly)},
      {"POST", "/api/scratch/item", "tok-oper", 200, ""},
      {"GET", "/api/scratch/item", "tok-read", 200, ""},
      {"GET", "/api/scratch/vault/a", "tok-read", 403, std::string(kAdmin)},
      {"GET", "/api/scratch/vault/a", "tok-oper", 403, std::string(kAdmin)},
      {"GET", "/api/scratch/vault/a", "tok-full", 200, ""},
      // Outside the API a route still asks for what it declares.
      {"GET", "/scratch/page", "", 401, std::string(k401)},
      {"GET", "/scratch/page", "tok-read", 200, ""},
      // No route: under the API a session, and the full role near a
      // full-role route; the open route's neighbours are not open, but its
      // own path asked with another method is held to it (the API's 404).
      {"GET", "/api/scratch/vault/", "tok-oper", 403, std::string(kAdmin)},
      {"GET", "/api/scratch/vault/a/b", "tok-read", 403, std::string(kAdmin)},
      {"GET", "/api/scratch/vault/a/b", "tok-full", 404, std::string(kNoEndpoint)},
      {"GET", "/api/scratch/hello", "", 404, std::string(kNoEndpoint)},
      {"GET", "/api/scratch/hello/x", "", 401, std::string(k401)},
      {"GET", "/api/scratch/note", "", 401, std::string(k401)},
      {"GET", "/api/scratch/note", "tok-read", 404, std::string(kNoEndpoint)},
      {"POST", "/api/scratch/note/x", "tok-read", 403, std::string(kReadOnly)},
      {"GET", "/scratch/other", "", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.token);
    testing::Headers headers;
    if (!c.token.empty()) {
      headers.emplace_back("Authorization", "Bearer " + c.token);
    }
    ran.clear();
    Response w = testing::Call(**server, c.method, c.target, headers);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body);
    }
    if (c.status == 200) {
      EXPECT_THAT(ran, ::testing::StartsWith(c.method + " ")) << "a handler runs";
    } else if (c.status == 404) {
      // Under the API the server answers; outside it, the web interface.
      EXPECT_EQ(ran, c.target.starts_with("/api/") ? "" : "web");
    } else {
      EXPECT_EQ(ran, "") << "no handler runs on a refusal";
    }
  }
}

TEST(ServerRegistration, WithoutSessionCheckApiIsClosed) {
  auto s = Server::NewServer(ServerOptions{});
  ASSERT_TRUE(s.has_value());
  Response w = testing::Call(**s, "GET", "/api/system/status", {{"Authorization", "Bearer anything"}});
  EXPECT_EQ(w.status, 401);
}

}  // namespace
}  // namespace quenzo::api
