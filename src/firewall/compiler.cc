#include "firewall/compiler.h"

#include <array>
#include <optional>

#include "core/format.h"
#include "core/strings.h"
#include "core/validate.h"
#include "firewall/conditions.h"
#include "firewall/forms.h"
#include "firewall/set_names.h"

namespace quenzo::firewall {

namespace {

// What a table declares and never declares.
struct TableShape {
  std::string_view table_line;
  std::vector<std::string_view> builtin_lines;
  std::vector<std::string_view> fixed_chains;   // never declared as chains
  std::vector<std::string_view> fixed_targets;  // never declared as jump targets
};

const TableShape kMangle{"*mangle",
                         {":PREROUTING ACCEPT [0:0]", ":INPUT ACCEPT [0:0]", ":FORWARD ACCEPT [0:0]",
                          ":OUTPUT ACCEPT [0:0]", ":POSTROUTING ACCEPT [0:0]"},
                         {"PREROUTING", "INPUT", "FORWARD", "OUTPUT", "POSTROUTING"},
                         {"ACCEPT", "DROP", "RETURN"}};
const TableShape kNAT{
    "*nat",
    {":PREROUTING ACCEPT [0:0]", ":INPUT ACCEPT [0:0]", ":OUTPUT ACCEPT [0:0]", ":POSTROUTING ACCEPT [0:0]"},
    {"PREROUTING", "INPUT", "OUTPUT", "POSTROUTING", "SRCNAT", "DSTNAT"},
    {"ACCEPT", "RETURN"}};
const TableShape kFilter{"*filter",
                         {":INPUT ACCEPT [0:0]", ":FORWARD ACCEPT [0:0]", ":OUTPUT ACCEPT [0:0]"},
                         {"INPUT", "FORWARD", "OUTPUT"},
                         {"ACCEPT", "DROP", "REJECT", "RETURN"}};

bool Contains(const std::vector<std::string_view>& names, std::string_view n) {
  for (auto x : names) {
    if (x == n) {
      return true;
    }
  }
  return false;
}

// The payload being written, with the rule id of every line.
class Writer {
 public:
  // Room for about `rules` rule lines: the payload of a large rule set
  // grows once instead of through copies at every doubling.
  explicit Writer(std::size_t rules) {
    out_.payload.reserve(rules * kLineBytes + kFixedBytes);
    out_.line_ids.reserve(rules + kFixedLines);
  }
  void Line(std::string_view text, std::string_view id = {}) {
    out_.payload += text;
    out_.payload += '\n';
    out_.line_ids.emplace_back(id);
  }
  CompiledRuleset& out() { return out_; }

