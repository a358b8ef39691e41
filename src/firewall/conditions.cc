/*
 * Turns the match conditions of a filter, NAT or mangle rule into iptables match words, or refuses
 * the rule with an error that names the offending field. Each RuleConditions overload copies its
 * rule's fields as views into one Common, with the chain name normalized by PayloadChain, and
 * hands that to Compile. Compile refuses conditions that have no match and a bare "!" first, then
 * settles the protocol, then appends the words field by field; the first bad field ends the work.
 * The views borrow from the rule and the chain string, so both must live until Compile returns.
 * Bridge ports are only checked there, and BridgePortWords writes their words separately.
 */
#include "firewall/conditions.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/strings.h"
#include "core/validate.h"
#include "firewall/match.h"
#include "firewall/numbers.h"

namespace quenzo::firewall {

namespace {

using Words = core::Result<std::string>;

// The key is the field's name as the payload spells it, so the caller can tell which field to
// correct.
core::Error Refused(std::string_view key, std::string_view value, std::string_view why) {
  return core::Invalid("invalid %s %q: %s", key, value, why);
}

// The fields no iptables match of this router expresses faithfully.
constexpr std::string_view kNoMatch =
    "this router's firewall has no match that enforces it; clear the field to save the rule";

// "a" or "a-b" (a <= b) within [min, max], as iptables writes it: "a" or
// "a:b".
std::optional<std::string> Range(std::string_view s, std::int64_t min, std::int64_t max) {
  // The result is rebuilt from the parsed numbers, not copied from the input: "100-200" gives
  // "100:200", "7" gives "7", and "200-100" gives nullopt. Equal ends pass, so "5-5" gives "5:5".
  const auto dash = s.find('-');
  if (dash == std::string_view::npos) {
    auto v = Decimal(s, min, max);
    return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
  }
  auto a = Decimal(s.substr(0, dash), min, max);
  auto b = Decimal(s.substr(dash + 1), min, max);
  if (!a || !b || *a > *b) {
    return std::nullopt;
  }
  return std::to_string(*a) + ":" + std::to_string(*b);
}

// A leading "!" as iptables' inversion word.
std::pair<std::string, std::string_view> Negation(std::string_view v) {
  // The returned word carries its own leading space, so callers put it straight between the match
  // name and the option: " -m mark", " !", " --mark 5". Only one "!" is taken off; a second stays
  // in the value for the field's own check to judge. The view points into the argument.
  if (v.starts_with('!')) {
    return {" !", v.substr(1)};
  }
  return {"", v};
}

// Returns at least one part, even for empty input, so callers may read parts[0] without a size
// test. Empty parts are kept: "5," gives "5" and "", which lets callers refuse a stray comma
// instead of skipping it. The parts are views into s.
std::vector<std::string_view> CommaParts(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = s.find(',', start);
    out.push_back(core::TrimSpace(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start)));
    if (comma == std::string_view::npos) {
      return out;
    }
    start = comma + 1;
  }
}

// Seventeen characters are six pairs of hex digits with colons at indexes 2, 5, 8, 11 and 14, the
// ones where i % 3 is 2. Other separators, such as dashes, are refused.
bool IsMAC(std::string_view s) {
  if (s.size() != 17) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // isxdigit is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast.
    if (i % 3 == 2 ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Content is written inside double quotes: no byte that ends or escapes
// them, no control character.
bool IsContentText(std::string_view s) {
  // Read as unsigned, the bytes of UTF-8 letters fall under c >= 0x7f, so text outside ASCII is
  // refused along with DEL.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '\'') {
      return false;
    }
  }
  // The length is counted in bytes, which here equals characters since the loop has let only ASCII
  // through.
  return !s.empty() && s.size() <= 128;
}

// "HH:MM" or "HH:MM:SS".
bool IsClock(std::string_view s) {
  // The size test must come first: the fixed indexes read below stay in bounds only for 5 or 8
  // characters. "8:05" has four and is refused.
  if (s.size() != 5 && s.size() != 8) {
    return false;
  }
  // Two digits each, leading zeros included ("08:05").
  auto two = [&](std::size_t at, int max) {
    const char hi = s[at];
    const char lo = s[at + 1];
    return hi >= '0' && hi <= '9' && lo >= '0' && lo <= '9' && (hi - '0') * 10 + (lo - '0') <= max;
  };
  // The size test inside the last group keeps s[5] and the seconds from being read in the short
  // form. "23:59" passes; "24:00" fails because 24 is over 23.
  return two(0, 23) && s[2] == ':' && two(3, 59) && (s.size() == 5 || (s[5] == ':' && two(6, 59)));
}

// The left word is what a payload may write, in any letter case; the right one is the spelling put
// on the iptables line. Full names such as "monday" are not known.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDays = {
    {{"sun", "Sun"}, {"mon", "Mon"}, {"tue", "Tue"}, {"wed", "Wed"}, {"thu", "Thu"}, {"fri", "Fri"}, {"sat", "Sat"}}};

