/*
 * Turns route and rule fields into ip argument lists and decides which values may get that far.
 * Routes are handled as groups that share a normalised destination, a table and a distance; a
 * group becomes one kernel route with one or several next hops. The Check functions explain a
 * refusal to whoever saves a record, while Installable gives a plain yes or no for records that
 * are already stored. Nothing here keeps state or runs a command.
 */
#include "routing/routes.h"

#include <charconv>

#include "core/format.h"
#include "core/strings.h"
#include "routing/tables.h"

namespace quenzo::routing {
namespace {

bool IsIP(std::string_view s) { return core::ParseIP(s).has_value(); }

std::string Trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The kernel keeps a metric in 32 bits, so the 64-bit field is limited to that range before it is
// printed or cast.
bool ValidDistance(std::int64_t d) { return d >= 0 && d <= 0xffffffffLL; }

// One command-line word that ip reads as a table name or number.
bool OneWord(std::string_view s) {
  return !s.empty() && !core::HasControlChars(s) && s.find(' ') == std::string_view::npos;
}

}  // namespace

std::string NormalizeDst(std::string_view dst) {
  std::string_view d = core::TrimSpace(dst);
  if (d.empty() || d == "default" || d == "0.0.0.0/0") {
    return "default";
  }
  if (d.find('/') == std::string_view::npos && IsIP(d)) {
    return std::string(d) + "/32";
  }
  return std::string(d);
}

std::optional<core::IPPrefix> DestinationPrefix(std::string_view normalized) {
  if (normalized == "default") {
    return core::ParseCIDR("0.0.0.0/0");
  }
  auto p = core::ParseCIDR(normalized);
  if (!p || !p->address.Is4() || !(p->Network() == p->address)) {
    return std::nullopt;
  }
  return p;
}

std::string GroupTable(std::string_view table) {
  std::string t = Trimmed(table);
  return t.empty() ? "main" : t;
}

bool InGroup(const RouteItem& r, std::string_view dst, std::string_view table, std::int64_t distance) {
  return NormalizeDst(r.dst_address) == dst && GroupTable(r.routing_table) == GroupTable(table) &&
         r.distance == distance;
}

// Only "offline" rules a route out by health, so a route that is still "checking" or is not
// checked at all takes part in its group.
bool Qualifies(const RouteItem& r) { return !r.disabled && r.active && r.health_status != "offline"; }

std::vector<std::string> GroupReplaceArgs(std::string_view dst, std::string_view table, std::int64_t distance,
                                          const std::vector<const RouteItem*>& members) {
  std::vector<std::string> args = {"route", "replace", std::string(dst)};
  const std::string tbl = GroupTable(table);
  // Metric and table are left out at 0 and "main", which ip assumes by itself. The static protocol
  // marks the route as one that GroupDeleteArgs can select and that the clean-up of default routes
  // leaves alone.
  auto tail = [&] {
    if (distance > 0) {
      args.push_back("metric");
      args.push_back(std::to_string(distance));
    }
    if (tbl != "main") {
      args.push_back("table");
      args.push_back(tbl);
    }
    args.push_back("proto");
    args.push_back("static");
  };
  if (members.size() == 1) {
    const RouteItem& m = *members.front();
    const std::string g = Trimmed(m.gateway);
    const std::string i = Trimmed(m.interface);
    const bool g_ip = IsIP(g);
    if (!g.empty()) {
      args.push_back(g_ip ? "via" : "dev");
      args.push_back(g);
    }
    // The interface is added only beside an address or when there is no gateway. If the gateway is
    // itself an interface name, "dev" has been written already and a second one must not follow.
    if (!i.empty() && i != g && (g.empty() || g_ip)) {
      args.push_back("dev");
      args.push_back(i);
    }
    // With onlink the kernel accepts a next hop that lies in no subnet of the device. It needs a
    // named device, hence the test for an interface.
    if (g_ip && !i.empty()) {
      args.push_back("onlink");
    }
    tail();
    return args;
  }
  // The options of the whole route have to stand before the first "nexthop", because ip reads
  // everything after that word as part of the hops. This is why tail() runs before the loop here
  // but last in the single form.
  args.push_back("scope");
  args.push_back("global");
  tail();
  for (const RouteItem* m : members) {
    const std::string g = Trimmed(m->gateway);
    const std::string i = Trimmed(m->interface);
    const bool g_ip = IsIP(g);
    args.push_back("nexthop");
    if (g_ip) {
      args.push_back("via");
      args.push_back(g);
    }
    // Without an interface, a gateway that is a name serves as the device. An address without an
    // interface gets no "dev", and the kernel finds the link from the address.
    const std::string dev = !i.empty() ? i : (!g_ip ? g : std::string());
    if (!dev.empty()) {
      args.push_back("dev");
      args.push_back(dev);
    }
    if (g_ip && !i.empty()) {
      args.push_back("onlink");
    }
    args.push_back("weight");
    args.push_back("1");
  }
  return args;
}

// The key words must select the route that GroupReplaceArgs installed, so a change to the metric,
// table or protocol words there has to be made here too. "proto static" keeps the command off
// routes of other origin to the same destination.
std::vector<std::string> GroupDeleteArgs(std::string_view dst, std::string_view table, std::int64_t distance) {
  std::vector<std::string> args = {"route", "del", std::string(dst)};
  if (distance > 0) {
    args.push_back("metric");
    args.push_back(std::to_string(distance));
  }
  if (const std::string tbl = GroupTable(table); tbl != "main") {
    args.push_back("table");
    args.push_back(tbl);
  }
  args.push_back("proto");
  args.push_back("static");
  return args;
}

// ---------------------------------------------------------------------------
// Checks

core::Result<void> CheckDestination(std::string_view key, std::string_view dst) {
  const std::string_view d = core::TrimSpace(dst);
  if (d == "default") {
    return {};
  }
  const bool bare = d.find('/') == std::string_view::npos;
  std::optional<core::IPPrefix> p;
  if (bare) {
    if (auto ip = core::ParseIP(d)) {
      // A bare address becomes a full-length prefix, so it cannot fail the host-bit test below,
      // and an IPv6 address is refused for its family and not as malformed text.
      p = core::IPPrefix{*ip, ip->Is4() ? 32 : 128};
    }
  } else {
    p = core::ParseCIDR(d);
  }
  if (!p) {
    return core::Fail(core::Invalid("invalid %s %q", key, dst));
  }
  if (!p->address.Is4()) {
    return core::Fail(core::Invalid("invalid %s %q: only IPv4 routes are supported", key, dst));
  }
  if (!(p->Network() == p->address)) {
    return core::Fail(core::Invalid("invalid %s %q: host bits are set (the network is %s/%d)", key, dst,
                                    p->Network().ToString(), p->bits));
  }
  return {};
}

core::Result<void> CheckGateway(std::string_view gateway) {
  const std::string_view g = core::TrimSpace(gateway);
  if (g.empty()) {
    return {};
  }
  if (auto ip = core::ParseIP(g)) {
    if (!ip->Is4()) {
      return core::Fail(core::Invalid("invalid gateway %q: only IPv4 routes are supported", gateway));
    }
    return {};
  }
  if (core::IsInterfaceName(g)) {
    return {};
  }
  return core::Fail(core::Invalid("invalid gateway %q: not an IPv4 address or an interface name", gateway));
}

// Numbers are tried before names and need not be registered anywhere: "100" passes without a table
// of that name. Zero and the health probes' table are refused.
core::Result<void> CheckTable(std::string_view table, const std::function<bool(std::string_view)>& known_table) {
  const std::string_view t = core::TrimSpace(table);
  if (t.empty() || t == "main") {
    return {};
  }
  if (auto id = ParseTableNumber(t)) {
    if (*id == 0) {
      return core::Fail(core::Invalid("invalid routing table %q", table));
    }
    if (*id == kProbeTable) {
      return core::Fail(core::Invalid("routing table %d is reserved for gateway health checks", *id));
    }
    return {};
  }
  // An empty std::function would throw when called, so without a look-up every name but "main" is
  // unknown.
  if (known_table && OneWord(t) && known_table(t)) {
    return {};
  }
  return core::Fail(core::Invalid("unknown routing table %q", table));
}

// Stops at the first field that fails. The old_* destination, table and distance are checked like
// the current ones because SaveRoute hands them to a group sync; an empty old destination means no
// earlier group was named and is skipped.
core::Result<void> CheckRoute(const RouteItem& r, const std::function<bool(std::string_view)>& known_table) {
  if (auto c = CheckDestination("dst_address", r.dst_address); !c) {
    return c;
  }
  if (auto c = CheckGateway(r.gateway); !c) {
    return c;
  }
  if (const std::string_view i = core::TrimSpace(r.interface); !i.empty()) {
    if (auto c = core::CheckInterfaceName(i); !c) {
      return c;
    }
  }
  if (!ValidDistance(r.distance)) {
    return core::Fail(core::Invalid("invalid distance %d: must be 0-4294967295", r.distance));
  }
  if (auto c = CheckTable(r.routing_table, known_table); !c) {
    return c;
  }
  if (const std::string_view t = core::TrimSpace(r.check_target); !t.empty()) {
    auto ip = core::ParseIP(t);
    if (!ip || !ip->Is4()) {
      return core::Fail(core::Invalid("invalid check target %q: not an IPv4 address", r.check_target));
    }
  }
  if (!core::TrimSpace(r.old_dst_address).empty()) {
    if (auto c = CheckDestination("old_dst_address", r.old_dst_address); !c) {
      return c;
    }
  }
  if (auto c = CheckTable(r.old_routing_table, known_table); !c) {
    return core::Fail(core::Invalid("old routing table: %w", c.error()));
  }
  if (r.old_distance && !ValidDistance(*r.old_distance)) {
    return core::Fail(core::Invalid("invalid old distance %d: must be 0-4294967295", *r.old_distance));
  }
  if (const std::string mode = core::ToLowerASCII(core::TrimSpace(r.check_gateway));
      !mode.empty() && mode != "none" && mode != "ping" && mode != "internet") {
    return core::Fail(core::Invalid("invalid check_gateway %q: must be none, ping or internet", r.check_gateway));
  }
  return core::CheckStoredTexts({{"id", r.id}, {"comment", r.comment}});
}

// CheckPolicyRule and RuleSelector both go through this function, so the text that was checked is
// the text that ip receives.
std::string CleanMark(std::string_view mark) {
  if (std::size_t paren = mark.find('('); paren != std::string_view::npos) {
    return std::string(core::TrimSpace(mark.substr(0, paren)));
  }
  return std::string(mark);
}

namespace {

// A 32-bit mark as ip reads it: decimal or 0x-hex digits, nothing else.
bool IsMarkNumber(std::string_view s) {
  // from_chars knows no "0x" prefix, so it is cut off first. The whole rest must be consumed and
  // fit 32 bits: "0x" alone is left empty, "12a" stops early and "4294967296" is out of range, and
  // all three are refused.
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    s.remove_prefix(2);
    base = 16;
  }
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, base);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// "all", an IPv4 address or an IPv4 prefix: the word after from or to.
core::Result<void> CheckRuleAddress(std::string_view key, std::string_view value) {
  // The value is compared untrimmed because RuleSelector passes it on as it is. Host bits are
  // allowed here, unlike in a route's destination.
  if (value.empty() || value == "all") {
    return {};
  }
  std::optional<core::IPAddress> ip;
  if (auto p = core::ParseCIDR(value)) {
    ip = p->address;
  } else {
    ip = core::ParseIP(value);
  }
  if (!ip || !ip->Is4()) {
    return core::Fail(core::Invalid("invalid %s %q: must be an IPv4 address or prefix", key, value));
  }
  return {};
}

}  // namespace

