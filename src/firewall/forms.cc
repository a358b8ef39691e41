#include "firewall/forms.h"

#include <sys/socket.h>

#include <array>
#include <charconv>
#include <optional>
#include <type_traits>

#include "core/strings.h"
#include "core/validate.h"
#include "firewall/conditions.h"

namespace quenzo::firewall {

namespace {

constexpr std::array<std::string_view, 4> kPresets = {"EU", "BALKANS", "HIGHRISK", "BLOCKLIST"};
constexpr std::array<std::string_view, 5> kStates = {"established", "related", "new", "invalid", "untracked"};
constexpr std::array<std::string_view, 5> kRejectReplies = {
    "icmp-network-unreachable", "icmp-host-unreachable", "icmp-port-unreachable", "icmp-admin-prohibited", "tcp-reset"};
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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view WithoutBang(std::string_view s) { return s.starts_with('!') ? s.substr(1) : s; }

// Bytes that end a word or a quoted text of iptables-restore, that it reads
// as an escape, or that iptables-save prints escaped (so the listing would
// not give the id back as stored).
bool QuotedTextOK(std::string_view s) {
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
  auto dash = s.find(sep);
  if (dash == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view a = s.substr(0, dash);
  std::string_view b = s.substr(dash + 1);
  return check(a) && check(b);
}

bool IsPortRange(std::string_view s, int& count) {
  for (char sep : {'-', ':'}) {
    auto dash = s.find(sep);
    if (dash != std::string_view::npos) {
      auto a = Decimal(s.substr(0, dash), 1, 65535);
      auto b = Decimal(s.substr(dash + 1), 1, 65535);
      count += 2;
      return a && b && *a <= *b;
    }
  }
  count += 1;
  return IsPort(s);
}

std::uint32_t IPv4Value(std::string_view text) {
  auto ip = core::ParseIP(text);
  const auto& b = ip->bytes;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

bool IsProtocol(std::string_view s) {
  if (Decimal(s, 0, 255)) {
    return true;
  }
  if (s.empty() || s.size() > 32 || !IsLetter(s[0])) {
    return false;
  }
  for (char c : s) {
    if (!IsLetter(c) && !IsDigit(c) && c != '-' && c != '_' && c != '.' && c != '+') {
      return false;
    }
  }
  return true;
}

bool IsGeoRef(std::string_view s) {
  s = WithoutBang(s);
  if (s.starts_with("geo:") || s.starts_with("geo_")) {
    s.remove_prefix(4);
  }
  return IsCountryOrPreset(s);
}

bool IsListRef(std::string_view s) {
  s = WithoutBang(s);
  if (s.starts_with("geo:") || s.starts_with("geo_")) {
    return IsCountryOrPreset(s.substr(4));
  }
  return IsAddressListName(s);
}

bool IsTTL(std::string_view s) {
  if (s.starts_with('+') || s.starts_with('-')) {
    return Decimal(s.substr(1), 1, 255).has_value();
  }
  return Decimal(s, 0, 255).has_value();
}

template <class T>
core::Result<void> CheckValue(Form form, std::string_view key, const T& value) {
  if (form == Form::kStored || form == Form::kAction) {
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (value.empty()) {
      return {};
    }
    if (std::string problem = FormProblem(form, value); !problem.empty()) {
      return core::Fail(core::Invalid("invalid %s %q: %s", key, value, problem));
    }
  } else if constexpr (std::is_same_v<T, TextList>) {
    for (const auto& v : value) {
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

std::optional<std::int64_t> Decimal(std::string_view s, std::int64_t min, std::int64_t max) {
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) {
    return std::nullopt;
  }
  for (char c : s) {
    if (!IsDigit(c)) {
      return std::nullopt;
    }
  }
  std::int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v < min || v > max) {
    return std::nullopt;
  }
  return v;
}

bool IsIPv4Address(std::string_view text) {
  auto ip = core::ParseIP(text);
  return ip && ip->family == AF_INET;
}

bool IsIPv4AddressOrNetwork(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    return IsIPv4Address(text);
  }
  auto net = core::ParseCIDR(text);
  return net && net->address.family == AF_INET;
}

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

bool IsPortList(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  int count = 0;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (!IsPortRange(part, count)) {
      return false;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  // A single range needs no multiport match and so no count.
  return text.find(',') == std::string_view::npos || count <= kMaxMultiportPorts;
}

bool IsCountryOrPreset(std::string_view text) {
  if (text.size() == 2 && IsLetter(text[0]) && IsLetter(text[1])) {
    return true;
  }
  for (auto p : kPresets) {
    if (core::EqualFoldASCII(p, text)) {
      return true;
    }
  }
  return false;
}

std::string FormProblem(Form form, std::string_view v) {
  if (form != Form::kTTL && v.starts_with('-')) {
    return "must not begin with \"-\"";
  }
  if (v == "!") {
    return "want a value after \"!\"";
  }
  switch (form) {
    case Form::kStored:
    case Form::kAction:
      return {};
    case Form::kRuleID:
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
    case Form::kProtocol:
      return IsProtocol(v) ? "" : "want a protocol name or a number 0-255";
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
      auto ok = RangeOK(v, '-', IsIPv4Address);
      if (ok.has_value()) {
        return *ok && IPv4Value(v.substr(0, v.find('-'))) <= IPv4Value(v.substr(v.find('-') + 1))
                   ? ""
                   : "want an IPv4 address or a range a-b";
      }
      return IsIPv4Address(v) ? "" : "want an IPv4 address or a range a-b";
    }
    case Form::kNATPorts: {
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
  }
  return {};
}

bool IsFilterAction(std::string_view action_lower) { return core::IsOneOf(kFilterActions, action_lower); }

bool IsNATAction(std::string_view action_lower) { return core::IsOneOf(kNATActions, action_lower); }

namespace {

// What every table asks of a rule beyond its values' forms: a chain and an
// action (an empty one would once have meant "accept everything"), and
// every condition it holds enforceable.
template <class Rule>
core::Result<void> CheckWhole(const Rule& rule, std::string_view table) {
  if (auto c = CheckFields(rule); !c) {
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

core::Result<void> CheckConditions(const core::Result<Conditions>& c) {
  if (!c) {
    return core::Fail(c.error());
  }
  return {};
}

}  // namespace

core::Result<void> CheckFilterRule(const FilterRule& rule) {
  if (auto c = CheckWhole(rule, "filter"); !c) {
    return c;
  }
  if (!IsFilterAction(core::ToLowerASCII(rule.action))) {
    return core::Fail(core::Invalid("invalid action %q: the filter table has no such action", rule.action));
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
  return CheckConditions(RuleConditions(rule));
}

core::Result<void> CheckMangleRule(const MangleRule& rule) {
  if (auto c = CheckWhole(rule, "mangle"); !c) {
    return c;
  }
  if (core::EqualFoldASCII(rule.action, "change-mss")) {
    std::string proto = core::ToLowerASCII(rule.protocol);
    if (!proto.empty() && proto != "all" && proto != "tcp" && proto != "6") {
      return core::Fail(core::Invalid("invalid protocol %q: change-mss works on tcp only", rule.protocol));
    }
    if (!rule.tcp_flags.empty()) {
      return core::Fail(core::Invalid("invalid tcp_flags %q: change-mss matches SYN packets itself", rule.tcp_flags));
    }
  }
  return CheckConditions(RuleConditions(rule));
}

core::Result<void> CheckRule(const FilterRule& rule) { return CheckFilterRule(rule); }
core::Result<void> CheckRule(const NATRule& rule) { return CheckNATRule(rule); }
core::Result<void> CheckRule(const MangleRule& rule) { return CheckMangleRule(rule); }

core::Result<void> CheckAddressListEntry(const AddressListEntry& entry) {
  if (!IsAddressListName(entry.name)) {
    return core::Fail(core::Invalid(
        "invalid name %q: want 1-28 of letters, digits, \"_\", \"-\", \".\" and blanks, not beginning with \"-\", "
        "\"geo:\" or \"geo_\"",
        entry.name));
  }
  std::string_view addr = entry.address;
  std::string_view host = addr.substr(0, addr.find('/'));
  if (auto ip = core::ParseIP(host); ip && ip->family != AF_INET) {
    return core::Fail(core::Invalid("invalid address %q: address lists hold IPv4 addresses only", entry.address));
  }
  auto net = addr.find('/') == std::string_view::npos ? std::nullopt : core::ParseCIDR(addr);
  const bool ok = addr.find('/') == std::string_view::npos ? IsIPv4Address(addr)
                                                           : net && net->address.family == AF_INET && net->bits > 0;
  if (!ok) {
    return core::Fail(
        core::Invalid("invalid address %q: want an IPv4 address or network (prefix 1-32)", entry.address));
  }
  return {};
}

}  // namespace quenzo::firewall
