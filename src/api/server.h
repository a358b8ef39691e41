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
#include "api/message.h"
#include "api/router.h"
#include "core/error.h"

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
  // route takes, whatever its method. Unset: unmatched requests get 404, or
  // 405 when the path has routes of other methods (the daemon always sets it).
  Handler fs_handler;
  // Handlers bound by name to the patterns of the route list, on top of the
  // server's own; a name the list does not carry is refused.
  std::map<std::string, Handler, std::less<>> handlers;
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

  // The request gate and the route table: the one entry point of the API,
  // given a request read whole. An exception escaping a handler becomes a
  // 500 answer (and a log line); it never leaves here.
  void ServeHTTP(Request& r, Response& w);

  const Router& router() const { return router_; }

 private:
  explicit Server(ServerOptions options);
  core::Result<void> registerRoutes();
  // The server's own endpoints whose managers are present, by handler name.
  std::map<std::string, Handler, std::less<>> OwnHandlers();

  // Status, interfaces, traffic, role tags, VLANs and the Debian files.
  void handleSystemStatus(Request& r, Response& w);
  void handleListInterfaces(Request& r, Response& w);
  void handleGetInterface(Request& r, Response& w);
  void handleSetInterfaceState(Request& r, Response& w);
  void handleSetInterfaceMTU(Request& r, Response& w);
  void handleAddInterfaceIP(Request& r, Response& w);
  void handleDeleteInterfaceIP(Request& r, Response& w);
  void handleSetInterfaceMetadata(Request& r, Response& w);
  void handleInterfacesTrafficStream(Request& r, Response& w);
  void handleInterfacesTrafficRates(Request& r, Response& w);
  void handleListRoleTags(Request& r, Response& w);
  void handleSaveRoleTag(Request& r, Response& w);
  void handleDeleteRoleTag(Request& r, Response& w);
  void handleListVLANs(Request& r, Response& w);
  void handleCreateVLAN(Request& r, Response& w);
  void handleDeleteVLAN(Request& r, Response& w);
  void handleGetDebianConfig(Request& r, Response& w);
  void handleSaveDebianConfig(Request& r, Response& w);
  void ChangeInterfaceIP(Request& r, Response& w, bool add);

  // Login, own account and users.
  void handleLogin(Request& r, Response& w);
  void handleLogout(Request& r, Response& w);
  void handleGetMe(Request& r, Response& w);
  void handleChangePassword(Request& r, Response& w);
  void handleListUsers(Request& r, Response& w);
  void handleCreateUser(Request& r, Response& w);
  void handleUpdateUser(Request& r, Response& w);
  void handleDeleteUser(Request& r, Response& w);
  void handleAdminResetPassword(Request& r, Response& w);

  // Bridges, ports, bridge VLAN entries and the forwarding table.
  void handleBridgeSummary(Request& r, Response& w);
  void handleListBridges(Request& r, Response& w);
  void handleSaveBridge(Request& r, Response& w);
  void handleDeleteBridge(Request& r, Response& w);
  void handleSetBridgeState(Request& r, Response& w);
  void handleAddBridgeIP(Request& r, Response& w);
  void handleDeleteBridgeIP(Request& r, Response& w);
  void handleListBridgePorts(Request& r, Response& w);
  void handleSaveBridgePort(Request& r, Response& w);
  void handleDeleteBridgePort(Request& r, Response& w);
  void handleSetBridgePortState(Request& r, Response& w);
  void handleListBridgeVLANs(Request& r, Response& w);
  void handleSaveBridgeVLAN(Request& r, Response& w);
  void handleDeleteBridgeVLAN(Request& r, Response& w);
  void handleSetBridgeVLANState(Request& r, Response& w);
  void handleListBridgeHosts(Request& r, Response& w);
  void handleFlushBridgeHosts(Request& r, Response& w);
  void ChangeBridgeIP(Request& r, Response& w, bool add);

  // Certificates and the public ACME challenge responder.
  void handleListCertificates(Request& r, Response& w);
  void handleGetCertificate(Request& r, Response& w);
  void handleCreateCA(Request& r, Response& w);
  void handleCreateCertificate(Request& r, Response& w);
  void handleImportCertificate(Request& r, Response& w);
  void handleIssueLetsEncrypt(Request& r, Response& w);
  void handleExportCertificate(Request& r, Response& w);
  void handleDeleteCertificate(Request& r, Response& w);
  void handleACMEChallenge(Request& r, Response& w);
  // False after answering 503 when the server has no certificate store.
  bool HaveCertificates(Response& w) const;

  // Management services and the log listing.
  void handleListServices(Request& r, Response& w);
  void handleUpdateService(Request& r, Response& w);
  void handleSetServiceState(Request& r, Response& w);
  void handleListLogs(Request& r, Response& w);
  // False after answering 503 when the server has no services manager.
  bool HaveServices(Response& w) const;

  // Host name and time zone.
  void handleGetSystemSettings(Request& r, Response& w);
  void handleSaveSystemSettings(Request& r, Response& w);
  std::string HostName() const;
  host::CommandRunner& Runner() const;
  void Dispatch(const Handler& h, Request& r, Response& w);

  ServerOptions options_;
  Router router_;
};

}  // namespace quenzo::api
