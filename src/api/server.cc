#include "api/server.h"

#include <exception>
#include <new>

#include "api/event_stream.h"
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
  auto bind = [&](std::string_view name, void (Server::*method)(Request&, Response&)) {
    h.emplace(name, [this, method](Request& r, Response& w) { (this->*method)(r, w); });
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
    core::Result<SessionInfo> session = options_.validate_session
                                            ? options_.validate_session(token)
                                            : core::Result<SessionInfo>(core::Fail(core::Error("no session check")));
    if (!session) {
      writeJSON(w, 401,
                SortedObject({{"error", true}, {"login_required", true}, {"message", "Authentication required"}}));
      return;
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
    r.Context().set_session(std::move(*session));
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

void Server::Dispatch(const Handler& h, Request& r, Response& w) {
  // A failing handler costs its own request only: whatever it wrote is
  // replaced by a 500 answer.
  auto fail = [&](const char* what) {
    logging::Printf("[API] %s %s: handler failed: %s", r.method, r.path, what);
    if (w.stream) {
      w.stream->End();
      w.stream.reset();
    }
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
