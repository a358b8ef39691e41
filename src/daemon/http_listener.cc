#include "daemon/http_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>

#include "core/format.h"

namespace quenzo::daemon {

namespace {

void ListenerSocketOptions(int sock) {
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // No SO_REUSEPORT: a second daemon on the same port must fail to bind.
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
    int off = 0;  // "::" serves IPv4 too
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
}

// Repeats a failed bind to learn why: the server reports only that it failed.
std::string BindFailureReason(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    return core::Sprintf("lookup %s: %s", host, gai_strerror(rc));
  }
  std::string reason = "cannot bind";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock < 0) {
      reason = core::SystemError("socket", errno).Message();
      continue;
    }
    ListenerSocketOptions(sock);
    if (bind(sock, ai->ai_addr, ai->ai_addrlen) != 0) {
      reason = core::SystemError("bind", errno).Message();
    } else if (listen(sock, 1) != 0) {
      reason = core::SystemError("listen", errno).Message();
    } else {
      reason = "address was taken while binding";
    }
    close(sock);
  }
  freeaddrinfo(res);
  // System error texts read "Address already in use"; messages here are lower case.
  if (auto colon = reason.find(": "); colon != std::string::npos && colon + 2 < reason.size()) {
    reason[colon + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[colon + 2])));
  }
  return reason;
}

}  // namespace

core::Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return core::Fail(core::Invalid("address %s: %s", addr, why));
  };
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    auto close_bracket = addr.find(']');
    if (close_bracket == std::string_view::npos || close_bracket + 1 >= addr.size() ||
        addr[close_bracket + 1] != ':') {
      return bad("missing port in address");
    }
    host = addr.substr(1, close_bracket - 1);
    port = addr.substr(close_bracket + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return bad("missing port in address");
    }
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return bad("too many colons in address");
    }
    port = addr.substr(colon + 1);
  }
  int value = -1;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value < 0 || value > 65535) {
    return bad("invalid port");
  }
  return ListenAddress{std::string(host), value};
}

void ConfigureServer(httplib::Server& server) {
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_write_timeout(kWriteTimeoutSeconds, 0);
  server.set_keep_alive_timeout(kIdleTimeoutSeconds);
  // The library's default of five requests per connection would make busy
  // clients reconnect all the time.
  server.set_keep_alive_max_count(kMaxRequestsPerConnection);
  server.set_payload_max_length(kMaxRequestBody);
  // Headers and body leave in separate writes: with Nagle's algorithm the
  // body would wait for the client's delayed acknowledgement of the headers
  // (40 ms on Linux) on every keep-alive request. Accepted sockets inherit
  // the option from the listening socket.
  server.set_tcp_nodelay(true);
  server.set_socket_options(ListenerSocketOptions);
  server.new_task_queue = [] { return new httplib::ThreadPool(kHttpWorkers); };
}

HttpListener::HttpListener(std::unique_ptr<httplib::Server> server) : state_(std::make_shared<State>()) {
  state_->server = std::move(server);
  done_future_ = state_->done.get_future();
  ConfigureServer(*state_->server);
}

HttpListener::~HttpListener() {
  if (thread_.joinable()) {
    if (joined_ || done_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      thread_.join();
    } else {
      // Still serving a request past its deadline: the thread keeps the
      // shared state alive until it ends.
      thread_.detach();
    }
  }
}

core::Result<void> HttpListener::Bind(std::string_view addr) {
  state_->addr = std::string(addr);
  auto parsed = ParseListenAddress(addr);
  if (!parsed) {
    return core::Fail(core::Errorf("listen tcp %s: %w", addr, parsed.error()));
  }
  // The server listens with a backlog of 5 connections, which a burst of
  // clients (a page opening its event streams, a reconnecting dashboard)
  // overflows: the kernel then drops their SYNs and they retry only after 1,
  // 3, 7 s. The socket that ends up bound is the last one given to the
  // socket options; its backlog is raised once it listens.
  int bound_sock = -1;
  state_->server->set_socket_options([&bound_sock](socket_t sock) {
    ListenerSocketOptions(sock);
    bound_sock = sock;
  });
  auto bind_to = [&](const std::string& h) {
    bool ok = state_->server->bind_to_port(h, parsed->port);
    if (ok && bound_sock >= 0) {
      listen(bound_sock, kListenBacklog);
    }
    return ok;
  };
  std::string host = parsed->host;
  bool bound = false;
  if (host.empty()) {
    bound = bind_to("::");
    if (!bound) {
      host = "0.0.0.0";  // no IPv6 here: every IPv4 address
    }
  }
  if (!bound) {
    bound = bind_to(host);
  }
  state_->server->set_socket_options(ListenerSocketOptions);
  if (bound) {
    return {};
  }
  return core::Fail(core::Errorf("listen tcp %s: %s", addr, BindFailureReason(host, parsed->port)));
}

void HttpListener::Start(std::function<void(const core::Error&)> on_failure) {
  thread_ = std::thread([state = state_, on_failure = std::move(on_failure)] {
    bool ok = state->server->listen_after_bind();
    if (!state->stopping.load()) {
      on_failure(core::Errorf("serve %s: %s", state->addr, ok ? "listener closed" : "accept failed"));
    }
    state->done.set_value();
  });
  // A stop that came before the accept loop ran would be lost (the server
  // ignores a stop while it is not running yet), so return only once it runs
  // or has already ended.
  while (!state_->server->is_running() &&
         done_future_.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
}

core::Result<void> HttpListener::Shutdown(std::chrono::milliseconds deadline) {
  state_->stopping.store(true);
  state_->server->stop();
  if (!thread_.joinable()) {
    joined_ = true;
    return {};
  }
  if (done_future_.wait_for(deadline) != std::future_status::ready) {
    return core::Fail(core::Error("context deadline exceeded"));
  }
  thread_.join();
  joined_ = true;
  return {};
}

}  // namespace quenzo::daemon
