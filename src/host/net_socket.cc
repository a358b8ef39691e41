/*
 * Wraps the system's IPv4 and IPv6 sockets: addresses, name lookup, TCP listening, accepting and
 * dialling, and UDP in batches. Text becomes a socket address either as a numeric literal or
 * through a lookup, and the address then goes to the listen, dial or bind functions, which hand
 * back an owning Socket. IPv4 addresses mapped into IPv6 are treated as the IPv4 addresses they
 * carry, so a dual-stack socket and a plain one agree on who the peer is. Failed calls become
 * errors built from errno, and the would-block ones get a kind of their own, by which callers
 * recognise a time-out.
 */
#include "host/net_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "core/format.h"

namespace quenzo::host {

namespace {

using Clock = std::chrono::steady_clock;

// The most datagrams one system call sends or receives.
constexpr std::size_t kMaxBatch = 64;

// A socket time-out and an empty non-blocking socket both show as EAGAIN. The kUnavailable kind
// given here is what IsTimeout looks for, so errors of calls that may time out have to be made
// through this function.
core::Error CallError(std::string_view call, int err) {
  core::Error e = core::SystemError(call, err);
  if (err == EAGAIN || err == EWOULDBLOCK) {
    return std::move(e).WithKind(core::ErrorKind::kUnavailable);
  }
  return e;
}

bool IsMapped(const sockaddr_in6& a) { return IN6_IS_ADDR_V4MAPPED(&a.sin6_addr); }

// The IPv4 address of an IPv4 or IPv4-mapped address, in network order.
std::optional<in_addr> V4Of(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IsMapped(*a6)) {
      // A mapped address is ::ffff:a.b.c.d: the IPv4 part is the last 4 of the 16 bytes, so it
      // starts at offset 12 and is in network order already.
      in_addr v4{};
      std::memcpy(&v4, a6->sin6_addr.s6_addr + 12, 4);
      return v4;
    }
  }
  return std::nullopt;
}

// For options the caller can do without: a failure is not reported. Where the result matters,
// setsockopt is called directly, as in SetReceiveBuffer.
void SetInt(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

// The stop callback of ConnectTCP. It may run on whatever thread requests the stop, so it does no
// more than make the eventfd readable, which ends the poll there.
struct WakeFd {
  int fd;
  void operator()() const noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
};

}  // namespace

