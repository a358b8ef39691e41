/*
 * Decides whether a filter, NAT or mangle rule, or an address list entry, is acceptable, and gives
 * the reason when it is not. A rule check first runs CheckValue over the fields listed by that
 * table's field macro, which passes text to FormProblem according to its form. Only then come the
 * tests that combine fields: interfaces against chain, action against table, the values an action
 * needs, and RuleConditions. CheckInList judges a saved rule among the others, because jumps
 * decide which chains packets reach. No state is kept between calls, and a check stops at the
 * first problem it finds.
 */
#include "firewall/forms.h"

#include <sys/socket.h>

#include <array>
#include <charconv>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>

#include "core/format.h"
#include "core/strings.h"
#include "core/validate.h"
#include "firewall/conditions.h"
#include "firewall/geoip_countries.h"
#include "firewall/numbers.h"

namespace quenzo::firewall {

namespace {

// IsCountryOrPreset compares these without regard to case, and only after its two-letter country
// lookup has found nothing.
constexpr std::array<std::string_view, 4> kPresets = {"EU", "BALKANS", "HIGHRISK", "BLOCKLIST"};
constexpr std::array<std::string_view, 5> kStates = {"established", "related", "new", "invalid", "untracked"};
// Matched exactly, unlike the states above: FormProblem does not lower the case of a reply, so
// "TCP-RESET" is refused.
constexpr std::array<std::string_view, 5> kRejectReplies = {
    "icmp-network-unreachable", "icmp-host-unreachable", "icmp-port-unreachable", "icmp-admin-prohibited", "tcp-reset"};
// Kept in lower case because IsFilterAction compares exactly; its callers lower the rule's action
// first. The NAT and mangle lists below rely on the same.
constexpr std::array<std::string_view, 10> kFilterActions = {"accept",
                                                             "drop",
                                                             "reject",
                                                             "return",
                                                             "jump",
                                                             "log",
                                                             "add-src-to-address-list",
                                                             "add-dst-to-address-list",
                                                             "passthrough",
                                                             "fasttrack-connection"};
constexpr std::array<std::string_view, 10> kNATActions = {"masquerade",
                                                          "src-nat",
                                                          "dst-nat",
                                                          "redirect",
                                                          "accept",
                                                          "return",
                                                          "jump",
                                                          "log",
                                                          "add-src-to-address-list",
                                                          "add-dst-to-address-list"};

constexpr std::array<std::string_view, 16> kMangleActions = {"accept",
                                                             "drop",
                                                             "return",
                                                             "jump",
                                                             "log",
                                                             "add-src-to-address-list",
                                                             "add-dst-to-address-list",
                                                             "passthrough",
                                                             "mark-connection",
                                                             "mark-routing",
                                                             "mark-packet",
                                                             "change-mss",
                                                             "change-dscp",
                                                             "set-dscp",
                                                             "change-ttl",
                                                             "set-priority"};

// Mangle actions offered elsewhere that this router's firewall cannot carry
// out, and why; a rule with one would be applied without its action.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kMangleRefusals = {{
    {"route", "a rule cannot route here; mark the routing (mark-routing) and route that mark"},
    {"sniff-tzsp", "this router's firewall cannot copy packets to a capture host"},
    {"sniff-pc", "this router's firewall cannot copy packets to a capture host"},
    {"clear-df", "this router's firewall cannot clear the don't-fragment bit"},
    {"strip-ipv4-options", "this router's firewall cannot strip IPv4 options"},
    {"fasttrack-connection", "fasttrack-connection is a filter action"},
}};

// The protocols whose ports NAT can rewrite, as RuleConditions names them.
constexpr std::array<std::string_view, 8> kPortProtocols = {"tcp",     "udp", "sctp", "dccp",
                                                            "udplite", "132", "33",   "136"};

// This and IsDestinationNAT sort NAT actions by the end of the connection they rewrite.
// CheckNATRule and MisplacedNAT use the pair to hold an action to the chains where the kernel can
// carry it out. Both compare exactly, so the action must already be in lower case.
bool IsSourceNAT(std::string_view action_lower) { return action_lower == "masquerade" || action_lower == "src-nat"; }
bool IsDestinationNAT(std::string_view action_lower) { return action_lower == "dst-nat" || action_lower == "redirect"; }

// Plain ranges instead of isdigit and isalpha: the answer does not depend on the locale, and a
// byte above 0x7f is simply refused, whereas a negative char is undefined input for the library
// functions.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Removes one "!" at most. In "!!lan" the second stays in the result, which is how the kMark form
// notices a doubled negation.
std::string_view WithoutBang(std::string_view s) { return s.starts_with('!') ? s.substr(1) : s; }

// Bytes that end a word or a quoted text of iptables-restore, that it reads
// as an escape, or that iptables-save prints escaped (so the listing would
// not give the id back as stored).
bool QuotedTextOK(std::string_view s) {
  // The bytes are read as unsigned so that those of UTF-8 text, 0x80 and up, compare above 0x21
  // and pass. As a signed char they would be negative and be refused as control characters.
  for (unsigned char c : s) {
    if (c < 0x21 || c == 0x7f || c == '"' || c == '\\' || c == '\'') {
      return false;
    }
  }
  return true;
}

bool IsPort(std::string_view s) { return Decimal(s, 1, 65535).has_value(); }

// "a-b" with a <= b, both by check; nullopt when s holds no '-'.
template <class Check>
std::optional<bool> RangeOK(std::string_view s, char sep, Check check) {
  // Splits at the first separator and tests each half by itself. The three answers differ: nullopt
  // means there is no range and the caller should try a single value, false means a range with a
  // bad half. The halves are not compared with each other here; the caller does that.
  auto dash = s.find(sep);
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view a = s.substr(0, dash);
  std::string_view b = s.substr(dash + 1);
  return check(a) && check(b);
}

