// One listening address of the daemon, plain HTTP or HTTPS, serving one
// handler. Connections are kept alive between requests and read by the
// runtime's I/O threads; a request reaches the handler, on a worker, only
// once it was read whole within the read time-out, and its answer is
// written within the write time-out. Idle and slow clients hold no worker:
// only a running handler does.
//
// On the wire: a request line and header block of at most 16 KiB and 100
// fields (431 beyond), framing that is unambiguous (400 otherwise), a body of
// at most 8 MiB (413, before it is read); "Expect: 100-continue" is
// answered. A service's admission sees each header before the body is read:
// it may lower the body's bound (413 before it is read) or answer at once,
// and of the requests it calls anonymous, one peer may have only a few
// reading a body at any time (503 beyond). Answers carry "Content-Length" (a HEAD answer without its body),
// or are chunked: event streams, and bodies written piece by piece by a
// producer on a worker (api::Response::producer), which waits while the
// client is behind; they are never compressed and Range is never honoured.
// A handler that throws costs its own request a 500.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/message.h"
#include "core/error.h"
#include "http/runtime.h"

namespace quenzo::http {

namespace detail {
struct ListenerState;
}

class Listener {
 public:
  // Prepares a TLS context for HTTPS: certificates, callbacks. A false
  // result (with the reason in error) makes Bind fail.
  using TlsSetup = std::function<bool(SSL_CTX* ctx, std::string& error)>;

  // A plain HTTP listener.
  Listener(Runtime& runtime, api::Service service);
  // An HTTPS listener; every other TLS setting is the platform's default.
  Listener(Runtime& runtime, api::Service service, TlsSetup tls);
  // Closes at once (Close). A listener goes before its runtime.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens: "listen tcp :8080: bind: address already in use".
  core::Result<void> Bind(std::string_view addr);
  // The bound port (useful after binding port 0); 0 before Bind.
  int Port() const;

  // Accepts and serves in the background. on_failure runs when accepting
  // ends for any reason other than Shutdown or Close.
  void Start(std::function<void(const core::Error&)> on_failure = {});

  // Graceful stop: the port closes at once, idle connections close, running
  // requests (event streams included) may finish and their connections then
  // close. "context deadline exceeded" when some were still running when
  // the grace ran out; they go on until they end or Close.
  core::Result<void> Shutdown(std::chrono::milliseconds grace);

  // Stops at once: the port and every connection close, a running handler's
  // answer is dropped. Returns once the connections have ended (a handler
  // still running finishes on its worker, touching nothing of the listener
  // but its own request).
  void Close();

  // Connections open on this listener.
  std::size_t Connections() const;

 private:
  Runtime& runtime_;
  std::shared_ptr<detail::ListenerState> state_;
  std::string tls_error_;
};

}  // namespace quenzo::http
