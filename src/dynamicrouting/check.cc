/*
 * Decides whether the fields of BGP, OSPF and routing filter records have a form that may go into
 * the daemon's configuration, without changing the record. The small helpers test one value and
 * build the error that names its key; the record checks call them field by field and stop at the
 * first failure, so the order of the calls decides which error a caller sees. The CheckNew
 * functions run the plain check of the same record first and then add stricter limits. Nothing is
 * kept between calls.
 */
#include "dynamicrouting/check.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/json_texts.h"
#include "core/strings.h"
#include "core/validate.h"
#include "dynamicrouting/translate.h"

namespace quenzo::dynamicrouting {

namespace {

using core::TrimSpace;

core::Result<void> Bad(std::string_view key, std::string_view value, std::string_view must) {
  return core::Fail(core::Invalid("invalid %s %q: %s", key, value, must));
}

// Empty text is not a number: this is what makes a missing half fail further down, as in the
// community ":100" or the length range "24-".
bool IsDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Blanks pass on top of the allowed characters, and empty text passes too. Only the characters are
// looked at, not their order.
bool OnlyOf(std::string_view s, std::string_view allowed) {
  for (char c : s) {
    if (allowed.find(c) == std::string_view::npos && !IsBlank(c)) {
      return false;
    }
  }
  return true;
}

bool IsIP(std::string_view text) { return core::ParseIP(text).has_value(); }

// 0 to 32.
bool IsPrefixLength(std::string_view text) {
  // The limit of two characters comes before the parse, so the number always fits an int and the
  // result of from_chars needs no check. "24" passes, "33" fails on its value and "024" on its
  // length.
  if (!IsDigits(text) || text.size() > 2) {
    return false;
  }
  int n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n <= 32;
}

// An OSPF area id: dotted IPv4, or a decimal number that fits 32 bits.
bool IsAreaID(std::string_view text) {
  if (IsRouterID(text)) {
    return true;
  }
  // Starts at 0 and keeps that value when the parse fails, so the answer rests on ec and ptr, not
  // on n. 4294967295 passes; 4294967296 sets ec to out of range; "12a" stops ptr at the "a".
  std::uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return IsDigits(text) && ec == std::errc() && ptr == text.data() + text.size();
}

// The two numbers of a community written "A:B" (further pieces are not
// used); text without a colon is not used either.
core::Result<void> CheckCommunityPieces(std::string_view key, std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return {};
  }
  // Only the first two pieces count: for "65001:100:7" the rest is "100:7", cut at its own colon
  // to "100". Without a second colon find gives npos and substr keeps the whole rest.
  std::string_view rest = text.substr(colon + 1);
  // The pieces are written as they stand: only blanks may surround the digits.
  if (!IsDigits(TrimSpace(text.substr(0, colon), " \t")) ||
      !IsDigits(TrimSpace(rest.substr(0, rest.find(':')), " \t"))) {
    return Bad(key, text, "must be two decimal numbers joined by a colon");
  }
  return {};
}

core::Result<void> CheckQuoted(std::string_view key, std::string_view value) {
  if (!IsQuotable(value)) {
    return Bad(key, value, "must not contain double quotes or control characters");
  }
  return {};
}

// Unlike CheckRouterID and CheckIP, this does not let an empty value pass as unset; a caller with
// an optional prefix has to test for that first.
core::Result<void> CheckIPv4Prefix(std::string_view key, std::string_view value) {
  if (!IsIPv4Prefix(value)) {
    return Bad(key, value, "must be an IPv4 prefix such as 192.0.2.0/24");
  }
  return {};
}

// Empty means that no id was chosen, which is valid: one is then derived elsewhere.
core::Result<void> CheckRouterID(std::string_view key, std::string_view value) {
  if (!value.empty() && !IsRouterID(value)) {
    return Bad(key, value, "must be a dotted IPv4 address");
  }
  return {};
}

core::Result<void> CheckIP(std::string_view key, std::string_view value) {
  if (!value.empty() && !IsIP(value)) {
    return Bad(key, value, "must be an IP address");
  }
  return {};
}

// Every text of the record without control characters (a rule's text may
// hold line breaks and tabs): values that are only stored are held to the
// same form as those written into the file.
template <class Record>
core::Result<void> CheckTexts(const Record& record) {
  return core::json::CheckNoControlTexts(core::json::ToValue(record), {"rule"});
}

// Both ends are allowed values. The 64-bit parameters let a caller pass 4294967295 as the upper
// end.
core::Result<void> CheckRange(std::string_view key, std::int64_t value, std::int64_t low, std::int64_t high) {
  if (value < low || value > high) {
    return core::Fail(core::Invalid("invalid %s %d: must be %d-%d", key, value, low, high));
  }
  return {};
}

// A hold time as the protocol takes it: 0 (the default: the instance's, or
// 180 s) or 3-65535 s; the daemon refuses the whole file for 1 or 2.
core::Result<void> CheckHoldTime(std::int64_t value) {
  if (value != 0 && (value < 3 || value > 65535)) {
    return core::Fail(core::Invalid("invalid hold_time %d: must be 0 (the default) or 3-65535", value));
  }
  return {};
}

}  // namespace

