/*
 * Turns a host:port string into a listening TCP socket. ListenOn parses the string, then hands
 * host and port to ListenOnHost, which resolves them and tries the resolved addresses in turn
 * through TryListen until one listens. Failures travel back up as core::Result values, and
 * ListenOn puts the address it was given in front of them. The caller owns the descriptor that
 * comes back.
 */
#include "http/address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>

#include "core/format.h"

namespace quenzo::http {

core::Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  auto bad = [&](std::string_view why) { return core::Fail(core::Invalid("address %s: %s", addr, why)); };
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    auto close_bracket = addr.find(']');
    // In "[::1]:8080" the bracket closes at index 4, so the host is characters 1 to 3 and the port
    // starts at 6; "[::1]" alone ends at the bracket and is refused.
    if (close_bracket == std::string_view::npos || close_bracket + 1 >= addr.size() || addr[close_bracket + 1] != ':') {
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
    // The split is at the last colon, so "::1:80" would leave "::1" as the host; an IPv6 address
    // is accepted only in brackets.
    if (host.find(':') != std::string_view::npos) {
      return bad("too many colons in address");
    }
    port = addr.substr(colon + 1);
  }
  int value = -1;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so "80x" leaves ptr short of the end
  // and is refused. Port 0 passes, and bind then lets the kernel choose one.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value < 0 || value > 65535) {
    return bad("invalid port");
  }
  return ListenAddress{std::string(host), value};
}

namespace {

// "bind: Address already in use" -> "bind: address already in use".
std::string LowerFirstWord(std::string reason) {
  if (auto colon = reason.find(": "); colon != std::string::npos && colon + 2 < reason.size()) {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    reason[colon + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[colon + 2])));
  }
  return reason;
}

// One attempt on one resolved address; the socket, or why it failed.
core::Result<int> TryListen(const addrinfo& ai) {
  int sock = socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (sock < 0) {
    return core::Fail(core::SystemError("socket", errno));
  }
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // No SO_REUSEPORT: a second daemon on the same port must fail to bind.
  if (ai.ai_family == AF_INET6) {
    int off = 0;  // "::" serves IPv4 too
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (bind(sock, ai.ai_addr, ai.ai_addrlen) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    close(sock);
    return core::Fail(core::SystemError("bind", err));
  }
  if (listen(sock, kListenBacklog) != 0) {
    const int err = errno;
    close(sock);
    return core::Fail(core::SystemError("listen", err));
  }
  return sock;
}

core::Result<int> ListenOnHost(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return core::Fail(core::Error(core::Sprintf("lookup %s: %s", host, gai_strerror(rc))));
  }
  core::Result<int> out = core::Fail(core::Error("no address to listen on"));
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Each failure replaces the one before, so when no address works the caller gets the reason of
    // the last one tried.
    out = TryListen(*ai);
    if (out) {
      break;
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

core::Result<int> ListenOn(std::string_view addr) {
  auto parsed = ParseListenAddress(addr);
  if (!parsed) {
    return core::Fail(core::Errorf("listen tcp %s: %w", addr, parsed.error()));
  }
  core::Result<int> sock = core::Fail(core::Error("not tried"));
  if (parsed->host.empty()) {
    // When both attempts fail, the error of the IPv4 one is reported.
    sock = ListenOnHost("::", parsed->port);
    if (!sock) {
      sock = ListenOnHost("0.0.0.0", parsed->port);  // no IPv6 here: every IPv4 address
    }
  } else {
    sock = ListenOnHost(parsed->host, parsed->port);
  }
  if (!sock) {
    return core::Fail(core::Error(core::Sprintf("listen tcp %s: %s", addr, LowerFirstWord(sock.error().Message()))));
  }
  return sock;
}

}  // namespace quenzo::http
