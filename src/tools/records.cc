// The JSON fields of the records of tools/records.h, compiled once.
#include "tools/records.h"

#include "core/json.h"

namespace quenzo::tools {

// The quoted keys are the JSON names and stand apart from the members: renaming a member leaves
// its key alone, while changing a key changes what clients must send. A member added to the struct
// needs its own entry here.
QUENZO_JSON_DEFINE(PingRequest, F("target", &PingRequest::target), F("count", &PingRequest::count),
                   F("size", &PingRequest::size), F("interface", &PingRequest::interface),
                   F("timeout", &PingRequest::timeout), F("dont_frag", &PingRequest::dont_frag));

// No field is marked kOmitEmpty, so a sequence number of 0 stays an ordinary value.
QUENZO_JSON_DEFINE(PingReply, F("seq", &PingReply::seq), F("bytes", &PingReply::bytes), F("from", &PingReply::from),
                   F("ttl", &PingReply::ttl), F("time_ms", &PingReply::time_ms));

// Only error is marked kOmitEmpty, as it is empty unless nothing was sent. The figures are not,
// because zero says something there: a loss of 0 means that every packet was answered.
QUENZO_JSON_DEFINE(PingResponse, F("target", &PingResponse::target), F("packets_sent", &PingResponse::packets_sent),
                   F("packets_recv", &PingResponse::packets_recv), F("packet_loss_pct", &PingResponse::packet_loss_pct),
                   F("min_rtt_ms", &PingResponse::min_rtt_ms), F("avg_rtt_ms", &PingResponse::avg_rtt_ms),
                   F("max_rtt_ms", &PingResponse::max_rtt_ms), F("mdev_rtt_ms", &PingResponse::mdev_rtt_ms),
                   F("replies", &PingResponse::replies), F("raw_output", &PingResponse::raw_output),
                   F("status", &PingResponse::status), F("error", &PingResponse::error, kOmitEmpty));

// One record serves every kind of event, so all fields but type and raw are marked kOmitEmpty, and
// an event need not carry figures foreign to its kind. The price is that a real zero, such as a
// loss of 0, looks the same as a figure never set.
QUENZO_JSON_DEFINE(PingStreamEvent, F("type", &PingStreamEvent::type), F("seq", &PingStreamEvent::seq, kOmitEmpty),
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

QUENZO_JSON_DEFINE(TracerouteRequest, F("target", &TracerouteRequest::target),
                   F("max_hops", &TracerouteRequest::max_hops), F("resolve", &TracerouteRequest::resolve),
                   F("interface", &TracerouteRequest::interface), F("protocol", &TracerouteRequest::protocol));

// The times are strings because a probe without answer stands among them as "*". This table serves
// both the whole answer and the live event, so a key changed here changes in both.
QUENZO_JSON_DEFINE(TracerouteHop, F("hop", &TracerouteHop::hop), F("host", &TracerouteHop::host),
                   F("ip", &TracerouteHop::ip), F("times_ms", &TracerouteHop::times_ms),
                   F("status", &TracerouteHop::status));

QUENZO_JSON_DEFINE(TracerouteResponse, F("target", &TracerouteResponse::target), F("hops", &TracerouteResponse::hops),
                   F("raw_output", &TracerouteResponse::raw_output));

// The hop is an optional, so an event without one differs from an event whose hop has default
// values. For hops_count, a plain int, 0 is the empty value.
QUENZO_JSON_DEFINE(TracerouteStreamEvent, F("type", &TracerouteStreamEvent::type),
                   F("hop", &TracerouteStreamEvent::hop, kOmitEmpty),
                   F("hops_count", &TracerouteStreamEvent::hops_count, kOmitEmpty),
                   F("message", &TracerouteStreamEvent::message, kOmitEmpty), F("raw", &TracerouteStreamEvent::raw));

QUENZO_JSON_DEFINE(DNSRequest, F("domain", &DNSRequest::domain), F("type", &DNSRequest::type),
                   F("server", &DNSRequest::server));

// The member is class_ because class is a C++ keyword; the JSON key keeps the plain word.
QUENZO_JSON_DEFINE(DNSRecord, F("name", &DNSRecord::name), F("ttl", &DNSRecord::ttl), F("class", &DNSRecord::class_),
                   F("type", &DNSRecord::type), F("value", &DNSRecord::value));

// The query time is not marked kOmitEmpty: dig reports 0 msec for a quick answer, which is a valid
// figure.
QUENZO_JSON_DEFINE(DNSResponse, F("domain", &DNSResponse::domain), F("type", &DNSResponse::type),
                   F("server", &DNSResponse::server), F("query_time_ms", &DNSResponse::query_time_ms),
                   F("records", &DNSResponse::records), F("raw_output", &DNSResponse::raw_output));

// The timeout is in seconds, while the answer gives its latency in milliseconds.
QUENZO_JSON_DEFINE(PortProbeRequest, F("target", &PortProbeRequest::target), F("port", &PortProbeRequest::port),
                   F("timeout", &PortProbeRequest::timeout));

// A closed port still states open as false. Only service, empty for a port without a known label,
// and error are marked kOmitEmpty.
QUENZO_JSON_DEFINE(PortProbeResponse, F("target", &PortProbeResponse::target), F("port", &PortProbeResponse::port),
                   F("open", &PortProbeResponse::open), F("latency_ms", &PortProbeResponse::latency_ms),
                   F("service", &PortProbeResponse::service, kOmitEmpty),
                   F("raw_output", &PortProbeResponse::raw_output), F("error", &PortProbeResponse::error, kOmitEmpty));

QUENZO_JSON_DEFINE(MTRRequest, F("target", &MTRRequest::target), F("count", &MTRRequest::count));

// The key wrst_ms follows mtr's own column heading, Wrst. A loss of 0 is kept, as it marks a hop
// that answered every probe.
QUENZO_JSON_DEFINE(MTRHop, F("hop", &MTRHop::hop), F("host", &MTRHop::host), F("loss_pct", &MTRHop::loss_pct),
                   F("sent", &MTRHop::sent), F("last_ms", &MTRHop::last_ms), F("avg_ms", &MTRHop::avg_ms),
                   F("best_ms", &MTRHop::best_ms), F("wrst_ms", &MTRHop::wrst_ms), F("stdev_ms", &MTRHop::stdev_ms));

QUENZO_JSON_DEFINE(MTRResponse, F("target", &MTRResponse::target), F("hops", &MTRResponse::hops),
                   F("raw_output", &MTRResponse::raw_output));

}  // namespace quenzo::tools
