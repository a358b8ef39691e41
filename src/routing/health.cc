/*
 * Turns ping into a gateway health check: one function builds the argument list, another reads the
 * tool's text into loss, round-trip time and a verdict, and the rest normalise stored check
 * settings. Nothing is kept between calls. Figures that cannot be read stay at the defaults of
 * ProbeResult, so empty or garbled output counts as a failed probe.
 */
#include "routing/health.h"

#include <charconv>
#include <optional>

#include "core/strings.h"

namespace quenzo::routing {
namespace {

bool NumberChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// Accepts the text only when the whole of it is one number: "1.2.3" stops at the second dot and
// gives nullopt, as does empty text.
std::optional<double> ToDouble(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

std::vector<std::string> PingArgs(std::string_view target, std::string_view iface) {
  std::vector<std::string> args = {"-c", "3", "-W", "2", "-i", "0.3"};
  if (!iface.empty()) {
    args.push_back("-I");
    args.push_back(std::string(iface));
  }
  args.push_back(std::string(target));
  return args;
}

ProbeResult ParsePingOutput(std::string_view output) {
  ProbeResult r;
  if (std::size_t at = output.find("% packet loss"); at != std::string_view::npos) {
    std::size_t start = at;
    // Walks back from the percent sign, so "2 received, 33.3333% packet loss" yields "33.3333".
    while (start > 0 && NumberChar(output[start - 1])) {
      --start;
    }
    // A number: digits with an optional fraction.
    std::string_view num = output.substr(start, at - start);
    while (!num.empty() && num.front() == '.') {
      num.remove_prefix(1);
    }
    if (auto v = ToDouble(num)) {
      r.loss_pct = *v;
    }
  }
  constexpr std::string_view kRtt = "rtt min/avg/max/mdev = ";
  if (std::size_t at = output.find(kRtt); at != std::string_view::npos) {
    std::string_view rest = output.substr(at + kRtt.size());
    // Dropping everything through the first slash puts the average in front: "10.1/12.5/15.0/2.0
    // ms" gives 12.5.
    const std::size_t first = rest.find('/');
    if (first != std::string_view::npos) {
      rest.remove_prefix(first + 1);
      std::size_t end = 0;
      while (end < rest.size() && NumberChar(rest[end])) {
        ++end;
      }
      if (auto v = ToDouble(rest.substr(0, end))) {
        r.rtt_ms = *v;
      }
    }
  }
  r.ok = r.loss_pct < 100;
  return r;
}

std::string_view FallbackTarget(std::string_view target) {
  return target == "8.8.8.8" || target == "8.8.4.4" ? "1.1.1.1" : "8.8.8.8";
}

std::string CheckMode(std::string_view stored) {
  std::string mode = core::ToLowerASCII(core::TrimSpace(stored));
  return mode == "ping" || mode == "internet" ? mode : std::string();
}

int EffectiveInterval(int stored) { return stored < 1 ? 5 : stored; }

// Raises small values to the floor: 3 becomes 5, 8 stays 8.
int EffectiveThreshold(int stored) { return stored < 5 ? 5 : stored; }

}  // namespace quenzo::routing
