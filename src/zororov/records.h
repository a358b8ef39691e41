// The encrypted UDP tunnel's records: a tunnel's configuration with its live
// figures, as stored in zororov_instances.json (live members zeroed) and
// answered to the API, and the totals for the dashboard.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/json_decl.h"
#include "core/time.h"

namespace quenzo::zororov {

struct TunnelInstance {
  std::string id{};
  std::string name{};             // the tunnel's network device
  std::string mode{};             // "server" or "client"
  std::int64_t listen_port = 0;   // 0 or less: 51830 for a server, else one the system picks
  std::string remote_endpoint{};  // "host:port"; empty: learnt from the first authenticated datagram
  std::string local_address{};    // address/prefix put on the device
  std::string peer_address{};     // the peer's tunnel address
  std::string psk{};              // the pre-shared key text: a secret, the file is 0600
  bool compression = false;
  std::int64_t mtu = 0;  // 0 or less: 1420
  bool default_route = false;
  bool disabled = false;
  std::string comment{};
  core::Time created_at{};
  // Live figures, filled from the tunnel's runner.
  bool running = false;
  std::string active_peer_endpoint{};
  std::string last_handshake{};
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t raw_bytes_in = 0;
  std::uint64_t raw_bytes_out = 0;
  std::uint64_t wire_bytes_in = 0;
  std::uint64_t wire_bytes_out = 0;
  std::uint64_t saved_bytes = 0;
  std::string compression_ratio{};
  std::uint64_t packets_rx = 0;
  std::uint64_t packets_tx = 0;
  std::uint64_t compressed_packets = 0;
  std::uint64_t raw_packets = 0;
  // Datagrams received and not delivered: short, foreign, replayed, of this
  // end's half, unauthenticated, undecompressable.
  std::uint64_t dropped_packets = 0;
  // Why the tunnel does not carry traffic: its start failed, or both ends
  // number their datagrams in one half. Empty when it works.
  std::string last_error{};
  // Not answered: the raw bytes of the packets that went out to a peer, which
  // the compression ratios set against the wire bytes.
  std::uint64_t raw_bytes_sent = 0;
};
QUENZO_JSON_DECLARE(TunnelInstance);

struct SummaryStats {
  std::int64_t total_tunnels = 0;
  std::int64_t active_tunnels = 0;
  std::uint64_t total_rx_bytes = 0;
  std::uint64_t total_tx_bytes = 0;
  std::uint64_t total_saved_bytes = 0;
  std::string average_ratio{};
  std::string algorithm_crypto{};
  std::string algorithm_compress{};
};
QUENZO_JSON_DECLARE(SummaryStats);

// The counter floors of counters.json: per key (its FloorName), the lowest
// datagram counter a new runner under that key may use.
struct CounterFloors {
  std::map<std::string, std::uint64_t> floors{};
};
QUENZO_JSON_DECLARE(CounterFloors);

}  // namespace quenzo::zororov