// Day words as --weekdays takes them; nullopt when one is not a day.
std::optional<std::string> Weekdays(const std::vector<std::string_view>& days) {
  // Keeps the order given and drops repeats: "fri", "MON", "fri" give "Fri,Mon". An empty part
  // equals no key, so a trailing comma in the payload makes the whole list nullopt.
  std::string out;
  for (auto d : days) {
    std::string_view word;
    for (const auto& [key, name] : kDays) {
      if (core::EqualFoldASCII(key, d)) {
        word = name;
      }
    }
    if (word.empty()) {
      return std::nullopt;
    }
    // A plain substring search is enough to spot a repeat: the names have three letters each and
    // are joined by commas, so a hit can only be a whole name.
    if (out.find(word) == std::string::npos) {
      out += out.empty() ? "" : ",";
      out += word;
    }
  }
  return out;
}

constexpr std::string_view kTimeForm =
    "want a time of day range HH:MM:SS-HH:MM:SS (UTC), optionally followed by days such as ,mon,fri";
constexpr std::string_view kDaysForm = "want days of the week separated by commas: sun, mon, tue, wed, thu, fri, sat";

// time "08:00:00-17:00:00[,mon,...]" and days "mon,tue": one time match.
Words TimeWords(std::string_view time, std::string_view days) {
  // Days from both fields end up in a single --weekdays list, so the days widen each other. Time
  // "08:00:00-17:00:00,mon" with days "tue,mon" gives " -m time --timestart 08:00:00 --timestop
  // 17:00:00 --weekdays Mon,Tue". With both fields empty the result is empty and no match is
  // loaded.
  std::string words;
  std::vector<std::string_view> day_words;
  // Views into time and days, which outlive them; parts is kept at this
  // level so that no reader takes day_words for views into a dead vector.
  std::vector<std::string_view> parts;
  if (!time.empty()) {
    parts = CommaParts(time);
    const std::string_view range = parts[0];
    const auto dash = range.find('-');
    if (dash == std::string_view::npos || !IsClock(range.substr(0, dash)) || !IsClock(range.substr(dash + 1))) {
      return core::Fail(Refused("time", time, kTimeForm));
    }
    words = core::Sprintf(" --timestart %s --timestop %s", range.substr(0, dash), range.substr(dash + 1));
    day_words.assign(parts.begin() + 1, parts.end());
    // Checked here and not only after the merge, so that a bad day is reported against the field
    // it was written in.
    if (!day_words.empty() && !Weekdays(day_words)) {
      return core::Fail(Refused("time", time, kTimeForm));
    }
  }
  if (!days.empty()) {
    auto list = CommaParts(days);
    if (!Weekdays(list)) {
      return core::Fail(Refused("days", days, kDaysForm));
    }
    day_words.insert(day_words.end(), list.begin(), list.end());
  }
  // Both sources of day_words have passed Weekdays by now, so the merged list cannot yield nullopt
  // and the dereference holds. A new source of days must be checked in the same way before it is
  // merged.
  if (!day_words.empty()) {
    words += " --weekdays " + *Weekdays(day_words);
  }
  return words.empty() ? std::string() : " -m time" + words;
}