// The numeric flags keep getaddrinfo from asking any name service, so a host name fails at once
// instead of blocking. An IPv6 literal may carry a scope, such as "fe80::1%eth0".
std::optional<SocketAddress> SocketAddress::FromLiteral(std::string_view ip, int port) {
  if (port < 0 || port > 65535 || ip.empty() || ip.size() > 64) {
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string host(ip);
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
    return std::nullopt;
  }
  // Copies the address out, which has to happen before the list that owns it is freed.
  SocketAddress out = FromRaw(res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  return out;
}

// Copies len bytes. A null pointer, a zero length or one larger than the storage gives a
// default-constructed address instead of an error, so callers check valid().
SocketAddress SocketAddress::FromRaw(const sockaddr* sa, socklen_t len) {
  SocketAddress out;
  if (sa == nullptr || len == 0 || len > sizeof out.storage_) {
    return out;
  }
  std::memcpy(&out.storage_, sa, len);
  out.len_ = len;
  return out;
}

// Any family other than AF_INET6 gives the IPv4 wildcard. The port is cut to 16 bits without a
// check, so the caller keeps it within 0 to 65535; 65536 would become 0.
SocketAddress SocketAddress::Any(int family, int port) {
  SocketAddress out;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    return FromRaw(reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return FromRaw(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// A mapped IPv4 address comes out in plain dotted form, so a peer reads the same whether it
// reached a dual-stack or an IPv4 socket. An invalid address or another family gives an empty
// string.
std::string SocketAddress::Host() const {
  if (!valid()) {
    return {};
  }
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (auto v4 = V4Of(raw())) {
    ::inet_ntop(AF_INET, &*v4, buf, sizeof buf);
    return buf;
  }
  if (Family() == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    ::inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    std::string text = buf;
    // A link-local address means nothing without its link, so the scope is added as "%eth0", or as
    // the bare index, such as "%7", when the interface has no name any more.
    if (a6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      text += '%';
      text +=
          ::if_indextoname(a6->sin6_scope_id, name) != nullptr ? std::string(name) : std::to_string(a6->sin6_scope_id);
    }
    return text;
  }
  return {};
}

int SocketAddress::Port() const {
  if (Family() == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  }
  if (Family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return 0;
}

// Writes the port in place, in network order. An address of another family is left as it is.
void SocketAddress::SetPort(int port) {
  const auto p = htons(static_cast<std::uint16_t>(port));
  if (Family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = p;
  } else if (Family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = p;
  }
}

std::string SocketAddress::String() const { return JoinHostPort(Host(), Port()); }

// Compares addresses alone; ports and scope ids take no part. A mapped address equals the plain
// IPv4 address it carries, while an IPv4 address and a real IPv6 address differ. An invalid
// address equals nothing, not even another invalid one.
bool SocketAddress::SameHost(const SocketAddress& other) const {
  if (!valid() || !other.valid()) {
    return false;
  }
  auto a4 = V4Of(raw());
  auto b4 = V4Of(other.raw());
  if (a4 || b4) {
    return a4 && b4 && a4->s_addr == b4->s_addr;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
  const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage_);
  return std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
}

// Gives the same endpoint in the form a socket of that family takes. IPv4 becomes mapped IPv6 and
// mapped IPv6 becomes IPv4, both keeping the port; a real IPv6 address has no IPv4 form and gives
// nullopt.
std::optional<SocketAddress> SocketAddress::ForFamily(int family) const {
  if (!valid()) {
    return std::nullopt;
  }
  // A mapped address does not return here even for AF_INET6: it is rebuilt below from its IPv4
  // part and port, which leaves scope and flow fields zero.
  if (family == Family() && !(family == AF_INET6 && IsMapped(*reinterpret_cast<const sockaddr_in6*>(&storage_)))) {
    return *this;
  }
  auto v4 = V4Of(raw());
  if (family == AF_INET && v4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = *v4;
    a.sin_port = htons(static_cast<std::uint16_t>(Port()));
    return FromRaw(reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (family == AF_INET6 && v4) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    // Ten zero bytes, two of 0xff, then the four IPv4 bytes: the mapped form.
    a.sin6_addr.s6_addr[10] = 0xff;
    a.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(a.sin6_addr.s6_addr + 12, &*v4, 4);
    a.sin6_port = htons(static_cast<std::uint16_t>(Port()));
    return FromRaw(reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (family == AF_INET6) {
    return *this;
  }
  return std::nullopt;
}

// A colon in the host marks an IPv6 address, which needs brackets to keep the port apart: "::1"
// and 80 give "[::1]:80", "localhost" and 80 give "localhost:80". The host must come without
// brackets, or it gets a second pair.
std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) {
    return core::Sprintf("[%s]:%d", host, port);
  }
  return core::Sprintf("%s:%d", host, port);
}

// A literal is answered without a lookup; a name may block for as long as the resolver takes. The
// addresses keep the resolver's order, and a successful result holds at least one.
core::Result<std::vector<SocketAddress>> Resolve(std::string_view host, int port) {
  if (auto literal = SocketAddress::FromLiteral(host, port)) {
    return std::vector<SocketAddress>{*literal};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list each address once per type, as stream, datagram
  // and raw.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string name(host);
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM only says that the cause is in errno; the other codes have texts of their own.
    const char* text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return core::Fail(core::Errorf(core::ErrorKind::kNotFound, "lookup %s: %s", name, text));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    out.push_back(SocketAddress::FromRaw(ai->ai_addr, ai->ai_addrlen));
  }
  ::freeaddrinfo(res);
  if (out.empty()) {
    return core::Fail(core::Errorf(core::ErrorKind::kNotFound, "lookup %s: no such host", name));
  }
  return out;
}

Socket::Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

// The old descriptor is closed before the new one is taken, and the source is left at -1 so that
// one owner closes it. Without the self check, moving a socket onto itself would close it.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Socket::~Socket() { Close(); }

// Ends both directions but keeps the descriptor, so a thread blocked in Read on a connection
// returns while the number cannot yet be reused for another file. Close is still needed
// afterwards.
void Socket::Shutdown() const {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
  }
}

// The peer reads an end of stream, while this side can still read its answer.
void Socket::ShutdownWrite() const {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_WR);
  }
}

void Socket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

core::Result<SocketAddress> Socket::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return core::Fail(CallError("getsockname", errno));
  }
  return SocketAddress::FromRaw(reinterpret_cast<sockaddr*>(&ss), len);
}

core::Result<SocketAddress> Socket::PeerAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return core::Fail(CallError("getpeername", errno));
  }
  return SocketAddress::FromRaw(reinterpret_cast<sockaddr*>(&ss), len);
}