core::Result<void> CheckPolicyRule(const PolicyRuleItem& pr, const std::function<bool(std::string_view)>& known_table) {
  if (auto c = CheckRuleAddress("src_address", pr.src_address); !c) {
    return c;
  }
  if (auto c = CheckRuleAddress("dst_address", pr.dst_address); !c) {
    return c;
  }
  if (!pr.routing_mark.empty()) {
    const std::string mark = CleanMark(pr.routing_mark);
    const std::size_t slash = mark.find('/');
    // Both sides of the slash must be numbers. "0x64/0xff" splits into "0x64" and "0xff"; "0x64/"
    // leaves an empty mask and "1/2/3" leaves "2/3", and both fail.
    const bool ok = slash == std::string::npos ? IsMarkNumber(mark)
                                               : IsMarkNumber(std::string_view(mark).substr(0, slash)) &&
                                                     IsMarkNumber(std::string_view(mark).substr(slash + 1));
    if (!ok) {
      return core::Fail(
          core::Invalid("invalid routing_mark %q: must be a number, 0x-hex, with an optional /mask", pr.routing_mark));
    }
  }
  if (auto c = CheckTable(pr.table, known_table); !c) {
    return core::Fail(core::Invalid("invalid table: %w", c.error()));
  }
  if (pr.priority < 0 || pr.priority > 0xffffffffLL) {
    return core::Fail(core::Invalid("invalid priority %d: must be 0-4294967295", pr.priority));
  }
  if (pr.table_id < 0 || pr.table_id > 0xffffffffLL) {
    return core::Fail(core::Invalid("invalid table_id %d: must be 0-4294967295", pr.table_id));
  }
  if (auto c = core::CheckStoredTexts({{"id", pr.id}, {"comment", pr.comment}, {"action", pr.action}}); !c) {
    return c;
  }
  // "all" selects no more than an empty address does. A rule without any selector is still
  // accepted when it looks up a table other than main.
  const bool selects = (!pr.src_address.empty() && pr.src_address != "all") ||
                       (!pr.dst_address.empty() && pr.dst_address != "all") || !pr.routing_mark.empty();
  if (!selects && GroupTable(pr.table) == "main") {
    return core::Fail(
        core::Invalid("src_address, dst_address or routing_mark is required for a rule that looks up main"));
  }
  return {};
}