// "100", "100/s", "100/minute": a count and its unit as limit and hashlimit
// take it.
std::optional<std::string> Rate(std::string_view s) {
  // Without a slash the unit is seconds and substr(0, npos) takes the whole text as the count:
  // "100" gives "100/second", "100/m" gives "100/minute".
  const auto slash = s.find('/');
  std::string_view unit = slash == std::string_view::npos ? "s" : s.substr(slash + 1);
  // Accepts the spelling "100/1m" for "100/m". Just one digit is dropped, so "100/10s" is looked
  // up as "0s" and refused.
  if (unit.starts_with('1')) {
    unit.remove_prefix(1);
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kUnits = {{{"s", "second"},
                                                                                            {"sec", "second"},
                                                                                            {"second", "second"},
                                                                                            {"m", "minute"},
                                                                                            {"min", "minute"},
                                                                                            {"minute", "minute"},
                                                                                            {"h", "hour"},
                                                                                            {"hour", "hour"},
                                                                                            {"d", "day"},
                                                                                            {"day", "day"},
                                                                                            {"", ""},
                                                                                            {"", ""}}};
  // An empty unit, as in "100/" or "100/1", is refused before the table is searched. Unit words
  // are compared exactly, so "100/S" is not accepted.
  auto count = Decimal(s.substr(0, slash), 1, 10000);
  if (!count || unit.empty()) {
    return std::nullopt;
  }
  for (const auto& [word, name] : kUnits) {
    if (!word.empty() && word == unit) {
      return std::to_string(*count) + "/" + std::string(name);
    }
  }
  return std::nullopt;
}

// Shown with each refusal of a limit, so it has to follow the ranges and forms that LimitWords and
// Rate accept.
constexpr std::string_view kLimitForm =
    "want count[/s|m|h|d],burst[:packet], such as 100,5:packet (1-10000 each; packets only)";

// "100,5:packet" becomes " -m limit --limit 100/second --limit-burst 5"; with the burst left out,
// as in "100/m", it is 5.
Words LimitWords(std::string_view v) {
  auto parts = CommaParts(v);
  if (parts.size() > 2) {
    return core::Fail(Refused("limit", v, kLimitForm));
  }
  auto rate = Rate(parts[0]);
  std::string_view burst = parts.size() == 2 ? parts[1] : "5";
  // The ":packet" suffix is seven characters long. Any other suffix stays in the text, so Decimal
  // sees more than a number and the limit is refused.
  if (burst.ends_with(":packet")) {
    burst.remove_suffix(7);
  }
  auto b = Decimal(burst, 1, 10000);
  if (!rate || !b) {
    return core::Fail(Refused("limit", v, kLimitForm));
  }
  return core::Sprintf(" -m limit --limit %s --limit-burst %d", *rate, *b);
}

constexpr std::string_view kDstLimitForm =
    "want count[/s|m|h|d],burst[,mode] with mode dst-address, src-address, addresses, dst-address-and-port or "
    "addresses-and-dst-port, such as 100/s,5";

// Unlike LimitWords, the burst is required here, and only the mode has a default: "100/s,5" counts
// per destination address, with --hashlimit-upto 100/second, --hashlimit-burst 5 and
// --hashlimit-mode dstip.
Words DstLimitWords(std::string_view v, std::string_view id) {
  auto parts = CommaParts(v);
  if (parts.size() < 2 || parts.size() > 3) {
    return core::Fail(Refused("dst_limit", v, kDstLimitForm));
  }
  auto rate = Rate(parts[0]);
  auto burst = Decimal(parts[1], 1, 10000);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kModes = {
      {{"dst-address", "dstip"},
       {"src-address", "srcip"},
       {"addresses", "srcip,dstip"},
       {"dst-address-and-port", "dstip,dstport"},
       {"addresses-and-dst-port", "srcip,dstip,dstport"}}};
  std::string_view mode;
  const std::string_view want = parts.size() == 3 ? parts[2] : "dst-address";
  // The mode stays empty when no word equals the third part, and the test below turns that into a
  // refusal. The comparison is exact, letter case included.
  for (const auto& [word, words] : kModes) {
    if (word == want) {
      mode = words;
    }
  }
  if (!rate || !burst || mode.empty()) {
    return core::Fail(Refused("dst_limit", v, kDstLimitForm));
  }
  // The kernel keeps one bucket table per name (at most 15 bytes): one per
  // rule, shared by the rule's lines.
  std::uint32_t h = 2166136261U;
  // This is the 32-bit FNV-1a hash of the rule's id; the unsigned product is meant to wrap. The
  // name built from it is "qz" and eight hex digits, ten bytes, which fits the kernel's limit. The
  // same id yields the same name each time, and that is what lets the lines of one rule share a
  // table.
  for (unsigned char c : id) {
    h ^= c;
    h *= 16777619U;
  }
  return core::Sprintf(" -m hashlimit --hashlimit-upto %s --hashlimit-burst %d --hashlimit-mode %s --hashlimit-name %s",
                       *rate, *burst, mode, core::Sprintf("qz%08x", h));
}

constexpr std::array<std::string_view, 8> kTCPFlags = {"fin", "syn", "rst", "psh", "ack", "urg", "ece", "cwr"};

// "syn,!ack": the named flags are examined, those without "!" must be set.
Words TCPFlagsWords(std::string_view v) {
  // "syn,!ack" gives the mask "SYN,ACK" and the set "SYN", so a packet matches when SYN is on and
  // ACK is off. No "-m tcp" is written: the option belongs to the match that "-p tcp" brings,
  // which is why Compile demands that protocol and puts these words first.
  std::string mask;
  std::string set;
  for (auto part : CommaParts(v)) {
    auto [neg, flag] = Negation(part);
    if (!core::IsOneOf(kTCPFlags, core::ToLowerASCII(flag))) {
      return core::Fail(Refused("tcp_flags", v,
                                "want TCP flags separated by commas, each optionally after \"!\": fin, syn, rst, "
                                "psh, ack, urg, ece, cwr"));
    }
    const std::string upper = core::ToUpperASCII(flag);
    mask += (mask.empty() ? "" : ",") + upper;
    if (neg.empty()) {
      set += (set.empty() ? "" : ",") + upper;
    }
  }
  // iptables needs a second list even when no flag must be set: "!syn,!ack" becomes "--tcp-flags
  // SYN,ACK NONE".
  return core::Sprintf(" --tcp-flags %s %s", mask, set.empty() ? "NONE" : set);
}

// A value without a colon is taken as "equal", so "64" gives " -m ttl --ttl-eq 64" and
// "less-than:10" gives " -m ttl --ttl-lt 10". Inversion is spelled "not-equal"; a leading "!" is
// not understood here.
Words TTLWords(std::string_view v) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOps = {
      {{"equal", " --ttl-eq"},
       {"not-equal", " ! --ttl-eq"},
       {"less-than", " --ttl-lt"},
       {"greater-than", " --ttl-gt"}}};
  const auto colon = v.find(':');
  const std::string_view op = colon == std::string_view::npos ? "equal" : v.substr(0, colon);
  const std::string_view n = colon == std::string_view::npos ? v : v.substr(colon + 1);
  // The range is not reported here: the loop tests value together with the word, so a bad number
  // and an unknown word both fall through to the one refusal.
  auto value = Decimal(n, 0, 255);
  for (const auto& [word, words] : kOps) {
    if (word == op && value) {
      return core::Sprintf(" -m ttl%s %d", words, *value);
    }
  }
  return core::Fail(
      Refused("ttl", v, "want equal:N, not-equal:N, less-than:N or greater-than:N with N 0-255, such as less-than:10"));
}

