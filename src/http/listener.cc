#include "http/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

#include "core/format.h"
#include "host/net_socket.h"
#include "http/internal.h"
#include "logging/log_store.h"

namespace quenzo::http {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

// Connections waiting to be accepted (the kernel caps it at net.core.somaxconn):
// a burst of clients (a page opening its event streams) must not overflow it.
constexpr int kListenBacklog = 1024;

// "listen tcp :8080: bind: Address already in use" -> "... bind: address
// already in use": the system's reason begins in lower case in this
// listener's errors.
std::string LowerReason(std::string message) {
  if (auto colon = message.rfind(": "); colon != std::string::npos && colon + 2 < message.size()) {
    message[colon + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[colon + 2])));
  }
  return message;
}

// Accept errors that pass: a client that gave up, or descriptors or memory
// short for a moment. Accepting resumes after a pause.
bool Transient(const error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool Exhaustion(const error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

// Closes every acceptor of the listener; on the first event loop.
void CloseAcceptorsHere(detail::ListenerState& l) {
  for (auto& acceptor : l.acceptors) {
    error_code ec;
    acceptor->close(ec);
  }
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<detail::ListenerState> l, tcp::acceptor& acceptor) {
  auto& rt = l->rt;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto last_log = std::chrono::steady_clock::time_point{};
  std::optional<core::Error> failure;
  for (;;) {
    error_code ec;
    detail::Loop& target = rt.NextLoop();
    tcp::socket socket = co_await acceptor.async_accept(target.ctx, asio::redirect_error(asio::use_awaitable, ec));
    if (l->draining.load() || l->closed.load()) {
      break;  // an orderly end; a connection accepted meanwhile closes
    }
    if (ec) {
      if (!Transient(ec)) {
        failure = core::Error(core::Sprintf("accept: %s", ec.message()));
        break;
      }
      if (Exhaustion(ec)) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_log > std::chrono::minutes(1)) {
          last_log = now;
          logging::Printf("[HTTP] Cannot accept connections: %s", ec.message());
        }
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    // Headers and body may leave in separate writes; without this the body
    // would wait for the client's delayed acknowledgement of the headers.
    socket.set_option(tcp::no_delay(true), ec);
    rt.RecordsAhead();
    // The connection is set up on its own loop: what it allocates comes
    // from that thread's memory, which it gives back whole when it ends,
    // instead of being strewn among this loop's long-lived objects.
    asio::post(target.ctx, [l, s = std::move(socket)]() mutable { detail::StartSession(l, std::move(s)); });
  }
  if (failure) {
    if (l->failed) {
      failure.reset();  // ended by the failure of another socket of the address
    } else {
      // Accepting ends on every socket of the address at once.
      l->failed = true;
      CloseAcceptorsHere(*l);
    }
  }
  {
    std::lock_guard lock(l->mu);
    --l->accepting;
  }
  l->changed.notify_all();
  if (failure && l->on_failure) {
    // Reported from a worker: the report may take locks that a thread
    // waiting on this loop holds.
    rt.workers.Post([l, err = *failure] { l->on_failure(err); });
  }
  co_return;
}

// Runs f on the runtime's first loop, where the acceptors live, and waits.
void OnFirstLoop(Runtime::Impl& rt, std::function<void()> f) {
  std::promise<void> done;
  auto ready = done.get_future();
  asio::post(rt.FirstLoop(), [&] {
    f();
    done.set_value();
  });
  ready.wait();
}

void CloseAcceptors(detail::ListenerState& l) {
  if (l.acceptors.empty()) {
    return;
  }
  OnFirstLoop(l.rt, [&l] { CloseAcceptorsHere(l); });
}

}  // namespace

Listener::Listener(Runtime& runtime, api::Service service)
    : runtime_(runtime), state_(std::make_shared<detail::ListenerState>(*runtime.impl_, std::move(service))) {
  std::lock_guard lock(runtime_.impl_->listeners_mu);
  auto& all = runtime_.impl_->listeners;
  std::erase_if(all, [](const auto& w) { return w.expired(); });
  all.push_back(state_);
}

Listener::Listener(Runtime& runtime, api::Service service, TlsSetup tls) : Listener(runtime, std::move(service)) {
  state_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  std::string error;
  if (!tls(state_->tls->native_handle(), error)) {
    state_->tls.reset();
    state_->on_failure = nullptr;
    tls_error_ = error.empty() ? "cannot set up TLS" : error;
  }
}

Listener::~Listener() { Close(); }

core::Result<void> Listener::Bind(std::string_view addr) {
  if (!tls_error_.empty()) {
    return core::Fail(core::Error(core::Sprintf("TLS setup: %s", tls_error_)));
  }
  auto sockets = host::ListenTCP(addr, {.backlog = kListenBacklog, .non_blocking = true});
  if (!sockets) {
    return core::Fail(core::Error(LowerReason(sockets.error().Message())));
  }
  if (auto local = sockets->front().LocalAddress()) {
    state_->port = local->Port();
  }
  core::Result<void> out;
  OnFirstLoop(*runtime_.impl_, [&] {
    for (host::Socket& socket : *sockets) {
      auto local = socket.LocalAddress();
      const tcp protocol = local && local->Family() == AF_INET6 ? tcp::v6() : tcp::v4();
      auto acceptor = std::make_unique<tcp::acceptor>(runtime_.impl_->FirstLoop());
      error_code ec;
      acceptor->assign(protocol, socket.fd(), ec);
      if (ec) {
        state_->acceptors.clear();
        out = core::Fail(core::Error(core::Sprintf("listen tcp %s: %s", addr, ec.message())));
        return;
      }
      socket.Release();  // the acceptor's now
      state_->acceptors.push_back(std::move(acceptor));
    }
  });
  return out;
}

int Listener::Port() const { return state_->port; }

void Listener::Start(std::function<void(const core::Error&)> on_failure) {
  if (state_->acceptors.empty()) {
    return;
  }
  state_->on_failure = std::move(on_failure);
  {
    std::lock_guard lock(state_->mu);
    state_->accepting = static_cast<int>(state_->acceptors.size());
  }
  for (auto& acceptor : state_->acceptors) {
    asio::co_spawn(runtime_.impl_->FirstLoop(), AcceptLoop(state_, *acceptor), [](const std::exception_ptr& e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          logging::Printf("[HTTP] Accepting failed: %s", ex.what());
        } catch (...) {
          logging::Printf("[HTTP] Accepting failed");
        }
      }
    });
  }
}

core::Result<void> Listener::Shutdown(std::chrono::milliseconds grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  if (state_->closed.load()) {
    return {};
  }
  state_->draining = true;
  CloseAcceptors(*state_);
  state_->ForEachSession([](detail::SessionBase& s) { s.Drain(); });
  if (!state_->WaitEmpty(until)) {
    return core::Fail(core::Error("context deadline exceeded"));
  }
  return {};
}

void Listener::Close() {
  if (state_->closed.exchange(true)) {
    return;
  }
  state_->draining = true;
  CloseAcceptors(*state_);
  state_->ForEachSession([](detail::SessionBase& s) { s.Abort(); });
  // Aborted connections end at their loop's next turn; the bound only
  // guards against a loop that no longer runs.
  if (!state_->WaitEmpty(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
    logging::Printf("[HTTP] Connections still open after closing the listener on port %d", state_->port);
  }
}

std::size_t Listener::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions.size();
}

}  // namespace quenzo::http