// The text must already have passed IsIPv4Address, since the parse result is used without a test.
// The first octet becomes the highest byte, so comparing two results orders the addresses: octets
// 10, 0, 0, 9 give 167772169, which is above 167772165 for 10, 0, 0, 5.
std::uint32_t IPv4Value(std::string_view text) {
  auto ip = core::ParseIP(text);
  const auto& b = ip->bytes;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// The protocol names iptables reads: its own (all, icmpv6, mh and the
// common ones) and those of the system's protocol table. A name outside
// them reaches the host only to be refused there.
constexpr std::array<std::string_view, 57> kProtocolNames = {
    "all",     "ip",         "hopopt",    "icmp",       "igmp",      "ggp",   "ipencap",
    "st",      "tcp",        "egp",       "igp",        "pup",       "udp",   "hmp",
    "xns-idp", "rdp",        "iso-tp4",   "dccp",       "xtp",       "ddp",   "idpr-cmtp",
    "ipv6",    "ipv6-route", "ipv6-frag", "idrp",       "rsvp",      "gre",   "esp",
    "ah",      "skip",       "ipv6-icmp", "ipv6-nonxt", "ipv6-opts", "rspf",  "vmtp",
    "eigrp",   "ospf",       "ax.25",     "ipip",       "etherip",   "encap", "pim",
    "ipcomp",  "vrrp",       "l2tp",      "isis",       "sctp",      "fc",    "mobility-header",
    "udplite", "mpls-in-ip", "manet",     "hip",        "shim6",     "wesp",  "icmpv6",
    "mh"};

// Names are compared in lower case, so "TCP" passes, and a number from 0 to 255 passes whether or
// not a name exists for it. A leading "!" is not taken off, so a negated protocol is refused.
bool IsProtocol(std::string_view s) {
  return Decimal(s, 0, 255).has_value() || core::IsOneOf(kProtocolNames, core::ToLowerASCII(s));
}

// A mark to match or set: a number is taken as it is, so it must be one the
// kernel's 32-bit mark holds; a name is hashed, but one that looks like a
// number ("-5", "+7") or is blank at either end would read as one thing
// and match another.
std::string MarkProblem(std::string_view v) {
  // One text serves both refusals; the numeric one adds that numbers are not hashed, which tells
  // the user why 4294967296 does not work although a name of the same length would.
  constexpr std::string_view kWant = "want a mark name or a number 0-4294967295";
  if (v.empty() || core::TrimSpace(v).size() != v.size()) {
    return std::string(kWant);
  }
  // The sign is dropped only to find out whether the rest is all digits; v itself keeps it for the
  // size comparison below.
  std::string_view digits = v;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    digits.remove_prefix(1);
  }
  const bool numeric = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  // For "+7" digits is "7", so the sizes 1 and 2 differ and it is refused. "4294967296" has no
  // sign but lies one above the range. "wan7" holds a letter, so it is not numeric and passes as a
  // name.
  if (numeric && (digits.size() != v.size() || !Decimal(v, 0, 4294967295LL))) {
    return std::string(kWant) + " (a number is taken as it is)";
  }
  return {};
}

// The prefix is optional here, because the field can hold nothing but a country or preset: "EU",
// "geo:EU" and "!geo_EU" are all accepted alike.
bool IsGeoRef(std::string_view s) {
  s = WithoutBang(s);
  if (s.starts_with("geo:") || s.starts_with("geo_")) {
    s.remove_prefix(4);
  }
  return IsCountryOrPreset(s);
}

// Here the prefix decides the meaning: "geo:EU" must name a country or preset, while a bare "EU"
// is an ordinary list name. IsAddressListName refuses names with either prefix, so the two kinds
// cannot be confused.
bool IsListRef(std::string_view s) {
  s = WithoutBang(s);
  if (s.starts_with("geo:") || s.starts_with("geo_")) {
    return IsCountryOrPreset(s.substr(4));
  }
  return IsAddressListName(s);
}

// A sign makes the number a step, so "+0" is refused as a change of nothing, while a bare "0" sets
// the TTL and passes.
bool IsTTL(std::string_view s) {
  if (s.starts_with('+') || s.starts_with('-')) {
    return Decimal(s.substr(1), 1, 255).has_value();
  }
  return Decimal(s, 0, 255).has_value();
}

// A role that lists the interfaces a rule applies to; the words that name
// no role, which this router's rules cannot carry, are refused with why.
std::string InterfaceListProblem(std::string_view v) {
  // Trimmed on both sides of the "!", so "! LAN" gives "lan". Lowering the case lets the words
  // below be refused however they are written; any other role passes, since this function does not
  // know which roles exist.
  const std::string role = core::ToLowerASCII(core::TrimSpace(WithoutBang(core::TrimSpace(v))));
  if (role.empty()) {
    return "want an interface role (such as LAN or WAN), optionally after \"!\"";
  }
  if (role == "all") {
    return "every interface is what a rule without an interface list matches: leave the list out";
  }
  if (role == "none") {
    return "a rule on no interface never matches";
  }
  if (role == "dynamic") {
    return "this router keeps no list of dynamic interfaces: name a role (such as LAN or WAN)";
  }
  return {};
}

