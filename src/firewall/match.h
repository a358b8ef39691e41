// What the ruleset compiler and the rule store share: the match words
// of one payload line, mark numbers, interface lists resolved by role, and
// the interface pairs a rule gets one line for.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenzo::firewall {

// Interface name -> its role tag, as the metadata file holds them.
using InterfaceRoles = std::map<std::string, std::string>;

// The inputs of one line's match words; an empty text is "not set".
struct MatchInputs {
  std::string_view src_address{};
  std::string_view dst_address{};
  std::string_view protocol{};
  std::string_view src_port{};
  std::string_view dst_port{};
  std::string_view in_interface{};
  std::string_view out_interface{};
  const std::vector<std::string>* connection_state = nullptr;
  std::string_view connection_mark{};
  std::string_view routing_mark{};
  std::string_view src_address_list{};
  std::string_view dst_address_list{};
  std::string_view src_geoip{};
  std::string_view dst_geoip{};
};

// Appends the match words to line, each after one blank, in this fixed
// order: source and destination address, protocol, ports (for tcp and udp
// only; ranges written a:b, lists through multiport), in and out interface,
// connection states, connection mark, routing mark, source and destination
// address-list sets, source and destination GeoIP sets. A leading "!"
// negates addresses, interfaces, marks, lists and GeoIP references. Returns the
// effective protocol: the lower-cased protocol, "tcp" when none (or "all")
// was given but a port was, else "".
std::string AppendMatchCriteria(std::string& line, const MatchInputs& m);

// The mark number of a mark name: a decimal number without a sign as it is
// (0 included: it matches and sets "no mark"), every other name hashed
// (32-bit FNV-1a, modulo 65000, 100 added below 100); 0 for an empty name.
// vpn -> 26751, tp -> 141, 7 -> 7, 0 -> 0. The rule checks refuse signed
// numbers and numbers the 32-bit mark does not hold (forms.h).
std::int64_t MarkNameToID(std::string_view name);

// The interfaces whose role equals the list name (trimmed) without regard to
// case, in byte order. Names that are not interface names are never
// returned: they would reach the ruleset.
std::vector<std::string> ResolveInterfaceList(const InterfaceRoles& roles, std::string_view list);

// The interfaces negated lists leave out when they have several (see
// GetInterfaceCombinations), per side.
struct LeftOutInterfaces {
  std::vector<std::string> in;
  std::vector<std::string> out;
  bool empty() const { return in.empty() && out.empty(); }
};

// The (in, out) pairs a rule gets one line for: an interface wins over its
// list; in-side major. A list names a role; "!ROLE" is every interface but
// the role's: no interface condition when no interface has the role, and
// "!name" when one has it. iptables takes one interface per line, so a
// negated role of two or more interfaces is written by the caller that
// passes left_out: that side gives no interface condition and its names go
// into left_out (the compiler sends the packets of those interfaces back
// before the rule acts); without left_out it cannot be written. A list that
// gives no interface, or a negated one that cannot be written, gives no pair
// at all, and why_none (when given) says why. A rule without interfaces and
// lists has the one pair ("", ""). The reason names the lists by in_key and
// out_key.
std::vector<std::pair<std::string, std::string>> GetInterfaceCombinations(
    const InterfaceRoles& roles, std::string_view in_interface, std::string_view in_list,
    std::string_view out_interface, std::string_view out_list, std::string* why_none = nullptr,
    std::string_view in_key = "in_interface_list", std::string_view out_key = "out_interface_list",
    LeftOutInterfaces* left_out = nullptr);

}  // namespace quenzo::firewall
