// Static routes without state: destinations and group keys, the `ip route`
// argument lists of a route group, the checks every route field passes
// before it reaches a command, and the protocol names of kernel routes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/validate.h"
#include "routing/records.h"

namespace quenzo::routing {

// The kernel's route protocol numbers named here (RTPROT_*).
inline constexpr int kProtoKernel = 2;
inline constexpr int kProtoBoot = 3;
inline constexpr int kProtoStatic = 4;
inline constexpr int kProtoZebra = 11;
inline constexpr int kProtoBird = 12;
inline constexpr int kProtoDHCP = 16;
inline constexpr int kProtoBabel = 42;
inline constexpr int kProtoBGP = 186;
inline constexpr int kProtoISIS = 187;
inline constexpr int kProtoOSPF = 188;
inline constexpr int kProtoRIP = 189;
inline constexpr int kProtoEIGRP = 192;

inline constexpr int kScopeLink = 253;
inline constexpr int kTypeMulticast = 5;

// The metrics the routing daemon's configuration gives its routes.
inline constexpr std::uint32_t kMetricBGP = 20;
inline constexpr std::uint32_t kMetricIBGP = 200;
inline constexpr std::uint32_t kMetricOSPF = 110;
inline constexpr std::uint32_t kMetricRIP = 120;

// The destination as grouped and written on the command line: "default" for
// "", "default" and "0.0.0.0/0"; an address without "/" gets "/32"; anything
// else trimmed.
std::string NormalizeDst(std::string_view dst);

// The IPv4 network of a normalised destination ("default" is 0.0.0.0/0);
// nullopt for anything else, a prefix with host bits included.
std::optional<core::IPPrefix> DestinationPrefix(std::string_view normalized);

// The table as grouped: trimmed, "main" when empty.
std::string GroupTable(std::string_view table);

// Whether a route belongs to the group (normalised destination, trimmed table
// with "" as "main", distance) and whether it may be installed.
bool InGroup(const RouteItem& r, std::string_view dst, std::string_view table, std::int64_t distance);
bool Qualifies(const RouteItem& r);

// `ip` arguments that install a group: one member as a single route, several
// as a multipath route with "nexthop ... weight 1" per member, in list order.
std::vector<std::string> GroupReplaceArgs(std::string_view dst, std::string_view table, std::int64_t distance,
                                          const std::vector<const RouteItem*>& members);
// `ip` arguments that remove a group's static route.
std::vector<std::string> GroupDeleteArgs(std::string_view dst, std::string_view table, std::int64_t distance);

// --- Checks ----------------------------------------------------------------

// "default", a bare IPv4 address, or an IPv4 prefix without host bits; a
// refusal names the field (key) that held it.
core::Result<void> CheckDestination(std::string_view key, std::string_view dst);
// Empty, an IPv4 address, or an interface name.
core::Result<void> CheckGateway(std::string_view gateway);
// Empty, "main", a number 1-4294967295, or a name known_table knows.
core::Result<void> CheckTable(std::string_view table, const std::function<bool(std::string_view)>& known_table);
// Every field of a route to be saved (the old_* fields included, which also
// reach a command). known_table tells table names from rt_tables and the
// custom tables.
core::Result<void> CheckRoute(const RouteItem& r, const std::function<bool(std::string_view)>& known_table);
// Every field of a policy rule to be saved (after its defaults are filled
// in): source and destination "all", an IPv4 address or prefix; the mark a
// number (decimal or 0x-hex, the listed "0x64 (100)" form too) with an
// optional "/mask"; the table as for routes; the preference 0-4294967295;
// texts without control characters. A rule that selects nothing and looks
// up main is refused: it would only repeat the kernel's own main rule.
core::Result<void> CheckPolicyRule(const PolicyRuleItem& pr, const std::function<bool(std::string_view)>& known_table);
// The mark as passed to ip: a listed "0x64 (100)" gives "0x64".
std::string CleanMark(std::string_view mark);
// Whether a stored route's fields may reach a command: the save-time checks
// without the table look-up (a file edited by hand may hold anything).
bool Installable(const RouteItem& r);

// --- Kernel routes ----------------------------------------------------------

bool IsDynamicProtocol(int protocol);
// The listing's name for a kernel route's origin (protocol, and for the
// routing daemon's routes the metric).
std::string_view RouteProtocolName(int protocol, std::uint32_t metric, bool direct, bool multicast);
// "kr-TABLE-DST-GW": the destination with "/" as "_", the gateway or, when
// there is none, the output link's name.
std::string KernelRouteID(std::uint32_t table, std::string_view dst, std::string_view gateway_or_link);

}  // namespace quenzo::routing