// ParseIP also takes IPv6 addresses, so the family has to be asked for separately.
bool IsRouterID(std::string_view text) {
  auto ip = core::ParseIP(text);
  return ip && ip->Is4();
}

bool IsIPv4Prefix(std::string_view text) {
  auto prefix = core::ParseCIDR(text);
  return prefix && prefix->address.Is4();
}

bool IsQuotable(std::string_view text) {
  return text.find('"') == std::string_view::npos && !core::HasControlChars(text);
}

core::Result<void> CheckBGPInstance(const BGPInstance& inst) {
  if (auto r = CheckTexts(inst); !r) {
    return r;
  }
  if (auto r = CheckRange("keepalive_time", inst.keepalive_time, 0, 65535); !r) {
    return r;
  }
  return CheckRouterID("router_id", inst.router_id);
}

// The name and the password go through CheckQuoted before the general scan of the texts, so a
// control character in one of them is reported under its own key with the message about quotes.
core::Result<void> CheckBGPPeer(const BGPPeer& peer) {
  if (auto r = CheckQuoted("name", peer.name); !r) {
    return r;
  }
  if (auto r = CheckQuoted("password", peer.password); !r) {
    return r;
  }
  if (auto r = CheckTexts(peer); !r) {
    return r;
  }
  if (auto r = CheckIP("remote_address", peer.remote_address); !r) {
    return r;
  }
  if (auto r = CheckIP("local_address", peer.local_address); !r) {
    return r;
  }
  for (const std::string& net : peer.output_networks) {
    // An entry of only blanks is skipped, not refused; the others are checked without their
    // surrounding blanks.
    if (std::string_view n = TrimSpace(net); !n.empty()) {
      if (auto r = CheckIPv4Prefix("output_networks entry", n); !r) {
        return r;
      }
    }
  }
  return {};
}

core::Result<void> CheckBGPNetwork(const BGPNetwork& net) {
  if (auto r = CheckTexts(net); !r) {
    return r;
  }
  if (std::string_view n = TrimSpace(net.network); !n.empty()) {
    return CheckIPv4Prefix("network", n);
  }
  return {};
}

core::Result<void> CheckOSPFInstance(const OSPFInstance& inst) {
  if (auto r = CheckTexts(inst); !r) {
    return r;
  }
  // A version of 0 or below is not checked; of the positive ones only 2 and 3 pass, so 1 is
  // refused.
  if (inst.version > 0) {
    if (auto r = CheckRange("version", inst.version, 2, 3); !r) {
      return r;
    }
  }
  return CheckRouterID("router_id", inst.router_id);
}

core::Result<void> CheckOSPFArea(const OSPFArea& area) {
  if (auto r = CheckTexts(area); !r) {
    return r;
  }
  // The form is tested on the trimmed id, but the error shows the text as it was given.
  if (std::string_view id = TrimSpace(area.area_id); !id.empty() && !IsAreaID(id)) {
    return Bad("area_id", area.area_id, "must be a dotted IPv4 address or a decimal number");
  }
  return {};
}

core::Result<void> CheckOSPFAreaRange(const OSPFAreaRange& range) {
  if (auto r = CheckTexts(range); !r) {
    return r;
  }
  if (std::string_view p = TrimSpace(range.prefix); !p.empty()) {
    return CheckIPv4Prefix("prefix", p);
  }
  return {};
}

// The result is a view into the strings of iface: it must not outlive the record or be used after
// those fields change. When both fields are filled, interfaces wins.
std::string_view TemplateInterfaces(const OSPFInterface& iface) {
  return TrimSpace(iface.interfaces).empty() ? TrimSpace(iface.interface) : TrimSpace(iface.interfaces);
}

