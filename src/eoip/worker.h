// The datapath of one running EoIP tunnel: a veth pair whose host-side end
// carries the tunnel's name (its address and hardware address) and whose far
// end, "ep_" + name cut to 15 bytes, is served through a packet socket, and a
// raw IPv4 socket of protocol 47 for the GRE packets. Three tasks:
//   transmit:  frames from the far end -> GRE header + frame -> the peer
//   keepalive: the 8-byte header to the peer at once, then every 5 s
// and what the tunnel receives: its GRE packets from the peer, which the
// GRE hub of its local address hands over (gre_hub.h) -> checks -> frames
// onto the far end.
// The peer counts as heard (running) while its last packet is under 15 s old.
//
// The host's stack is crossed as seldom as it allows: the tunnel link keeps
// its TCP segmentation offloads and the far end's packet socket reads
// virtio headers, so the host hands over a TCP super-frame of up to 64 KiB
// at once, which the transmit task cuts into the frames the host would
// have sent (tunnel/segment_io.h; the wire carries them as before, one GRE
// packet each); the receive task hands consecutive segments of one TCP
// connection to the host joined into one super-frame. Tunnels share their
// GRE socket (one per local address), whose task hands each its own
// packets: another tunnel's traffic costs a tunnel nothing.
//
// Set-up takes the link names only when they are free or hold the tunnel's
// own earlier pair; any other link of either name is left alone and the
// worker refuses to start. The MSS clamping rule (mangle FORWARD, -o name)
// is added when missing and deleted at stop; the firewall keeps it in its
// rule set too, so that an apply of the firewall does not remove it.
//
// The counters and the last-receive time are atomics, read without a lock.
// Stop leaves the hub (which then no longer hands it packets), closes the
// packet socket, which wakes the blocked tasks, joins them and removes the
// pair.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "eoip/gre_hub.h"
#include "eoip/records.h"
#include "host/netlink.h"
#include "host/runner.h"
#include "host/tunnel_io.h"
#include "tunnel/segment_io.h"

namespace quenzo::eoip {

inline constexpr std::chrono::seconds kKeepaliveInterval{5};
inline constexpr std::chrono::seconds kAliveFor{15};

struct WorkerHost {
  host::TunnelIO& io;
  host::CommandRunner& runner;
  host::Netlink& netlink;
  GreHubs& hubs;
  // Unix time in nanoseconds; null: the system's real-time clock.
  std::int64_t (*now)() = nullptr;
  std::chrono::milliseconds keepalive{kKeepaliveInterval};
};

// "ep_" + name, cut to 15 bytes.
std::string FarEndName(std::string_view name);
// The arguments of the clamping rule after "iptables -t mangle -A|-C|-D".
std::vector<std::string> ClampRuleSpec(std::string_view link);

class Worker final : private GreHub::Tunnel {
 public:
  // Links, sockets and the clamping rule; starts no task. Errors: "invalid
  // remote address: %s", "failed to create veth pair: %s - %w", "cannot find
  // peer interface %s: %w", "cannot create AF_PACKET socket: %w", "cannot
  // bind AF_PACKET socket to %s: %w", "cannot create raw GRE socket: %w",
  // "tunnel id %d of peer %s is another tunnel's" (kConflict),
  // "cannot <step>: <output>: %w" for a step of `ip` the tunnel needs (its
  // hardware address, the MTUs, up, its address; the pair is removed again),
  // and "link %s exists and was not made by this router" (kConflict).
  static core::Result<std::unique_ptr<Worker>> New(const EoIPInstance& inst, const WorkerHost& host);
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Start();
  // Ends the tasks and undoes the host state; a second call does nothing.
  void Stop();
  // The peer was heard less than 15 s ago.
  bool IsRunning() const;
  // The tunnel's link.
  const std::string& name() const { return inst_.name; }

  std::uint64_t rx_bytes() const { return rx_bytes_.load(std::memory_order_relaxed); }
  std::uint64_t rx_packets() const { return rx_packets_.load(std::memory_order_relaxed); }
  std::uint64_t tx_bytes() const { return tx_bytes_.load(std::memory_order_relaxed); }
  std::uint64_t tx_packets() const { return tx_packets_.load(std::memory_order_relaxed); }

 private:
  Worker(const EoIPInstance& inst, const WorkerHost& host);
  std::int64_t Now() const;
  void TxLoop(std::stop_token stop);
  void KeepaliveLoop(std::stop_token stop);
  void SendKeepalive();
  // The tunnel's frames of a batch of its hub's task.
  void Deliver(std::span<const std::span<const std::uint8_t>> frames) override;

  const EoIPInstance inst_;
  const WorkerHost host_;
  const std::string far_name_;
  host::Endpoint remote_{};
  std::shared_ptr<GreHub> hub_;
  std::unique_ptr<host::Channel> packets_;
  // Used by the hub's task alone.
  std::optional<tunnel::JoiningWriter> joined_;

  std::atomic<std::int64_t> last_rx_{0};
  std::atomic<std::uint64_t> rx_bytes_, rx_packets_, tx_bytes_, tx_packets_;
  std::atomic<bool> stopped_{false};
  std::jthread tx_, keepalive_;
};

}  // namespace quenzo::eoip