// Tests one field by its type and form. Types other than text, lists of text and Int pass
// untouched, so the field macros can hand over every field of a rule without choosing among them.
template <class T>
core::Result<void> CheckValue(Form form, std::string_view key, const T& value) {
  // No text of a rule holds a control character, whatever its form: a rule
  // read from a file edited by hand is never applied with a value cut short.
  if constexpr (std::is_same_v<T, std::string>) {
    if (auto c = core::CheckNoControlChars(key, value); !c) {
      return c;
    }
  } else if constexpr (std::is_same_v<T, TextList>) {
    for (const auto& v : value) {
      if (auto c = core::CheckNoControlChars(key, v); !c) {
        return c;
      }
    }
  }
  // Stored fields have no form to meet beyond the control character test above. An action is
  // judged later against the list of its own table, which this function does not know.
  if (form == Form::kStored || form == Form::kAction) {
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    // An empty text means the field is not set. Whether a rule may leave it out depends on other
    // fields, so that is asked later, by CheckWhole and Needs.
    if (value.empty()) {
      return {};
    }
    if (std::string problem = FormProblem(form, value); !problem.empty()) {
      return core::Fail(core::Invalid("invalid %s %q: %s", key, value, problem));
    }
  } else if constexpr (std::is_same_v<T, TextList>) {
    for (const auto& v : value) {
      // Unlike an empty field, an empty element of a list is refused: an unset list has no
      // elements, so a blank one is a value that was left out.
      if (std::string problem = v.empty() ? "want a value" : FormProblem(form, v); !problem.empty()) {
        return core::Fail(core::Invalid("invalid %s %q: %s", key, v, problem));
      }
    }
  } else if constexpr (std::is_same_v<T, Int>) {
    if (form == Form::kDSCP && (value < 0 || value > 63)) {
      return core::Fail(core::Invalid("invalid %s %d: want 0-63", key, value));
    }
  }
  return {};
}

// Expanded once for each entry of a table's field macro. The form selects the test, and #key puts
// the field's own name in the message. The return leaves the surrounding CheckFields, so the first
// bad field in the macro's order is the one reported.
#define QUENZO_FIREWALL_CHECK_FIELD(key, type, flags, form)  \
  if (auto c = CheckValue(Form::form, #key, rule.key); !c) { \
    return c;                                                \
  }

core::Result<void> CheckFields(const FilterRule& rule) {
  QUENZO_FIREWALL_FILTER_RULE_FIELDS(QUENZO_FIREWALL_CHECK_FIELD)
  return {};
}
core::Result<void> CheckFields(const NATRule& rule) {
  QUENZO_FIREWALL_NAT_RULE_FIELDS(QUENZO_FIREWALL_CHECK_FIELD)
  return {};
}
core::Result<void> CheckFields(const MangleRule& rule) {
  QUENZO_FIREWALL_MANGLE_RULE_FIELDS(QUENZO_FIREWALL_CHECK_FIELD)
  return {};
}

#undef QUENZO_FIREWALL_CHECK_FIELD

}  // namespace

// The parser also reads IPv6, so a successful parse is not enough; the family has to be compared
// too.
bool IsIPv4Address(std::string_view text) {
  auto ip = core::ParseIP(text);
  return ip && ip->family == AF_INET;
}

// Sets no lower bound on the prefix length itself; CheckAddressListEntry, which must not take a
// prefix of 0, adds that test on its own.
bool IsIPv4AddressOrNetwork(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    return IsIPv4Address(text);
  }
  auto net = core::ParseCIDR(text);
  return net && net->address.family == AF_INET;
}