core::Result<void> CheckOSPFInterface(const OSPFInterface& iface) {
  if (auto r = CheckTexts(iface); !r) {
    return r;
  }
  std::string_view name = TemplateInterfaces(iface);
  // The error has to name the field that the pattern came from, so the key is chosen by the same
  // test that TemplateInterfaces uses.
  if (auto r = CheckQuoted(TrimSpace(iface.interfaces).empty() ? "interface" : "interfaces", name); !r) {
    return r;
  }
  // The list form wins over the single one when both are filled. The flag is kept so that an error
  // names the right key.
  const bool plural = !TrimSpace(iface.networks).empty();
  std::string_view networks = plural ? TrimSpace(iface.networks) : TrimSpace(iface.network);
  if (!networks.empty()) {
    std::string_view rest = networks;
    while (true) {
      std::size_t comma = rest.find(',');
      if (!IsIPv4Prefix(TrimSpace(rest.substr(0, comma)))) {
        return Bad(plural ? "networks" : "network", networks,
                   "must be IPv4 prefixes such as 192.0.2.0/24, separated by commas");
      }
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }
  return CheckQuoted("auth_key", iface.auth_key);
}

core::Result<void> CheckNewBGPInstance(const BGPInstance& inst) {
  if (auto r = CheckBGPInstance(inst); !r) {
    return r;
  }
  // The upper end is the largest 32-bit number, the full range of four-byte AS numbers. An as of 0
  // is refused here, while CheckBGPInstance does not look at the field.
  if (auto r = CheckRange("as", inst.as, 1, 4294967295); !r) {
    return r;
  }
  return CheckHoldTime(inst.hold_time);
}

core::Result<void> CheckNewBGPPeer(const BGPPeer& peer) {
  if (auto r = CheckBGPPeer(peer); !r) {
    return r;
  }
  if (auto r = CheckHoldTime(peer.hold_time); !r) {
    return r;
  }
  // The first pair spells out its type so that the list has one element type; the braces after it
  // convert to that type.
  for (const auto& [key, value] : {std::pair<std::string_view, std::int64_t>{"keepalive_time", peer.keepalive_time},
                                   {"remote_port", peer.remote_port},
                                   {"local_port", peer.local_port}}) {
    if (auto r = CheckRange(key, value, 0, 65535); !r) {
      return r;
    }
  }
  return {};
}

core::Result<void> CheckNewOSPFInterface(const OSPFInterface& iface) {
  if (auto r = CheckOSPFInterface(iface); !r) {
    return r;
  }
  std::string_view name = TemplateInterfaces(iface);
  if (name.empty()) {
    // Every interface of the template's networks; with neither, the
    // template selects nothing at all.
    if (TrimSpace(iface.networks).empty() && TrimSpace(iface.network).empty()) {
      return core::Fail(core::Invalid("interfaces or networks is required: the interfaces the template runs on"));
    }
    return {};
  }
  // The wildcards are replaced in a copy so that the check for a plain interface name can judge
  // the rest: "eth*" is tested as "ethx". Each wildcard counts as one character towards the limit
  // of 15, the longest interface name Linux takes. The error still shows the pattern as written.
  std::string pattern(name);
  std::replace(pattern.begin(), pattern.end(), '*', 'x');
  std::replace(pattern.begin(), pattern.end(), '?', 'x');
  if (pattern.size() > 15 || !core::IsInterfaceName(pattern)) {
    return Bad(TrimSpace(iface.interfaces).empty() ? "interface" : "interfaces", name,
               "must be an interface name or a pattern of one ('*' and '?' match), not beginning with '-' or '.'");
  }
  return {};
}

core::Result<void> CheckRoutingFilterRule(const RoutingFilterRule& rule) {
  // The text as given, before the translator tidies it: a carriage return
  // or another control byte has no place in a rule.
  for (char c : rule.rule) {
    // Where char is signed, a byte of 0x80 or above is negative and would pass for one below 0x20;
    // the cast keeps UTF-8 text from being refused as control characters.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\n' && c != '\t') || b == 0x7f) {
      return core::Fail(core::Invalid("invalid rule: rule text holds a control character"));
    }
  }
  if (auto r = CheckTexts(rule); !r) {
    return r;
  }
  // Rule text takes precedence: once it is not blank, the function returns from this block and the
  // structured fields below are not looked at. What is checked is the translated text, not the
  // text as typed.
  if (!TrimSpace(rule.rule).empty()) {
    if (auto r = CheckRuleText(TranslateFilterRule(rule)); !r) {
      return core::Fail(core::Errorf(core::ErrorKind::kInvalid, "invalid rule: %w", r.error()));
    }
    return {};
  }
  if (!rule.prefix.empty()) {
    if (auto r = CheckIPv4Prefix("prefix", TrimSpace(rule.prefix)); !r) {
      return r;
    }
    // The length is looked at only together with a prefix. "24" is one length and "24-28" is split
    // at the first dash into 24 and 28; "8-16-24" fails because its second half, "16-24", is not a
    // number.
    if (std::string_view len = TrimSpace(rule.prefix_len); !len.empty()) {
      std::size_t dash = len.find('-');
      bool ok = dash == std::string_view::npos
                    ? IsPrefixLength(len)
                    : IsPrefixLength(TrimSpace(len.substr(0, dash))) && IsPrefixLength(TrimSpace(len.substr(dash + 1)));
      if (!ok) {
        return Bad("prefix_len", rule.prefix_len, "must be a length 0-32 or two lengths joined by \"-\"");
      }
    }
  }
  if (!rule.match_as_path.empty()) {
    // The outer blanks go first, then the anchors at the ends, so "^65001 *$" is tested as "65001
    // *". An anchor left in the middle is refused by OnlyOf.
    std::string_view path = TrimSpace(TrimSpace(rule.match_as_path), "^$");
    if (!OnlyOf(path, "0123456789*?")) {
      return Bad("match_as_path", rule.match_as_path, "may hold only AS numbers, \"*\", \"?\" and blanks");
    }
  }
  if (auto r = CheckCommunityPieces("match_community", TrimSpace(rule.match_community)); !r) {
    return r;
  }
  if (auto r = CheckCommunityPieces("set_community", TrimSpace(rule.set_community)); !r) {
    return r;
  }
  if (std::string_view hop = TrimSpace(rule.set_next_hop); !hop.empty() && !IsIP(hop)) {
    return Bad("set_next_hop", rule.set_next_hop, "must be an IP address");
  }
  if (rule.set_as_prepend > 255) {
    return core::Fail(core::Invalid("invalid set_as_prepend %d: at most 255", rule.set_as_prepend));
  }
  return {};
}