Words TOSWords(std::string_view v) {
  // The four TOS bits; the precedence and ECN bits are not compared.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTOS = {{{"0", "0x00"},
                                                                                          {"normal", "0x00"},
                                                                                          {"min-delay", "0x10"},
                                                                                          {"16", "0x10"},
                                                                                          {"max-throughput", "0x08"},
                                                                                          {"8", "0x08"},
                                                                                          {"max-reliability", "0x04"},
                                                                                          {"4", "0x04"},
                                                                                          {"min-cost", "0x02"},
                                                                                          {"2", "0x02"}}};
  // "!min-delay" gives " -m tos ! --tos 0x10/0x1e". The mask 0x1e is 0x10 + 0x08 + 0x04 + 0x02,
  // the four bits the table names one at a time; a sum of them, such as 24, is not in the table
  // and is refused.
  auto [neg, value] = Negation(v);
  for (const auto& [word, hex] : kTOS) {
    if (core::EqualFoldASCII(word, value)) {
      return core::Sprintf(" -m tos%s --tos %s/0x1e", neg, hex);
    }
  }
  return core::Fail(Refused("tos", v, "want 0, min-delay, max-throughput, max-reliability or min-cost"));
}

// The protocol a rule names, by name, "" for any.
std::string NamedProtocol(std::string_view protocol) {
  // Numbers become names because the needs in EffectiveProtocol are compared as names: a rule with
  // protocol "6" and a port must fit "tcp udp". Other protocols pass through in lower case without
  // a check, so "47" stays "47".
  std::string p = core::ToLowerASCII(protocol);
  if (p == "all") {
    return "";
  }
  if (p == "6") {
    return "tcp";
  }
  if (p == "17") {
    return "udp";
  }
  if (p == "1") {
    return "icmp";
  }
  return p;
}

// What a condition needs of the protocol, and the field that needs it.
struct Need {
  // An empty value means the condition is not used, and its need is then skipped. Otherwise key
  // and value go into the error when the protocol does not fit.
  std::string_view key;
  std::string_view value;
  std::string_view protocols;  // "tcp udp", "tcp", "icmp"
};

core::Result<std::string> EffectiveProtocol(std::string_view protocol, const std::vector<Need>& needs) {
  // A rule without a protocol takes one from its first condition in use, and later conditions must
  // fit it. A port together with tcp_flags yields "tcp"; a port together with icmp_options also
  // picks "tcp" and is then refused, as ICMP does not fit. A protocol the rule names itself is
  // never replaced, so "udp" with tcp_flags is refused.
  std::string proto = NamedProtocol(protocol);
  for (const Need& n : needs) {
    if (n.value.empty()) {
      continue;
    }
    if (proto.empty()) {
      // The first need decides: ports and TCP conditions tcp, ICMP icmp.
      proto = std::string(n.protocols.substr(0, n.protocols.find(' ')));
    }
    bool fits = false;
    std::string_view list = n.protocols;
    // Compares blank-separated words as a whole, so a protocol that is merely part of a listed
    // name does not fit.
    while (!list.empty()) {
      const auto blank = list.find(' ');
      if (list.substr(0, blank) == proto) {
        fits = true;
      }
      list = blank == std::string_view::npos ? std::string_view() : list.substr(blank + 1);
    }
    if (!fits) {
      return core::Fail(Refused(n.key, n.value, core::Sprintf("needs protocol %s, not %s", n.protocols, proto)));
    }
  }
  return proto;
}

// The conditions every table has, in the order of their words.
struct Common {
  // All of these are views into the rule or the caller's chain string, so a Common must not
  // outlive them. An empty view means the condition is not set.
  std::string_view id;
  std::string_view chain;  // as the payload names it
  std::string_view protocol;
  std::string_view src_port, dst_port, any_port;
  std::string_view packet_mark, connection_type, layer7_protocol, content, connection_bytes, connection_rate, pcc;
  std::string_view src_mac_address, ipsec_policy, ingress_priority, priority, dscp, tcp_mss, tos, packet_size;
  std::string_view random, icmp_options, ipv4_options, ttl, time, limit, dst_limit, psd;
  std::string_view in_bridge_port, out_bridge_port;
  // Present in some tables only (empty elsewhere).
  const std::vector<std::string>* connection_nat_state = nullptr;
  std::string_view tls_host, tcp_flags, days;
  std::string_view nth, connection_limit, src_address_type, dst_address_type, hotspot, ip_fragment;
};

// On success the words are appended and an empty result comes back, so callers need to test only
// for an error. On failure nothing is appended and the error is passed on.
Words Append(std::string& words, Words w) {
  if (!w) {
    return w;
  }
  words += *w;
  return std::string();
}

