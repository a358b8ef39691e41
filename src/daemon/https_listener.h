// The HTTPS listener of the www-ssl service: the same API as the plain HTTP
// listener over TLS, with the key pair of the certificate that the service
// names. Every TLS handshake loads that certificate's files afresh, so a
// certificate replaced under the same name is served from the next handshake
// on; when it cannot be loaded, the pair loaded at start serves.
//
// StartOrRestart is the one routine that starts, restarts and stops it: the
// daemon runs it at start-up when www-ssl is enabled and from the www-ssl
// service hook on every change of the service. Every server it starts is
// closed for good by Close (at shutdown) or the destructor: nothing of it
// outlives the listener.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/message.h"
#include "certs/cert_manager.h"
#include "certs/x509.h"
#include "core/error.h"
#include "http/runtime.h"

namespace quenzo::daemon {

// A running HTTPS server gets this long to finish its requests when it is
// restarted or stopped; requests still running after that (event streams)
// finish on the old server in the background, until their own deadline or
// Close.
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
  using KeyPairFn = std::function<core::Result<std::shared_ptr<const certs::TLSKeyPair>>(std::string_view name)>;
  using Options = HttpsOptions;

  // Every server serves handler on the runtime, which outlives the listener.
  HttpsListener(http::Runtime& runtime, CertificateNameFn certificate_name, KeyPairFn load_key_pair,
                api::Service handler, Options options = {});
  // The usual wiring: key pairs come from the certificate store.
  HttpsListener(http::Runtime& runtime, CertificateNameFn certificate_name, const certs::CertManager& store,
                api::Service handler, Options options = {});
  // Closes every server at once.
  ~HttpsListener();
  HttpsListener(const HttpsListener&) = delete;
  HttpsListener& operator=(const HttpsListener&) = delete;

  // Stops a running server (up to the graceful stop), then, unless disabled,
  // starts one on the port with the certificate the service names. Problems
  // are logged; the daemon goes on with HTTP only.
  void StartOrRestart(int port, bool disabled);

  // Shutdown: closes a running server at once, without a grace period, and
  // the servers still finishing requests after a restart.
  void Close();

  // True while a started server serves.
  bool Running() const;

 private:
  struct Instance;
  struct State;

  // Drops the stopped servers whose last connection has ended.
  void ReapLocked();

  http::Runtime& runtime_;
  const CertificateNameFn certificate_name_;
  const KeyPairFn load_key_pair_;
  const api::Service handler_;
  const Options options_;
  // Shared with a server's failure report, which may come from its loop.
  std::shared_ptr<State> state_;
};

}  // namespace quenzo::daemon
