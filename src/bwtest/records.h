// The bandwidth test's records: the control line of the wire protocol, the
// server's settings (bwtest.json) and status, a test's request, status,
// samples and summary, and the history of finished tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_decl.h"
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
QUENZO_JSON_DECLARE(SessionHandshake);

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
QUENZO_JSON_DECLARE(ServerConfig);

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
QUENZO_JSON_DECLARE(ServerStatus);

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
QUENZO_JSON_DECLARE(SessionRequest);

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
QUENZO_JSON_DECLARE(LiveSample);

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
  // The rate (bits per second) the server held its sending to, below what
  // the test asked for: the receive results are bounded by it. 0: none.
  std::int64_t server_rate_cap = 0;
  // The seconds the server cut the test to, below what the test asked for
  // (or an endless one). 0: none.
  int server_duration_cap = 0;
  // The server closed the control connection before the test's end (it
  // dropped the session, or was stopped): the test ended there.
  bool ended_by_server = false;
  // Says so in words ("receive rate capped by the server at 1000 Mbit/s",
  // "duration capped by the server at 600 s", "the server ended the test
  // after 2.1 s", joined by "; ").
  std::string note{};
};
QUENZO_JSON_DECLARE(TestSummary);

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
QUENZO_JSON_DECLARE(TestStatus);

struct HistoricalTestRecord {
  std::string id{};
  std::string target{};  // "host:port", "[v6]:port"
  std::string protocol{};
  std::string direction{};
  core::Time timestamp{};
  TestSummary summary{};
};
QUENZO_JSON_DECLARE(HistoricalTestRecord);

// The last event of a bandwidth-test stream.
struct StreamStatusEvent {
  std::string error{};
  bool running = false;
  std::optional<TestSummary> summary{};  // null when the test has none
  std::string type = "status";
};
QUENZO_JSON_DECLARE(StreamStatusEvent);

}  // namespace quenzo::bwtest
