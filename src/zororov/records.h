// The encrypted UDP tunnel's records: a tunnel's configuration with its live
// figures, as stored in zororov_instances.json (live members zeroed) and
// answered to the API, and the totals for the dashboard.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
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
};
QUENZO_JSON_FIELDS(TunnelInstance, F("id", &TunnelInstance::id), F("name", &TunnelInstance::name),
                   F("mode", &TunnelInstance::mode), F("listen_port", &TunnelInstance::listen_port),
                   F("remote_endpoint", &TunnelInstance::remote_endpoint),
                   F("local_address", &TunnelInstance::local_address), F("peer_address", &TunnelInstance::peer_address),
                   F("psk", &TunnelInstance::psk), F("compression", &TunnelInstance::compression),
                   F("mtu", &TunnelInstance::mtu), F("default_route", &TunnelInstance::default_route),
                   F("disabled", &TunnelInstance::disabled), F("comment", &TunnelInstance::comment, kOmitEmpty),
                   F("created_at", &TunnelInstance::created_at), F("running", &TunnelInstance::running),
                   F("active_peer_endpoint", &TunnelInstance::active_peer_endpoint, kOmitEmpty),
                   F("last_handshake", &TunnelInstance::last_handshake, kOmitEmpty),
                   F("rx_bytes", &TunnelInstance::rx_bytes), F("tx_bytes", &TunnelInstance::tx_bytes),
                   F("raw_bytes_in", &TunnelInstance::raw_bytes_in), F("raw_bytes_out", &TunnelInstance::raw_bytes_out),
                   F("wire_bytes_in", &TunnelInstance::wire_bytes_in),
                   F("wire_bytes_out", &TunnelInstance::wire_bytes_out), F("saved_bytes", &TunnelInstance::saved_bytes),
                   F("compression_ratio", &TunnelInstance::compression_ratio, kOmitEmpty),
                   F("packets_rx", &TunnelInstance::packets_rx), F("packets_tx", &TunnelInstance::packets_tx),
                   F("compressed_packets", &TunnelInstance::compressed_packets),
                   F("raw_packets", &TunnelInstance::raw_packets));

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
QUENZO_JSON_FIELDS(
    SummaryStats, F("total_tunnels", &SummaryStats::total_tunnels), F("active_tunnels", &SummaryStats::active_tunnels),
    F("total_rx_bytes", &SummaryStats::total_rx_bytes), F("total_tx_bytes", &SummaryStats::total_tx_bytes),
    F("total_saved_bytes", &SummaryStats::total_saved_bytes), F("average_ratio", &SummaryStats::average_ratio),
    F("algorithm_crypto", &SummaryStats::algorithm_crypto), F("algorithm_compress", &SummaryStats::algorithm_compress));

// The counter floors of counters.json: per tunnel id, the lowest datagram
// counter a new runner of that tunnel may use.
struct CounterFloors {
  std::map<std::string, std::uint64_t> floors{};
};
QUENZO_JSON_FIELDS(CounterFloors, F("floors", &CounterFloors::floors));

}  // namespace quenzo::zororov