// SO_RCVBUFFORCE may go beyond the system's limit but needs a privilege. The fallback is silently
// capped at that limit, so success does not mean the full size was granted.
core::Result<void> Socket::SetReceiveBuffer(int bytes) const {
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) {
    return {};
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return core::Fail(CallError("setsockopt SO_RCVBUF", errno));
  }
  return {};
}

// Splits each duration into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero
// means waiting without a limit. After a time-out, Read fails with an error that IsTimeout
// accepts, whereas WriteAll tries again.
core::Result<void> Socket::SetTimeouts(std::chrono::milliseconds receive, std::chrono::milliseconds send) const {
  for (auto [name, d] : {std::pair{SO_RCVTIMEO, receive}, std::pair{SO_SNDTIMEO, send}}) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, name, &tv, sizeof tv) != 0) {
      return core::Fail(CallError("setsockopt", errno));
    }
  }
  return {};
}

// One receive, which may bring less than the buffer holds. On a stream, 0 for a non-empty buffer
// means the peer has finished sending.
core::Result<std::size_t> Socket::Read(std::span<char> buffer) const {
  while (true) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return core::Fail(CallError("read", errno));
    }
  }
}

// A stop or a passed deadline is not an error: the result is then the count sent so far, and the
// caller must compare it with the size. Both are looked at between sends only, so a blocked send
// has to end through the send time-out of SetTimeouts. A real failure returns the error without
// the count.
core::Result<std::size_t> Socket::WriteAll(std::string_view bytes, std::stop_token stop,
                                           Clock::time_point deadline) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (stop.stop_requested() || Clock::now() >= deadline) {
      return done;
    }
    // MSG_NOSIGNAL turns a connection closed by the peer into EPIPE; without it SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;  // a send time-out: look at stop again
    }
    return core::Fail(CallError("write", n < 0 ? errno : EPIPE));
  }
  return done;
}

bool IsTimeout(const core::Error& e) { return e.Is(core::ErrorKind::kUnavailable); }

namespace {

// One listening socket; err gets the failing call's errno.
core::Result<Socket> ListenOne(const SocketAddress& addr, const ListenOptions& options, std::string_view where,
                               int& err) {
  const int flags = SOCK_STREAM | SOCK_CLOEXEC | (options.non_blocking ? SOCK_NONBLOCK : 0);
  Socket s(::socket(addr.Family(), flags, 0));
  // errno is saved before the error text is built, since later calls may change it. The callers
  // choose between address families by this value, and it is set to 0 on success.
  err = errno;
  if (!s.valid()) {
    return core::Fail(core::Errorf("%s: %w", where, CallError("socket", err)));
  }
  // Set before bind, where it counts: it lets a restarted program take its port again while old
  // connections are still in TIME_WAIT.
  SetInt(s.fd(), SOL_SOCKET, SO_REUSEADDR, 1);
  if (addr.Family() == AF_INET6) {
    // Set either way, so the system-wide default for IPV6_V6ONLY does not decide what the socket
    // accepts.
    SetInt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, options.v6_only ? 1 : 0);
  }
  if (::bind(s.fd(), addr.raw(), addr.size()) != 0) {
    err = errno;
    return core::Fail(core::Errorf("%s: %w", where, CallError("bind", err)));
  }
  if (::listen(s.fd(), options.backlog) != 0) {
    err = errno;
    return core::Fail(core::Errorf("%s: %w", where, CallError("listen", err)));
  }
  err = 0;
  return s;
}

// The host has no address of the family (no IPv6 at all, or none on the
// link a name resolved to).
bool FamilyMissing(int err) { return err == EAFNOSUPPORT || err == EADDRNOTAVAIL; }

}  // namespace

core::Result<Socket> ListenTCP(const SocketAddress& addr, ListenOptions options) {
  int err = 0;
  return ListenOne(addr, options, "listen tcp " + addr.String(), err);
}

