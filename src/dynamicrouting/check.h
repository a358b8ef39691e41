// The forms of the values that reach the routing daemon's configuration.
//
// Most values are written bare into the file (router ids, addresses,
// prefixes, community and AS numbers), some in double quotes (descriptions,
// passwords, interface patterns), and rule text as it stands. The daemon's
// own syntax check accepts many values that change what the file does (a
// router id "192.0.2.1; protocol static x { ... }" adds a protocol), so every
// such value is checked when a record is saved, and the generator checks what
// it reads from the stored records again before it writes anything.
//
// Each check covers the values that the generator may write from the
// record in their form, and every text of every record (those only stored
// included) for control characters. Errors are ErrorKind::kInvalid and name
// the key:
//   invalid router_id "x": must be a dotted IPv4 address
#pragma once

#include <functional>
#include <string_view>

#include "core/error.h"
#include "dynamicrouting/records.h"

namespace quenzo::dynamicrouting {

core::Result<void> CheckBGPInstance(const BGPInstance& inst);
core::Result<void> CheckBGPPeer(const BGPPeer& peer);
core::Result<void> CheckBGPNetwork(const BGPNetwork& net);
core::Result<void> CheckOSPFInstance(const OSPFInstance& inst);
core::Result<void> CheckOSPFArea(const OSPFArea& area);
core::Result<void> CheckOSPFAreaRange(const OSPFAreaRange& range);
core::Result<void> CheckOSPFInterface(const OSPFInterface& iface);
// At save only, beyond the checks above (records stored by earlier versions
// still render): a BGP instance's as (1-4294967295) and hold_time (0, the
// default, or 3-65535: the daemon refuses 1 and 2), a peer's hold_time (the
// same; 0 is the instance's), keepalive_time and ports (0-65535, 0 the
// default), and a template's interface pattern (an interface name, '*' and
// '?' allowed, not beginning with '-', which the daemon reads as "every
// interface but") or networks: one of the two selects its interfaces.
core::Result<void> CheckNewBGPInstance(const BGPInstance& inst);
core::Result<void> CheckNewBGPPeer(const BGPPeer& peer);
core::Result<void> CheckNewOSPFInterface(const OSPFInterface& iface);
// Rule text (as translated) or the structured fields, whichever form the
// rule uses.
core::Result<void> CheckRoutingFilterRule(const RoutingFilterRule& rule);
core::Result<void> CheckCommunityList(const RoutingFilterCommunityList& list);
core::Result<void> CheckASList(const RoutingFilterASList& list);
// Select rules and static neighbours are only stored, never written into
// the file: their texts and, for a neighbour, its address (required), its
// area (known_area tells whether an area has that name or area id) and
// its numbers.
core::Result<void> CheckSelectRule(const RoutingFilterSelectRule& rule);
core::Result<void> CheckOSPFStaticNeighbor(const OSPFStaticNeighbor& nbr,
                                           const std::function<bool(std::string_view)>& known_area);

// The interface pattern of a template: interfaces, else the single-name
// form interface, without surrounding blanks.
std::string_view TemplateInterfaces(const OSPFInterface& iface);

// The single value forms, shared by the checks above.
// A router id: dotted IPv4, exactly (no blanks).
bool IsRouterID(std::string_view text);
// An IPv4 prefix "A.B.C.D/N".
bool IsIPv4Prefix(std::string_view text);
// Text that may stand between double quotes in the file: no '"' and no
// control characters (the daemon's strings have no escapes).
bool IsQuotable(std::string_view text);

}  // namespace quenzo::dynamicrouting
