// The JSON fields of the records of zororov/records.h, compiled once.
#include "zororov/records.h"

#include "core/json.h"

namespace quenzo::zororov {

// Binds each record's members to JSON keys, one table per type, for the conversions that the
// header declares. The keys are the format of the stored file, so renaming one leaves the values
// already written under the old key unread. Members marked kOmitEmpty are left out while empty;
// the others appear even when zero or false. raw_bytes_sent has no entry, so it never reaches the
// JSON: GetTelemetry turns it into compression_ratio beforehand.
QUENZO_JSON_DEFINE(
    TunnelInstance, F("id", &TunnelInstance::id), F("name", &TunnelInstance::name), F("mode", &TunnelInstance::mode),
    F("listen_port", &TunnelInstance::listen_port), F("remote_endpoint", &TunnelInstance::remote_endpoint),
    F("local_address", &TunnelInstance::local_address), F("peer_address", &TunnelInstance::peer_address),
    F("psk", &TunnelInstance::psk), F("compression", &TunnelInstance::compression), F("mtu", &TunnelInstance::mtu),
    F("default_route", &TunnelInstance::default_route), F("disabled", &TunnelInstance::disabled),
    F("comment", &TunnelInstance::comment, kOmitEmpty), F("created_at", &TunnelInstance::created_at),
    F("running", &TunnelInstance::running),
    F("active_peer_endpoint", &TunnelInstance::active_peer_endpoint, kOmitEmpty),
    F("last_handshake", &TunnelInstance::last_handshake, kOmitEmpty), F("rx_bytes", &TunnelInstance::rx_bytes),
    F("tx_bytes", &TunnelInstance::tx_bytes), F("raw_bytes_in", &TunnelInstance::raw_bytes_in),
    F("raw_bytes_out", &TunnelInstance::raw_bytes_out), F("wire_bytes_in", &TunnelInstance::wire_bytes_in),
    F("wire_bytes_out", &TunnelInstance::wire_bytes_out), F("saved_bytes", &TunnelInstance::saved_bytes),
    F("compression_ratio", &TunnelInstance::compression_ratio, kOmitEmpty),
    F("packets_rx", &TunnelInstance::packets_rx), F("packets_tx", &TunnelInstance::packets_tx),
    F("compressed_packets", &TunnelInstance::compressed_packets), F("raw_packets", &TunnelInstance::raw_packets),
    F("dropped_packets", &TunnelInstance::dropped_packets), F("last_error", &TunnelInstance::last_error, kOmitEmpty));

// No entry here is marked kOmitEmpty, so a host without tunnels still gets every key, with totals
// of 0.
QUENZO_JSON_DEFINE(
    SummaryStats, F("total_tunnels", &SummaryStats::total_tunnels), F("active_tunnels", &SummaryStats::active_tunnels),
    F("total_rx_bytes", &SummaryStats::total_rx_bytes), F("total_tx_bytes", &SummaryStats::total_tx_bytes),
    F("total_saved_bytes", &SummaryStats::total_saved_bytes), F("average_ratio", &SummaryStats::average_ratio),
    F("algorithm_crypto", &SummaryStats::algorithm_crypto), F("algorithm_compress", &SummaryStats::algorithm_compress));

// The floors are full 64-bit counters and can pass 2^53, beyond which a double no longer holds
// every integer. A floor read back too low could let a restarted runner repeat a counter under the
// same key.
QUENZO_JSON_DEFINE(CounterFloors, F("floors", &CounterFloors::floors));

}  // namespace quenzo::zororov
