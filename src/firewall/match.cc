/*
 * Turns the conditions of a firewall rule into iptables words and works out how many lines the
 * rule needs. GetInterfaceCombinations resolves role lists through ResolveInterfaceList into
 * interface names, "!name" or an empty text, which are the forms AppendMatchCriteria takes for its
 * two interface inputs. The helpers in the unnamed namespace append to the caller's line, so the
 * order of the calls is the order of the words. Nothing is kept between calls.
 */
#include "firewall/match.h"

#include <charconv>
#include <limits>

#include "core/format.h"
#include "core/strings.h"
#include "core/validate.h"
#include "firewall/set_names.h"

namespace quenzo::firewall {

namespace {

void Word(std::string& line, std::string_view w) {
  line += ' ';
  line += w;
}

// Ports as iptables reads them: ranges with ':'.
std::string PortText(std::string_view ports) {
  std::string out(ports);
  for (char& c : out) {
    if (c == '-') {
      c = ':';
    }
  }
  return out;
}

void Negatable(std::string& line, std::string_view value, std::string_view option) {
  if (value.starts_with('!')) {
    Word(line, "!");
    value.remove_prefix(1);
  }
  Word(line, option);
  Word(line, value);
}

void SetMatch(std::string& line, std::string_view ref, const std::string& set, std::string_view dir) {
  Word(line, "-m set");
  // Only the negation is read from ref here; the set name comes ready-made from the caller.
  Word(line, ref.starts_with('!') ? "! --match-set" : "--match-set");
  Word(line, set);
  Word(line, dir);
}

// A mark by name or number; a leading "!" negates, it is no part of the name.
void Mark(std::string& line, std::string_view match, std::string_view name) {
  Word(line, match);
  if (name.starts_with('!')) {
    Word(line, "!");
    // The "!" has to go before the name is turned into a number, or "!vpn" would be hashed as a
    // name of its own and give another mark than "vpn".
    name.remove_prefix(1);
  }
  Word(line, "--mark");
  Word(line, std::to_string(MarkNameToID(name)));
}

void Ports(std::string& line, std::string_view ports, std::string_view single, std::string_view multi) {
  // A comma alone decides for multiport: "80,443" gives "-m multiport --dports 80,443", while the
  // single range "1000-2000" gives "--dport 1000:2000".
  if (ports.find(',') != std::string_view::npos) {
    Word(line, "-m multiport");
    Word(line, multi);
  } else {
    Word(line, single);
  }
  Word(line, PortText(ports));
}

}  // namespace

std::string AppendMatchCriteria(std::string& line, const MatchInputs& m) {
  if (!m.src_address.empty()) {
    Negatable(line, m.src_address, "-s");
  }
  if (!m.dst_address.empty()) {
    Negatable(line, m.dst_address, "-d");
  }
  std::string proto = core::ToLowerASCII(m.protocol);
  if (proto.empty() || proto == "all") {
    // A port needs a protocol that has ports, so tcp stands in when none was named. Without ports,
    // "all" is no condition and becomes empty, which leaves -p out.
    proto = !m.src_port.empty() || !m.dst_port.empty() ? "tcp" : "";
  }
  if (!proto.empty()) {
    Word(line, "-p");
    Word(line, proto);
  }
  // iptables knows the port options only after -p tcp or -p udp, so this block must follow the one
  // above. Ports given with another protocol add nothing to the line.
  if (proto == "tcp" || proto == "udp") {
    if (!m.src_port.empty()) {
      Ports(line, m.src_port, "--sport", "--sports");
    }
    if (!m.dst_port.empty()) {
      Ports(line, m.dst_port, "--dport", "--dports");
    }
  }
  if (!m.in_interface.empty()) {
    Negatable(line, m.in_interface, "-i");
  }
  if (!m.out_interface.empty()) {
    Negatable(line, m.out_interface, "-o");
  }
  if (m.connection_state != nullptr && !m.connection_state->empty()) {
    // --ctstate takes one comma list in capitals: "new" and "established" become
    // "NEW,ESTABLISHED".
    std::string states;
    for (const auto& s : *m.connection_state) {
      if (!states.empty()) {
        states += ',';
      }
      for (char c : s) {
        states += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      }
    }
    Word(line, "-m conntrack --ctstate");
    Word(line, states);
  }
  if (!m.connection_mark.empty()) {
    Mark(line, "-m connmark", m.connection_mark);
  }
  if (!m.routing_mark.empty()) {
    Mark(line, "-m mark", m.routing_mark);
  }
  if (!m.src_address_list.empty()) {
    SetMatch(line, m.src_address_list, GetIPSetName(m.src_address_list), "src");
  }
  if (!m.dst_address_list.empty()) {
    SetMatch(line, m.dst_address_list, GetIPSetName(m.dst_address_list), "dst");
  }
  if (!m.src_geoip.empty()) {
    SetMatch(line, m.src_geoip, GetGeoIPSetName(m.src_geoip), "src");
  }
  if (!m.dst_geoip.empty()) {
    SetMatch(line, m.dst_geoip, GetGeoIPSetName(m.dst_geoip), "dst");
  }
  return proto;
}

std::int64_t MarkNameToID(std::string_view name) {
  if (name.empty()) {
    return 0;
  }
  std::string_view digits = name;
  bool negative = false;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A sign makes digits shorter than name, so "+7" is hashed as text and not read as 7. Digits
    // too large for 64 bits fail in from_chars and are hashed too.
    if (ec == std::errc() && ptr == digits.data() + digits.size() && !negative && digits.size() == name.size()) {
      return v;
    }
  }
  // The 32-bit product wraps around, which the hash relies on; a wider type would change the mark
  // of each hashed name.
  std::uint32_t h = 2166136261U;
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619U;
  }
  std::int64_t r = h % 65000U;
  // Hashed names land in 100 to 64999, clear of 0, which means "no mark": "tp" leaves 41 and
  // becomes 141. Two names can still share a number, and a name can share one with a plain decimal
  // mark.
  return r < 100 ? r + 100 : r;
}

