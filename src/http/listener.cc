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
#include "http/address.h"
#include "http/internal.h"
#include "logging/log_store.h"

namespace quenzo::http {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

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

asio::awaitable<void> AcceptLoop(std::shared_ptr<detail::ListenerState> l) {
  auto& rt = l->rt;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto last_log = std::chrono::steady_clock::time_point{};
  std::optional<core::Error> failure;
  for (;;) {
    error_code ec;
    detail::Loop& target = rt.NextLoop();
    tcp::socket socket = co_await l->acceptor->async_accept(target.ctx, asio::redirect_error(asio::use_awaitable, ec));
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
  {
    std::lock_guard lock(l->mu);
    l->accepting = false;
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

void CloseAcceptor(detail::ListenerState& l) {
  if (!l.acceptor) {
    return;
  }
  OnFirstLoop(l.rt, [&l] {
    error_code ec;
    l.acceptor->close(ec);
  });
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
  auto fd = ListenOn(addr);
  if (!fd) {
    return core::Fail(std::move(fd).error());
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  const tcp protocol = ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  state_->port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  core::Result<void> out;
  OnFirstLoop(*runtime_.impl_, [&] {
    state_->acceptor = std::make_unique<tcp::acceptor>(runtime_.impl_->FirstLoop());
    error_code ec;
    state_->acceptor->assign(protocol, *fd, ec);
    if (ec) {
      close(*fd);
      state_->acceptor.reset();
      out = core::Fail(core::Error(core::Sprintf("listen tcp %s: %s", addr, ec.message())));
    }
  });
  return out;
}

int Listener::Port() const { return state_->port; }

void Listener::Start(std::function<void(const core::Error&)> on_failure) {
  if (!state_->acceptor) {
    return;
  }
  state_->on_failure = std::move(on_failure);
  {
    std::lock_guard lock(state_->mu);
    state_->accepting = true;
  }
  asio::co_spawn(runtime_.impl_->FirstLoop(), AcceptLoop(state_), [](const std::exception_ptr& e) {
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

core::Result<void> Listener::Shutdown(std::chrono::milliseconds grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  if (state_->closed.load()) {
    return {};
  }
  state_->draining = true;
  CloseAcceptor(*state_);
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
  CloseAcceptor(*state_);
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