// Unlike CheckRoute it does not ask whether a table name is known; the name only has to be a
// single word, and ip itself refuses one it cannot resolve. The probes' table stays barred here
// too, so a stored route cannot be installed into it.
bool Installable(const RouteItem& r) {
  if (!DestinationPrefix(NormalizeDst(r.dst_address)) || !CheckGateway(r.gateway) || !ValidDistance(r.distance)) {
    return false;
  }
  if (const std::string_view i = core::TrimSpace(r.interface); !i.empty() && !core::IsInterfaceName(i)) {
    return false;
  }
  const std::string table = GroupTable(r.routing_table);
  return OneWord(table) && ParseTableNumber(table) != std::optional<std::uint32_t>(kProbeTable);
}

// ---------------------------------------------------------------------------
// Kernel routes

bool IsDynamicProtocol(int protocol) {
  switch (protocol) {
    case kProtoZebra:
    case kProtoBird:
    case kProtoDHCP:
    case kProtoBabel:
    case kProtoBGP:
    case kProtoISIS:
    case kProtoOSPF:
    case kProtoRIP:
    case kProtoEIGRP:
      return true;
    default:
      return false;
  }
}

namespace {

std::string_view ByMetric(std::uint32_t metric) {
  switch (metric) {
    case kMetricBGP:
      return "bgp";
    case kMetricIBGP:
      return "ibgp";
    case kMetricOSPF:
      return "ospf";
    case kMetricRIP:
      return "rip";
    default:
      return {};
  }
}

}  // namespace

