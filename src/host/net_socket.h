// TCP and UDP sockets for the daemon's own network services and probes (the
// bandwidth test, the TCP port probe): addresses of both families, names
// resolved through the system's resolver, connects bounded in time and
// cancellable, and the blocking calls of a data path that Shutdown wakes at
// once from any thread.
//
// Every socket is close-on-exec. Errors name the call and the system's text
// ("connect: Connection refused", "read: Connection reset by peer").
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quenzo::host {

// An IP address (IPv4 or IPv6) and a port.
class SocketAddress {
 public:
  SocketAddress() = default;
  // A numeric address ("192.0.2.1", "2001:db8::1", "fe80::1%eth0"); nullopt
  // for anything else, host names included.
  static std::optional<SocketAddress> FromLiteral(std::string_view ip, int port);
  static SocketAddress FromRaw(const sockaddr* sa, socklen_t len);
  // Every address of the family: "0.0.0.0" or "::".
  static SocketAddress Any(int family, int port);

  bool valid() const { return len_ != 0; }
  int Family() const { return storage_.ss_family; }
  // The address as text; an IPv4-mapped IPv6 address is written as IPv4.
  std::string Host() const;
  int Port() const;
  void SetPort(int port);
  // "192.0.2.1:2000", "[2001:db8::1]:2000".
  std::string String() const;
  // The same IP address, whatever the port; an IPv4-mapped IPv6 address
  // equals its IPv4 address.
  bool SameHost(const SocketAddress& other) const;
  // The address in the family of a socket of that family: an IPv4 address
  // becomes IPv4-mapped for an IPv6 socket; nullopt when it cannot be said
  // (an IPv6 address for an IPv4 socket).
  std::optional<SocketAddress> ForFamily(int family) const;

  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const { return len_; }

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
};

// "HOST:PORT", with HOST in square brackets when it holds a colon (IPv6).
std::string JoinHostPort(std::string_view host, int port);

// The addresses of a host name or numeric address, in the resolver's order.
// Errors: "lookup NAME: <resolver's text>".
core::Result<std::vector<SocketAddress>> Resolve(std::string_view host, int port);

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Wakes every call blocked on the socket, from any thread: reads see the
  // end, writes and accepts fail. The descriptor stays open until Close or
  // the destructor, so no other thread can find it reused.
  void Shutdown() const;
  // Ends the sending side only: the peer reads the end of the stream after
  // what was written.
  void ShutdownWrite() const;
  void Close();
  // Hands the descriptor to the caller, who closes it from now on (an event
  // loop's acceptor that takes a listener over); the socket is empty.
  int Release() { return std::exchange(fd_, -1); }

  core::Result<SocketAddress> LocalAddress() const;
  core::Result<SocketAddress> PeerAddress() const;
  // SO_RCVBUF (or SO_RCVBUFFORCE as root, beyond the system's cap).
  core::Result<void> SetReceiveBuffer(int bytes) const;
  // Blocking calls give up after this long with EAGAIN, so a loop can look at
  // its stop condition; 0 restores waiting without end.
  core::Result<void> SetTimeouts(std::chrono::milliseconds receive, std::chrono::milliseconds send) const;

  // Stream sockets. Read returns 0 at the end of the stream; a time-out
  // (SetTimeouts) is an error with ErrorKind::kUnavailable.
  core::Result<std::size_t> Read(std::span<char> buffer) const;
  // Writes all bytes unless stop is requested or the deadline passes first
  // (both looked at when a send times out, see SetTimeouts) or the socket
  // fails; the bytes written.
  core::Result<std::size_t> WriteAll(
      std::string_view bytes, std::stop_token stop = {},
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) const;

 private:
  int fd_ = -1;
};

// True for the time-out error of a blocking call (SetTimeouts).
bool IsTimeout(const core::Error& e);

struct ListenOptions {
  int backlog = 128;
  // Accept never blocks: the caller polls the listener first.
  bool non_blocking = false;
  // An IPv6 socket takes IPv6 clients only. Without it an IPv6 "any" address
  // takes IPv4 clients too.
  bool v6_only = false;
};

// A TCP listener on the address.
// Errors: "listen tcp ADDR: bind: Address already in use".
core::Result<Socket> ListenTCP(const SocketAddress& addr, ListenOptions options = {});

// A listen address as an administrator writes it (the daemon's options, a
// service's port): ":PORT", "HOST:PORT" or "[V6]:PORT"; an IPv6 address
// takes its brackets, so that "::1:80" is no guess.
struct ListenAddress {
  std::string host;  // without brackets; empty: every address
  int port = 0;
};
// Errors: "missing port in address", "too many colons in address",
// "invalid port \"x\"".
core::Result<ListenAddress> ParseListenAddress(std::string_view addr);

// The listeners for an address as an administrator writes it: ":PORT" and
// "[::]:PORT" are every IPv4 and IPv6 address (one dual-stack socket, or
// IPv4 alone where the host has no IPv6); "HOST:PORT" and "[V6]:PORT" every
// address HOST resolves to, one socket each, IPv6 ones v6-only so both
// families can bind (an address of a family the host lacks is passed over
// while another one listens). Port 0 picks a free port, the same for every
// socket. Errors name the address as given: "listen tcp HOST:PORT: bind:
// ...", "listen tcp 8282: missing port in address", "listen tcp :x: invalid
// port \"x\"", "listen tcp NAME:1: lookup NAME: ...".
core::Result<std::vector<Socket>> ListenTCP(std::string_view addr, ListenOptions options = {});
// Blocks until a client connects; fails once the listener is shut down.
core::Result<Socket> Accept(const Socket& listener, SocketAddress* peer = nullptr);

// Connects to one address within the time-out or until stop. Errors: "dial
// tcp ADDR: connect: Connection refused", "dial tcp ADDR: i/o timeout",
// "dial tcp ADDR: operation was canceled".
core::Result<Socket> ConnectTCP(const SocketAddress& to, std::chrono::milliseconds timeout, std::stop_token stop = {});

// A UDP socket bound to the address (port 0: the system picks one); an IPv6
// "any" address takes IPv4 datagrams too. Kernel receive times are turned
// on.
core::Result<Socket> BindUDP(const SocketAddress& addr);

// One datagram to send: its bytes.
using OutDatagram = std::span<const char>;

// Sends datagrams to one destination in one system call where it can. With
// `from`, each leaves from that local address (the address a client reached
// the service on), whatever the routing table would pick. Returns how many
// were sent; an error only when the first one failed.
core::Result<std::size_t> SendDatagrams(const Socket& s, const SocketAddress& to, std::span<const OutDatagram> batch,
                                        const SocketAddress* from = nullptr);

// One slot for a received datagram.
struct InDatagram {
  std::span<char> buffer;  // where its front is written (set by the caller)
  std::size_t size = 0;    // its whole length, which may exceed the buffer
  bool truncated = false;  // only its first buffer.size() bytes were kept
  SocketAddress from;
  std::int64_t arrival_unix_nanos = 0;  // the kernel's receive time (wall clock)
};

// Blocks for the first datagram, then takes what else is queued, up to the
// slots given; the number filled. A time-out (SetTimeouts) is an error with
// ErrorKind::kUnavailable; a socket shut down returns 0.
core::Result<std::size_t> ReceiveDatagrams(const Socket& s, std::span<InDatagram> slots);

}  // namespace quenzo::host