 private:
  // A rule line with an address, a protocol, a port and its comment; the
  // tables' own lines.
  static constexpr std::size_t kLineBytes = 128;
  static constexpr std::size_t kFixedBytes = 1024;
  static constexpr std::size_t kFixedLines = 32;
  CompiledRuleset out_;
};

// Target words shared by the three tables; nullopt when the action is not
// one of them.
std::string LogTarget(std::string_view log_prefix) {
  return log_prefix.empty() ? std::string("-j LOG") : core::Sprintf("-j LOG --log-prefix \"%s: \"", log_prefix);
}

// The set target; with a timeout the address leaves the list when it runs
// out, and adding it again starts the time anew.
std::string AddToSetTarget(std::string_view action, std::string_view address_list, std::string_view timeout) {
  std::string t = core::Sprintf("-j SET --add-set %s %s", GetIPSetName(address_list),
                                action == "add-src-to-address-list" ? "src" : "dst");
  if (auto seconds = timeout.empty() ? std::optional<std::int64_t>(0) : ListTimeoutSeconds(timeout);
      seconds && *seconds > 0) {
    t += core::Sprintf(" --exist --timeout %d", *seconds);
  }
  return t;
}

template <class Rule>
std::optional<std::string> CommonTarget(const Rule& r, std::string_view action) {
  const std::string& jump_target = r.jump_target;
  const std::string& address_list = r.address_list;
  if (action == "accept") {
    return "-j ACCEPT";
  }
  if (action == "return") {
    return "-j RETURN";
  }
  if (action == "jump") {
    return jump_target.empty() ? std::string() : "-j " + core::ToUpperASCII(jump_target);
  }
  if (action == "log") {
    return LogTarget(r.log_prefix);
  }
  if (action == "add-src-to-address-list" || action == "add-dst-to-address-list") {
    if (address_list.empty()) {
      return std::string();
    }
    return AddToSetTarget(action, address_list, r.address_list_timeout);
  }
  if (action == "passthrough") {
    return std::string();  // a line without a target only counts
  }
  return std::nullopt;
}

// Filter targets; nullopt means no line.
std::optional<std::string> FilterTarget(const FilterRule& r, std::string_view action) {
  if (action == "drop") {
    return "-j DROP";
  }
  if (action == "reject") {
    return r.reject_with.empty() ? std::string("-j REJECT") : "-j REJECT --reject-with " + r.reject_with;
  }
  if (auto t = CommonTarget(r, action)) {
    return t;
  }
  return "-j ACCEPT";  // fasttrack-connection
}

std::optional<std::string> NATTarget(const NATRule& r, std::string_view action) {
  std::string nat_address = r.to_ports.empty() ? r.to_addresses : r.to_addresses + ":" + r.to_ports;
  // The ports a masquerade maps to (the rule's check saw a protocol with
  // ports).
  const std::string masquerade = r.to_ports.empty() ? "-j MASQUERADE" : "-j MASQUERADE --to-ports " + r.to_ports;
  if (action == "masquerade") {
    return masquerade;
  }
  if (action == "src-nat") {
    return r.to_addresses.empty() ? masquerade : "-j SNAT --to-source " + nat_address;
  }
  if (action == "dst-nat") {
    return r.to_addresses.empty() ? std::string() : "-j DNAT --to-destination " + nat_address;
  }
  if (action == "redirect") {
    return r.to_ports.empty() ? std::string("-j REDIRECT") : "-j REDIRECT --to-ports " + r.to_ports;
  }
  if (auto t = CommonTarget(r, action)) {
    return t;
  }
  return std::nullopt;  // no other action passes the rule's check
}

std::optional<std::string> MangleTarget(const MangleRule& r, std::string_view action, std::string_view chain,
                                        bool match_has_protocol) {
  auto mark = [](std::string_view target, const std::string& name) {
    return name.empty() ? std::string() : core::Sprintf("-j %s --set-mark %d", target, MarkNameToID(name));
  };
  if (action == "mark-connection") {
    return mark("CONNMARK", r.new_connection_mark);
  }
  if (action == "mark-routing") {
    return mark("MARK", r.new_routing_mark);
  }
  if (action == "mark-packet") {
    return mark("MARK", r.new_packet_mark);
  }
  if (action == "change-mss") {
    // The tcp match the flags need comes with the rule's own protocol when
    // it has one; naming it twice is refused.
    std::string t =
        match_has_protocol ? "--tcp-flags SYN,RST SYN -j TCPMSS" : "-p tcp --tcp-flags SYN,RST SYN -j TCPMSS";
    if (r.new_mss.empty() || r.new_mss == "clamp-to-pmtu") {
      return t + " --clamp-mss-to-pmtu";
    }
    return t + " --set-mss " + r.new_mss;
  }
  if (action == "change-dscp" || action == "set-dscp") {
    return core::Sprintf("-j DSCP --set-dscp %d", r.new_dscp);
  }
  if (action == "change-ttl") {
    if (r.new_ttl.empty()) {
      return std::string();
    }
    if (r.new_ttl[0] == '+') {
      return "-j TTL --ttl-inc " + r.new_ttl.substr(1);
    }
    if (r.new_ttl[0] == '-') {
      return "-j TTL --ttl-dec " + r.new_ttl.substr(1);
    }
    return "-j TTL --ttl-set " + r.new_ttl;
  }
  if (action == "set-priority") {
    const bool outbound = chain == "POSTROUTING" || chain == "FORWARD" || chain == "OUTPUT";
    return !r.new_priority.empty() && outbound ? "-j CLASSIFY --set-class 0:" + r.new_priority : std::string();
  }
  if (action == "drop") {
    return "-j DROP";
  }
  if (auto t = CommonTarget(r, action)) {
    return t;
  }
  return std::nullopt;  // refused by the rule's check
}

// The match inputs of a rule; NAT rules have no connection states.
template <class Rule>
MatchInputs Inputs(const Rule& r) {
  MatchInputs in{.src_address = r.src_address,
                 .dst_address = r.dst_address,
                 .protocol = r.protocol,
                 .src_port = r.src_port,
                 .dst_port = r.dst_port,
                 .connection_mark = r.connection_mark,
                 .routing_mark = r.routing_mark,
                 .src_address_list = r.src_address_list,
                 .dst_address_list = r.dst_address_list,
                 .src_geoip = r.src_geoip,
                 .dst_geoip = r.dst_geoip};
  if constexpr (!std::is_same_v<Rule, NATRule>) {
    in.connection_state = &r.connection_state;
  }
  return in;
}

// The mangle actions that set something and let the packet go on to the
// next rule; with passthrough off the packet stops there instead.
constexpr std::array<std::string_view, 8> kSettingActions = {"mark-connection", "mark-routing", "mark-packet",
                                                             "change-mss",      "change-dscp",  "set-dscp",
                                                             "change-ttl",      "set-priority"};

// The chain of a mangle rule that stops after its setting (passthrough
// off): its lines jump there, where the setting is made and the packet
// accepted, which ends its way through the table's chain. Named by the
// rule's place in the list, in lower case and with dots, which no chain
// name of the administrator's has (they are upper-cased and dotless).
template <class Rule>
std::string StopChain(const Rule& r, std::size_t index) {
  if constexpr (std::is_same_v<Rule, MangleRule>) {
    if (!r.passthrough && core::IsOneOf(kSettingActions, core::ToLowerASCII(r.action))) {
      return core::Sprintf("qz.stop.%d", index + 1);
    }
  }
  return {};
}

// The lines of a stop chain: the setting, then the accept that stops.
std::vector<std::string> StopChainLines(const MangleRule& r, std::string_view stop) {
  const std::string chain = PayloadChain(r.chain);
  std::optional<std::string> target = MangleTarget(r, core::ToLowerASCII(r.action), chain, false);
  const std::string head = core::Sprintf("-A %s -m comment --comment \"stop:%s\"", stop, r.id);
  return {target && !target->empty() ? head + " " + *target : head, head + " -j ACCEPT"};
}

// The sub-chain of a rule whose negated interface list has several
// interfaces (LeftOutInterfaces): its lines jump there, the packets of the
// left-out interfaces go back, and the rule acts on the rest. Named like the
// stop chains, by the rule's place in the list.
template <class Rule>
std::string LeaveOutChain(const Rule& r, std::size_t index, const InterfaceRoles& roles) {
  LeftOutInterfaces left;
  if (GetInterfaceCombinations(roles, r.in_interface, r.in_interface_list, r.out_interface, r.out_interface_list,
                               nullptr, "in_interface_list", "out_interface_list", &left)
          .empty() ||
      GetInterfaceCombinations(roles, r.in_bridge_port, r.in_bridge_port_list, r.out_bridge_port,
                               r.out_bridge_port_list, nullptr, "in_bridge_port_list", "out_bridge_port_list", &left)
          .empty() ||
      left.empty()) {
    return {};
  }
  return core::Sprintf("qz.not.%d", index + 1);
}

// The lines of a rule already known to pass its check: one per pair of
// interfaces and pair of bridge ports, each with every condition. None
// when an interface list gives no interface, and why_none says why. With a
// stop chain (StopChain) the lines jump there instead of acting. With a
// leave-out chain (LeaveOutChain) one line per pair jumps there, where the
// left-out interfaces return and one line holds the rule's conditions and
// action: the interface matches never count or limit anything, so the rule
// meets each packet once, as a rule of one line would.
template <class Rule>
std::vector<std::string> RuleLines(const Rule& r, const InterfaceRoles& roles, std::string* why_none = nullptr,
                                   std::string_view stop = {}, std::string_view leave_out = {}) {
  std::vector<std::string> lines;
  auto conditions = RuleConditions(r);
  if (!conditions) {
    return lines;
  }
  LeftOutInterfaces left;
  LeftOutInterfaces left_ports;
  LeftOutInterfaces* const keep = leave_out.empty() ? nullptr : &left;
  LeftOutInterfaces* const keep_ports = leave_out.empty() ? nullptr : &left_ports;
  auto pairs =
      GetInterfaceCombinations(roles, r.in_interface, r.in_interface_list, r.out_interface, r.out_interface_list,
                               why_none, "in_interface_list", "out_interface_list", keep);
  if (pairs.empty()) {
    return lines;
  }
  auto ports = GetInterfaceCombinations(roles, r.in_bridge_port, r.in_bridge_port_list, r.out_bridge_port,
                                        r.out_bridge_port_list, why_none, "in_bridge_port_list", "out_bridge_port_list",
                                        keep_ports);
  if (ports.empty()) {
    return lines;
  }
  const std::string chain = PayloadChain(r.chain);
  const std::string action = core::ToLowerASCII(r.action);
  if (!leave_out.empty() && action == "return") {
    // A return inside the leave-out chain would only leave that chain.
    if (why_none != nullptr) {
      *why_none = core::Sprintf(
          "%s: a return cannot leave out the several interfaces of a negated list; name the interfaces instead",
          r.in_interface_list.starts_with('!') ? "in_interface_list " + r.in_interface_list
                                               : "out_interface_list " + r.out_interface_list);
    }
    return {};
  }
  MatchInputs in = Inputs(r);
  if (!conditions->protocol.empty()) {
    in.protocol = conditions->protocol;
  }
  // The lines of one pair of interfaces and one of bridge ports, in
  // line_chain; false when the action gives no target.
  auto add = [&](std::string_view line_chain, std::string_view i, std::string_view o, std::string_view port_in,
                 std::string_view port_out) {
    in.in_interface = i;
    in.out_interface = o;
    std::string base = "-A " + std::string(line_chain);
    std::string proto = AppendMatchCriteria(base, in);
    base += conditions->words;
    std::optional<std::string> target;
    if constexpr (std::is_same_v<Rule, FilterRule>) {
      target = FilterTarget(r, action);
    } else if constexpr (std::is_same_v<Rule, NATRule>) {
      target = NATTarget(r, action);
    } else if (!stop.empty()) {
      // TCPMSS only takes SYNs, in the chain it sits in: the jump matches them.
      target = action == "change-mss"
                   ? core::Sprintf("%s--tcp-flags SYN,RST SYN -j %s", proto.empty() ? "-p tcp " : "", stop)
                   : "-j " + std::string(stop);
    } else {
      target = MangleTarget(r, action, chain, !proto.empty());
    }
    if (!target) {
      return false;
    }
    // A logged rule logs what it matches first, on a line of its own
    // whose counter is not the rule's.
    const bool logged = r.log && action != "log";
    const std::string matches = base + BridgePortWords(port_in, port_out);
    if (logged) {
      lines.push_back(matches + " -m comment --comment \"log:" + r.id + "\" " + LogTarget(r.log_prefix));
    }
    std::string line = matches;
    line += " -m comment --comment \"id:";
    line += r.id;
    line += '"';
    if (!target->empty()) {
      line += ' ';
      line += *target;
    }
    lines.push_back(std::move(line));
    return true;
  };
  if (left.empty() && left_ports.empty()) {
    for (const auto& [i, o] : pairs) {
      for (const auto& [port_in, port_out] : ports) {
        if (!add(chain, i, o, port_in, port_out)) {
          return {};
        }
      }
    }
    return lines;
  }
  for (const auto& [i, o] : pairs) {
    for (const auto& [port_in, port_out] : ports) {
      std::string jump = "-A " + chain;
      AppendMatchCriteria(jump, MatchInputs{.in_interface = i, .out_interface = o});
      lines.push_back(jump + BridgePortWords(port_in, port_out) + " -m comment --comment \"not:" + r.id + "\" -j " +
                      std::string(leave_out));
    }
  }
  const std::string back = "-A " + std::string(leave_out);
  for (const auto& name : left.in) {
    lines.push_back(back + " -i " + name + " -j RETURN");
  }
  for (const auto& name : left.out) {
    lines.push_back(back + " -o " + name + " -j RETURN");
  }
  for (const auto& name : left_ports.in) {
    lines.push_back(back + BridgePortWords(name, "") + " -j RETURN");
  }
  for (const auto& name : left_ports.out) {
    lines.push_back(back + BridgePortWords("", name) + " -j RETURN");
  }
  if (!add(leave_out, "", "", "", "")) {
    return {};
  }
  return lines;
}

template <class Rule>
void Section(Writer& w, const TableShape& shape, const std::vector<Rule>& rules, const InterfaceRoles& roles,
             const std::set<std::string, std::less<>>& left_out, const std::vector<std::string>& extra = {}) {
  w.Line(shape.table_line);
  for (auto b : shape.builtin_lines) {
    w.Line(b);
  }
  // Which rules take part: well-formed and not left out.
  std::vector<char> usable(rules.size(), 0);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (left_out.contains(r.id)) {
      continue;
    }
    if (auto c = CheckRule(r); !c) {
      w.out().malformed.emplace_back(r.id, c.error());
      continue;
    }
    usable[i] = 1;
  }
  // Declarations, in the order first met; a chain name and a jump target
  // share one set of names. The stop and leave-out chains of the enabled
  // rules are kept for their lines below (empty for most rules).
  std::set<std::string, std::less<>> declared;
  std::vector<std::pair<std::string, std::string>> own_chains(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!usable[i]) {
      continue;
    }
    const Rule& r = rules[i];
    std::string chain = core::ToUpperASCII(r.chain);
    if (!chain.empty() && !Contains(shape.fixed_chains, chain) && declared.insert(chain).second) {
      w.Line(":" + chain + " - [0:0]", r.id);
    }
    if (core::EqualFoldASCII(r.action, "jump") && !r.jump_target.empty()) {
      std::string target = core::ToUpperASCII(r.jump_target);
      if (!Contains(shape.fixed_targets, target) && declared.insert(target).second) {
        w.Line(":" + target + " - [0:0]", r.id);
      }
    }
    if (r.disabled) {
      continue;
    }
    auto& [stop, leave_out] = own_chains[i];
    stop = StopChain(r, i);
    if (!stop.empty()) {
      w.Line(":" + stop + " - [0:0]", r.id);
    }
    leave_out = LeaveOutChain(r, i, roles);
    if (!leave_out.empty()) {
      w.Line(":" + leave_out + " - [0:0]", r.id);
    }
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (!usable[i] || r.disabled) {
      continue;
    }
    std::string why_none;
    const auto& [stop, leave_out] = own_chains[i];
    const std::vector<std::string> lines = RuleLines(r, roles, &why_none, stop, leave_out);
    if (lines.empty() && !why_none.empty()) {
      w.out().no_lines.emplace_back(r.id, std::move(why_none));
    }
    for (const auto& line : lines) {
      w.Line(line, r.id);
    }
    if constexpr (std::is_same_v<Rule, MangleRule>) {
      if (!stop.empty()) {
        for (const auto& line : StopChainLines(r, stop)) {
          w.Line(line, r.id);
        }
      }
    }
    for (const std::string* ref : {&r.src_address_list, &r.dst_address_list, &r.address_list}) {
      if (!ref->empty()) {
        w.out().list_references.push_back(*ref);
      }
    }
    for (const std::string* ref : {&r.src_geoip, &r.dst_geoip}) {
      if (!ref->empty()) {
        w.out().geo_references.push_back(*ref);
      }
    }
  }
  for (const std::string& line : extra) {
    w.Line(line);
  }
  w.Line("COMMIT");
}

}  // namespace

