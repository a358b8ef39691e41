// Country zone files: one IPv4 network in CIDR form per line, as the zone
// service delivers them. A usable line is one that, trimmed of white space,
// is neither empty nor begins with "#".
//
// What reaches a kernel set is never the raw text: every usable line is
// parsed first, and a zone holding anything but IPv4 networks (an IPv6 line,
// a captive portal's HTML page, a line cut short) is refused whole, so it can
// neither stop a load half way nor become a country's zone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quenzo::firewall {

// Lines are read up to this length; a longer one stops the reading.
inline constexpr std::size_t kMaxZoneLine = 64 * 1024;
// Room of every country and preset set.
inline constexpr std::size_t kGeoSetMaxElem = 262144;

// "a.b.c.d/p": four decimal octets without leading zeros (which the set tool
// would read as octal) and a prefix of 1 to 32 (the sets refuse /0). The
// text rebuilt from the numbers, or nullopt.
std::optional<std::string> ParseZoneNetwork(std::string_view text);

// The networks of a zone, in line order, rebuilt from the parsed numbers.
// Refused (ErrorKind::kInvalid): a usable line that is no IPv4 network
// ("line 3: \"<!DOCTYPE html>\" is not an IPv4 network"), a line longer than
// kMaxZoneLine, a zone without a single network.
core::Result<std::vector<std::string>> ParseZone(std::string_view text);

// The number of usable lines of a zone file. error is set when the file
// cannot be read or holds a line longer than kMaxZoneLine; count then holds
// what was counted before.
struct ZoneLineCount {
  std::int64_t count = 0;
  std::optional<core::Error> error;
};
ZoneLineCount CountLines(const std::filesystem::path& path);

// The first `limit` usable lines of a zone text, trimmed, in line order;
// reading stops at a line longer than kMaxZoneLine.
std::vector<std::string> UsableLines(std::string_view text, std::size_t limit);

// The `ipset restore` input that loads networks into `set` without ever
// emptying it: the twin `temp` is made (hash:net, room for kGeoSetMaxElem)
// and filled, then swapped with the set and destroyed. The swap line is
// SwapLine(networks.size()); it fails when the set does not exist yet.
std::string GeoSetPayload(std::string_view set, std::string_view temp, const std::vector<std::string>& networks);
int SwapLine(std::size_t networks);

}  // namespace quenzo::firewall