std::vector<std::string> ResolveInterfaceList(const InterfaceRoles& roles, std::string_view list) {
  list = core::TrimSpace(list);
  std::vector<std::string> out;
  // Without this return an empty list name would match the interfaces whose role tag is empty.
  if (list.empty()) {
    return out;
  }
  for (const auto& [name, role] : roles) {  // a std::map: byte order
    if (core::EqualFoldASCII(role, list) && core::IsInterfaceName(name)) {
      out.push_back(name);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> GetInterfaceCombinations(
    const InterfaceRoles& roles, std::string_view in_interface, std::string_view in_list,
    std::string_view out_interface, std::string_view out_list, std::string* why_none, std::string_view in_key,
    std::string_view out_key, LeftOutInterfaces* left_out) {
  std::string why;
  // Gives the choices for one side. A vector holding one empty text means "no interface
  // condition", while an empty vector means that no line can be written; the two must not be mixed
  // up.
  auto side = [&](std::string_view iface, std::string_view list, std::string_view key, std::vector<std::string>* left) {
    if (!iface.empty()) {
      return std::vector<std::string>{std::string(iface)};
    }
    if (list.empty()) {
      return std::vector<std::string>{std::string()};
    }
    const std::string_view trimmed = core::TrimSpace(list);
    const bool negated = trimmed.starts_with('!');
    // A blank after the "!" does no harm, since ResolveInterfaceList trims the role again.
    const std::string_view role = negated ? trimmed.substr(1) : trimmed;
    auto names = ResolveInterfaceList(roles, role);
    if (!negated) {
      // The first reason is kept, so when both sides fail the in side's is reported.
      if (names.empty() && why.empty()) {
        why = core::Sprintf("%s %s: no interface has the role %s, so the rule matches nothing", key, list, role);
      }
      return names;
    }
    if (names.empty()) {
      return std::vector<std::string>{std::string()};  // every interface lacks the role
    }
    if (names.size() == 1) {
      // AppendMatchCriteria later turns "!eth0" into "! -i eth0" or "! -o eth0".
      return std::vector<std::string>{"!" + names[0]};
    }
    if (left != nullptr) {
      // Names are added behind those the caller's vector already holds. They stay there even when
      // the other side then gives no pair.
      left->insert(left->end(), names.begin(), names.end());
      return std::vector<std::string>{std::string()};
    }
    if (why.empty()) {
      why = core::Sprintf("%s %s: %d interfaces have the role %s, and a rule can leave out only one interface", key,
                          list, names.size(), role);
    }
    return std::vector<std::string>{};
  };
  // The in side must run before the out side, because both write to the same why.
  auto ins = side(in_interface, in_list, in_key, left_out != nullptr ? &left_out->in : nullptr);
  auto outs = side(out_interface, out_list, out_key, left_out != nullptr ? &left_out->out : nullptr);
  std::vector<std::pair<std::string, std::string>> pairs;
  // why_none is written only on this path; on success it keeps what the caller had in it.
  if (ins.empty() || outs.empty()) {
    if (why_none != nullptr) {
      *why_none = std::move(why);
    }
    return pairs;
  }
  pairs.reserve(ins.size() * outs.size());
  // Two in and three out interfaces give six pairs, with the first in interface paired with all
  // three out interfaces before the second one starts.
  for (const auto& i : ins) {
    for (const auto& o : outs) {
      pairs.emplace_back(i, o);
    }
  }
  return pairs;
}

}  // namespace quenzo::firewall
