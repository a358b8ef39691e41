// Gateway health checks without state: the probe command, its output, and
// the effective check settings of a route.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenzo::routing {

// What one probe found.
struct ProbeResult {
  bool ok = false;
  double rtt_ms = 0;      // average round-trip time
  double loss_pct = 100;  // packet loss
};

// `ping` arguments: three echoes 0.3 s apart, 2 s for the last answer,
// through iface when one is given.
std::vector<std::string> PingArgs(std::string_view target, std::string_view iface);

// Reads ping's summary: the loss before "% packet loss" (100 when missing),
// the average of "rtt min/avg/max/mdev = " (0 when missing); ok when at
// least one echo came back.
ProbeResult ParsePingOutput(std::string_view output);

// The second target tried when the first does not answer: 1.1.1.1 for
// 8.8.8.8 and 8.8.4.4, else 8.8.8.8.
std::string_view FallbackTarget(std::string_view target);

// "ping", "internet", or "" for a route that is not checked (the stored
// mode trimmed and lower-cased).
std::string CheckMode(std::string_view stored);

// Seconds between probes (5 below 1) and failures before a route is
// offline (at least 5).
int EffectiveInterval(int stored);
int EffectiveThreshold(int stored);

}  // namespace quenzo::routing
