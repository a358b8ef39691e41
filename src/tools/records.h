// The diagnostic tools' requests, answers and stream events: ping,
// traceroute, DNS lookup, TCP port probe and MTR.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json_decl.h"

namespace quenzo::tools {

struct PingRequest {
  std::string target{};
  int count = 0;
  int size = 0;  // payload bytes
  std::string interface {};
  int timeout = 0;  // seconds
  bool dont_frag = false;
};
QUENZO_JSON_DECLARE(PingRequest);

struct PingReply {
  int seq = 0;
  int bytes = 0;
  std::string from{};
  int ttl = 0;
  double time_ms = 0;

  friend bool operator==(const PingReply&, const PingReply&) = default;
};
QUENZO_JSON_DECLARE(PingReply);

struct PingResponse {
  std::string target{};
  int packets_sent = 0;
  int packets_recv = 0;
  double packet_loss_pct = 0;
  double min_rtt_ms = 0;
  double avg_rtt_ms = 0;
  double max_rtt_ms = 0;
  double mdev_rtt_ms = 0;
  std::vector<PingReply> replies{};
  std::string raw_output{};
  std::string status{};  // "ok", "partial", "timeout", or "error" when nothing was sent
  // Why nothing was sent (a name that did not resolve, a missing route);
  // empty otherwise.
  std::string error{};
};
QUENZO_JSON_DECLARE(PingResponse);

// One event of a live ping: "header", "reply", "timeout", "unreach",
// "stats", "raw", "done" or "error".
struct PingStreamEvent {
  std::string type{};
  int seq = 0;
  int bytes = 0;
  std::string from{};
  int ttl = 0;
  double time_ms = 0;
  int packets_sent = 0;
  int packets_recv = 0;
  double packet_loss_pct = 0;
  double min_rtt_ms = 0;
  double avg_rtt_ms = 0;
  double max_rtt_ms = 0;
  double mdev_rtt_ms = 0;
  std::string message{};
  std::string raw{};

  friend bool operator==(const PingStreamEvent&, const PingStreamEvent&) = default;
};
QUENZO_JSON_DECLARE(PingStreamEvent);

struct TracerouteRequest {
  std::string target{};
  int max_hops = 0;
  bool resolve = false;
  std::string interface {};
  std::string protocol{};  // "icmp" for ICMP echo probes
};
QUENZO_JSON_DECLARE(TracerouteRequest);

struct TracerouteHop {
  int hop = 0;
  std::string host{};
  std::string ip{};
  std::vector<std::string> times_ms{};  // one per probe, "*" without answer
  std::string status{};                 // "ok" or "timeout"

  friend bool operator==(const TracerouteHop&, const TracerouteHop&) = default;
};
QUENZO_JSON_DECLARE(TracerouteHop);

struct TracerouteResponse {
  std::string target{};
  std::vector<TracerouteHop> hops{};
  std::string raw_output{};
};
QUENZO_JSON_DECLARE(TracerouteResponse);

// One event of a live traceroute: "header", "hop", "done" or "error".
struct TracerouteStreamEvent {
  std::string type{};
  std::optional<TracerouteHop> hop{};
  int hops_count = 0;
  std::string message{};
  std::string raw{};

  friend bool operator==(const TracerouteStreamEvent&, const TracerouteStreamEvent&) = default;
};
QUENZO_JSON_DECLARE(TracerouteStreamEvent);

struct DNSRequest {
  std::string domain{};
  std::string type{};
  std::string server{};
};
QUENZO_JSON_DECLARE(DNSRequest);

struct DNSRecord {
  std::string name{};
  int ttl = 0;
  std::string class_{};
  std::string type{};
  std::string value{};

  friend bool operator==(const DNSRecord&, const DNSRecord&) = default;
};
QUENZO_JSON_DECLARE(DNSRecord);

struct DNSResponse {
  std::string domain{};
  std::string type{};
  std::string server{};
  int query_time_ms = 0;
  std::vector<DNSRecord> records{};
  std::string raw_output{};
};
QUENZO_JSON_DECLARE(DNSResponse);

struct PortProbeRequest {
  std::string target{};
  int port = 0;
  int timeout = 0;  // seconds
};
QUENZO_JSON_DECLARE(PortProbeRequest);

struct PortProbeResponse {
  std::string target{};
  int port = 0;
  bool open = false;
  double latency_ms = 0;
  std::string service{};
  std::string raw_output{};
  std::string error{};
};
QUENZO_JSON_DECLARE(PortProbeResponse);

struct MTRRequest {
  std::string target{};
  int count = 0;
};
QUENZO_JSON_DECLARE(MTRRequest);

struct MTRHop {
  int hop = 0;
  std::string host{};
  double loss_pct = 0;
  int sent = 0;
  double last_ms = 0;
  double avg_ms = 0;
  double best_ms = 0;
  double wrst_ms = 0;
  double stdev_ms = 0;

  friend bool operator==(const MTRHop&, const MTRHop&) = default;
};
QUENZO_JSON_DECLARE(MTRHop);

struct MTRResponse {
  std::string target{};
  std::vector<MTRHop> hops{};
  std::string raw_output{};
};
QUENZO_JSON_DECLARE(MTRResponse);

}  // namespace quenzo::tools
