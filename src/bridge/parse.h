// Text forms the bridge manager reads: VLAN id lists, forwarding-table lines
// of the host's bridge program and hardware addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/records.h"
#include "core/error.h"

namespace quenzo::bridge {

// The VLAN ids a bridge can carry.
inline constexpr int kMinVLANID = 1;
inline constexpr int kMaxVLANID = 4094;

// The ids of a list text such as "10,20-22": pieces separated by commas
// (blanks around them ignored); a piece "A-B" with whole numbers A <= B is
// every id from A to B; any other piece counts when it is one whole number
// (optional sign), else it is skipped. Ids come out in the order of the text,
// duplicates kept. Ids outside 1-4094 are left out (ranges are clipped before
// they are expanded), since the kernel refuses them anyway: so a stored
// "1-2147483647" yields at most 4094 ids. Never fails.
std::vector<int> ParseVLANRange(std::string_view s);

// The ids of ParseVLANRange as runs of consecutive ids, in the same order:
// "10,20-22,23" is 10-10 and 20-23. The bridge program takes a run as one
// line ("vid 20-23"), so a port's hundred VLANs cost one request, not a
// hundred.
struct VLANRun {
  int first = 0;
  int last = 0;
  // "20" or "20-23", as `bridge vlan` takes it.
  std::string Text() const;
  friend bool operator==(const VLANRun&, const VLANRun&) = default;
};
std::vector<VLANRun> ParseVLANRuns(std::string_view s);

// The save-time check of a list text: every number it names, single or as a
// range end, lies within 1-4094. Pieces that are no numbers and reversed
// ranges pass (they apply nothing). Error: "vlan_ids: invalid VLAN id %q: must be 1-4094".
core::Result<void> CheckVLANIDs(std::string_view s);

// One line of `bridge fdb show`; nullopt for a line that is empty or has
// fewer than three words.
std::optional<BridgeHost> ParseHostLine(std::string_view line);
// Every entry of the output, in order.
std::vector<BridgeHost> ParseHosts(std::string_view output);

// A hardware address: 6, 8 or 20 bytes as hex pairs separated by ':' or '-',
// or as groups of four hex digits separated by '.'; nullopt otherwise.
std::optional<std::vector<std::uint8_t>> ParseMAC(std::string_view text);

}  // namespace quenzo::bridge
