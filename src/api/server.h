// The API server: the one request handler behind the HTTP and HTTPS
// listeners. Every request passes the request gate (ServeHTTP) and then the
// route table; requests that no bound route takes go to the web interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/answer.h"
#include "api/context.h"
#include "api/router.h"
#include "core/error.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace quenzo::network {
class Manager;
class PersistenceManager;
class MetadataManager;
}  // namespace quenzo::network
namespace quenzo::system {
class StatusReader;
}
namespace quenzo::auth {
class Manager;
}
namespace quenzo::services {
class Manager;
}
namespace quenzo::host {
class CommandRunner;
}
namespace quenzo::bridge {
class BridgeManager;
}
namespace quenzo::certs {
class CertManager;
struct AcmeOptions;
}  // namespace quenzo::certs
namespace quenzo::logging {
class Logger;
}

namespace quenzo::api {

// The managers the server's own endpoints call; the server owns none of
// them. An endpoint whose managers are missing is left unbound, so its
// requests fall through to the web interface; the certificate and service
// routes are the exception: they stay bound and answer 503 without theirs.
struct Managers {
  network::Manager* netMgr = nullptr;
  network::PersistenceManager* persistMgr = nullptr;
  network::MetadataManager* metaMgr = nullptr;
  system::StatusReader* statusReader = nullptr;
  auth::Manager* authMgr = nullptr;
  services::Manager* servicesMgr = nullptr;
  bridge::BridgeManager* bridgeMgr = nullptr;
  certs::CertManager* certMgr = nullptr;
  // The log store of the log listing; null: the process's store.
  logging::Logger* logStore = nullptr;
  // The bridge manager's address operations (a bridge named by id or name);
  // unset: the bridge manager's own when there is one, else an interface
  // address change has no bridge step.
  std::function<core::Result<void>(std::string_view bridge, std::string_view cidr)> addBridgeIP;
  std::function<core::Result<void>(std::string_view bridge, std::string_view cidr)> deleteBridgeIP;
};

// Where the host name and time zone endpoints read and write.
struct HostSettings {
  host::CommandRunner* runner = nullptr;  // null: the system runner
  std::string hostname_file = "/etc/hostname";
  std::string timezone_file = "/etc/timezone";
  std::string zoneinfo_dir = "/usr/share/zoneinfo";
  // The running host name (the kernel's node name); unset: uname.
  std::function<std::string()> hostname;
};

// Larger request bodies are refused with 413 before they are read whole.
inline constexpr std::size_t kMaxRequestBody = 8u << 20;
// How long a request may keep answering: the listeners' write time-out.
inline constexpr std::chrono::seconds kWriteTimeout{60};

// What the server needs of the rest of the daemon.
struct ServerOptions {
  Managers managers;
  HostSettings host;
  // The session check: the session of a token (whose role is the account's
  // current role), or an error for an empty, unknown or expired token and for
  // a missing or disabled account. Unset: the users manager's ValidateSession
  // when there is one; without either every API path but the login is refused.
  std::function<core::Result<SessionInfo>(std::string_view token)> validate_session;
  // True while the management service "www" exists and is disabled; read on
  // every request. Unset: the services manager's entry when there is one,
  // else never disabled.
  std::function<bool()> www_disabled;
  // The web interface (the static file handler), taking every request that no
  // route takes. Unset:
  // unmatched requests get 404, or 405 when the path has routes of other
  // methods.
  Handler fs_handler;
  // Handlers bound by name to the patterns of the route list, on top of the
  // server's own; a name the list does not carry is refused.
  std::map<std::string, Handler, std::less<>> handlers;
  // How long after its arrival a request's context ends (the listeners'
  // write time-out).
  std::chrono::milliseconds request_limit = kWriteTimeout;
  std::size_t max_body = kMaxRequestBody;
  // Where ACME issuance finds its CA, asked at each issuance. Unset: the
  // defaults with the daemon's environment applied.
  std::function<certs::AcmeOptions()> acme_options;
};

// Whether the certificate store of this build issues certificates over
// ACME; when it does not, the issue route is left unbound.
extern const bool kCanIssueCertificates;

class Server {
 public:
  // Builds the server and registers every route. A malformed or conflicting
  // pattern, or a handler bound to a name no pattern carries, is a
  // programming error that must stop the daemon: it comes back as the error.
  static core::Result<std::unique_ptr<Server>> NewServer(ServerOptions options);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Installs the server as the handler of every request of a listener: one
  // catch-all per method that carries a body, and the listener's pre-routing
  // handler for every other method (it replaces one set before).
  void Install(httplib::Server& http);

  // The request gate and the route table. reader is the body reader of the
  // methods that carry a body (the body is then read here, up to max_body);
  // null when the listener has read the body already.
  void ServeHTTP(const httplib::Request& req, httplib::Response& w, const httplib::ContentReader* reader);

  const Router& router() const { return router_; }

 private:
  explicit Server(ServerOptions options);
  core::Result<void> registerRoutes();
  // The server's own endpoints whose managers are present, by handler name.
  std::map<std::string, Handler, std::less<>> OwnHandlers();

