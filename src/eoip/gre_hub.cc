/*
 * Sorts the EoIP packets of one raw socket by peer and tunnel id and passes them to the tunnels
 * that joined. Open starts the task; for each batch it holds mu_ shared, while Join and Leave take
 * it exclusively. GreHubs lets callers with the same local address share a hub.
 */
#include "eoip/gre_hub.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "eoip/gre.h"
#include "tunnel/receive_loop.h"

namespace quenzo::eoip {

namespace {

// Packets the task takes in one system call at most.
constexpr std::size_t kHubBatch = 64;

// The address fills bits 16 to 47 and the id the low 16: peer bytes 1, 2, 3, 4 with id 5 give
// 0x010203040005. Unmap gives an IPv4-mapped peer the same key as its plain form.
std::uint64_t Key(const core::IPAddress& peer, std::int64_t tunnel_id) {
  const core::IPAddress a = peer.Unmap();
  const std::uint64_t address = (static_cast<std::uint64_t>(a.bytes[0]) << 24) |
                                (static_cast<std::uint64_t>(a.bytes[1]) << 16) |
                                (static_cast<std::uint64_t>(a.bytes[2]) << 8) | a.bytes[3];
  return (address << 16) | static_cast<std::uint64_t>(tunnel_id & 0xffff);
}

}  // namespace

core::Result<std::shared_ptr<GreHub>> GreHub::Open(host::TunnelIO& io, const std::optional<core::IPAddress>& local) {
  auto socket = io.OpenGre({.local = local, .match = kEoIPMatch, .mask = kEoIPMask});
  if (!socket) {
    return core::Fail(std::move(socket).error());
  }
  std::shared_ptr<GreHub> hub(new GreHub(std::move(*socket)));
  // The task gets a plain pointer: an owning one would keep the hub alive and its destructor from
  // ever running.
  hub->task_ = std::jthread([h = hub.get()](std::stop_token stop) { h->ReceiveLoop(stop); });
  return hub;
}

GreHub::GreHub(std::unique_ptr<host::Channel> socket) : socket_(std::move(socket)) {}

GreHub::~GreHub() {
  // The stop is set before the close, so a receive ended by the close finds it set.
  task_.request_stop();
  socket_->Close();
  if (task_.joinable()) {
    task_.join();
  }
}

bool GreHub::Join(const core::IPAddress& peer, std::int64_t tunnel_id, Tunnel& tunnel) {
  std::unique_lock lock(mu_);
  return tunnels_.emplace(Key(peer, tunnel_id), &tunnel).second;
}

// Calling this from Deliver would deadlock, since the task holds mu_ shared there.
void GreHub::Leave(const core::IPAddress& peer, std::int64_t tunnel_id) {
  // Waits for a batch being handed out.
  std::unique_lock lock(mu_);
  tunnels_.erase(Key(peer, tunnel_id));
}

void GreHub::ReceiveLoop(std::stop_token stop) {
  std::vector<std::uint8_t> buffers(kHubBatch * kRxBuffer);
  std::array<std::span<std::uint8_t>, kHubBatch> in;
  for (std::size_t i = 0; i < kHubBatch; ++i) {
    in[i] = std::span<std::uint8_t>(buffers.data() + i * kRxBuffer, kRxBuffer);
  }
  std::array<host::Received, kHubBatch> got{};
  // Per packet: its tunnel (none: not for any) and its frame (none: a
  // keepalive); then each tunnel's frames in order.
  std::array<Tunnel*, kHubBatch> owner{};
  std::array<std::optional<std::span<const std::uint8_t>>, kHubBatch> frame{};
  std::array<std::span<const std::uint8_t>, kHubBatch> own;
  tunnel::ReceiveLoop(
      stop, [&] { return socket_->ReceiveMany(in, got); },
      [&](std::size_t n) {
        std::shared_lock lock(mu_);
        for (std::size_t i = 0; i < n; ++i) {
          owner[i] = nullptr;
          const std::span<const std::uint8_t> packet(in[i].data(), got[i].length);
          const auto id = TunnelIdOf(packet);
          if (!id) {
            continue;
          }
          auto it = tunnels_.find(Key(got[i].from.address, *id));
          if (it == tunnels_.end()) {
            continue;
          }
          auto d = Decapsulate(packet, *id);
          if (!d) {
            continue;
          }
          owner[i] = it->second;
          frame[i] = d->keepalive ? std::nullopt : std::optional(d->frame);
        }
        // With owners A, B, A, the first turn delivers packets 0 and 2 to A and clears them, the
        // second delivers packet 1 to B, and the third finds nothing.
        for (std::size_t i = 0; i < n; ++i) {
          Tunnel* t = owner[i];
          if (t == nullptr) {
            continue;
          }
          std::size_t count = 0;
          for (std::size_t j = i; j < n; ++j) {
            if (owner[j] != t) {
              continue;
            }
            if (frame[j]) {
              own[count++] = *frame[j];
            }
            owner[j] = nullptr;
          }
          // The next batch reuses these buffers, so a tunnel copies what it keeps.
          t->Deliver(std::span(own.data(), count));
        }
      });
}

core::Result<std::shared_ptr<GreHub>> GreHubs::For(const std::optional<core::IPAddress>& local) {
  const std::string key = local ? local->Unmap().ToString() : std::string();
  std::lock_guard lock(mu_);
  // The lock stays held through Open, so two callers cannot open two sockets for one address. An
  // expired entry leads to a new hub.
  if (auto hub = hubs_[key].lock()) {
    return hub;
  }
  auto hub = GreHub::Open(io_, local);
  if (!hub) {
    return core::Fail(std::move(hub).error());
  }
  hubs_[key] = *hub;
  return hub;
}

}  // namespace quenzo::eoip
