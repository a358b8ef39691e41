// The open connections of every listener, by peer address, and the bounds on
// them. A new connection beyond a bound first makes room by closing the
// peer's oldest idle connection, so that a client that opens connections
// without end only ever displaces its own, never another client's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quenzo::http {

// Where a connection is in its life.
enum class Phase : int {
  kIdle,     // waiting for the first byte of a request
  kReading,  // a request arrived in part
  kBusy,     // a handler runs, an answer or an event stream is written
};

// One open connection as the bounds see it.
struct TrackedConnection {
  std::uint64_t id = 0;
  std::string peer;  // the client's address, without the port
  std::chrono::steady_clock::time_point opened;
  std::atomic<Phase> phase{Phase::kIdle};
  // Asks the connection to close; called from any thread, never blocks.
  std::function<void()> close;
};

class ConnectionTable {
 public:
  ConnectionTable(std::size_t max_total, std::size_t max_per_peer, std::size_t max_anonymous_bodies = 8);

  // Takes a new connection in. At a bound it first closes (through `close`)
  // one connection to make room: at the peer's bound the peer's oldest idle
  // connection, else its oldest one still reading a request; at the total
  // bound the same among the connections of the peer that holds the most.
  // False when none could be closed: the new connection is to be refused.
  // A bound reached is logged at most once a minute.
  bool Admit(const std::shared_ptr<TrackedConnection>& c);
  // The connection has ended.
  void Remove(const TrackedConnection& c);

  // A request without a session starts reading its body; false (nothing
  // counted) when the peer's connections read max_anonymous_bodies such
  // bodies already. Ended by EndAnonymousBody, before Remove.
  bool BeginAnonymousBody(std::string_view peer);
  void EndAnonymousBody(std::string_view peer);

  // Connections counted against the bounds (not yet told to close).
  std::size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<TrackedConnection> conn;
    bool closing = false;
  };
  struct Peer {
    std::list<Entry> entries;  // in the order they were opened
    std::size_t live = 0;      // entries not closing
    std::size_t anonymous_bodies = 0;
  };

  // The peer's connection to close, marked closing; null when none may go.
  std::shared_ptr<TrackedConnection> PickVictimLocked(Peer& p);
  void LogLocked(int kind, const std::string& text);

  const std::size_t max_total_;
  const std::size_t max_per_peer_;
  const std::size_t max_anonymous_bodies_;
  mutable std::mutex mu_;
  std::map<std::string, Peer, std::less<>> peers_;
  std::size_t live_ = 0;
  std::chrono::steady_clock::time_point last_log_[2]{};
};

}  // namespace quenzo::http
