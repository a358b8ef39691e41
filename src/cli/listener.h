// What the Telnet-style and SSH command servers share: the listen address
// and its sockets, the accept loop, one thread per connection, the bound on
// connections still in their login phase, and Start/Stop/SetAddr.
//
// Start binds and then serves in the calling thread until Stop; Stop closes
// the listening sockets (new connections are refused) and lets open
// sessions go on. A stopped server can be started again, on a new address
// after SetAddr. A server's destructor calls Close(), which stops it, ends
// the open sessions' connections and waits for their threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace quenzo::cli {

// The listen address is written as host::ListenTCP reads it (":PORT",
// "HOST:PORT", "[V6]:PORT").

// The peer of a connected socket as "ADDR:PORT" ("[V6]:PORT" for IPv6).
std::string PeerAddress(int fd);
// The address of such a peer without its port ("ADDR", "V6").
std::string PeerHost(std::string_view peer);

// What a connection displaced from its login by the bounds is told before
// it is closed, so that its client knows to try again rather than take the
// close for a fault.
inline constexpr std::string_view kDisplacedReason =
    "Login closed: too many logins in progress from your address; try again";

struct ListenerOptions {
  // Connections in their login phase at once, and from one peer address. A
  // new connection beyond either bound first makes room: at the peer's bound
  // the peer's oldest connection still logging in is closed, at the total
  // bound the oldest of the peer that holds the most, so that one address
  // (or a few) can never keep another client from logging in.
  int max_pending_logins = 32;
  int max_pending_logins_per_peer = 8;
  // Connections the kernel holds for the accept loop. A burst beyond it
  // (many clients, or one script starting many logins at once) has its
  // handshakes dropped, and each client tries again only after 1 s, 3 s,
  // 7 s... (the kernel caps it at net.core.somaxconn).
  int accept_backlog = 1024;
  // How long the accept loop waits after an accept error (descriptors or
  // memory exhausted) before it accepts again.
  std::chrono::milliseconds accept_retry{100};
};

class Listener {
 public:
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  virtual ~Listener();

  void SetAddr(std::string addr);
  bool Running() const;
  // The port the running server listens on; 0 when stopped.
  int Port() const;

  core::Result<void> Start();
  void Stop();
  // Runs Start on a thread the server owns; on_error receives Start's error.
  void StartInBackground(std::function<void(const core::Error&)> on_error);

 protected:
  Listener(std::string addr, ListenerOptions options);

  // Called by Start under the server's lock before the address is bound;
  // an error ends Start with it.
  virtual core::Result<void> Prepare() { return {}; }
  // The error of a failed bind.
  virtual core::Error BindError(const std::string& addr, const core::Error& cause) const = 0;
  virtual void LogListening(const std::string& addr) const = 0;
  virtual void LogStopped() const = 0;
  // Ends a connection displaced from its login by the bounds, at once and
  // without blocking (it is called by the accept loop): by default the
  // connection is shut down; a server may first tell the client why.
  virtual void Displace(int fd) const;
  // Called once a connection's thread has ended, under the lock Displace
  // is called under and before the descriptor is closed: whatever a server
  // keeps by descriptor goes here, before the number names another
  // connection.
  virtual void Ended(int /*fd*/) {}
  // Serves one accepted connection on its own thread. The descriptor stays
  // the listener's: it is closed after Serve returns. Serve calls
  // LoginDone() once the connection has left its login phase.
  virtual void Serve(int fd, const std::string& peer, std::function<void()> login_done) = 0;

  // Stops the server for good: Start is refused from here on, the accept
  // loop ends, every open connection is shut down and all threads are
  // joined. The servers' destructors call it before their own members go.
  void Close();

 private:
  struct StopState;
  struct Session {
    int fd = -1;
    std::string host;  // the peer's address
    std::thread thread;
    bool done = false;
    bool logging_in = true;  // counted against the login bounds
  };
  void AcceptLoop(const std::shared_ptr<StopState>& state, std::vector<int> fds);
  // Closes connections still logging in until one from host fits the bounds.
  void MakeLoginRoomLocked(const std::string& host);
  void Spawn(int fd);
  void ReapSessions();
  void ShutdownSessions();

  const ListenerOptions options_;
  mutable std::mutex mu_;
  std::string addr_;
  bool running_ = false;
  bool closed_ = false;
  std::shared_ptr<StopState> stop_;  // of the running Start

  std::mutex sessions_mu_;
  std::list<Session> sessions_;  // in the order they were accepted

  struct Background {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex background_mu_;
  std::list<Background> background_;
};

}  // namespace quenzo::cli