CompiledRuleset CompileRuleset(const std::vector<FilterRule>& filter, const std::vector<NATRule>& nat,
                               const std::vector<MangleRule>& mangle, const InterfaceRoles& roles,
                               const std::set<std::string, std::less<>>& left_out,
                               const std::vector<std::string>& clamp_mss_links) {
  Writer w(filter.size() + nat.size() + mangle.size() + clamp_mss_links.size());
  Section(w, kMangle, mangle, roles, left_out, ClampMssLines(clamp_mss_links));
  Section(w, kNAT, nat, roles, left_out);
  Section(w, kFilter, filter, roles, left_out);
  return std::move(w.out());
}

std::map<std::string, std::string, std::less<>> HostWords(const CompiledRuleset& compiled) {
  std::map<std::string, std::string, std::less<>> words;
  std::map<std::string, std::string, std::less<>> stops;  // stop chain -> its setting's words
  // Leave-out chains: the words of a rule's first jump there, by rule id,
  // and the interfaces each chain sends back, negated, by chain.
  std::map<std::string, std::string, std::less<>> jumps;
  std::map<std::string, std::string, std::less<>> left_out;
  // Rule id -> the chain of its id line, for the rules acting in a
  // leave-out chain.
  std::map<std::string, std::string, std::less<>> id_chains;
  // The comment of a line of the rule (` -m comment --comment "id:ID"`),
  // and a line without it: one buffer each for all lines.
  std::string comment;
  std::string erased;
  auto marker = [&](std::string_view kind, std::string_view id) -> std::string_view {
    comment.assign(" -m comment --comment \"").append(kind).append(id).push_back('"');
    return comment;
  };
  auto without = [&](std::string_view text, std::size_t at, std::size_t size) -> std::string_view {
    erased.assign(text.substr(0, at)).append(text.substr(at + size));
    return erased;
  };
  std::string_view payload = compiled.payload;
  std::size_t pos = 0;
  for (const std::string& id : compiled.line_ids) {
    const std::size_t end = payload.find('\n', pos);
    std::string_view line = payload.substr(pos, end - pos);
    pos = end + 1;
    if (id.empty() || !line.starts_with("-A ")) {
      continue;
    }
    line.remove_prefix(3);
    const std::string_view chain = line.substr(0, line.find(' '));
    // From the blank before the first word, so that each comment is found
    // with the blank before it.
    const std::string_view rest = line.substr(std::min(line.size(), chain.size()));
    if (const auto at = rest.find(marker("not:", id)); at != std::string_view::npos) {
      // The jump itself follows the comment.
      jumps.emplace(id, std::string(core::TrimSpace(rest.substr(0, at))));
      continue;
    }
    if (chain.starts_with("qz.not.") && rest.ends_with(" -j RETURN")) {
      std::string negated(core::TrimSpace(rest.substr(0, rest.size() - 10)));
      if (const auto physdev = negated.find("--physdev-"); physdev != std::string::npos) {
        negated.insert(physdev, "! ");
      } else {
        negated.insert(0, "! ");
      }
      std::string& all = left_out[std::string(chain)];
      all += all.empty() ? negated : " " + negated;
      continue;
    }
    if (const auto at = rest.find(marker("stop:", id)); at != std::string_view::npos) {
      if (!stops.contains(chain)) {
        const std::string_view text = without(rest, at, comment.size());
        const auto target = text.find("-j ");
        stops.emplace(chain, target == std::string_view::npos ? std::string() : std::string(text.substr(target)));
      }
      continue;
    }
    const auto at = rest.find(marker("id:", id));
    if (at == std::string_view::npos || words.contains(id)) {
      continue;  // a log line, or a further line of the rule
    }
    words.emplace(id, std::string(core::TrimSpace(without(rest, at, comment.size()))));
    if (chain.starts_with("qz.not.")) {
      id_chains.emplace(id, chain);
    }
  }
  // A rule acting in its leave-out chain reads as one line: the jump's
  // interfaces, the ones left out, negated, then its own words.
  for (const auto& [id, chain] : id_chains) {
    std::string& text = words.find(id)->second;
    std::string joined;
    for (const std::string* part : {&jumps[id], &left_out[chain], &text}) {
      if (!part->empty()) {
        joined += joined.empty() ? *part : " " + *part;
      }
    }
    text = std::move(joined);
  }
  // The jump to a stop chain reads as what the chain does.
  for (auto& [id, text] : words) {
    const auto jump = text.rfind("-j qz.stop.");
    if (jump == std::string::npos) {
      continue;
    }
    const std::string chain = text.substr(jump + 3);
    if (auto it = stops.find(chain); it != stops.end()) {
      text = text.substr(0, jump) + it->second + " -j ACCEPT";
    }
  }
  return words;
}

