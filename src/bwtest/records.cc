// The JSON fields of the records of bwtest/records.h, compiled once.
#include "bwtest/records.h"

#include "core/json.h"

namespace quenzo::bwtest {

// Ties every JSON key to a record member once, so one table per record serves both writing and
// reading. SessionHandshake is the table behind EncodeLine and DecodeLine, which makes its keys
// part of the wire protocol: renaming one breaks peers that use the old name. LiveSample and
// TestSummary are nested in later records, so a change to their keys shows up there too. Fields
// marked kOmitEmpty vanish at zero, which a reader must take as zero: a report sent before any
// data arrived has no rx_bytes. bandwidth_limit and duration stay even at 0, since 0 in an accept
// line means the client's own value stands.
QUENZO_JSON_DEFINE(SessionHandshake, F("type", &SessionHandshake::type), F("session_id", &SessionHandshake::session_id),
                   F("protocol", &SessionHandshake::protocol), F("direction", &SessionHandshake::direction),
                   F("bandwidth_limit", &SessionHandshake::bandwidth_limit),
                   F("packet_size", &SessionHandshake::packet_size), F("streams", &SessionHandshake::streams),
                   F("duration", &SessionHandshake::duration), F("udp_port", &SessionHandshake::udp_port, kOmitEmpty),
                   F("message", &SessionHandshake::message, kOmitEmpty),
                   F("rx_bytes", &SessionHandshake::rx_bytes, kOmitEmpty),
                   F("rx_packets", &SessionHandshake::rx_packets, kOmitEmpty),
                   F("lost_packets", &SessionHandshake::lost_packets, kOmitEmpty),
                   F("jitter_ms", &SessionHandshake::jitter_ms, kOmitEmpty),
                   F("username", &SessionHandshake::username, kOmitEmpty),
                   F("password", &SessionHandshake::password, kOmitEmpty));

// No key is omitted, so a limit of 0 is written as 0 and keeps its meaning of "use the built-in
// default", which MaxSessions, MaxDuration and MaxBandwidth apply when the value is read.
QUENZO_JSON_DEFINE(ServerConfig, F("enabled", &ServerConfig::enabled), F("port", &ServerConfig::port),
                   F("listen_addr", &ServerConfig::listen_addr), F("allow_anonymous", &ServerConfig::allow_anonymous),
                   F("max_sessions", &ServerConfig::max_sessions), F("max_duration", &ServerConfig::max_duration),
                   F("max_bandwidth", &ServerConfig::max_bandwidth));

// The three limit keys match ServerConfig's but not always its values: Server::Status fills in the
// effective limits, so a configured max_sessions of 0 appears here as kDefaultMaxSessions. The
// port is the configured one, not the bound one.
QUENZO_JSON_DEFINE(ServerStatus, F("enabled", &ServerStatus::enabled), F("port", &ServerStatus::port),
                   F("running", &ServerStatus::running), F("active_sessions", &ServerStatus::active_sessions),
                   F("total_sessions_served", &ServerStatus::total_sessions_served),
                   F("total_bytes_processed", &ServerStatus::total_bytes_processed),
                   F("error", &ServerStatus::error, kOmitEmpty), F("listen_addr", &ServerStatus::listen_addr),
                   F("allow_anonymous", &ServerStatus::allow_anonymous), F("max_sessions", &ServerStatus::max_sessions),
                   F("max_duration", &ServerStatus::max_duration), F("max_bandwidth", &ServerStatus::max_bandwidth));

// Zeros are written because they carry meaning: a bandwidth_limit of 0 asks for no limit. The
// credentials appear only when set.
QUENZO_JSON_DEFINE(SessionRequest, F("target", &SessionRequest::target), F("port", &SessionRequest::port),
                   F("protocol", &SessionRequest::protocol), F("direction", &SessionRequest::direction),
                   F("bandwidth_limit", &SessionRequest::bandwidth_limit),
                   F("packet_size", &SessionRequest::packet_size), F("streams", &SessionRequest::streams),
                   F("duration", &SessionRequest::duration), F("username", &SessionRequest::username, kOmitEmpty),
                   F("password", &SessionRequest::password, kOmitEmpty));

// Measurements are written even at zero, so a sample without loss still shows loss_pct 0. Only the
// two error counts disappear when there is nothing to report.
QUENZO_JSON_DEFINE(LiveSample, F("timestamp", &LiveSample::timestamp), F("elapsed_sec", &LiveSample::elapsed_sec),
                   F("tx_bps", &LiveSample::tx_bps), F("rx_bps", &LiveSample::rx_bps),
                   F("tx_mbps", &LiveSample::tx_mbps), F("rx_mbps", &LiveSample::rx_mbps),
                   F("tx_packets", &LiveSample::tx_packets), F("rx_packets", &LiveSample::rx_packets),
                   F("tx_bytes", &LiveSample::tx_bytes), F("rx_bytes", &LiveSample::rx_bytes),
                   F("lost_packets", &LiveSample::lost_packets), F("loss_pct", &LiveSample::loss_pct),
                   F("jitter_ms", &LiveSample::jitter_ms), F("rtt_ms", &LiveSample::rtt_ms),
                   F("tx_errors", &LiveSample::tx_errors, kOmitEmpty),
                   F("rx_errors", &LiveSample::rx_errors, kOmitEmpty));

// The cap fields appear only when a cap applied. With a server limit of 600 s, a test asking for
// 900 s gets server_duration_cap 600, while one asking for 10 s has no such key.
QUENZO_JSON_DEFINE(TestSummary, F("duration_sec", &TestSummary::duration_sec),
                   F("start_time", &TestSummary::start_time), F("end_time", &TestSummary::end_time),
                   F("total_tx_bytes", &TestSummary::total_tx_bytes), F("total_rx_bytes", &TestSummary::total_rx_bytes),
                   F("avg_tx_mbps", &TestSummary::avg_tx_mbps), F("avg_rx_mbps", &TestSummary::avg_rx_mbps),
                   F("peak_tx_mbps", &TestSummary::peak_tx_mbps), F("peak_rx_mbps", &TestSummary::peak_rx_mbps),
                   F("total_tx_packets", &TestSummary::total_tx_packets),
                   F("total_rx_packets", &TestSummary::total_rx_packets),
                   F("total_lost_packets", &TestSummary::total_lost_packets),
                   F("avg_loss_pct", &TestSummary::avg_loss_pct), F("avg_jitter_ms", &TestSummary::avg_jitter_ms),
                   F("total_tx_errors", &TestSummary::total_tx_errors, kOmitEmpty),
                   F("total_rx_errors", &TestSummary::total_rx_errors, kOmitEmpty),
                   F("server_rate_cap", &TestSummary::server_rate_cap, kOmitEmpty),
                   F("server_duration_cap", &TestSummary::server_duration_cap, kOmitEmpty),
                   F("ended_by_server", &TestSummary::ended_by_server, kOmitEmpty),
                   F("note", &TestSummary::note, kOmitEmpty));

// An unset current_sample or summary and an empty recent_samples leave their keys out, rather than
// giving null or an empty list, so a reader has to test for the key itself.
QUENZO_JSON_DEFINE(TestStatus, F("running", &TestStatus::running), F("session_id", &TestStatus::session_id),
                   F("target", &TestStatus::target), F("port", &TestStatus::port), F("protocol", &TestStatus::protocol),
                   F("direction", &TestStatus::direction), F("bandwidth_limit", &TestStatus::bandwidth_limit),
                   F("packet_size", &TestStatus::packet_size), F("streams", &TestStatus::streams),
                   F("duration", &TestStatus::duration), F("start_time", &TestStatus::start_time),
                   F("elapsed_sec", &TestStatus::elapsed_sec),
                   F("current_sample", &TestStatus::current_sample, kOmitEmpty),
                   F("recent_samples", &TestStatus::recent_samples, kOmitEmpty),
                   F("summary", &TestStatus::summary, kOmitEmpty), F("error", &TestStatus::error, kOmitEmpty));

// The summary is a plain member, so its key is always there; inside it, TestSummary's own omission
// rules still hold.
QUENZO_JSON_DEFINE(HistoricalTestRecord, F("id", &HistoricalTestRecord::id), F("target", &HistoricalTestRecord::target),
                   F("protocol", &HistoricalTestRecord::protocol), F("direction", &HistoricalTestRecord::direction),
                   F("timestamp", &HistoricalTestRecord::timestamp), F("summary", &HistoricalTestRecord::summary));

// Unlike in TestStatus, nothing is omitted here: all four keys are present, with error as an empty
// string and summary as null when there is none.
QUENZO_JSON_DEFINE(StreamStatusEvent, F("error", &StreamStatusEvent::error), F("running", &StreamStatusEvent::running),
                   F("summary", &StreamStatusEvent::summary), F("type", &StreamStatusEvent::type));

}  // namespace quenzo::bwtest
