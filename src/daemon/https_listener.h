// The HTTPS listener of the www-ssl service: the same API as the plain HTTP
// listener over TLS, with the key pair of the certificate that the service
// names. Every TLS handshake loads that certificate's files afresh, so a
// certificate replaced under the same name is served from the next handshake
// on; when it cannot be loaded, the pair loaded at start serves.
//
// StartOrRestart is the one routine that starts, restarts and stops it: the
// daemon runs it at start-up when www-ssl is enabled and from the www-ssl
// service hook on every change of the service.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "certs/cert_manager.h"
#include "certs/x509.h"
#include "core/error.h"

namespace quenzo::daemon {

// A running HTTPS server gets this long to finish its requests when it is
// restarted or stopped; requests still running after that finish on the old
// server in the background.
inline constexpr std::chrono::milliseconds kHttpsGracefulStop{2000};

struct HttpsOptions {
  // The address a port is bound on; "" is every address (IPv6 and IPv4).
  std::string host{};
  std::chrono::milliseconds graceful_stop = kHttpsGracefulStop;
};

class HttpsListener {
 public:
  // The certificate name of the www-ssl service: "" when the service is
  // missing or names no certificate. Called at every start and handshake.
  using CertificateNameFn = std::function<std::string()>;
  // The key pair of a stored certificate by name.
  using KeyPairFn =
      std::function<core::Result<std::shared_ptr<const certs::TLSKeyPair>>(std::string_view name)>;
  // Installs the API's routes on a new server (each restart makes one).
  using InstallRoutesFn = std::function<void(httplib::Server&)>;

  using Options = HttpsOptions;

  HttpsListener(CertificateNameFn certificate_name, KeyPairFn load_key_pair, InstallRoutesFn install_routes,
                Options options);
  HttpsListener(CertificateNameFn certificate_name, KeyPairFn load_key_pair, InstallRoutesFn install_routes)
      : HttpsListener(std::move(certificate_name), std::move(load_key_pair), std::move(install_routes), Options{}) {}
  // The usual wiring: key pairs come from the certificate store.
  HttpsListener(CertificateNameFn certificate_name, const certs::CertManager& store, InstallRoutesFn install_routes,
                Options options = {});
  // Closes the listener at once.
  ~HttpsListener();
  HttpsListener(const HttpsListener&) = delete;
  HttpsListener& operator=(const HttpsListener&) = delete;

  // Stops a running server (up to the graceful stop), then, unless disabled,
  // starts one on the port with the certificate the service names. Problems
  // are logged; the daemon goes on with HTTP only.
  void StartOrRestart(int port, bool disabled);

  // Shutdown: closes a running server at once, without a grace period.
  void Close();

  // True while a started server serves.
  bool Running() const;

 private:
  struct Instance;
  struct State;

  void RetireLocked(std::shared_ptr<Instance> inst);
  void ReapLocked();

  const CertificateNameFn certificate_name_;
  const KeyPairFn load_key_pair_;
  const InstallRoutesFn install_routes_;
  const Options options_;
  // Shared with the serving threads, which may outlive a restart.
  std::shared_ptr<State> state_;
};

}  // namespace quenzo::daemon