std::vector<std::string> ClampMssLines(const std::vector<std::string>& links) {
  std::vector<std::string> lines;
  for (const std::string& link : links) {
    if (core::IsInterfaceName(link)) {
      lines.push_back("-A FORWARD -o " + link + " -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");
    }
  }
  return lines;
}

namespace {

// One table of a payload: from its "*table" line to its "COMMIT" line,
// line ends included.
struct TableSection {
  std::string_view name;  // "*filter"
  std::string_view text;
  int commit_line = 0;  // 1-based
};

std::vector<TableSection> TableSections(std::string_view payload) {
  std::vector<TableSection> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  std::string_view name;
  int line = 0;
  while (pos < payload.size()) {
    std::size_t end = payload.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? payload.size() : end + 1;
    std::string_view text = payload.substr(pos, (end == std::string_view::npos ? payload.size() : end) - pos);
    ++line;
    if (text.starts_with('*')) {
      start = pos;
      name = text;
    } else if (text == "COMMIT" && start != std::string_view::npos) {
      out.push_back({name, payload.substr(start, next - start), line});
      start = std::string_view::npos;
    }
    pos = next;
  }
  return out;
}

}  // namespace

std::string RollbackPayload(std::string_view failed, std::string_view previous, int failing_line) {
  const std::vector<TableSection> before = TableSections(previous);
  std::string out;
  for (const TableSection& t : TableSections(failed)) {
    if (failing_line > 0 && t.commit_line >= failing_line) {
      break;  // this table was refused, and the restore stopped there
    }
    for (const TableSection& b : before) {
      if (b.name == t.name) {
        if (b.text != t.text) {
          out += b.text;
        }
        break;
      }
    }
  }
  return out;
}

int FailingLine(std::string_view output) {
  for (std::size_t at = output.find("line"); at != std::string_view::npos; at = output.find("line", at + 4)) {
    if (at > 0 &&
        ((output[at - 1] >= 'a' && output[at - 1] <= 'z') || (output[at - 1] >= 'A' && output[at - 1] <= 'Z'))) {
      continue;
    }
    std::size_t i = at + 4;
    if (i < output.size() && output[i] == ':') {
      ++i;
    }
    while (i < output.size() && output[i] == ' ') {
      ++i;
    }
    int n = 0;
    std::size_t digits = 0;
    while (i < output.size() && output[i] >= '0' && output[i] <= '9' && digits < 9) {
      n = n * 10 + (output[i] - '0');
      ++i;
      ++digits;
    }
    if (digits > 0) {
      return n;
    }
  }
  return 0;
}

}  // namespace quenzo::firewall