// Splits "host:port" without resolving the host. "[::1]:80" gives "::1" and 80, and ":80" gives an
// empty host. "::1:80" is refused: cut at its last colon, it leaves the host "::1", which still
// has colons and no brackets.
core::Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  std::string_view host;
  std::string_view port_text;
  if (addr.starts_with('[')) {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return core::Fail(core::Invalid("missing port in address"));
    }
    host = addr.substr(1, close - 1);
    port_text = addr.substr(close + 2);
  } else {
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return core::Fail(core::Invalid("missing port in address"));
    }
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return core::Fail(core::Invalid("too many colons in address"));
    }
    port_text = addr.substr(colon + 1);
  }
  int port = -1;
  // from_chars stops at the first character that is no digit, so the end pointer has to be checked
  // to refuse "80x". "-1" parses and then fails the range, and a number too large for int sets ec.
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return core::Fail(core::Invalid("invalid port %q", port_text));
  }
  return ListenAddress{std::string(host), port};
}

// An empty host gives one socket for both families; a name gives one socket per distinct address.
// Any failure other than a missing family fails the whole call, and the sockets opened until then
// close with the vector.
core::Result<std::vector<Socket>> ListenTCP(std::string_view addr, ListenOptions options) {
  const std::string where = core::Sprintf("listen tcp %s", addr);
  auto parsed = ParseListenAddress(addr);
  if (!parsed) {
    return core::Fail(core::Errorf("%s: %w", where, parsed.error()));
  }
  const int port = parsed->port;
  // "::" is every address, as an empty host is.
  const std::string_view host = parsed->host == "::" ? std::string_view() : std::string_view(parsed->host);
  std::vector<Socket> out;
  int err = 0;
  if (host.empty()) {
    options.v6_only = false;
    auto dual = ListenOne(SocketAddress::Any(AF_INET6, port), options, where, err);
    // Only a kernel without IPv6 leads on to the IPv4 socket. Other errors, such as a port in use,
    // are returned as they are.
    if (dual || err != EAFNOSUPPORT) {
      if (!dual) {
        return core::Fail(dual.error());
      }
      out.push_back(std::move(*dual));
      return out;
    }
    auto v4 = ListenOne(SocketAddress::Any(AF_INET, port), options, where, err);
    if (!v4) {
      return core::Fail(v4.error());
    }
    out.push_back(std::move(*v4));
    return out;
  }
  auto resolved = Resolve(host, port);
  if (!resolved) {
    return core::Fail(core::Errorf("%s: %w", where, resolved.error()));
  }
  // Each address gets a socket of its own, so an IPv6 one must not take IPv4 connections as well.
  options.v6_only = true;
  std::optional<core::Error> missing;
  std::vector<SocketAddress> bound;
  for (SocketAddress a : *resolved) {
    if (std::any_of(bound.begin(), bound.end(), [&](const SocketAddress& b) { return b.String() == a.String(); })) {
      continue;  // a hosts file may list a name twice
    }
    bound.push_back(a);
    // With port 0 the kernel picks a port for the first socket, and the others must follow: if the
    // first got 40123, the second binds 40123 too. The copy in bound was stored before this
    // change, so the duplicate check still compares the addresses as resolved.
    if (port == 0 && !out.empty()) {
      if (auto first = out.front().LocalAddress()) {
        a.SetPort(first->Port());
      }
    }
    auto s = ListenOne(a, options, where, err);
    if (s) {
      out.push_back(std::move(*s));
    } else if (FamilyMissing(err)) {
      missing = s.error();
    } else {
      return core::Fail(s.error());
    }
  }
  if (out.empty()) {
    // A missing family is an error only when no address could be used.
    return core::Fail(missing ? *missing : core::Errorf("%s: no address", where));
  }
  return out;
}

// An interrupted call and a client that gave up before being accepted (ECONNABORTED) are passed
// over, as neither says anything about the listener. On a non-blocking listener with nobody
// waiting, the error satisfies IsTimeout. The accepted socket is blocking even then, since Linux
// does not hand the flag down.
core::Result<Socket> Accept(const Socket& listener, SocketAddress* peer) {
  while (true) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (peer != nullptr) {
        *peer = SocketAddress::FromRaw(reinterpret_cast<sockaddr*>(&ss), len);
      }
      SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
      return Socket(fd);
    }
    if (errno != EINTR && errno != ECONNABORTED) {
      return core::Fail(CallError("accept", errno));
    }
  }
}

