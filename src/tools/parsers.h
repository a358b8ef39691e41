// What the diagnostic tools read and check: the target check every tool
// shares, and the readers of the output of ping, traceroute, dig and mtr
// (IPv4 and IPv6 forms alike). Pure functions over text; the patterns are
// compiled once and only read, so every function may run on many threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "tools/records.h"

namespace quenzo::tools {

// Trims the target and checks it: a host name or address of letters,
// digits and ". : _ -", under 256 bytes, not beginning with '-'. Errors:
// "target host or IP is required", "invalid target host format".
core::Result<std::string> SanitizeTarget(std::string_view target);
// An interface name that may be passed as an option's argument.
bool IsSafeInterface(std::string_view name);

// The one-shot ping answer from the whole output.
PingResponse ParsePingOutput(std::string_view output, const std::string& target, int count);
// Why a ping sent nothing, from its output: a name that did not resolve is
// said so; otherwise the program's last line.
std::string PingFailure(std::string_view output, const std::string& target);

// Turns a live ping's lines into events, keeping the running figures.
class PingEvents {
 public:
  // The event of one output line, or nullopt for an empty line.
  std::optional<PingStreamEvent> Line(std::string_view raw);
  // The last event, once the program has ended.
  PingStreamEvent Done() const;

 private:
  void FillRunning(PingStreamEvent& e, bool with_loss) const;
  int sent_ = 0;
  int received_ = 0;
  double sum_ = 0;
  double min_ = 0;
  double max_ = 0;
};

// One hop of a traceroute line (" 2  10.0.0.2  0.31 ms  0.29 ms"), or
// nullopt for a line that is none.
std::optional<TracerouteHop> ParseTracerouteHop(std::string_view line);
TracerouteResponse ParseTracerouteOutput(std::string_view output, const std::string& target);

// dig's "+noall +answer +stats" output.
DNSResponse ParseDigOutput(std::string_view output, const std::string& domain, const std::string& type,
                           const std::string& server);
// A record type of letters and digits, upper-cased; "A" when empty.
core::Result<std::string> CheckRecordType(std::string_view type);

// mtr's "-r" report.
MTRResponse ParseMTROutput(std::string_view output, const std::string& target);

// The label of a well-known port, or "".
std::string PortService(int port);

}  // namespace quenzo::tools