// A leading "-" is refused although the character is allowed further on, because a command line or
// restore file would read such a name as an option.
bool IsChainName(std::string_view name) {
  if (name.empty() || name.size() > kMaxChainNameLength || name[0] == '-') {
    return false;
  }
  for (char c : name) {
    if (!IsLetter(c) && !IsDigit(c) && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

// Wider than a chain name by "." and the blank. The "geo:" and "geo_" beginnings are reserved for
// country references; a list named that way could never be referred to, as IsListRef would look
// for a country instead.
bool IsAddressListName(std::string_view name) {
  if (name.empty() || name.size() > kMaxListNameLength || name[0] == '-' || name.starts_with("geo:") ||
      name.starts_with("geo_")) {
    return false;
  }
  for (char c : name) {
    if (!IsLetter(c) && !IsDigit(c) && c != '_' && c != '-' && c != '.' && c != ' ') {
      return false;
    }
  }
  return true;
}

bool IsCountryOrPreset(std::string_view text) {
  // The lookup gets the code in upper case, so "de" and "DE" give the same answer. Two letters
  // that are no country go on to the presets, one of which, "EU", is two letters long as well.
  if (text.size() == 2 && IsLetter(text[0]) && IsLetter(text[1]) && FindCountry(UpperASCII(text)) != nullptr) {
    return true;
  }
  for (auto p : kPresets) {
    if (core::EqualFoldASCII(p, text)) {
      return true;
    }
  }
  return false;
}

// Returns the reason a value is refused, or an empty text when it is fine. It expects a value that
// is set: CheckValue deals with empty ones before calling, and puts the field's name in front of
// the reason.
std::string FormProblem(Form form, std::string_view v) {
  // A mark is turned into a number, never written as it is: "-5" is a name.
  const bool hashed = form == Form::kMark || form == Form::kNewMark;
  // Values written as they stand would be read as an option when they begin with "-". For a TTL
  // the sign means "lower by". Marks are let past here, so "-wan" is a name, while "-5" is still
  // refused by MarkProblem.
  if (form != Form::kTTL && !hashed && v.starts_with('-')) {
    return "must not begin with \"-\"";
  }
  // Tested before the forms so that the ones taking off a "!" do not pass an empty rest to their
  // own checks.
  if (v == "!") {
    return "want a value after \"!\"";
  }
  switch (form) {
    case Form::kStored:
    case Form::kAction:
      return {};
    case Form::kRuleID:
      // The length is counted in bytes, not characters, so an id with accented letters reaches the
      // limit sooner.
      if (!QuotedTextOK(v) || v.size() > kMaxRuleIDLength) {
        return "want at most 252 bytes without blanks, control characters, quotes or '\\'";
      }
      return {};
    case Form::kLogPrefix:
      if (!QuotedTextOK(v) || v.size() > kMaxLogPrefixLength) {
        return "want at most 27 bytes without blanks, control characters, quotes or '\\'";
      }
      return {};
    case Form::kChain:
    case Form::kJumpTarget:
      return IsChainName(v) ? "" : "want a chain name: at most 28 of letters, digits, \"_\" and \"-\"";
    case Form::kAddress:
      return IsIPv4AddressOrNetwork(WithoutBang(v)) ? "" : "want an IPv4 address or network, optionally after \"!\"";
    case Form::kInterface:
      return core::IsInterfaceName(WithoutBang(v)) ? "" : "want an interface name, optionally after \"!\"";
    case Form::kInterfaceList:
      return InterfaceListProblem(v);
    case Form::kMark:
      // One "!" negates the match. A second would otherwise become part of the name and be hashed
      // with it: "!!voip" would mean anything but a mark called "!voip".
      if (WithoutBang(v).starts_with('!')) {
        return "want a mark name or number, optionally after one \"!\"";
      }
      return MarkProblem(WithoutBang(v));
    case Form::kNewMark:
      if (v.starts_with('!')) {
        return "want a mark name or number: a mark that is set cannot be negated";
      }
      return MarkProblem(v);
    case Form::kProtocol:
      return IsProtocol(v) ? "" : "want a protocol name (such as tcp, udp, icmp, gre or esp) or a number 0-255";
    case Form::kPorts:
      return IsPortList(v) ? ""
                           : "want ports 1-65535 or ranges a-b, separated by commas, at most 15 ports (a range "
                             "counts two)";
    case Form::kStates:
      return core::IsOneOf(kStates, core::ToLowerASCII(v))
                 ? ""
                 : "want one of established, related, new, invalid, untracked";
    case Form::kListRef:
      return IsListRef(v) ? ""
                          : "want an address list name (at most 28 of letters, digits, \"_\", \"-\", \".\" and "
                            "blanks) or geo: with a country or preset, optionally after \"!\"";
    case Form::kGeoRef:
      return IsGeoRef(v) ? "" : "want a country code or preset, optionally after \"!\"";
    case Form::kRejectWith:
      return core::IsOneOf(kRejectReplies, v) ? ""
                                              : "want one of icmp-network-unreachable, icmp-host-unreachable, "
                                                "icmp-port-unreachable, icmp-admin-prohibited, tcp-reset";
    case Form::kNATAddress: {
      // A lone address makes RangeOK return nullopt and goes to the single test below the block.
      auto ok = RangeOK(v, '-', IsIPv4Address);
      if (ok.has_value()) {
        // The order of the operands matters: IPv4Value may run only after both halves have passed
        // the check. A range written backwards, ending in .9-.5, parses well but fails the
        // comparison. Equal ends pass.
        return *ok && IPv4Value(v.substr(0, v.find('-'))) <= IPv4Value(v.substr(v.find('-') + 1))
                   ? ""
                   : "want an IPv4 address or a range a-b";
      }
      return IsIPv4Address(v) ? "" : "want an IPv4 address or a range a-b";
    }
    case Form::kNATPorts: {
      // "8000-8010" passes and "8010-8000" does not; equal ends count as a range of one port. A
      // second "-" stays in the right half, which then is no number.
      auto dash = v.find('-');
      if (dash == std::string_view::npos) {
        return IsPort(v) ? "" : "want a port 1-65535 or a range a-b";
      }
      auto a = Decimal(v.substr(0, dash), 1, 65535);
      auto b = Decimal(v.substr(dash + 1), 1, 65535);
      return a && b && *a <= *b ? "" : "want a port 1-65535 or a range a-b";
    }
    case Form::kMSS:
      return v == "clamp-to-pmtu" || Decimal(v, 1, 65495) ? "" : "want clamp-to-pmtu or an MSS 1-65495";
    case Form::kDSCP:
      return Decimal(v, 0, 63) ? "" : "want 0-63";
    case Form::kTTL:
      return IsTTL(v) ? "" : "want +n or -n (n 1-255) to change the TTL, or 0-255 to set it";
    case Form::kPriority:
      return Decimal(v, 0, 7) ? "" : "want 0-7";
    case Form::kListTimeout:
      return ListTimeoutSeconds(v) ? ""
                                   : "want none, seconds, a time such as 1d 00:00:00, 00:30:00 or 1h30m (at most "
                                     "2147483 seconds)";
  }
  return {};
}

namespace {

// "1d2h30m", "90s", "300": counts with units, or seconds alone.
std::optional<std::int64_t> UnitSeconds(std::string_view s) {
  std::int64_t total = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && IsDigit(s[j])) {
      ++j;
    }
    // Bounding the count before it is multiplied keeps the product small: even the longest time in
    // weeks stays far inside 64 bits. The test on the total after each step does the same for the
    // sum.
    auto n = Decimal(s.substr(i, j - i), 0, kMaxListTimeoutSeconds);
    if (!n) {
      return std::nullopt;
    }
    if (j == s.size()) {  // seconds without a unit: only alone
      // Digits at the end count as seconds only when nothing came before them: "300" is 300
      // seconds, but "1h30" is refused, as the 30 could mean minutes or seconds.
      return i == 0 ? n : std::nullopt;
    }
    std::int64_t unit = 0;
    switch (s[j]) {
      case 'w':
        unit = 7 * 86400;
        break;
      case 'd':
        unit = 86400;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'm':
        unit = 60;
        break;
      case 's':
        unit = 1;
        break;
      default:
        return std::nullopt;
    }
    total += *n * unit;
    if (total > kMaxListTimeoutSeconds) {
      return std::nullopt;
    }
    i = j + 1;
  }
  return s.empty() ? std::nullopt : std::optional<std::int64_t>(total);
}

// "HH:MM:SS" (hours 0-23 unless alone, minutes and seconds 0-59).
std::optional<std::int64_t> ClockSeconds(std::string_view s, std::int64_t max_hours) {
  // When there is no first colon its npos is passed on, so a single test covers one or two missing
  // colons. The distances of 3 require exactly two characters after each colon; "00:30:00" has its
  // colons at 2 and 5 and a size of 8.
  const auto a = s.find(':');
  const auto b = a == std::string_view::npos ? a : s.find(':', a + 1);
  if (b == std::string_view::npos || s.size() - b != 3 || b - a != 3) {
    return std::nullopt;
  }
  // Takes exactly two digits, so "5" and "005" are refused while "05" is read as 5, and then holds
  // the value to its maximum.
  auto two = [](std::string_view d, std::int64_t max) -> std::optional<std::int64_t> {
    if (d.size() != 2 || !IsDigit(d[0]) || !IsDigit(d[1])) {
      return std::nullopt;
    }
    const std::int64_t v = (d[0] - '0') * 10 + (d[1] - '0');
    return v <= max ? std::optional<std::int64_t>(v) : std::nullopt;
  };
  std::string_view hours = s.substr(0, a);
  // Two-digit hours keep their leading zero through the lambda; other widths go through Decimal,
  // which lets a time without days run to three digits, as in "100:00:00", 360000 seconds.
  auto h = hours.size() == 2 ? two(hours, max_hours) : Decimal(hours, 0, max_hours);
  auto m = two(s.substr(a + 1, 2), 59);
  auto sec = two(s.substr(b + 1, 2), 59);
  if (!h || !m || !sec) {
    return std::nullopt;
  }
  return *h * 3600 + *m * 60 + *sec;
}

}  // namespace

// Gives the timeout in seconds. "none" is the one text that yields 0, so a caller can tell no
// timeout (0) from a bad text (nullopt). The separators choose the reading: a blank means days and
// a clock, a colon alone means a clock, anything else means units.
std::optional<std::int64_t> ListTimeoutSeconds(std::string_view text) {
  if (text == "none") {
    return 0;
  }
  std::optional<std::int64_t> total;
  if (const auto blank = text.find(' '); blank != std::string_view::npos) {
    // "1d 00:00:00": days, then the time of a day.
    std::string_view days = text.substr(0, blank);
    // Only one count of days may stand before the blank. "1d 02:00:00" gives 86400 + 7200 = 93600.
    if (!days.ends_with('d')) {
      return std::nullopt;
    }
    auto d = Decimal(days.substr(0, days.size() - 1), 0, kMaxListTimeoutSeconds / 86400);
    // With days in front the clock is a time of day, so its hours stop at 23; without them, below,
    // they may run as far as the longest timeout.
    auto clock = ClockSeconds(text.substr(blank + 1), 23);
    if (d && clock) {
      total = *d * 86400 + *clock;
    }
  } else if (text.find(':') != std::string_view::npos) {
    total = ClockSeconds(text, kMaxListTimeoutSeconds / 3600);
  } else {
    total = UnitSeconds(text);
  }
  // The parts can each be in range while their sum is not: "24d 23:59:59" is 2159999 seconds,
  // above the limit of 2147483. A zero such as "0s" is refused here too, because 0 is kept for
  // "none".
  if (!total || *total < 1 || *total > kMaxListTimeoutSeconds) {
    return std::nullopt;
  }
  return total;
}

bool IsFilterAction(std::string_view action_lower) { return core::IsOneOf(kFilterActions, action_lower); }

bool IsNATAction(std::string_view action_lower) { return core::IsOneOf(kNATActions, action_lower); }

bool IsMangleAction(std::string_view action_lower) { return core::IsOneOf(kMangleActions, action_lower); }

namespace {

// The interfaces a packet has in the built-in chain it is in: none coming
// in on its way out (OUTPUT, POSTROUTING), none going out on its way in
// (PREROUTING, INPUT), and a bridge port going out only once it is
// forwarded. Custom chains take them all. The host refuses a rule that
// names one anyway; refused here, the reason names the field.
template <class Rule>
core::Result<void> CheckInterfaceChains(const Rule& rule) {
  // Compared by its payload name, so the different names rules give one built-in chain get one
  // answer. A chain of the administrator's own matches none of the four names, and both flags stay
  // false.
  const std::string chain = PayloadChain(rule.chain);
  const bool outgoing = chain == "OUTPUT" || chain == "POSTROUTING";
  const bool incoming = chain == "PREROUTING" || chain == "INPUT";
  constexpr std::string_view kNoIn = "has no incoming interface: use it in prerouting, input or forward";
  constexpr std::string_view kNoOut = "has no outgoing interface yet: use it in forward, output or postrouting";
  constexpr std::string_view kNoOutPort = "leaves by no bridge port: use it in forward or postrouting";
  // One row for each field: its name, its value, whether this chain refuses it, and why. The views
  // point into the rule, which outlives the loop. Bridge ports going out have a stricter test,
  // since OUTPUT also refuses them although it has an outgoing interface.
  for (const auto& [key, value, refused, why] :
       std::initializer_list<std::tuple<std::string_view, std::string_view, bool, std::string_view>>{
           {"in_interface", rule.in_interface, outgoing, kNoIn},
           {"in_interface_list", rule.in_interface_list, outgoing, kNoIn},
           {"in_bridge_port", rule.in_bridge_port, outgoing, kNoIn},
           {"in_bridge_port_list", rule.in_bridge_port_list, outgoing, kNoIn},
           {"out_interface", rule.out_interface, incoming, kNoOut},
           {"out_interface_list", rule.out_interface_list, incoming, kNoOut},
           {"out_bridge_port", rule.out_bridge_port, incoming || chain == "OUTPUT", kNoOutPort},
           {"out_bridge_port_list", rule.out_bridge_port_list, incoming || chain == "OUTPUT", kNoOutPort}}) {
    if (refused && !value.empty()) {
      return core::Fail(
          core::Invalid("invalid %s %q: a packet in %s %s", key, value, core::ToLowerASCII(rule.chain), why));
    }
  }
  return {};
}

// What every table asks of a rule beyond its values' forms: a chain and an
// action (an empty one would once have meant "accept everything"), and
// every condition it holds enforceable.
template <class Rule>
core::Result<void> CheckWhole(const Rule& rule, std::string_view table) {
  // The forms come first, so the later tests can rely on well-formed values. Since an empty field
  // passes there, the chain and the action need their own tests for being set below. Whether the
  // action exists, and whether the conditions hold together, is left to the check of each table.
  if (auto c = CheckFields(rule); !c) {
    return c;
  }
  if (auto c = CheckInterfaceChains(rule); !c) {
    return c;
  }
  if (rule.chain.empty()) {
    return core::Fail(core::Invalid("invalid chain \"\": a %s rule needs a chain", table));
  }
  if (rule.action.empty()) {
    return core::Fail(core::Invalid("invalid action \"\": a %s rule needs an action", table));
  }
  return {};
}

// Tests only that the value is set; its form was checked earlier by CheckFields. The message names
// the missing field, such as: invalid jump_target "": jump needs a chain to jump to.
core::Result<void> Needs(std::string_view key, std::string_view value, std::string_view action, std::string_view what) {
  if (!value.empty()) {
    return {};
  }
  return core::Fail(core::Invalid("invalid %s \"\": %s needs %s", key, action, what));
}

// The values an action acts with, which every table's actions share: without
// them the rule would be applied as a line that only counts.
template <class Rule>
core::Result<void> CommonActionValues(const Rule& rule, std::string_view action) {
  // The action must come in lower case. Actions not named here need nothing that all tables share
  // and pass.
  if (action == "jump") {
    return Needs("jump_target", rule.jump_target, action, "a chain to jump to");
  }
  if (action == "add-src-to-address-list" || action == "add-dst-to-address-list") {
    return Needs("address_list", rule.address_list, action, "an address list");
  }
  return {};
}

core::Result<void> MangleActionValues(const MangleRule& rule, std::string_view action) {
  // Looked up before the general test so that the user reads why this action cannot work. None of
  // these words is in kMangleActions, so without the loop they would still be refused, but with
  // the bare message that no such action exists.
  for (const auto& [word, why] : kMangleRefusals) {
    if (word == action) {
      return core::Fail(core::Invalid("invalid action %q: %s", rule.action, why));
    }
  }
  if (!IsMangleAction(action)) {
    return core::Fail(core::Invalid("invalid action %q: the mangle table has no such action", rule.action));
  }
  if (action == "mark-connection") {
    return Needs("new_connection_mark", rule.new_connection_mark, action, "a new connection mark");
  }
  if (action == "mark-routing") {
    return Needs("new_routing_mark", rule.new_routing_mark, action, "a new routing mark");
  }
  if (action == "mark-packet") {
    return Needs("new_packet_mark", rule.new_packet_mark, action, "a new packet mark");
  }
  if (action == "change-ttl") {
    return Needs("new_ttl", rule.new_ttl, action, "a new TTL");
  }
  if ((action == "change-dscp" || action == "set-dscp") && rule.new_dscp == 0) {
    // 0 is the empty value: the rule would clear the DSCP of what it matches.
    return core::Fail(core::Invalid("invalid new_dscp 0: %s needs a new DSCP 1-63", action));
  }
  if (action == "set-priority") {
    // The kernel classifies packets on their way out only.
    const std::string chain = core::ToLowerASCII(rule.chain);
    // A chain of the administrator's own is refused too, because this test looks at the name alone
    // and not at where the chain is jumped to from.
    if (chain != "postrouting" && chain != "forward" && chain != "output") {
      return core::Fail(
          core::Invalid("invalid chain %q: set-priority works in postrouting, forward and output", rule.chain));
    }
    return Needs("new_priority", rule.new_priority, action, "a new priority");
  }
  return CommonActionValues(rule, action);
}

// Keeps the error and drops the conditions, for callers that only ask whether they can be built.
core::Result<void> CheckConditions(const core::Result<Conditions>& c) {
  if (!c) {
    return core::Fail(c.error());
  }
  return {};
}

}  // namespace

// Goes from the general to the particular: forms, action, the values the action needs, and the
// conditions last. The action is compared in lower case but shown in the message as the user wrote
// it.
core::Result<void> CheckFilterRule(const FilterRule& rule) {
  if (auto c = CheckWhole(rule, "filter"); !c) {
    return c;
  }
  if (!IsFilterAction(core::ToLowerASCII(rule.action))) {
    return core::Fail(core::Invalid("invalid action %q: the filter table has no such action", rule.action));
  }
  if (auto a = CommonActionValues(rule, core::ToLowerASCII(rule.action)); !a) {
    return a;
  }
  return CheckConditions(RuleConditions(rule));
}

core::Result<void> CheckNATRule(const NATRule& rule) {
  if (auto c = CheckWhole(rule, "nat"); !c) {
    return c;
  }
  if (!IsNATAction(core::ToLowerASCII(rule.action))) {
    return core::Fail(core::Invalid("invalid action %q: the nat table has no such action", rule.action));
  }
  const std::string action = core::ToLowerASCII(rule.action);
  if (action == "dst-nat") {
    if (auto a = Needs("to_addresses", rule.to_addresses, action, "an address to forward to"); !a) {
      return a;
    }
  }
  // The kernel rewrites a source only on the way out and a destination only
  // on the way in (or out of the router itself).
  const std::string chain = PayloadChain(rule.chain);
  // Sees only a rule placed directly in a built-in chain. The same action in a chain reached by
  // jumps is found by MisplacedNAT, which needs the whole list of rules. The two tests use the
  // same pairs of chains and have to be changed together.
  if (IsSourceNAT(action) && (chain == "PREROUTING" || chain == "OUTPUT")) {
    return core::Fail(core::Invalid("invalid action %q: %s rewrites the source, which works in srcnat only, not %s",
                                    rule.action, action, core::ToLowerASCII(rule.chain)));
  }
  if (IsDestinationNAT(action) && (chain == "POSTROUTING" || chain == "INPUT")) {
    return core::Fail(
        core::Invalid("invalid action %q: %s rewrites the destination, which works in dstnat or output only, not %s",
                      rule.action, action, core::ToLowerASCII(rule.chain)));
  }
  if (auto a = CommonActionValues(rule, action); !a) {
    return a;
  }
  // Kept rather than passed to CheckConditions, because the port test below needs the protocol as
  // RuleConditions names it, not as the rule spells it.
  auto conditions = RuleConditions(rule);
  if (!conditions) {
    return core::Fail(conditions.error());
  }
  // Ports are rewritten only where the protocol has them.
  if (!rule.to_ports.empty() && (IsSourceNAT(action) || IsDestinationNAT(action)) &&
      !core::IsOneOf(kPortProtocols, conditions->protocol)) {
    // With protocol gre the message ends in ", not gre"; with no protocol at all that part is left
    // out. A to_ports on an action that rewrites nothing, such as accept, is not refused here.
    return core::Fail(
        core::Invalid("invalid to_ports %q: %s to a port needs protocol tcp or udp%s", rule.to_ports, action,
                      conditions->protocol.empty() ? "" : core::Sprintf(", not %s", conditions->protocol)));
  }
  return {};
}

namespace {

// The chains a table is born with, by the names rules give them.
bool IsBuiltinChain(std::string_view table, std::string_view chain) {
  static constexpr std::array<std::string_view, 3> kFilterChains = {"input", "forward", "output"};
  static constexpr std::array<std::string_view, 6> kNATChains = {"srcnat",      "dstnat", "prerouting",
                                                                 "postrouting", "input",  "output"};
  static constexpr std::array<std::string_view, 5> kMangleChains = {"prerouting", "input", "forward", "output",
                                                                    "postrouting"};
  // Names are compared in lower case. The nat table knows both the rule words srcnat and dstnat
  // and the kernel's own names for the same chains. A table other than filter or nat is taken to
  // be mangle.
  const std::string c = core::ToLowerASCII(chain);
  if (table == "filter") {
    return core::IsOneOf(kFilterChains, c);
  }
  if (table == "nat") {
    return core::IsOneOf(kNATChains, c);
  }
  return core::IsOneOf(kMangleChains, c);
}

// A chain of the administrator's own is reached only by a jump: a rule in
// one that nothing jumps to would be loaded and never meet a packet.
template <class Rule>
core::Result<void> CheckReached(const std::vector<Rule>& rules, const Rule& saved, std::string_view table) {
  // A built-in chain gets its packets from the kernel and needs no jump.
  if (saved.chain.empty() || IsBuiltinChain(table, saved.chain)) {
    return {};
  }
  for (const Rule& r : rules) {
    // The saved rule does not count as its own way in: a rule in chain "guests" that jumps to
    // "guests" would otherwise satisfy the test while no packet ever arrives. Chain names are
    // compared without regard to case.
    if (r.id != saved.id && core::EqualFoldASCII(r.action, "jump") &&
        core::EqualFoldASCII(r.jump_target, saved.chain)) {
      return {};
    }
  }
  return core::Fail(
      core::Invalid("invalid chain %q: no %s rule jumps to %s, so no packet would reach it: save a jump to it first",
                    saved.chain, table, saved.chain));
}

// The NAT rules that act in a built-in chain their action does not work in,
// reached through jumps: "rule id|CHAIN" each.
std::set<std::string> MisplacedNAT(const std::vector<NATRule>& rules) {
  // The built-in chains each chain is reached from, to a fixed point.
  std::map<std::string, std::set<std::string>> reached;
  // Start: each built-in chain that holds a rule is reached from itself. The keys are payload
  // names, so rules under srcnat and postrouting share one entry.
  for (const NATRule& r : rules) {
    const std::string chain = PayloadChain(r.chain);
    if (IsBuiltinChain("nat", r.chain)) {
      reached[chain].insert(chain);
    }
  }
  // Passes repeat until one adds nothing, because a jump may stand in the list before the one that
  // leads to it. This ends even when chains jump in a circle: the sets only grow, and they hold
  // nothing but built-in chains.
  for (bool grew = true; grew;) {
    grew = false;
    for (const NATRule& r : rules) {
      if (!core::EqualFoldASCII(r.action, "jump") || r.jump_target.empty()) {
        continue;
      }
      // A copy, because a chain that jumps to itself makes source and target the same set, and the
      // loop below should not walk the set it inserts into.
      const std::set<std::string> from = reached[PayloadChain(r.chain)];
      auto& to = reached[core::ToUpperASCII(r.jump_target)];
      for (const auto& b : from) {
        // The insert has to stand first. With "grew ||" in front, the short circuit would skip all
        // inserts after the first success in a pass.
        grew = to.insert(b).second || grew;
      }
    }
  }
  std::set<std::string> out;
  for (const NATRule& r : rules) {
    const std::string action = core::ToLowerASCII(r.action);
    // Example: a rule in srcnat jumps to "guests", and rule r7 in "guests" does dst-nat. The entry
    // for POSTROUTING passes to that of the jump's target, so r7 is listed as "r7|POSTROUTING".
    for (const auto& b : reached[PayloadChain(r.chain)]) {
      if ((IsSourceNAT(action) && (b == "PREROUTING" || b == "OUTPUT")) ||
          (IsDestinationNAT(action) && (b == "POSTROUTING" || b == "INPUT"))) {
        out.insert(r.id + "|" + b);
      }
    }
  }
  return out;
}

// A built-in nat chain by the name rules give it.
std::string RuleChainWord(std::string_view payload_chain) {
  if (payload_chain == "POSTROUTING") {
    return "srcnat";
  }
  if (payload_chain == "PREROUTING") {
    return "dstnat";
  }
  return core::ToLowerASCII(payload_chain);
}

}  // namespace

// The list before the change is not needed here, as the question of reach concerns the saved rule
// alone. The parameter keeps the signature equal to that of the NAT overload.
core::Result<void> CheckInList(const std::vector<FilterRule>&, const std::vector<FilterRule>& after,
                               const FilterRule& saved) {
  return CheckReached(after, saved, "filter");
}

// Judges the list as it will be after the save. Reach is tested first; then the misplaced rules of
// both lists are compared, because saving a jump can misplace a rule other than the one saved.
core::Result<void> CheckInList(const std::vector<NATRule>& before, const std::vector<NATRule>& after,
                               const NATRule& saved) {
  if (auto c = CheckReached(after, saved, "nat"); !c) {
    return c;
  }
  // Only what the save brings in: a list read from a file that holds such
  // a rule already does not stop other changes.
  const std::set<std::string> old = MisplacedNAT(before);
  for (const std::string& m : MisplacedNAT(after)) {
    // The entry holds the built-in chain too, so a rule already misplaced in one chain is still
    // reported when the save makes a second one reach it.
    if (old.contains(m)) {
      continue;
    }
    const std::string id = m.substr(0, m.find('|'));
    const std::string builtin = m.substr(m.find('|') + 1);
    std::string action;
    // The misplaced rule may be another than the saved one, so its action has to be looked up by
    // id for the message.
    for (const NATRule& r : after) {
      if (r.id == id) {
        action = core::ToLowerASCII(r.action);
      }
    }
    const std::string where = RuleChainWord(builtin);
    // The saved rule itself is the misplaced one, so its action is named as the field to change.
    if (id == saved.id) {
      return core::Fail(core::Invalid("invalid action %q: chain %s is reached from %s, where %s does not work",
                                      saved.action, saved.chain, where, action));
    }
    // Another rule became misplaced through this save. If the saved rule is a jump, its target
    // opened the way; otherwise its chain is named. The message also gives the id of the rule that
    // would stop working.
    const bool jump = core::EqualFoldASCII(saved.action, "jump");
    return core::Fail(core::Invalid("invalid %s %q: rule %s does %s, which does not work in %s",
                                    jump ? "jump_target" : "chain", jump ? saved.jump_target : saved.chain, id, action,
                                    where));
  }
  return {};
}

core::Result<void> CheckInList(const std::vector<MangleRule>&, const std::vector<MangleRule>& after,
                               const MangleRule& saved) {
  return CheckReached(after, saved, "mangle");
}

// Follows the order of CheckFilterRule, with the action and its values tested together in
// MangleActionValues and two further limits for change-mss.
core::Result<void> CheckMangleRule(const MangleRule& rule) {
  if (auto c = CheckWhole(rule, "mangle"); !c) {
    return c;
  }
  if (auto a = MangleActionValues(rule, core::ToLowerASCII(rule.action)); !a) {
    return a;
  }
  if (core::EqualFoldASCII(rule.action, "change-mss")) {
    std::string proto = core::ToLowerASCII(rule.protocol);
    // An unset protocol and "all" are accepted besides tcp and its number 6, so the user need not
    // name the protocol for an action that concerns tcp alone.
    if (!proto.empty() && proto != "all" && proto != "tcp" && proto != "6") {
      return core::Fail(core::Invalid("invalid protocol %q: change-mss works on tcp only", rule.protocol));
    }
    if (!rule.tcp_flags.empty()) {
      return core::Fail(core::Invalid("invalid tcp_flags %q: change-mss matches SYN packets itself", rule.tcp_flags));
    }
  }
  return CheckConditions(RuleConditions(rule));
}

// One name for the three tables, so code written as a template over the rule type reaches the
// right check by overload.
core::Result<void> CheckRule(const FilterRule& rule) { return CheckFilterRule(rule); }
core::Result<void> CheckRule(const NATRule& rule) { return CheckNATRule(rule); }
core::Result<void> CheckRule(const MangleRule& rule) { return CheckMangleRule(rule); }

// Id and comment are free text apart from control characters. Name and address must have a form
// that rules can refer to and the host can load.
core::Result<void> CheckAddressListEntry(const AddressListEntry& entry) {
  for (const auto& [key, text] :
       {std::pair<std::string_view, std::string_view>{"id", entry.id}, {"comment", entry.comment}}) {
    if (auto c = core::CheckNoControlChars(key, text); !c) {
      return c;
    }
  }
  if (!IsAddressListName(entry.name)) {
    return core::Fail(core::Invalid(
        "invalid name %q: want 1-28 of letters, digits, \"_\", \"-\", \".\" and blanks, not beginning with \"-\", "
        "\"geo:\" or \"geo_\"",
        entry.name));
  }
  std::string_view addr = entry.address;
  // Without a "/" the find gives npos and substr returns the whole text, so one line serves both
  // addresses and networks.
  std::string_view host = addr.substr(0, addr.find('/'));
  // A well-formed IPv6 address or network gets its own reason here. Text that does not parse at
  // all falls through to the general message below.
  if (auto ip = core::ParseIP(host); ip && ip->family != AF_INET) {
    return core::Fail(core::Invalid("invalid address %q: address lists hold IPv4 addresses only", entry.address));
  }
  auto net = addr.find('/') == std::string_view::npos ? std::nullopt : core::ParseCIDR(addr);
  // A prefix of 0 would stand for every address and is refused. The parse result is empty for text
  // without a "/", and the condition reads it only on the branch where one was found.
  const bool ok = addr.find('/') == std::string_view::npos ? IsIPv4Address(addr)
                                                           : net && net->address.family == AF_INET && net->bits > 0;
  if (!ok) {
    return core::Fail(
        core::Invalid("invalid address %q: want an IPv4 address or network (prefix 1-32)", entry.address));
  }
  return {};
}

// An empty text means there is nothing to report: the entry passes the check, or it is disabled
// and not meant to be applied, whatever it holds. Otherwise it is the same message that
// CheckAddressListEntry gives.
std::string EntryNotApplied(const AddressListEntry& entry) {
  if (entry.disabled) {
    return {};
  }
  auto c = CheckAddressListEntry(entry);
  return c ? std::string() : c.error().Message();
}

}  // namespace quenzo::firewall