// Connects without blocking, so that the wait can end by time-out or stop as well as by the
// connection, and makes the socket blocking again before returning it. A timeout of zero or less
// fails without waiting.
core::Result<Socket> ConnectTCP(const SocketAddress& to, std::chrono::milliseconds timeout, std::stop_token stop) {
  const std::string where = "dial tcp " + to.String();
  if (stop.stop_requested()) {
    return core::Fail(core::Errorf("%s: operation was canceled", where));
  }
  Socket s(::socket(to.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) {
    return core::Fail(core::Errorf("%s: %w", where, CallError("socket", errno)));
  }
  if (::connect(s.fd(), to.raw(), to.size()) != 0 && errno != EINPROGRESS) {
    return core::Fail(core::Errorf("%s: %w", where, CallError("connect", errno)));
  }
  // Declared before on_stop, so it is destroyed after it: the callback's destructor waits for a
  // running callback, which therefore cannot write to a closed descriptor. Without an eventfd the
  // dial still works, but a stop is noticed only once poll returns.
  Socket wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<WakeFd>> on_stop;
  if (wake.valid() && stop.stop_possible()) {
    on_stop.emplace(stop, WakeFd{wake.fd()});
  }
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Rounded up, so that a rest of 0.3 ms waits 1 ms instead of spinning with 0. The cap at 1 <<
    // 30 below keeps a long timeout within poll's int; the loop then works out the rest anew.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return core::Fail(core::Errorf("%s: i/o timeout", where));
    }
    std::array<pollfd, 2> fds{pollfd{s.fd(), POLLOUT, 0}, pollfd{wake.fd(), POLLIN, 0}};
    int n = ::poll(fds.data(), wake.valid() ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (stop.stop_requested()) {
      return core::Fail(core::Errorf("%s: operation was canceled", where));
    }
    if (n <= 0 || fds[0].revents == 0) {
      continue;
    }
    // Readiness only says that the attempt has ended; SO_ERROR says how, with 0 for a connection
    // and otherwise an errno such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      return core::Fail(core::Errorf("%s: %w", where, CallError("connect", err)));
    }
    ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) & ~O_NONBLOCK);
    SetInt(s.fd(), IPPROTO_TCP, TCP_NODELAY, 1);
    return s;
  }
}