// For a rule with no protocol, tcp_flags "syn" and packet_size "100-200", the result is protocol
// "tcp" and words " --tcp-flags SYN SYN -m length --length 100:200". The ports src_port and
// dst_port only take part in choosing the protocol; no words are written for them here. A refusal
// at any step returns the error alone, never the words gathered so far.
core::Result<Conditions> Compile(const Common& c) {
  // Never enforceable: refused whatever their value.
  for (const auto& [key, value] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{{"layer7_protocol", c.layer7_protocol},
                                                                            {"connection_rate", c.connection_rate},
                                                                            {"pcc", c.pcc},
                                                                            {"tls_host", c.tls_host},
                                                                            {"ingress_priority", c.ingress_priority},
                                                                            {"priority", c.priority},
                                                                            {"ipv4_options", c.ipv4_options},
                                                                            {"psd", c.psd},
                                                                            {"hotspot", c.hotspot}}) {
    if (!value.empty()) {
      return core::Fail(Refused(key, value, kNoMatch));
    }
  }

  // A "!" with nothing after it would negate the next word of the line.
  for (const auto& [key, value] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{{"any_port", c.any_port},
                                                                            {"packet_mark", c.packet_mark},
                                                                            {"connection_type", c.connection_type},
                                                                            {"connection_bytes", c.connection_bytes},
                                                                            {"src_mac_address", c.src_mac_address},
                                                                            {"dscp", c.dscp},
                                                                            {"tcp_mss", c.tcp_mss},
                                                                            {"tos", c.tos},
                                                                            {"packet_size", c.packet_size},
                                                                            {"icmp_options", c.icmp_options},
                                                                            {"in_bridge_port", c.in_bridge_port},
                                                                            {"out_bridge_port", c.out_bridge_port},
                                                                            {"src_address_type", c.src_address_type},
                                                                            {"dst_address_type", c.dst_address_type}}) {
    // Some fields depend on this test alone: packet_mark, for one, hands whatever follows the "!"
    // to MarkNameToID without checking it. A new condition that goes through Negation belongs in
    // the list above.
    if (value == "!") {
      return core::Fail(Refused(key, value, "want a value after \"!\""));
    }
  }

  Conditions out;
  // The order of this list matters when the rule names no protocol: the first condition in use
  // decides, and "tcp udp" then means tcp.
  auto proto = EffectiveProtocol(c.protocol, {{"src_port", c.src_port, "tcp udp"},
                                              {"dst_port", c.dst_port, "tcp udp"},
                                              {"any_port", c.any_port, "tcp udp"},
                                              {"tcp_flags", c.tcp_flags, "tcp"},
                                              {"tcp_mss", c.tcp_mss, "tcp"},
                                              {"icmp_options", c.icmp_options, "icmp"}});
  if (!proto) {
    return core::Fail(proto.error());
  }
  // Stays empty when the rule names no protocol, or "all", and no condition needs one.
  out.protocol = *proto;
  std::string& w = out.words;

  // Conditions of the protocol's own match come right after it.
  if (!c.tcp_flags.empty()) {
    if (auto r = Append(w, TCPFlagsWords(c.tcp_flags)); !r) {
      return core::Fail(r.error());
    }
  }
  if (!c.icmp_options.empty()) {
    // "!8:0" gives " ! --icmp-type 8/0". A missing code is held as -1, apart from nullopt for an
    // invalid one, so "8" is written without a code and meets every code of type 8, while "8:300"
    // is refused.
    auto [neg, v] = Negation(c.icmp_options);
    const auto colon = v.find(':');
    auto type = Decimal(v.substr(0, colon), 0, 255);
    auto code =
        colon == std::string_view::npos ? std::optional<std::int64_t>(-1) : Decimal(v.substr(colon + 1), 0, 255);
    if (!type || !code) {
      return core::Fail(Refused("icmp_options", c.icmp_options,
                                "want an ICMP type or type:code (0-255 each), such as 8:0, optionally after \"!\""));
    }
    w += core::Sprintf("%s --icmp-type %d", neg, *type);
    if (*code >= 0) {
      w += core::Sprintf("/%d", *code);
    }
  }
  if (!c.any_port.empty()) {
    // multiport's --ports compares both the source and the destination port. "!80,1000-2000" gives
    // " -m multiport ! --ports 80,1000:2000".
    auto [neg, v] = Negation(c.any_port);
    if (!IsPortList(v)) {
      return core::Fail(Refused("any_port", c.any_port,
                                "want ports 1-65535 or ranges a-b, separated by commas, at most 15 ports (a range "
                                "counts two), optionally after \"!\""));
    }
    std::string ports(v);
    // The payload writes ranges with a dash, multiport wants a colon. This runs after IsPortList,
    // which expects the dash form.
    for (char& ch : ports) {
      ch = ch == '-' ? ':' : ch;
    }
    w += core::Sprintf(" -m multiport%s --ports %s", neg, ports);
  }
  if (!c.src_mac_address.empty()) {
    auto [neg, v] = Negation(c.src_mac_address);
    if (!IsMAC(v)) {
      return core::Fail(Refused("src_mac_address", c.src_mac_address,
                                "want a MAC address such as 02:00:00:00:00:99, optionally after \"!\""));
    }
    // The chain has been through PayloadChain, so a NAT rule in "srcnat" is caught here as
    // POSTROUTING.
    if (c.chain == "OUTPUT" || c.chain == "POSTROUTING") {
      return core::Fail(Refused("src_mac_address", c.src_mac_address,
                                "a source MAC is known only before routing: use it in prerouting, input, forward "
                                "or dstnat"));
    }
    w += core::Sprintf(" -m mac%s --mac-source %s", neg, core::ToUpperASCII(v));
  }
  if (!c.packet_mark.empty()) {
    // The kernel compares marks as numbers, so the name is turned into its number by MarkNameToID.
    // Whatever sets the mark must use the same mapping, or the rule would not meet its packets.
    auto [neg, v] = Negation(c.packet_mark);
    w += core::Sprintf(" -m mark%s --mark %d", neg, MarkNameToID(v));
  }
  if (!c.connection_type.empty()) {
    static constexpr std::array<std::string_view, 5> kHelpers = {"ftp", "irc", "pptp", "sip", "tftp"};
    auto [neg, v] = Negation(c.connection_type);
    const std::string helper = core::ToLowerASCII(v);
    if (!core::IsOneOf(kHelpers, helper)) {
      return core::Fail(Refused("connection_type", c.connection_type,
                                "want ftp, irc, pptp, sip or tftp (h323 has several helpers, no one match)"));
    }
    w += core::Sprintf(" -m helper%s --helper %s", neg, helper);
  }
  if (c.connection_nat_state != nullptr && !c.connection_nat_state->empty()) {
    // Two states go into one comma list, which matches either of them: srcnat and dstnat give
    // "--ctstate SNAT,DNAT". Separate matches would demand both at once. The error quotes the
    // single entry that failed, not the list.
    std::string states;
    for (const auto& s : *c.connection_nat_state) {
      const std::string lower = core::ToLowerASCII(s);
      if (lower != "srcnat" && lower != "dstnat") {
        return core::Fail(Refused("connection_nat_state", s, "want srcnat or dstnat"));
      }
      states += (states.empty() ? "" : ",") + std::string(lower == "srcnat" ? "SNAT" : "DNAT");
    }
    w += " -m conntrack --ctstate " + states;
  }
  if (!c.content.empty()) {
    if (!IsContentText(c.content)) {
      return core::Fail(
          Refused("content", c.content, "want 1-128 printable ASCII characters without quotes or backslashes"));
    }
    // The double quotes keep content with spaces together as one argument. That holds only because
    // IsContentText has already refused quotes and backslashes.
    w += core::Sprintf(" -m string --algo bm --string \"%s\"", c.content);
  }
  if (!c.connection_bytes.empty()) {
    auto [neg, v] = Negation(c.connection_bytes);
    std::optional<std::string> range;
    // With the dash dropped, "500000-" and "500000" both come out as "--connbytes 500000", a lower
    // bound, while "0-500000" becomes "0:500000". The count takes in both directions of the
    // connection.
    if (v.ends_with('-')) {  // "500000-": at least
      range = Range(v.substr(0, v.size() - 1), 0, INT64_MAX / 2);
    } else {
      range = Range(v, 0, INT64_MAX / 2);
    }
    if (!range) {
      return core::Fail(Refused("connection_bytes", c.connection_bytes,
                                "want a byte range a-b or a lower bound a-, such as 0-500000, optionally after \"!\""));
    }
    // A single number is a lower bound to connbytes; a range written "a:a"
    // would be one value.
    w += core::Sprintf(" -m connbytes%s --connbytes %s --connbytes-dir both --connbytes-mode bytes", neg, *range);
  }
  if (!c.ipsec_policy.empty()) {
    // Without a colon pol is empty and the test below refuses the value, so "in" alone does not
    // pass.
    const auto colon = c.ipsec_policy.find(':');
    const std::string_view dir = c.ipsec_policy.substr(0, colon);
    const std::string_view pol = colon == std::string_view::npos ? "" : c.ipsec_policy.substr(colon + 1);
    if ((dir != "in" && dir != "out") || (pol != "ipsec" && pol != "none")) {
      return core::Fail(Refused("ipsec_policy", c.ipsec_policy, "want in:ipsec, in:none, out:ipsec or out:none"));
    }
    // The kernel knows a packet's way in before routing and its way out
    // after it: it refuses the other direction in those chains.
    if (dir == "out" && (c.chain == "PREROUTING" || c.chain == "INPUT")) {
      return core::Fail(Refused("ipsec_policy", c.ipsec_policy,
                                "a packet on its way in has no outgoing policy yet: use in:, or the forward, output "
                                "or postrouting chain"));
    }
    if (dir == "in" && (c.chain == "OUTPUT" || c.chain == "POSTROUTING")) {
      return core::Fail(Refused("ipsec_policy", c.ipsec_policy,
                                "a packet on its way out has no incoming policy: use out:, or the prerouting, input "
                                "or forward chain"));
    }
    w += core::Sprintf(" -m policy --dir %s --pol %s", dir, pol);
  }
  if (!c.dscp.empty()) {
    auto [neg, v] = Negation(c.dscp);
    // DSCP is a six-bit field, hence the upper limit of 63.
    auto d = Decimal(v, 0, 63);
    if (!d) {
      return core::Fail(Refused("dscp", c.dscp, "want 0-63, optionally after \"!\""));
    }
    w += core::Sprintf(" -m dscp%s --dscp %d", neg, *d);
  }
  if (!c.tcp_mss.empty()) {
    auto [neg, v] = Negation(c.tcp_mss);
    // The tcpmss match works only with protocol tcp, which the needs list above has made sure of
    // by this point.
    auto range = Range(v, 0, 65535);
    if (!range) {
      return core::Fail(Refused("tcp_mss", c.tcp_mss, "want an MSS or a range a-b (0-65535), optionally after \"!\""));
    }
    w += core::Sprintf(" -m tcpmss%s --mss %s", neg, *range);
  }
  if (!c.tos.empty()) {
    if (auto r = Append(w, TOSWords(c.tos)); !r) {
      return core::Fail(r.error());
    }
  }
  if (!c.packet_size.empty()) {
    auto [neg, v] = Negation(c.packet_size);
    // "!100-200" gives " -m length ! --length 100:200"; the "!" turns the whole range around, so
    // sizes below 100 or above 200 match.
    auto range = Range(v, 0, 65535);
    if (!range) {
      return core::Fail(
          Refused("packet_size", c.packet_size, "want a size or a range a-b (0-65535), optionally after \"!\""));
    }
    w += core::Sprintf(" -m length%s --length %s", neg, *range);
  }
  if (!c.random.empty()) {
    auto p = Decimal(c.random, 1, 100);
    if (!p) {
      return core::Fail(Refused("random", c.random, "want a percentage 1-100"));
    }
    // Writes the percentage as a fraction without floating point: 5 gives 0 and 05, so "0.05", and
    // 100 gives "1.00". Without the two-digit padding, 5 would read as 0.5, which is fifty
    // percent.
    w += core::Sprintf(" -m statistic --mode random --probability %d.%02d", *p / 100, *p % 100);
  }
  if (!c.nth.empty()) {
    auto parts = CommaParts(c.nth);
    auto every = Decimal(parts[0], 2, 1000000);
    // The packet's upper bound is the parsed every, so it can be read only once that is valid. A
    // missing packet or a third part ends as nullopt as well and is refused.
    auto packet = parts.size() == 2 && every ? Decimal(parts[1], 1, *every) : std::nullopt;
    if (!every || !packet) {
      return core::Fail(
          Refused("nth", c.nth, "want every,packet with every 2-1000000 and packet 1-every, such as 2,1"));
    }
    // The payload counts packets from 1, iptables from 0: "2,1" becomes "--every 2 --packet 0",
    // and "3,3" becomes "--every 3 --packet 2".
    w += core::Sprintf(" -m statistic --mode nth --every %d --packet %d", *every, *packet - 1);
  }
  if (!c.ttl.empty()) {
    if (auto r = Append(w, TTLWords(c.ttl)); !r) {
      return core::Fail(r.error());
    }
  }
  // Called without an emptiness test because two fields feed it; with both empty it adds nothing.
  if (auto r = TimeWords(c.time, c.days); !r) {
    return core::Fail(r.error());
  } else {
    w += *r;
  }
  // iptables tries the matches of a line from left to right, so the limit spends its tokens only
  // on packets that passed the words before it. Moving it ahead of them would let unrelated
  // packets use up the rate.
  if (!c.limit.empty()) {
    if (auto r = Append(w, LimitWords(c.limit)); !r) {
      return core::Fail(r.error());
    }
  }
  if (!c.dst_limit.empty()) {
    // The rule's id goes along to name the bucket table, so a changed id means a different table.
    if (auto r = Append(w, DstLimitWords(c.dst_limit, c.id)); !r) {
      return core::Fail(r.error());
    }
  }
  if (!c.connection_limit.empty()) {
    auto parts = CommaParts(c.connection_limit);
    auto count = Decimal(parts[0], 0, 1000000);
    // The mask sets how wide a group of addresses is counted together: 32, the default, counts
    // each address by itself, 24 counts a /24 network, and 0 counts all addresses as one.
    auto mask = parts.size() == 2 ? Decimal(parts[1], 0, 32) : std::optional<std::int64_t>(32);
    if (parts.size() > 2 || !count || !mask) {
      return core::Fail(Refused("connection_limit", c.connection_limit,
                                "want count[,netmask] with netmask 0-32, such as 100,32: more connections match"));
    }
    w += core::Sprintf(" -m connlimit --connlimit-above %d --connlimit-mask %d", *count, *mask);
  }
  if (!c.src_address_type.empty() || !c.dst_address_type.empty()) {
    static constexpr std::array<std::string_view, 4> kTypes = {"unicast", "local", "broadcast", "multicast"};
    // Both types share a single addrtype match, each with its own inversion: source "local" and
    // destination "!broadcast" give " -m addrtype --src-type LOCAL ! --dst-type BROADCAST".
    std::string words = " -m addrtype";
    for (const auto& [key, value, option] :
         std::initializer_list<std::tuple<std::string_view, std::string_view, std::string_view>>{
             {"src_address_type", c.src_address_type, "--src-type"},
             {"dst_address_type", c.dst_address_type, "--dst-type"}}) {
      if (value.empty()) {
        continue;
      }
      auto [neg, v] = Negation(value);
      if (!core::IsOneOf(kTypes, core::ToLowerASCII(v))) {
        return core::Fail(Refused(key, value, "want unicast, local, broadcast or multicast, optionally after \"!\""));
      }
      words += core::Sprintf("%s %s %s", neg, option, core::ToUpperASCII(v));
    }
    w += words;
  }
  if (!c.ip_fragment.empty()) {
    // "-f" would be loaded and never meet a packet, "! -f" meet them all.
    return core::Fail(Refused("ip_fragment", c.ip_fragment,
                              "connection tracking joins fragments before any rule sees them, so no rule here can "
                              "tell a fragment; clear the field to save the rule"));
  }
  for (const auto& [key, value] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"in_bridge_port", c.in_bridge_port}, {"out_bridge_port", c.out_bridge_port}}) {
    // Only the names are checked here; the words come from BridgePortWords. A lone "!" was refused
    // near the top, so substr(1) leaves at least one character.
    if (!value.empty() && !core::IsInterfaceName(value.starts_with('!') ? value.substr(1) : value)) {
      return core::Fail(Refused(key, value, "want an interface name, optionally after \"!\""));
    }
  }
  return out;
}

}  // namespace

