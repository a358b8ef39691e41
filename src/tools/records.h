// The diagnostic tools' requests, answers and stream events: ping,
// traceroute, DNS lookup, TCP port probe and MTR.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace quenzo::tools {

struct PingRequest {
  std::string target{};
  int count = 0;
  int size = 0;  // payload bytes
  std::string interface {};
  int timeout = 0;  // seconds
  bool dont_frag = false;
};
QUENZO_JSON_FIELDS(PingRequest, F("target", &PingRequest::target), F("count", &PingRequest::count),
                   F("size", &PingRequest::size), F("interface", &PingRequest::interface),
                   F("timeout", &PingRequest::timeout), F("dont_frag", &PingRequest::dont_frag));

struct PingReply {
  int seq = 0;
  int bytes = 0;
  std::string from{};
  int ttl = 0;
  double time_ms = 0;

  friend bool operator==(const PingReply&, const PingReply&) = default;
};
QUENZO_JSON_FIELDS(PingReply, F("seq", &PingReply::seq), F("bytes", &PingReply::bytes), F("from", &PingReply::from),
                   F("ttl", &PingReply::ttl), F("time_ms", &PingReply::time_ms));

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
  std::string status{};  // "ok", "partial" or "timeout"
};
QUENZO_JSON_FIELDS(PingResponse, F("target", &PingResponse::target), F("packets_sent", &PingResponse::packets_sent),
                   F("packets_recv", &PingResponse::packets_recv), F("packet_loss_pct", &PingResponse::packet_loss_pct),
                   F("min_rtt_ms", &PingResponse::min_rtt_ms), F("avg_rtt_ms", &PingResponse::avg_rtt_ms),
                   F("max_rtt_ms", &PingResponse::max_rtt_ms), F("mdev_rtt_ms", &PingResponse::mdev_rtt_ms),
                   F("replies", &PingResponse::replies), F("raw_output", &PingResponse::raw_output),
                   F("status", &PingResponse::status));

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
QUENZO_JSON_FIELDS(PingStreamEvent, F("type", &PingStreamEvent::type), F("seq", &PingStreamEvent::seq, kOmitEmpty),
                   F("bytes", &PingStreamEvent::bytes, kOmitEmpty), F("from", &PingStreamEvent::from, kOmitEmpty),
                   F("ttl", &PingStreamEvent::ttl, kOmitEmpty), F("time_ms", &PingStreamEvent::time_ms, kOmitEmpty),
                   F("packets_sent", &PingStreamEvent::packets_sent, kOmitEmpty),
                   F("packets_recv", &PingStreamEvent::packets_recv, kOmitEmpty),
                   F("packet_loss_pct", &PingStreamEvent::packet_loss_pct, kOmitEmpty),
                   F("min_rtt_ms", &PingStreamEvent::min_rtt_ms, kOmitEmpty),
                   F("avg_rtt_ms", &PingStreamEvent::avg_rtt_ms, kOmitEmpty),
                   F("max_rtt_ms", &PingStreamEvent::max_rtt_ms, kOmitEmpty),
                   F("mdev_rtt_ms", &PingStreamEvent::mdev_rtt_ms, kOmitEmpty),
                   F("message", &PingStreamEvent::message, kOmitEmpty), F("raw", &PingStreamEvent::raw));

struct TracerouteRequest {
  std::string target{};
  int max_hops = 0;
  bool resolve = false;
  std::string interface {};
  std::string protocol{};  // "icmp" for ICMP echo probes
};
QUENZO_JSON_FIELDS(TracerouteRequest, F("target", &TracerouteRequest::target),
                   F("max_hops", &TracerouteRequest::max_hops), F("resolve", &TracerouteRequest::resolve),
                   F("interface", &TracerouteRequest::interface), F("protocol", &TracerouteRequest::protocol));

struct TracerouteHop {
  int hop = 0;
  std::string host{};
  std::string ip{};
  std::vector<std::string> times_ms{};  // one per probe, "*" without answer
  std::string status{};                 // "ok" or "timeout"

  friend bool operator==(const TracerouteHop&, const TracerouteHop&) = default;
};
QUENZO_JSON_FIELDS(TracerouteHop, F("hop", &TracerouteHop::hop), F("host", &TracerouteHop::host),
                   F("ip", &TracerouteHop::ip), F("times_ms", &TracerouteHop::times_ms),
                   F("status", &TracerouteHop::status));

