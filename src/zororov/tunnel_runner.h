// The live datapath of one tunnel: three tasks over its device and its UDP
// socket.
//   transmit:  device packets -> (LZ4 when worthwhile) -> sealed datagrams ->
//              peer, a batch per read and send call (sendmmsg)
//   receive:   datagrams (a batch per recvmmsg) -> not this end's half ->
//              replay check -> open ->
//              (LZ4, up to the datagram limit) -> device, the batch's
//              packets handed over together; every datagram dropped on the
//              way is counted (dropped_packets)
//   keepalive: every 20 s an empty sealed datagram to the peer (first one
//              20 s after Start), and the counter reservation kept ahead
//// The transmit and receive tasks each share the sealing or opening of a
// batch with a helper thread of their own (batch_helper.h); the counters,
// the replay window and the order of what goes on stay with the task, so
// the wire and the device see the batch in the order it came.
//
// Calling order: New, Start once, GetTelemetry any number of times, Stop. A
// runner is never restarted; its owner builds a new one.
//
// The peer: the resolved remote_endpoint, else none until the first
// authenticated datagram, whose source becomes the peer; a "server" runner
// follows every authenticated datagram from a new address or port, any other
// keeps the peer it has.
//
// Locks: mu_ guards the peer (written by the receive task, read per datagram
// by the transmit and keepalive tasks and by GetTelemetry); the receive task
// takes it for writing only when the peer moves. The replay window belongs to
// the receive task alone. The last-handshake time and the statistics are
// atomics, never under the lock. Stop closes the socket and
// the device, which wakes the blocked tasks, and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "host/tunnel_io.h"
#include "host/tunnel_links.h"
#include "zororov/counter_store.h"
#include "zororov/device.h"
#include "zororov/records.h"
#include "zororov/wire.h"

namespace quenzo::zororov {

inline constexpr std::uint16_t kDefaultServerPort = 51830;
inline constexpr std::chrono::seconds kKeepaliveInterval{20};
// The listing's last_error while the peer numbers in this end's half.
inline constexpr const char* kHalvesClash =
    "the peer numbers its datagrams in this end's half of the counter space and is not heard: give one end mode "
    "\"server\" and the other mode \"client\"";

// What a runner is made with.
struct RunnerHost {
  host::TunnelIO& io;
  host::CommandRunner& runner;
  host::Netlink& netlink;
  CounterStore& counters;
  // The clock of the counters' start, in nanoseconds since the Unix epoch;
  // null: the system's real-time clock.
  std::uint64_t (*now)() = nullptr;
  std::chrono::milliseconds keepalive{kKeepaliveInterval};
};

// The local port a tunnel binds: listen_port when above 0, else 51830 for a
// mode of six characters that is "server" or begins with "s" or "S", else 0
// (one the system picks).
std::uint16_t LocalPortOf(const TunnelInstance& cfg);

// "Never", or the time since the last authenticated datagram in whole
// seconds: "0s", "1m5s", "1h0m0s", followed by " ago".
std::string LastHandshakeText(std::optional<std::chrono::nanoseconds> since);
// "1.00x (0% saved)" unless both are non-zero and raw / wire > 1; then
// "%.2fx (%.1f%% saved)" with the ratio and (1 - wire / raw) * 100.
std::string RatioText(std::uint64_t raw, std::uint64_t wire);

class TunnelRunner {
 public:
  // Checks the key, creates the device, binds the socket, resolves the peer
  // and reserves the first counters. Errors: "pre-shared key (PSK) is
  // required", "failed to initialize ChaCha20-Poly1305: %w", "failed to
  // create virtual network device %s: %w", "failed to bind UDP socket on port
  // %d: %w", "failed to reserve datagram counters: %w".
  static core::Result<std::unique_ptr<TunnelRunner>> New(const TunnelInstance& cfg, const RunnerHost& host);
  ~TunnelRunner();
  TunnelRunner(const TunnelRunner&) = delete;
  TunnelRunner& operator=(const TunnelRunner&) = delete;

  // Starts the three tasks, then makes the device the default route when
  // the tunnel asks for it.
  void Start();
  // Stops the tasks, removes the tunnel's routes, the socket and the device.
  // A second call does nothing.
  void Stop();
  // The configuration with the live members filled in.
  TunnelInstance GetTelemetry() const;

  std::uint16_t LocalPort() const { return socket_->LocalPort(); }

 private:
  TunnelRunner(const TunnelInstance& cfg, const RunnerHost& host);

  void TxLoop(std::stop_token stop);
  void RxLoop(std::stop_token stop);
  void KeepaliveLoop(std::stop_token stop);
  // The next counter, or nullopt when the reservation is used up.
  std::optional<std::uint64_t> NextCounter();
  // Raises the stored floor before the reservation runs low.
  void KeepReservationAhead();
  std::optional<host::Endpoint> Peer() const;
  // Whether this runner sent a datagram with that counter.
  bool SentHere(std::uint64_t counter);

  const TunnelInstance cfg_;
  const RunnerHost host_;
  const bool learns_peer_;  // mode exactly "server"
  std::unique_ptr<VirtualDevice> dev_;
  std::unique_ptr<host::Channel> socket_;
  Key key_{};
  std::string floor_;  // the name of the key's counter floor
  CounterPlan plan_;
  std::unique_ptr<host::TunnelDefaultRoute> default_route_;

  mutable std::shared_mutex mu_;
  std::optional<host::Endpoint> peer_;
  // Steady-clock nanoseconds of the last authenticated datagram; 0: never.
  std::atomic<std::int64_t> last_handshake_{0};
  bool closed_ = false;
  bool started_ = false;

  std::mutex counter_mu_;
  std::uint64_t next_value_ = 0;    // the next counter's value within the half
  std::uint64_t reserved_end_ = 0;  // first value beyond the reservation
  // An authenticated datagram in this end's half came from the peer: both
  // ends number in one half. Cleared by the next datagram accepted.
  std::atomic<bool> halves_clash_{false};

  std::atomic<std::uint64_t> rx_bytes_{0}, tx_bytes_{0}, raw_bytes_in_{0}, raw_bytes_out_{0}, wire_bytes_in_{0},
      wire_bytes_out_{0}, saved_bytes_{0}, packets_rx_{0}, packets_tx_{0}, compressed_packets_{0}, raw_packets_{0},
      dropped_packets_{0}, raw_bytes_sent_{0};

  std::jthread tx_, rx_, keepalive_;
};

}  // namespace quenzo::zororov