// Chain names compare without regard to case from here on: "srcnat" gives "POSTROUTING", "dstnat"
// gives "PREROUTING" and "forward" gives "FORWARD". Any other name is only put into upper case.
std::string PayloadChain(std::string_view chain) {
  std::string c = core::ToUpperASCII(chain);
  if (c == "SRCNAT") {
    return "POSTROUTING";
  }
  if (c == "DSTNAT") {
    return "PREROUTING";
  }
  return c;
}

namespace {

// Copies just the fields that all three rule types have. A field found in only some of them must
// be set by its own RuleConditions overload; if it is forgotten there, Compile sees it as empty
// and neither writes nor refuses it. Since chain is kept as a view, callers must pass a named
// string that lasts until Compile is done, not a temporary.
template <class Rule>
Common Shared(const Rule& r, const std::string& chain) {
  Common c;
  c.id = r.id;
  c.chain = chain;
  c.protocol = r.protocol;
  c.src_port = r.src_port;
  c.dst_port = r.dst_port;
  c.any_port = r.any_port;
  c.packet_mark = r.packet_mark;
  c.connection_type = r.connection_type;
  c.layer7_protocol = r.layer7_protocol;
  c.content = r.content;
  c.connection_bytes = r.connection_bytes;
  c.connection_rate = r.connection_rate;
  c.pcc = r.pcc;
  c.src_mac_address = r.src_mac_address;
  c.ipsec_policy = r.ipsec_policy;
  c.ingress_priority = r.ingress_priority;
  c.priority = r.priority;
  c.dscp = r.dscp;
  c.tcp_mss = r.tcp_mss;
  c.tos = r.tos;
  c.packet_size = r.packet_size;
  c.random = r.random;
  c.icmp_options = r.icmp_options;
  c.ipv4_options = r.ipv4_options;
  c.ttl = r.ttl;
  c.time = r.time;
  c.limit = r.limit;
  c.dst_limit = r.dst_limit;
  c.psd = r.psd;
  c.in_bridge_port = r.in_bridge_port;
  c.out_bridge_port = r.out_bridge_port;
  return c;
}

}  // namespace