// An IPv6 socket is made dual-stack, so the IPv6 wildcard receives IPv4 datagrams too, with mapped
// senders. The timestamp option makes the kernel attach the arrival time that ReceiveDatagrams
// picks up.
core::Result<Socket> BindUDP(const SocketAddress& addr) {
  const std::string where = "listen udp " + addr.String();
  Socket s(::socket(addr.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) {
    return core::Fail(core::Errorf("%s: %w", where, CallError("socket", errno)));
  }
  if (addr.Family() == AF_INET6) {
    SetInt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
  }
  SetInt(s.fd(), SOL_SOCKET, SO_TIMESTAMPNS, 1);
  if (::bind(s.fd(), addr.raw(), addr.size()) != 0) {
    return core::Fail(core::Errorf("%s: %w", where, CallError("bind", errno)));
  }
  return s;
}

namespace {

// The control message that makes a datagram leave from `from`.
std::size_t SourceControl(const Socket& s, const SocketAddress& from, char* buf, std::size_t room) {
  // The socket's own family decides the kind of message, not that of from: an IPv4 source on an
  // IPv6 socket has to go in mapped form. A result of 0 means no message could be made, and the
  // datagrams then go out with the source the kernel picks.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  msghdr m{};
  m.msg_control = buf;
  if (ss.ss_family == AF_INET6) {
    auto f6 = from.ForFamily(AF_INET6);
    if (!f6 || room < CMSG_SPACE(sizeof(in6_pktinfo))) {
      return 0;
    }
    m.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    // cmsg_len leaves out the trailing padding that CMSG_SPACE counts: on 64-bit Linux the 20
    // bytes of in6_pktinfo give a length of 36 and a space of 40.
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(f6->raw())->sin6_addr;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return m.msg_controllen;
  }
  auto f4 = from.ForFamily(AF_INET);
  if (!f4 || room < CMSG_SPACE(sizeof(in_pktinfo))) {
    return 0;
  }
  m.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  // The interface index stays 0, which leaves the choice of interface to routing.
  in_pktinfo info{};
  info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(f4->raw())->sin_addr;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return m.msg_controllen;
}

}  // namespace

// Sends in calls of at most kMaxBatch: 150 datagrams go as 64, 64 and 22. The result may be less
// than the batch, and an error is returned only when nothing was sent. A caller that goes on from
// the first unsent datagram gets the error that stopped this call, if it still holds.
core::Result<std::size_t> SendDatagrams(const Socket& s, const SocketAddress& to, std::span<const OutDatagram> batch,
                                        const SocketAddress* from) {
  // Sized for the larger IPv6 form, so the IPv4 one fits too. All messages share it, since sending
  // only reads it.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  const std::size_t control_len = from != nullptr ? SourceControl(s, *from, control, sizeof control) : 0;
  std::size_t sent = 0;
  while (sent < batch.size()) {
    const std::size_t n = std::min(batch.size() - sent, kMaxBatch);
    std::array<mmsghdr, kMaxBatch> msgs{};
    std::array<iovec, kMaxBatch> iov{};
    for (std::size_t i = 0; i < n; ++i) {
      const OutDatagram& d = batch[sent + i];
      iov[i].iov_base = const_cast<char*>(d.data());
      iov[i].iov_len = d.size();
      msghdr& h = msgs[i].msg_hdr;
      h.msg_name = const_cast<sockaddr*>(to.raw());
      h.msg_namelen = to.size();
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      if (control_len > 0) {
        h.msg_control = control;
        h.msg_controllen = control_len;
      }
    }
    int r = ::sendmmsg(s.fd(), msgs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (sent == 0) {
        return core::Fail(CallError("sendto", errno));
      }
      return sent;
    }
    sent += static_cast<std::size_t>(r);
    if (static_cast<std::size_t>(r) < n) {
      return sent;
    }
  }
  return sent;
}

// MSG_WAITFORONE waits for the first datagram, then takes only what is already queued, up to
// kMaxBatch or the number of slots. Slots past the returned count are left untouched. The buffers
// belong to the caller.
core::Result<std::size_t> ReceiveDatagrams(const Socket& s, std::span<InDatagram> slots) {
  const std::size_t n = std::min(slots.size(), kMaxBatch);
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iov{};
  std::array<sockaddr_storage, kMaxBatch> from{};
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in6_pktinfo)) + 64;
  // One block per thread, kept off the stack and usable without a lock. On 64-bit Linux each
  // message gets 32 + 40 + 64 = 136 bytes.
  alignas(cmsghdr) static thread_local char control[kMaxBatch][kControl];
  for (std::size_t i = 0; i < n; ++i) {
    iov[i].iov_base = slots[i].buffer.data();
    iov[i].iov_len = slots[i].buffer.size();
    msghdr& h = msgs[i].msg_hdr;
    h.msg_name = &from[i];
    h.msg_namelen = sizeof from[i];
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_control = control[i];
    h.msg_controllen = kControl;
  }
  int r = 0;
  // MSG_TRUNC: each length is the datagram's own, even where the slot
  // took only its front (a receiver that reads only headers).
  while ((r = ::recvmmsg(s.fd(), msgs.data(), static_cast<unsigned>(n), MSG_WAITFORONE | MSG_TRUNC, nullptr)) < 0 &&
         errno == EINTR) {
  }
  if (r < 0) {
    return core::Fail(CallError("read", errno));
  }
  for (int i = 0; i < r; ++i) {
    InDatagram& slot = slots[static_cast<std::size_t>(i)];
    const msghdr& h = msgs[static_cast<std::size_t>(i)].msg_hdr;
    // May exceed the buffer: a 1500-byte datagram in a 128-byte slot gives size 1500 and truncated
    // set, with only 128 bytes stored. Code that reads the buffer must not go by size alone.
    slot.size = msgs[static_cast<std::size_t>(i)].msg_len;
    slot.truncated = slot.size > slot.buffer.size();
    slot.from = SocketAddress::FromRaw(reinterpret_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
    // Cleared first because slots are reused; 0 stays when the kernel attached no timestamp.
    slot.arrival_unix_nanos = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
        slot.arrival_unix_nanos = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
      }
    }
  }
  return static_cast<std::size_t>(r);
}

}  // namespace quenzo::host
