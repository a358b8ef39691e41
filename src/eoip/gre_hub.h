// One raw GRE socket for the EoIP tunnels of one local address (or of
// none), and one task that takes its packets in batches and hands each
// tunnel its own, by the peer's address and the tunnel id. The kernel hands
// a copy of every GRE packet to every raw GRE socket of the host: with a
// socket per tunnel, every tunnel paid for every other's traffic, idle
// ones too. The socket's filter lets through EoIP's header alone (flags
// 0x20, protocol 0x6400), so other GRE never reaches the task.
//
// Tunnels send on the hub's socket (any thread; a send needs no lock).
// A tunnel joins under its peer and id; from Leave's return on, the hub no
// longer calls it. The hubs of a manager (GreHubs) live while a tunnel
// uses them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <unordered_map>

#include "core/error.h"
#include "core/validate.h"
#include "host/tunnel_io.h"

namespace quenzo::eoip {

class GreHub {
 public:
  // What a tunnel does with the packets the hub took for it.
  class Tunnel {
   public:
    virtual ~Tunnel() = default;
    // On the hub's task, with the frames of one batch in the order they
    // came (none when the peer sent keepalives alone): the peer was heard.
    virtual void Deliver(std::span<const std::span<const std::uint8_t>> frames) = 0;
  };

  // Opens the socket (bound to local when given) and starts the task.
  static core::Result<std::shared_ptr<GreHub>> Open(host::TunnelIO& io, const std::optional<core::IPAddress>& local);
  ~GreHub();
  GreHub(const GreHub&) = delete;
  GreHub& operator=(const GreHub&) = delete;

  // False when another tunnel has the peer and id.
  bool Join(const core::IPAddress& peer, std::int64_t tunnel_id, Tunnel& tunnel);
  void Leave(const core::IPAddress& peer, std::int64_t tunnel_id);
  host::Channel& socket() { return *socket_; }

 private:
  explicit GreHub(std::unique_ptr<host::Channel> socket);
  void ReceiveLoop(std::stop_token stop);

  std::unique_ptr<host::Channel> socket_;
  // Held shared by the task while it hands out a batch.
  std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, Tunnel*> tunnels_;
  std::jthread task_;
};

// A manager's hubs, one per local address the tunnels bind (and one for
// those that bind none), opened when the first tunnel asks.
class GreHubs {
 public:
  explicit GreHubs(host::TunnelIO& io) : io_(io) {}
  core::Result<std::shared_ptr<GreHub>> For(const std::optional<core::IPAddress>& local);

 private:
  host::TunnelIO& io_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<GreHub>> hubs_;
};

}  // namespace quenzo::eoip