core::Result<void> CheckCommunityList(const RoutingFilterCommunityList& list) {
  if (auto r = CheckTexts(list); !r) {
    return r;
  }
  // An entry without a colon passes, as CheckCommunityPieces does not use it; one bad entry
  // refuses the whole list.
  for (const std::string& entry : list.communities) {
    if (auto r = CheckCommunityPieces("communities entry", TrimSpace(entry)); !r) {
      return r;
    }
  }
  return {};
}

core::Result<void> CheckASList(const RoutingFilterASList& list) {
  if (auto r = CheckTexts(list); !r) {
    return r;
  }
  // "65001-65010, 65020" passes; a semicolon, a quote or a brace does not, so the text cannot
  // close the place it is written into.
  if (!OnlyOf(TrimSpace(list.range), "0123456789-,")) {
    return Bad("range", list.range, "may hold only AS numbers, \"-\" ranges, commas and blanks");
  }
  return {};
}

core::Result<void> CheckSelectRule(const RoutingFilterSelectRule& rule) { return CheckTexts(rule); }

core::Result<void> CheckOSPFStaticNeighbor(const OSPFStaticNeighbor& nbr,
                                           const std::function<bool(std::string_view)>& known_area) {
  if (auto r = CheckTexts(nbr); !r) {
    return r;
  }
  // A blank address is caught before the test of its form, so that the caller is told it is
  // missing, not malformed.
  if (TrimSpace(nbr.address).empty()) {
    return core::Fail(core::Invalid("address is required"));
  }
  if (!IsIP(nbr.address)) {
    return Bad("address", nbr.address, "must be an IP address");
  }
  // known_area is called only for a neighbour that names an area; it must then hold a callable,
  // since calling an empty std::function throws.
  if (!nbr.area.empty() && !known_area(nbr.area)) {
    return Bad("area", nbr.area, "names no OSPF area");
  }
  if (auto r = CheckRange("cost", nbr.cost, 0, 65535); !r) {
    return r;
  }
  return CheckRange("poll_interval", nbr.poll_interval, 0, 65535);
}

}  // namespace quenzo::dynamicrouting