std::string_view RouteProtocolName(int protocol, std::uint32_t metric, bool direct, bool multicast) {
  if (multicast) {
    return "multicast";
  }
  switch (protocol) {
    case kProtoKernel:
      return "connected";
    case kProtoBoot:
      return "boot";
    case kProtoStatic:
      return "static";
    case kProtoZebra:
      return "zebra";
    // The metric tells the origins behind this one protocol number apart: 110 gives "ospf", 200
    // gives "ibgp", and a metric not in ByMetric gives "bgp".
    case kProtoBird: {
      std::string_view n = ByMetric(metric);
      return n.empty() ? "bgp" : n;
    }
    case kProtoBGP:
      return "bgp";
    case kProtoDHCP:
      return "dhcp";
    case kProtoBabel:
      return "babel";
    case kProtoOSPF:
      return "ospf";
    case kProtoRIP:
      return "rip";
    default:
      break;
  }
  // For a protocol without a case of its own, being direct counts before the metric. A route that
  // is not direct with metric 120 is named "rip", and one with metric 0 falls through to "static".
  if (direct) {
    return "connected";
  }
  std::string_view n = ByMetric(metric);
  return n.empty() ? "static" : n;
}

std::string KernelRouteID(std::uint32_t table, std::string_view dst, std::string_view gateway_or_link) {
  std::string d(dst);
  for (char& c : d) {
    if (c == '/') {
      c = '_';
    }
  }
  return core::Sprintf("kr-%d-%s-%s", table, d, gateway_or_link);
}

}  // namespace quenzo::routing
