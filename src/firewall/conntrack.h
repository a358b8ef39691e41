// The kernel's tracked connections through the host's `conntrack` tool:
// listing them and dropping chosen ones. Nothing is kept or locked here.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "firewall/rules.h"
#include "host/runner.h"

namespace quenzo::firewall {

// `conntrack -L -o extended`, one record per line with a protocol and a
// source address, in the tool's order. A tool that fails or is missing gives
// an empty list. Reading stops at a line longer than 64 KiB.
std::vector<ActiveConnection> ListActiveConnections(host::CommandRunner& runner = host::DefaultRunner());

// One trimmed line of the extended listing:
//   ipv4 2 tcp 6 299 ESTABLISHED src=10.0.0.5 dst=10.0.0.1 sport=789 dport=22
//   src=10.0.0.1 dst=10.0.0.5 sport=22 dport=789 [ASSURED] mark=0 use=1
// The first src/dst/sport/dport are the forward direction, the second the
// reply. A line of fewer than four fields gives an empty record.
ActiveConnection ParseConntrackLine(std::string_view line);

// Drops the tracked connections that match, through `conntrack -D` with a
// criterion for each given value (the protocol lower-cased, ports above 0).
// Refused before the tool runs (ErrorKind::kInvalid), because a bare
// `conntrack -D` drops every connection:
//   - neither a source nor a destination address;
//   - an address that is not an IP address;
//   - a protocol conntrack does not know by name;
//   - a port outside 0-65535, or a port without tcp or udp.
// The tool's failure: "failed to terminate connection: <output>: exit status 1".
core::Result<void> KillConnection(host::CommandRunner& runner, std::string_view protocol, std::string_view src,
                                  std::int64_t sport, std::string_view dst, std::int64_t dport);

}  // namespace quenzo::firewall