core::Result<Conditions> RuleConditions(const FilterRule& r) {
  // Held in a local so that the view in c stays valid through Compile.
  const std::string chain = PayloadChain(r.chain);
  Common c = Shared(r, chain);
  // Points at the rule's own vector instead of copying it, so the rule must stay unchanged until
  // Compile returns.
  c.connection_nat_state = &r.connection_nat_state;
  c.tls_host = r.tls_host;
  c.tcp_flags = r.tcp_flags;
  c.days = r.days;
  return Compile(c);
}

// Leaves connection_nat_state null, which Compile tests for before it looks into the list.
core::Result<Conditions> RuleConditions(const NATRule& r) {
  const std::string chain = PayloadChain(r.chain);
  Common c = Shared(r, chain);
  c.days = r.days;
  return Compile(c);
}

// Besides the shared fields, this passes on hotspot and ip_fragment, which Compile refuses
// whenever they are set, so that such a rule fails with a reason and does not load with the
// condition left out.
core::Result<Conditions> RuleConditions(const MangleRule& r) {
  const std::string chain = PayloadChain(r.chain);
  Common c = Shared(r, chain);
  c.connection_nat_state = &r.connection_nat_state;
  c.tls_host = r.tls_host;
  c.tcp_flags = r.tcp_flags;
  c.nth = r.nth;
  c.connection_limit = r.connection_limit;
  c.src_address_type = r.src_address_type;
  c.dst_address_type = r.dst_address_type;
  c.hotspot = r.hotspot;
  c.ip_fragment = r.ip_fragment;
  return Compile(c);
}

// Input "ether2" and output "!ether3" give " -m physdev --physdev-in ether2 ! --physdev-out
// ether3". The names go onto the line as they stand, so they must already have passed the
// interface name check in Compile. With both empty no physdev match is loaded.
std::string BridgePortWords(std::string_view in, std::string_view out) {
  if (in.empty() && out.empty()) {
    return {};
  }
  std::string words = " -m physdev";
  for (const auto& [value, option] : {std::pair{in, "--physdev-in"}, std::pair{out, "--physdev-out"}}) {
    if (value.empty()) {
      continue;
    }
    auto [neg, v] = Negation(value);
    words += core::Sprintf("%s %s %s", neg, option, v);
  }
  return words;
}

}  // namespace quenzo::firewall
