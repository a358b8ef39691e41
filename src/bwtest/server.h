// The bandwidth-test server: control connections on a TCP port, test
// datagrams on the UDP port of the same number, any number of sessions up
// to a bound, reports to each client every 300 ms.
//
// Anyone who reaches the port may ask for a test, so the server is built
// never to be a traffic source for somebody else:
//  - it sends UDP only to the IP address of the session's control
//    connection (the TCP handshake proves the client owns it), from the
//    local address that connection reached; datagrams from any other
//    address count for no session and teach it nothing;
//  - a session id in use is refused, never taken over;
//  - what one session may ask is bounded by the settings: the rate the
//    server sends at, how long it sends (an endless test included), and how
//    many sessions run at once; a control connection must send its request
//    within kHandshakeTimeout;
//  - with allow_anonymous off, a request must carry the user name and
//    password of an enabled account, checked through the daemon's login
//    throttle.
//
// Threads: the accept loop, the UDP receiver, one control thread per
// connection, and per session a report thread and at most one sender. A
// TCP-mode connection has one reader, the control thread, which counts the
// test data and finds the control lines between the blocks. Locks: mu_ over
// the running state and sockets, sessions_mu_ over the session table; the
// counters are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "bwtest/records.h"
#include "core/error.h"
#include "core/task_group.h"
#include "host/net_socket.h"

namespace quenzo::bwtest {

// The built-in values of the limits a setting of 0 stands for.
inline constexpr int kDefaultMaxSessions = 10;
inline constexpr int kDefaultMaxDuration = 600;                      // seconds
inline constexpr std::int64_t kDefaultMaxBandwidth = 1'000'000'000;  // 1 Gbit/s
// Connections that have not sent their request yet, at most.
inline constexpr int kMaxPendingConnections = 32;
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// After its lifetime (duration + 2 s; a duration the server cut to its limit
// ends at the cut, which the accept line tells) a session still counts what arrives
// until the client's stop line, but for this long at most.
inline constexpr std::chrono::seconds kSessionLinger{5};

// Checks a client's credentials; an error is refused with its message.
using Authenticator = std::function<core::Result<void>(const host::SocketAddress& peer, std::string_view username,
                                                       std::string_view password)>;

// The limits in force for a configuration (0 replaced by the defaults).
int MaxSessions(const ServerConfig& c);
int MaxDuration(const ServerConfig& c);
std::int64_t MaxBandwidth(const ServerConfig& c);

// A request as the server runs it: the session id made when empty, packet
// size 0 or less 1472 then within 64..65507, duration below 0 10 s and 0
// (endless) or above the limit the limit, the rate the client asked for
// within the server's limit (none asked: the limit).
SessionHandshake NormalizeRequest(SessionHandshake request, const ServerConfig& config);

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The configuration used by the next Start (the manager stops the server
  // first).
  void SetConfig(ServerConfig config);
  void SetAuthenticator(Authenticator auth);

  // Binds TCP and UDP on listen_addr:port and serves. Succeeds at once when
  // running. Errors: "failed to bind BwTest TCP listener on %s: %w",
  // "failed to resolve BwTest UDP address: %w", "failed to bind BwTest UDP
  // listener on %s: %w"; the server then holds no socket.
  core::Result<void> Start();
  // Takes new settings, or refuses them with Start's errors and leaves the
  // server as it was (running or not, on its old settings). A running
  // server on the same address and port keeps its sockets and sessions: the
  // limits and the anonymous switch apply from the next request on. A new
  // address or port is bound before the old sockets close, so a refusal
  // never takes the running server down; one the running server itself
  // holds (the same port) is tried after closing them, and they are bound
  // again when it is refused.
  core::Result<void> Reconfigure(ServerConfig next);
  // Closes the sockets and ends every session; the totals stay.
  void Stop();
  ServerStatus Status() const;
  // The TCP port bound while running (the configured one, or the system's
  // pick for port 0), else 0.
  int BoundPort() const;

  struct Session;

 private:
  // The sockets of a server, bound and not yet served.
  struct Bound {
    host::Socket listener;
    host::Socket udp;
    int port = 0;  // the TCP (and UDP) port bound
  };
  static core::Result<Bound> Bind(const ServerConfig& config);
  // Serves what was bound; under mu_, while not running.
  void ServeLocked(Bound bound);
  void AcceptLoop(std::stop_token stop);
  void ReceiveLoop(std::stop_token stop);
  void Serve(host::Socket conn, const host::SocketAddress& peer, std::stop_token stop);
  // Checks and registers a session; the reject message when refused.
  std::string Admit(const std::shared_ptr<Session>& s, const SessionHandshake& raw);
  void Remove(const std::shared_ptr<Session>& s);
  void ReportLoop(const std::shared_ptr<Session>& s, std::stop_token lifetime);
  void UDPSender(const std::shared_ptr<Session>& s, std::stop_token lifetime);
  void TCPSender(const std::shared_ptr<Session>& s, std::stop_token lifetime);

  mutable std::mutex mu_;
  ServerConfig config_;
  Authenticator auth_;
  bool running_ = false;
  int bound_port_ = 0;
  std::shared_ptr<host::Socket> listener_;
  std::shared_ptr<host::Socket> udp_;
  std::unique_ptr<core::TaskGroup> tasks_;  // accept loop, receiver, connections

  mutable std::shared_mutex sessions_mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Session>> by_hash_;
  std::atomic<int> pending_{0};

  std::atomic<std::int64_t> total_served_{0};
  std::atomic<std::int64_t> total_bytes_{0};
};

}  // namespace quenzo::bwtest