  // Status, interfaces, traffic, role tags, VLANs and the Debian files.
  void handleSystemStatus(Request& r, httplib::Response& w);
  void handleListInterfaces(Request& r, httplib::Response& w);
  void handleGetInterface(Request& r, httplib::Response& w);
  void handleSetInterfaceState(Request& r, httplib::Response& w);
  void handleSetInterfaceMTU(Request& r, httplib::Response& w);
  void handleAddInterfaceIP(Request& r, httplib::Response& w);
  void handleDeleteInterfaceIP(Request& r, httplib::Response& w);
  void handleSetInterfaceMetadata(Request& r, httplib::Response& w);
  void handleInterfacesTrafficStream(Request& r, httplib::Response& w);
  void handleInterfacesTrafficRates(Request& r, httplib::Response& w);
  void handleListRoleTags(Request& r, httplib::Response& w);
  void handleSaveRoleTag(Request& r, httplib::Response& w);
  void handleDeleteRoleTag(Request& r, httplib::Response& w);
  void handleListVLANs(Request& r, httplib::Response& w);
  void handleCreateVLAN(Request& r, httplib::Response& w);
  void handleDeleteVLAN(Request& r, httplib::Response& w);
  void handleGetDebianConfig(Request& r, httplib::Response& w);
  void handleSaveDebianConfig(Request& r, httplib::Response& w);
  void ChangeInterfaceIP(Request& r, httplib::Response& w, bool add);

  // Login, own account and users.
  void handleLogin(Request& r, httplib::Response& w);
  void handleLogout(Request& r, httplib::Response& w);
  void handleGetMe(Request& r, httplib::Response& w);
  void handleChangePassword(Request& r, httplib::Response& w);
  void handleListUsers(Request& r, httplib::Response& w);
  void handleCreateUser(Request& r, httplib::Response& w);
  void handleUpdateUser(Request& r, httplib::Response& w);
  void handleDeleteUser(Request& r, httplib::Response& w);
  void handleAdminResetPassword(Request& r, httplib::Response& w);

  // Bridges, ports, bridge VLAN entries and the forwarding table.
  void handleBridgeSummary(Request& r, httplib::Response& w);
  void handleListBridges(Request& r, httplib::Response& w);
  void handleSaveBridge(Request& r, httplib::Response& w);
  void handleDeleteBridge(Request& r, httplib::Response& w);
  void handleSetBridgeState(Request& r, httplib::Response& w);
  void handleAddBridgeIP(Request& r, httplib::Response& w);
  void handleDeleteBridgeIP(Request& r, httplib::Response& w);
  void handleListBridgePorts(Request& r, httplib::Response& w);
  void handleSaveBridgePort(Request& r, httplib::Response& w);
  void handleDeleteBridgePort(Request& r, httplib::Response& w);
  void handleSetBridgePortState(Request& r, httplib::Response& w);
  void handleListBridgeVLANs(Request& r, httplib::Response& w);
  void handleSaveBridgeVLAN(Request& r, httplib::Response& w);
  void handleDeleteBridgeVLAN(Request& r, httplib::Response& w);
  void handleSetBridgeVLANState(Request& r, httplib::Response& w);
  void handleListBridgeHosts(Request& r, httplib::Response& w);
  void handleFlushBridgeHosts(Request& r, httplib::Response& w);
  void ChangeBridgeIP(Request& r, httplib::Response& w, bool add);

  // Certificates and the public ACME challenge responder.
  void handleListCertificates(Request& r, httplib::Response& w);
  void handleGetCertificate(Request& r, httplib::Response& w);
  void handleCreateCA(Request& r, httplib::Response& w);
  void handleCreateCertificate(Request& r, httplib::Response& w);
  void handleImportCertificate(Request& r, httplib::Response& w);
  void handleIssueLetsEncrypt(Request& r, httplib::Response& w);
  void handleExportCertificate(Request& r, httplib::Response& w);
  void handleDeleteCertificate(Request& r, httplib::Response& w);
  void handleACMEChallenge(Request& r, httplib::Response& w);
  // False after answering 503 when the server has no certificate store.
  bool HaveCertificates(httplib::Response& w) const;

  // Management services and the log listing.
  void handleListServices(Request& r, httplib::Response& w);
  void handleUpdateService(Request& r, httplib::Response& w);
  void handleSetServiceState(Request& r, httplib::Response& w);
  void handleListLogs(Request& r, httplib::Response& w);
  // False after answering 503 when the server has no services manager.
  bool HaveServices(httplib::Response& w) const;

  // Host name and time zone.
  void handleGetSystemSettings(Request& r, httplib::Response& w);
  void handleSaveSystemSettings(Request& r, httplib::Response& w);
  std::string HostName() const;
  host::CommandRunner& Runner() const;
  void Dispatch(const Handler& h, const httplib::Request& req, httplib::Response& w,
                const httplib::ContentReader* reader, const RequestPath& path, PathValues values,
                std::shared_ptr<RequestContext> ctx);

  ServerOptions options_;
  Router router_;
  ConnectionWatcher watcher_;
};

}  // namespace quenzo::api
