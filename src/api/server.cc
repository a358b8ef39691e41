#include "api/server.h"

#include <charconv>
#include <exception>

#include <httplib.h>

#include "api/gate.h"
#include "api/route_list.h"
#include "auth/users.h"
#include "bridge/bridge_manager.h"
#include "logging/log_store.h"
#include "services/services.h"

namespace quenzo::api {

namespace {

constexpr std::string_view kWwwDisabledBody =
    "503 Service Unavailable: Web service is disabled via /ip service disable www\n";

bool CarriesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) {
    return true;
  }
  if (!req.has_header("Content-Length")) {
    return false;
  }
  return req.get_header_value("Content-Length") != "0";
}

// A refused request whose body was not read: the client is told to close the
// connection instead of going on with a body nobody wants (what still arrives
// of it is skipped, never taken for a request).
void CloseAfter(const httplib::Request& req, httplib::Response& w, const httplib::ContentReader* reader) {
  if (reader != nullptr && CarriesBody(req)) {
    SetHeader(w, "Connection", "close");
  }
}

enum class BodyResult { kOk, kTooLarge, kBroken };

BodyResult ReadBody(const httplib::Request& req, const httplib::ContentReader* reader, std::size_t max,
                    std::string& out) {
  if (reader == nullptr) {
    out = req.body;
    return out.size() > max ? BodyResult::kTooLarge : BodyResult::kOk;
  }
  if (req.has_header("Content-Length")) {
    std::string text = req.get_header_value("Content-Length");
    std::uint64_t declared = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
    if (ec == std::errc() && p == text.data() + text.size() && declared > max) {
      return BodyResult::kTooLarge;
    }
  }
  bool too_large = false;
  bool ok = (*reader)([&](const char* data, std::size_t n) {
    if (out.size() + n > max) {
      too_large = true;
      return false;
    }
    out.append(data, n);
    return true;
  });
  if (too_large) {
    return BodyResult::kTooLarge;
  }
  return ok ? BodyResult::kOk : BodyResult::kBroken;
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {
  if (bridge::BridgeManager* bridges = options_.managers.bridgeMgr; bridges != nullptr) {
    if (!options_.managers.addBridgeIP) {
      options_.managers.addBridgeIP = [bridges](std::string_view name, std::string_view cidr) {
        return bridges->AddBridgeIP(name, cidr);
      };
    }
    if (!options_.managers.deleteBridgeIP) {
      options_.managers.deleteBridgeIP = [bridges](std::string_view name, std::string_view cidr) {
        return bridges->DeleteBridgeIP(name, cidr);
      };
    }
  }
  if (!options_.validate_session && options_.managers.authMgr != nullptr) {
    auth::Manager* users = options_.managers.authMgr;
    options_.validate_session = [users](std::string_view token) -> core::Result<SessionInfo> {
      auto s = users->ValidateSession(token);
      if (!s) {
        return core::Fail(std::move(s).error());
      }
      return SessionInfo{std::move(s->token), std::move(s->username), std::move(s->role), s->expires_at};
    };
  }
  if (!options_.www_disabled && options_.managers.servicesMgr != nullptr) {
    services::Manager* svc = options_.managers.servicesMgr;
    options_.www_disabled = [svc] {
      std::optional<services::Service> www = svc->GetService(services::kServiceWWW);
      return www.has_value() && www->disabled;
    };
  }
}

std::map<std::string, Handler, std::less<>> Server::OwnHandlers() {
  std::map<std::string, Handler, std::less<>> h;
  auto bind = [&](std::string_view name, void (Server::*method)(Request&, httplib::Response&)) {
    h.emplace(name, [this, method](Request& r, httplib::Response& w) { (this->*method)(r, w); });
  };
  const Managers& m = options_.managers;
  if (m.netMgr != nullptr && m.statusReader != nullptr) {
    bind("handleSystemStatus", &Server::handleSystemStatus);
  }
  if (m.netMgr != nullptr) {
    bind("handleListInterfaces", &Server::handleListInterfaces);
    bind("handleGetInterface", &Server::handleGetInterface);
    bind("handleSetInterfaceState", &Server::handleSetInterfaceState);
    bind("handleSetInterfaceMTU", &Server::handleSetInterfaceMTU);
    bind("handleAddInterfaceIP", &Server::handleAddInterfaceIP);
    bind("handleDeleteInterfaceIP", &Server::handleDeleteInterfaceIP);
    bind("handleInterfacesTrafficStream", &Server::handleInterfacesTrafficStream);
    bind("handleInterfacesTrafficRates", &Server::handleInterfacesTrafficRates);
    bind("handleListVLANs", &Server::handleListVLANs);
    bind("handleCreateVLAN", &Server::handleCreateVLAN);
    bind("handleDeleteVLAN", &Server::handleDeleteVLAN);
  }
  if (m.metaMgr != nullptr) {
    bind("handleSetInterfaceMetadata", &Server::handleSetInterfaceMetadata);
    bind("handleListRoleTags", &Server::handleListRoleTags);
    bind("handleSaveRoleTag", &Server::handleSaveRoleTag);
    bind("handleDeleteRoleTag", &Server::handleDeleteRoleTag);
  }
  if (m.persistMgr != nullptr) {
    bind("handleGetDebianConfig", &Server::handleGetDebianConfig);
    bind("handleSaveDebianConfig", &Server::handleSaveDebianConfig);
  }
  if (m.authMgr != nullptr) {
    bind("handleLogin", &Server::handleLogin);
    bind("handleLogout", &Server::handleLogout);
    bind("handleGetMe", &Server::handleGetMe);
    bind("handleChangePassword", &Server::handleChangePassword);
    bind("handleListUsers", &Server::handleListUsers);
    bind("handleCreateUser", &Server::handleCreateUser);
    bind("handleUpdateUser", &Server::handleUpdateUser);
    bind("handleDeleteUser", &Server::handleDeleteUser);
    bind("handleAdminResetPassword", &Server::handleAdminResetPassword);
  }
  if (m.bridgeMgr != nullptr) {
    bind("handleBridgeSummary", &Server::handleBridgeSummary);
    bind("handleListBridges", &Server::handleListBridges);
    bind("handleSaveBridge", &Server::handleSaveBridge);
    bind("handleDeleteBridge", &Server::handleDeleteBridge);
    bind("handleSetBridgeState", &Server::handleSetBridgeState);
    bind("handleAddBridgeIP", &Server::handleAddBridgeIP);
    bind("handleDeleteBridgeIP", &Server::handleDeleteBridgeIP);
    bind("handleListBridgePorts", &Server::handleListBridgePorts);
    bind("handleSaveBridgePort", &Server::handleSaveBridgePort);
    bind("handleDeleteBridgePort", &Server::handleDeleteBridgePort);
    bind("handleSetBridgePortState", &Server::handleSetBridgePortState);
    bind("handleListBridgeVLANs", &Server::handleListBridgeVLANs);
    bind("handleSaveBridgeVLAN", &Server::handleSaveBridgeVLAN);
    bind("handleDeleteBridgeVLAN", &Server::handleDeleteBridgeVLAN);
    bind("handleSetBridgeVLANState", &Server::handleSetBridgeVLANState);
    bind("handleListBridgeHosts", &Server::handleListBridgeHosts);
    bind("handleFlushBridgeHosts", &Server::handleFlushBridgeHosts);
  }
  // Certificate and service routes answer 503 themselves without their
  // manager; the challenge responder answers 404.
  bind("handleListCertificates", &Server::handleListCertificates);
  bind("handleGetCertificate", &Server::handleGetCertificate);
  bind("handleCreateCA", &Server::handleCreateCA);
  bind("handleCreateCertificate", &Server::handleCreateCertificate);
  bind("handleImportCertificate", &Server::handleImportCertificate);
  if (kCanIssueCertificates) {
    bind("handleIssueLetsEncrypt", &Server::handleIssueLetsEncrypt);
  }
  bind("handleExportCertificate", &Server::handleExportCertificate);
  bind("handleDeleteCertificate", &Server::handleDeleteCertificate);
  bind("handleACMEChallenge", &Server::handleACMEChallenge);
  bind("handleListServices", &Server::handleListServices);
  bind("handleUpdateService", &Server::handleUpdateService);
  bind("handleSetServiceState", &Server::handleSetServiceState);
  bind("handleListLogs", &Server::handleListLogs);
  bind("handleGetSystemSettings", &Server::handleGetSystemSettings);
  bind("handleSaveSystemSettings", &Server::handleSaveSystemSettings);
  return h;
}

Server::~Server() = default;

core::Result<std::unique_ptr<Server>> Server::NewServer(ServerOptions options) {
  std::unique_ptr<Server> s(new Server(std::move(options)));
  if (auto r = s->registerRoutes(); !r) {
    return core::Fail(std::move(r).error());
  }
  return s;
}

core::Result<void> Server::registerRoutes() {
  std::map<std::string, Handler, std::less<>> own = OwnHandlers();
  for (const RouteEntry& item : RouteList()) {
    Handler h;
    if (auto it = options_.handlers.find(item.handler); it != options_.handlers.end()) {
      h = it->second;
    } else if (auto mine = own.find(item.handler); mine != own.end()) {
      h = mine->second;
    }
    if (auto r = router_.Add(item.pattern, item.handler, std::move(h)); !r) {
      return core::Fail(core::Errorf("register routes: %w", r.error()));
    }
  }
  for (const auto& [name, h] : options_.handlers) {
    bool known = false;
    for (const auto& route : router_.routes()) {
      known = known || route->handler_name == name;
    }
    if (!known) {
      return core::Fail(core::Invalid("register routes: no pattern is bound to handler %q", name));
    }
    if (!h) {
      return core::Fail(core::Invalid("register routes: handler %q is empty", name));
    }
  }
  return {};
}

void Server::Install(httplib::Server& http) {
  auto plain = [this](const httplib::Request& req, httplib::Response& w) { ServeHTTP(req, w, nullptr); };
  auto with_body = [this](const httplib::Request& req, httplib::Response& w, const httplib::ContentReader& reader) {
    ServeHTTP(req, w, &reader);
  };
  http.Get(".*", plain);  // HEAD too
  http.Options(".*", plain);
  http.Post(".*", with_body);
  http.Put(".*", with_body);
  http.Delete(".*", with_body);
  http.Patch(".*", with_body);
  // Requests without a body to read are served before the listener's own
  // routing (no pattern matching of its own per request), and so is every
  // method the listener knows beyond the ones above.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& w) {
    const std::string& m = req.method;
    if (m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    ServeHTTP(req, w, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
}

void Server::ServeHTTP(const httplib::Request& req, httplib::Response& w, const httplib::ContentReader* reader) {
  const auto deadline = Clock::now() + options_.request_limit;
  std::string_view target = req.target.empty() ? std::string_view(req.path) : std::string_view(req.target);
  std::string_view raw_path = target;
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    raw_path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  auto parsed = ParseRequestPath(raw_path);

  // 1. The "www" switch: every request of every listener while it is off.
  if (options_.www_disabled && options_.www_disabled()) {
    w.headers.erase("Content-Length");
    SetHeader(w, "Content-Type", "text/plain; charset=utf-8");
    w.status = 503;
    w.body.assign(kWwwDisabledBody);
    CloseAfter(req, w, reader);
    return;
  }
  if (!parsed) {
    PlainTextError(w, 400, "400 Bad Request");
    CloseAfter(req, w, reader);
    return;
  }
  const RequestPath& path = *parsed;

  // 2. CORS, on every answer from here on.
  SetHeader(w, "Access-Control-Allow-Origin", "*");
  SetHeader(w, "Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS, PUT");
  SetHeader(w, "Access-Control-Allow-Headers", "Content-Type, Authorization");

  // 3. Pre-flight, whatever the path.
  if (req.method == "OPTIONS") {
    w.status = 200;
    w.body.clear();
    CloseAfter(req, w, reader);
    return;
  }

  auto ctx = std::make_shared<RequestContext>(&watcher_, req, deadline);

  // 4. Token and role checks of the JSON API, on the same cleaned and decoded
  // path that the route table matches.
  const std::string& p = path.decoded;
  if (p.starts_with("/api/") && p != "/api/auth/login") {
    std::string token = extractToken(req);
    core::Result<SessionInfo> session = options_.validate_session
                                            ? options_.validate_session(token)
                                            : core::Result<SessionInfo>(core::Fail(core::Error("no session check")));
    if (!session) {
      writeJSON(w, 401,
                SortedObject({{"error", true}, {"login_required", true}, {"message", "Authentication required"}}));
      CloseAfter(req, w, reader);
      return;
    }
    if (p.starts_with("/api/users") && session->role != "full") {
      writeError(w, 403, "Administrative privileges required");
      CloseAfter(req, w, reader);
      return;
    }
    if (session->role == "read" && req.method != "GET" && req.method != "HEAD" && p != "/api/auth/logout" &&
        p != "/api/auth/change-password") {
      writeError(w, 403, "Read-only account cannot perform configuration modifications");
      CloseAfter(req, w, reader);
      return;
    }
    ctx->set_session(std::move(*session));
  }

  // 5. The route table.
  Router::Lookup found = router_.Find(req.method, path, query);
  switch (found.outcome) {
    case Router::Outcome::kRedirect:
      SetHeader(w, "Location", found.location);
      w.status = 301;
      w.body.clear();
      CloseAfter(req, w, reader);
      return;
    case Router::Outcome::kMatched:
      Dispatch(found.route->handler, req, w, reader, path, std::move(found.values), std::move(ctx));
      return;
    case Router::Outcome::kUnmatched:
      break;
  }
  if (options_.fs_handler) {
    Dispatch(options_.fs_handler, req, w, reader, path, PathValues{}, std::move(ctx));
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
  CloseAfter(req, w, reader);
}

void Server::Dispatch(const Handler& h, const httplib::Request& req, httplib::Response& w,
                      const httplib::ContentReader* reader, const RequestPath& path, PathValues values,
                      std::shared_ptr<RequestContext> ctx) {
  std::string body;
  switch (ReadBody(req, reader, options_.max_body, body)) {
    case BodyResult::kOk:
      break;
    case BodyResult::kTooLarge:
      writeError(w, 413, "request body too large");
      SetHeader(w, "Connection", "close");
      return;
    case BodyResult::kBroken:
      PlainTextError(w, 400, "400 Bad Request");
      SetHeader(w, "Connection", "close");
      return;
  }
  Request r(req, path.decoded, std::move(values), std::move(body), std::move(ctx));
  try {
    h(r, w);
  } catch (const std::exception& e) {
    logging::Printf("[API] %s %s: handler failed: %s", req.method, path.decoded, e.what());
    w.content_provider_ = nullptr;
    PlainTextError(w, 500, "Internal Server Error");
    return;
  }
  if (w.status < 0) {
    w.status = 200;
  }
}

}  // namespace quenzo::api
