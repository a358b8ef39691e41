// The bandwidth test's records: the control line of the wire protocol, the
// server's settings (bwtest.json) and status, a test's request, status,
// samples and summary, and the history of finished tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace quenzo::bwtest {

// One line of the control channel: a JSON object and a line feed. The
// members marked kOmitEmpty are left out when zero or empty. The credentials
// are this system's addition for servers that refuse anonymous tests; a peer
// that does not know them ignores them.
struct SessionHandshake {
  std::string type{};  // "request", "accept", "reject", "report" or "stop"
  std::string session_id{};
  std::string protocol{};            // "udp" or "tcp"
  std::string direction{};           // seen from the client: "tx", "rx" or "both"
  std::int64_t bandwidth_limit = 0;  // bits per second; 0 or less: none
  int packet_size = 0;               // bytes per datagram, header included
  int streams = 0;
  int duration = 0;  // seconds
  int udp_port = 0;
  std::string message{};
  std::int64_t rx_bytes = 0;
  std::int64_t rx_packets = 0;
  std::int64_t lost_packets = 0;
  double jitter_ms = 0;
  std::string username{};
  std::string password{};

  friend bool operator==(const SessionHandshake&, const SessionHandshake&) = default;
};
QUENZO_JSON_FIELDS(SessionHandshake, F("type", &SessionHandshake::type), F("session_id", &SessionHandshake::session_id),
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

// The server's settings, also the content of bwtest.json. The three limits
// keep a server that anyone may reach from being turned against its own
// link: 0 stands for the built-in default (see server.h).
struct ServerConfig {
  bool enabled = false;
  int port = 0;
  std::string listen_addr{};
  bool allow_anonymous = false;    // false: a test needs a user name and password of an enabled account
  int max_sessions = 0;            // sessions at once
  int max_duration = 0;            // seconds a session may send; also the bound of an endless one
  std::int64_t max_bandwidth = 0;  // bits per second the server sends at most per session

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};
QUENZO_JSON_FIELDS(ServerConfig, F("enabled", &ServerConfig::enabled), F("port", &ServerConfig::port),
                   F("listen_addr", &ServerConfig::listen_addr), F("allow_anonymous", &ServerConfig::allow_anonymous),
                   F("max_sessions", &ServerConfig::max_sessions), F("max_duration", &ServerConfig::max_duration),
                   F("max_bandwidth", &ServerConfig::max_bandwidth));

struct ServerStatus {
  bool enabled = false;
  int port = 0;
  bool running = false;
  int active_sessions = 0;
  std::int64_t total_sessions_served = 0;
  std::int64_t total_bytes_processed = 0;
  std::string error{};
  // The settings in force, so that a client can show them.
  std::string listen_addr{};
  bool allow_anonymous = false;
  int max_sessions = 0;
  int max_duration = 0;
  std::int64_t max_bandwidth = 0;
};
QUENZO_JSON_FIELDS(ServerStatus, F("enabled", &ServerStatus::enabled), F("port", &ServerStatus::port),
                   F("running", &ServerStatus::running), F("active_sessions", &ServerStatus::active_sessions),
                   F("total_sessions_served", &ServerStatus::total_sessions_served),
                   F("total_bytes_processed", &ServerStatus::total_bytes_processed),
                   F("error", &ServerStatus::error, kOmitEmpty), F("listen_addr", &ServerStatus::listen_addr),
                   F("allow_anonymous", &ServerStatus::allow_anonymous), F("max_sessions", &ServerStatus::max_sessions),
                   F("max_duration", &ServerStatus::max_duration), F("max_bandwidth", &ServerStatus::max_bandwidth));

// What a test asks for. The credentials go to a server that refuses
// anonymous tests; they are never shown in a status.
struct SessionRequest {
  std::string target{};
  int port = 0;
  std::string protocol{};
  std::string direction{};
  std::int64_t bandwidth_limit = 0;
  int packet_size = 0;
  int streams = 0;
  int duration = 0;
  std::string username{};
  std::string password{};
};
QUENZO_JSON_FIELDS(SessionRequest, F("target", &SessionRequest::target), F("port", &SessionRequest::port),
                   F("protocol", &SessionRequest::protocol), F("direction", &SessionRequest::direction),
                   F("bandwidth_limit", &SessionRequest::bandwidth_limit),
                   F("packet_size", &SessionRequest::packet_size), F("streams", &SessionRequest::streams),
                   F("duration", &SessionRequest::duration), F("username", &SessionRequest::username, kOmitEmpty),
                   F("password", &SessionRequest::password, kOmitEmpty));

// One 500 ms sample of a running test. tx_errors counts datagrams the
// system refused to send (too large for the path, no route); rx_errors
// datagrams that arrived cut short of what their header says.
struct LiveSample {
  core::Time timestamp{};
  double elapsed_sec = 0;
  std::int64_t tx_bps = 0;
  std::int64_t rx_bps = 0;
  double tx_mbps = 0;
  double rx_mbps = 0;
  std::int64_t tx_packets = 0;
  std::int64_t rx_packets = 0;
  std::int64_t tx_bytes = 0;
  std::int64_t rx_bytes = 0;
  std::int64_t lost_packets = 0;
  double loss_pct = 0;
  double jitter_ms = 0;
  double rtt_ms = 0;
  std::int64_t tx_errors = 0;
  std::int64_t rx_errors = 0;
};
QUENZO_JSON_FIELDS(LiveSample, F("timestamp", &LiveSample::timestamp), F("elapsed_sec", &LiveSample::elapsed_sec),
                   F("tx_bps", &LiveSample::tx_bps), F("rx_bps", &LiveSample::rx_bps),
                   F("tx_mbps", &LiveSample::tx_mbps), F("rx_mbps", &LiveSample::rx_mbps),
                   F("tx_packets", &LiveSample::tx_packets), F("rx_packets", &LiveSample::rx_packets),
                   F("tx_bytes", &LiveSample::tx_bytes), F("rx_bytes", &LiveSample::rx_bytes),
                   F("lost_packets", &LiveSample::lost_packets), F("loss_pct", &LiveSample::loss_pct),
                   F("jitter_ms", &LiveSample::jitter_ms), F("rtt_ms", &LiveSample::rtt_ms),
                   F("tx_errors", &LiveSample::tx_errors, kOmitEmpty),
                   F("rx_errors", &LiveSample::rx_errors, kOmitEmpty));

struct TestSummary {
  double duration_sec = 0;
  core::Time start_time{};
  core::Time end_time{};
  std::int64_t total_tx_bytes = 0;
  std::int64_t total_rx_bytes = 0;
  double avg_tx_mbps = 0;
  double avg_rx_mbps = 0;
  double peak_tx_mbps = 0;
  double peak_rx_mbps = 0;
  std::int64_t total_tx_packets = 0;
  std::int64_t total_rx_packets = 0;
  std::int64_t total_lost_packets = 0;
  double avg_loss_pct = 0;
  double avg_jitter_ms = 0;
  std::int64_t total_tx_errors = 0;
  std::int64_t total_rx_errors = 0;
};
QUENZO_JSON_FIELDS(TestSummary, F("duration_sec", &TestSummary::duration_sec),
                   F("start_time", &TestSummary::start_time), F("end_time", &TestSummary::end_time),
                   F("total_tx_bytes", &TestSummary::total_tx_bytes), F("total_rx_bytes", &TestSummary::total_rx_bytes),
                   F("avg_tx_mbps", &TestSummary::avg_tx_mbps), F("avg_rx_mbps", &TestSummary::avg_rx_mbps),
                   F("peak_tx_mbps", &TestSummary::peak_tx_mbps), F("peak_rx_mbps", &TestSummary::peak_rx_mbps),
                   F("total_tx_packets", &TestSummary::total_tx_packets),
                   F("total_rx_packets", &TestSummary::total_rx_packets),
                   F("total_lost_packets", &TestSummary::total_lost_packets),
                   F("avg_loss_pct", &TestSummary::avg_loss_pct), F("avg_jitter_ms", &TestSummary::avg_jitter_ms),
                   F("total_tx_errors", &TestSummary::total_tx_errors, kOmitEmpty),
                   F("total_rx_errors", &TestSummary::total_rx_errors, kOmitEmpty));

struct TestStatus {
  bool running = false;
  std::string session_id{};
  std::string target{};
  int port = 0;
  std::string protocol{};
  std::string direction{};
  std::int64_t bandwidth_limit = 0;
  int packet_size = 0;
  int streams = 0;
  int duration = 0;
  core::Time start_time{};
  double elapsed_sec = 0;
  std::optional<LiveSample> current_sample{};
  std::vector<LiveSample> recent_samples{};
  std::optional<TestSummary> summary{};
  std::string error{};
};
QUENZO_JSON_FIELDS(TestStatus, F("running", &TestStatus::running), F("session_id", &TestStatus::session_id),
                   F("target", &TestStatus::target), F("port", &TestStatus::port), F("protocol", &TestStatus::protocol),
                   F("direction", &TestStatus::direction), F("bandwidth_limit", &TestStatus::bandwidth_limit),
                   F("packet_size", &TestStatus::packet_size), F("streams", &TestStatus::streams),
                   F("duration", &TestStatus::duration), F("start_time", &TestStatus::start_time),
                   F("elapsed_sec", &TestStatus::elapsed_sec),
                   F("current_sample", &TestStatus::current_sample, kOmitEmpty),
                   F("recent_samples", &TestStatus::recent_samples, kOmitEmpty),
                   F("summary", &TestStatus::summary, kOmitEmpty), F("error", &TestStatus::error, kOmitEmpty));

struct HistoricalTestRecord {
  std::string id{};
  std::string target{};  // "host:port", "[v6]:port"
  std::string protocol{};
  std::string direction{};
  core::Time timestamp{};
  TestSummary summary{};
};
QUENZO_JSON_FIELDS(HistoricalTestRecord, F("id", &HistoricalTestRecord::id), F("target", &HistoricalTestRecord::target),
                   F("protocol", &HistoricalTestRecord::protocol), F("direction", &HistoricalTestRecord::direction),
                   F("timestamp", &HistoricalTestRecord::timestamp), F("summary", &HistoricalTestRecord::summary));

// The last event of a bandwidth-test stream.
struct StreamStatusEvent {
  std::string error{};
  bool running = false;
  std::optional<TestSummary> summary{};  // null when the test has none
  std::string type = "status";
};
QUENZO_JSON_FIELDS(StreamStatusEvent, F("error", &StreamStatusEvent::error), F("running", &StreamStatusEvent::running),
                   F("summary", &StreamStatusEvent::summary), F("type", &StreamStatusEvent::type));

}  // namespace quenzo::bwtest