struct TracerouteResponse {
  std::string target{};
  std::vector<TracerouteHop> hops{};
  std::string raw_output{};
};
QUENZO_JSON_FIELDS(TracerouteResponse, F("target", &TracerouteResponse::target), F("hops", &TracerouteResponse::hops),
                   F("raw_output", &TracerouteResponse::raw_output));

// One event of a live traceroute: "header", "hop", "done" or "error".
struct TracerouteStreamEvent {
  std::string type{};
  std::optional<TracerouteHop> hop{};
  int hops_count = 0;
  std::string message{};
  std::string raw{};

  friend bool operator==(const TracerouteStreamEvent&, const TracerouteStreamEvent&) = default;
};
QUENZO_JSON_FIELDS(TracerouteStreamEvent, F("type", &TracerouteStreamEvent::type),
                   F("hop", &TracerouteStreamEvent::hop, kOmitEmpty),
                   F("hops_count", &TracerouteStreamEvent::hops_count, kOmitEmpty),
                   F("message", &TracerouteStreamEvent::message, kOmitEmpty), F("raw", &TracerouteStreamEvent::raw));

struct DNSRequest {
  std::string domain{};
  std::string type{};
  std::string server{};
};
QUENZO_JSON_FIELDS(DNSRequest, F("domain", &DNSRequest::domain), F("type", &DNSRequest::type),
                   F("server", &DNSRequest::server));

struct DNSRecord {
  std::string name{};
  int ttl = 0;
  std::string class_{};
  std::string type{};
  std::string value{};

  friend bool operator==(const DNSRecord&, const DNSRecord&) = default;
};
QUENZO_JSON_FIELDS(DNSRecord, F("name", &DNSRecord::name), F("ttl", &DNSRecord::ttl), F("class", &DNSRecord::class_),
                   F("type", &DNSRecord::type), F("value", &DNSRecord::value));

struct DNSResponse {
  std::string domain{};
  std::string type{};
  std::string server{};
  int query_time_ms = 0;
  std::vector<DNSRecord> records{};
  std::string raw_output{};
};
QUENZO_JSON_FIELDS(DNSResponse, F("domain", &DNSResponse::domain), F("type", &DNSResponse::type),
                   F("server", &DNSResponse::server), F("query_time_ms", &DNSResponse::query_time_ms),
                   F("records", &DNSResponse::records), F("raw_output", &DNSResponse::raw_output));

struct PortProbeRequest {
  std::string target{};
  int port = 0;
  int timeout = 0;  // seconds
};
QUENZO_JSON_FIELDS(PortProbeRequest, F("target", &PortProbeRequest::target), F("port", &PortProbeRequest::port),
                   F("timeout", &PortProbeRequest::timeout));

struct PortProbeResponse {
  std::string target{};
  int port = 0;
  bool open = false;
  double latency_ms = 0;
  std::string service{};
  std::string raw_output{};
  std::string error{};
};
QUENZO_JSON_FIELDS(PortProbeResponse, F("target", &PortProbeResponse::target), F("port", &PortProbeResponse::port),
                   F("open", &PortProbeResponse::open), F("latency_ms", &PortProbeResponse::latency_ms),
                   F("service", &PortProbeResponse::service, kOmitEmpty),
                   F("raw_output", &PortProbeResponse::raw_output), F("error", &PortProbeResponse::error, kOmitEmpty));

struct MTRRequest {
  std::string target{};
  int count = 0;
};
QUENZO_JSON_FIELDS(MTRRequest, F("target", &MTRRequest::target), F("count", &MTRRequest::count));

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
QUENZO_JSON_FIELDS(MTRHop, F("hop", &MTRHop::hop), F("host", &MTRHop::host), F("loss_pct", &MTRHop::loss_pct),
                   F("sent", &MTRHop::sent), F("last_ms", &MTRHop::last_ms), F("avg_ms", &MTRHop::avg_ms),
                   F("best_ms", &MTRHop::best_ms), F("wrst_ms", &MTRHop::wrst_ms), F("stdev_ms", &MTRHop::stdev_ms));

struct MTRResponse {
  std::string target{};
  std::vector<MTRHop> hops{};
  std::string raw_output{};
};
QUENZO_JSON_FIELDS(MTRResponse, F("target", &MTRResponse::target), F("hops", &MTRResponse::hops),
                   F("raw_output", &MTRResponse::raw_output));

}  // namespace quenzo::tools
