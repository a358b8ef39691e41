/*
 * Renders the stored BGP, OSPF and filter records as the text of bird.conf for BIRD 2.
 * RenderBirdConfig settles the router id, then calls one function per block; they append to one
 * shared Text buffer, which is handed out only when all of them succeed. Two results pass between
 * blocks, both for Peers: whether the shared network protocol was written, and which filter chains
 * were. Records are checked just before they are written, and the first failure ends the
 * rendering.
 */
#include "dynamicrouting/bird_config.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/lines.h"
#include "core/strings.h"
#include "dynamicrouting/check.h"
#include "dynamicrouting/translate.h"

namespace quenzo::dynamicrouting {

namespace {

using core::EqualFoldASCII;
using core::Sprintf;
using core::TrimSpace;

// Collects the output line by line. The indentation is for human readers, as BIRD does not depend
// on it.
class Text {
 public:
  // One line with `indent` blanks in front.
  void Line(int indent, std::string_view text) {
    // The count is unsigned, so a negative indent would become a huge number; callers must pass
    // zero or more.
    out_.append(static_cast<std::size_t>(indent), ' ');
    out_.append(text);
    out_ += '\n';
  }
  void Empty() { out_ += '\n'; }
  // Moves the buffer out, so it has to be the last call on the object.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Prefixes a check's error with the record it concerns.
template <class... A>
core::Result<void> Stored(core::Result<void> checked, std::string_view what, const A&... args) {
  // The name is built only on failure and goes into the message through %s, so a percent sign in
  // an id stays plain text. The outer error is kInvalid whatever kind the check returned, and %w
  // keeps the check's error wrapped inside it.
  if (!checked) {
    std::string name = Sprintf(what, args...);
    return core::Fail(core::Errorf(core::ErrorKind::kInvalid, "stored %s: %w", name, checked.error()));
  }
  return {};
}

void Header(Text& t, std::string_view router_id) {
  t.Line(0, "# /etc/bird/bird.conf");
  t.Line(0, "# Generated dynamically by Norvane Router (BIRD 2 Engine)");
  t.Empty();
  t.Line(0, "log syslog all;");
  // Without this line the daemon chooses an id from its own interfaces.
  if (!router_id.empty()) {
    t.Line(0, Sprintf("router id %s;", router_id));
  }
  t.Empty();

  // The device protocol tells BIRD which interfaces exist, which the other protocols rely on. The
  // direct protocol then turns their addresses into routes with the source RTS_DEVICE, which the
  // filters below test for.
  t.Line(0, "protocol device {");
  t.Line(4, "scan time 10;");
  t.Line(0, "}");
  t.Empty();
  t.Line(0, "protocol direct {");
  t.Line(4, "ipv4;");
  t.Line(0, "}");
  t.Empty();

  t.Line(0, "protocol kernel {");
  // Zero stands for no fixed metric, so the krt_metric set per route in the export filter takes
  // effect. With a fixed number here the assignments below would be lost.
  t.Line(4, "metric 0;");
  t.Line(4, "ipv4 {");
  t.Line(8, "export filter {");
  // The kernel already has the connected networks from the interface addresses, so they are not
  // sent back to it. A filter ends at its first accept or reject, hence the rejects come before
  // the metrics.
  t.Line(12, "if source = RTS_DEVICE then reject;");
  // The announced networks are blackholes that exist only to be exported
  // to peers; in the kernel they would null-route the prefixes (and, for a
  // default route announced to a peer, the router's own uplink).
  t.Line(12, "if proto = \"bgp_static_nets\" || proto ~ \"bgp_nets_*\" then reject;");
  t.Line(12, "if source = RTS_BGP then {");
  t.Line(16, "if bgp_path.first = bgp_path.last && bgp_path.len = 0 then");
  t.Line(20, "krt_metric = 200;");
  t.Line(16, "else");
  t.Line(20, "krt_metric = 20;");
  t.Line(12, "}");
  t.Line(12, "if source = RTS_OSPF then {");
  t.Line(16, "krt_metric = 110;");
  t.Line(12, "}");
  t.Line(12, "if source = RTS_RIP then {");
  t.Line(16, "krt_metric = 120;");
  t.Line(12, "}");
  t.Line(12, "accept;");
  t.Line(8, "};");
  t.Line(4, "};");
  // Makes BIRD take in routes that other programs put into the kernel table, which it would
  // otherwise ignore.
  t.Line(4, "learn;");
  t.Line(0, "}");
  t.Empty();
}

// Block 4; true when the protocol was written.
core::Result<bool> AnnouncedNetworks(Text& t, const DynamicConfig& c) {
  // The returned flag tells Peers whether an export filter may refer to bgp_static_nets.
  if (!c.bgp_instance.enabled) {
    return false;
  }
  std::vector<std::string_view> active;
  for (const BGPNetwork& n : c.bgp_networks) {
    // Disabled and blank records are passed over before the check, so a wrong value in one of them
    // cannot fail the rendering.
    if (n.disabled || TrimSpace(n.network).empty()) {
      continue;
    }
    if (auto r = Stored(CheckBGPNetwork(n), "BGP network %q", n.id); !r) {
      return core::Fail(r.error());
    }
    active.push_back(TrimSpace(n.network));
  }
  // The networks are collected first so that no protocol is opened when none is left.
  if (active.empty()) {
    return false;
  }
  // The kernel and OSPF filters and the peers' export conditions match this protocol by name; a
  // new name has to be changed in all of them.
  t.Line(0, "protocol static bgp_static_nets {");
  t.Line(4, "ipv4;");
  for (std::string_view n : active) {
    t.Line(4, Sprintf("route %s blackhole;", n));
  }
  t.Line(0, "}");
  t.Empty();
  return true;
}

core::Result<void> CommunityLists(Text& t, const DynamicConfig& c) {
  for (const RoutingFilterCommunityList& l : c.routing_community_lists) {
    if (l.disabled || TrimSpace(l.name).empty()) {
      continue;
    }
    if (auto r = Stored(CheckCommunityList(l), "community list %q", l.id); !r) {
      return r;
    }
    std::string items;
    for (const std::string& entry : l.communities) {
      std::string_view e = TrimSpace(entry);
      std::size_t colon = e.find(':');
      if (colon == std::string_view::npos) {
        continue;
      }
      // When no second colon follows, find returns npos and the whole rest is taken: " 65000 : 100
      // " becomes "(65000, 100)". An entry without a colon has been skipped above.
      std::string_view rest = e.substr(colon + 1);
      items += Sprintf("%s(%s, %s)", items.empty() ? "" : ", ", TrimSpace(e.substr(0, colon)),
                       TrimSpace(rest.substr(0, rest.find(':'))));
    }
    // A list that yields no entry gets no define at all rather than an empty set.
    if (!items.empty()) {
      t.Line(0, Sprintf("define comm_%s = [ %s ];", SanitizeIdentifier("", l.name), items));
    }
  }
  return {};
}

// (\d+)\s*-\s*(\d+) -> $1..$2
std::string RangeSet(std::string_view range) {
  // Copies the text from left to right and rewrites number pairs on the way: "64512 - 64520,
  // 65001" becomes "64512..64520, 65001".
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  std::size_t i = 0;
  while (i < range.size()) {
    if (digit(range[i])) {
      std::size_t a_end = i;
      while (a_end < range.size() && digit(range[a_end])) {
        ++a_end;
      }
      std::size_t j = a_end;
      while (j < range.size() && core::IsSpaceASCII(range[j])) {
        ++j;
      }
      if (j < range.size() && range[j] == '-') {
        ++j;
        while (j < range.size() && core::IsSpaceASCII(range[j])) {
          ++j;
        }
        std::size_t b_end = j;
        while (b_end < range.size() && digit(range[b_end])) {
          ++b_end;
        }
        // A dash counts as a range only with digits after it; otherwise the first number is copied
        // below and the dash by a later turn. After a match the scan resumes behind the second
        // number, so "1-2-3" gives "1..2-3".
        if (b_end > j) {
          out.append(range.substr(i, a_end - i)).append("..").append(range.substr(j, b_end - j));
          i = b_end;
          continue;
        }
      }
      // No range here: the number stays as it is (all of it, as the
      // leftmost match would have started at its first digit).
      out.append(range.substr(i, a_end - i));
      i = a_end;
      continue;
    }
    out += range[i++];
  }
  return out;
}

core::Result<void> ASLists(Text& t, const DynamicConfig& c) {
  for (const RoutingFilterASList& l : c.routing_as_lists) {
    if (l.disabled || TrimSpace(l.name).empty() || TrimSpace(l.range).empty()) {
      continue;
    }
    if (auto r = Stored(CheckASList(l), "AS-path list %q", l.id); !r) {
      return r;
    }
    // A list named "up stream" with the range "64512-64520" comes out as "define aslist_up_stream
    // = [ 64512..64520 ];".
    t.Line(0, Sprintf("define aslist_%s = [ %s ];", SanitizeIdentifier("", l.name), RangeSet(TrimSpace(l.range))));
  }
  return {};
}

// Block 8; the names (trimmed) of the chains written.
core::Result<std::set<std::string, std::less<>>> Filters(Text& t, const DynamicConfig& c) {
  struct Chain {
    std::string name;
    std::vector<const RoutingFilterRule*> rules;
  };
  // The rules are held as pointers into the configuration, which must stay unchanged during the
  // call. A vector with a linear search keeps the order of first appearance, which a map keyed by
  // name would lose.
  std::vector<Chain> chains;  // in order of first appearance
  for (const RoutingFilterRule& r : c.routing_filters) {
    std::string_view name = TrimSpace(r.chain);
    if (r.disabled || name.empty()) {
      continue;
    }
    auto it = std::find_if(chains.begin(), chains.end(), [&](const Chain& ch) { return ch.name == name; });
    if (it == chains.end()) {
      chains.push_back(Chain{std::string(name), {}});
      it = std::prev(chains.end());
    }
    it->rules.push_back(&r);
  }
  std::set<std::string, std::less<>> written;
  for (Chain& ch : chains) {
    // The order decides the outcome, since the first rule that accepts or rejects a route ends the
    // filter. The stable sort leaves rules with the same rule_order as they were stored.
    std::stable_sort(ch.rules.begin(), ch.rules.end(), [](const RoutingFilterRule* a, const RoutingFilterRule* b) {
      return a->rule_order < b->rule_order;
    });
    t.Line(0, Sprintf("filter %s {", SanitizeIdentifier("filter", ch.name)));
    for (const RoutingFilterRule* r : ch.rules) {
      std::string text = TranslateFilterRule(*r);
      // A rule with its own text has the translated text checked, as that is what reaches the
      // file. A rule without one is checked by its fields.
      core::Result<void> ok = TrimSpace(r->rule).empty() ? CheckRoutingFilterRule(*r) : CheckRuleText(text);
      if (!ok && !TrimSpace(r->rule).empty()) {
        ok = core::Fail(core::Errorf(core::ErrorKind::kInvalid, "invalid rule: %w", ok.error()));
      }
      if (auto s = Stored(std::move(ok), "routing filter %q", r->id); !s) {
        return core::Fail(s.error());
      }
      if (TrimSpace(text).empty()) {
        continue;
      }
      t.Line(4, Sprintf("# rule %d", r->rule_order));
      std::string_view rest = text;
      // The text is split so that each line gets the block's indent; blank lines are dropped. At
      // the last line nl is npos, and substr then takes all that remains.
      while (true) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!TrimSpace(line).empty()) {
          t.Line(4, line);
        }
        if (nl == std::string_view::npos) {
          break;
        }
        rest.remove_prefix(nl + 1);
      }
    }
    // A route that no rule has decided is refused. A chain whose rules all came out empty is still
    // written and so refuses everything.
    t.Line(4, "reject;");
    t.Line(0, "}");
    t.Empty();
    // The set holds the chain's name, not the filter's symbol, because peers refer to chains by
    // name: "edge-in" goes in here while the file says "filter_edge_in".
    written.insert(ch.name);
  }
  return written;
}

core::Result<void> Peers(Text& t, const DynamicConfig& c, bool shared_nets,
                         const std::set<std::string, std::less<>>& chains) {
  if (!c.bgp_instance.enabled) {
    return {};
  }
  const BGPInstance& inst = c.bgp_instance;
  for (std::size_t i = 0; i < c.bgp_peers.size(); ++i) {
    const BGPPeer& p = c.bgp_peers[i];
    // A peer without an address or a remote AS cannot form a neighbor line, so it is passed over
    // instead of failing the check.
    if (p.remote_address.empty() || p.remote_as == 0) {
      continue;
    }
    if (auto r = Stored(CheckBGPPeer(p), "BGP peer %q", p.id); !r) {
      return r;
    }
    // The list position separates ids that differ only in punctuation: "a-b" at 0 and "a.b" at 1
    // become "bgp_a_b_0" and "bgp_a_b_1".
    const std::string name = SanitizeIdentifier("bgp", p.id + "_" + std::to_string(i));
    const std::uint32_t local_as = p.local_as != 0 ? p.local_as : inst.as;

    std::vector<std::string_view> nets;
    for (const std::string& n : p.output_networks) {
      if (!TrimSpace(n).empty()) {
        nets.push_back(TrimSpace(n));
      }
    }
    // A default route for the peer is announced like its other networks, from a blackhole route
    // that exists for export.
    if (p.default_originate) {
      nets.emplace_back("0.0.0.0/0");
    }
    // The prefix must keep matching the pattern "bgp_nets_*" in the kernel and OSPF filters.
    // Otherwise these blackholes, a default route among them, would reach the kernel table or OSPF
    // neighbours.
    const std::string own_nets = "bgp_nets_" + name;
    if (!nets.empty()) {
      t.Line(0, Sprintf("protocol static %s {", own_nets));
      t.Line(4, "ipv4;");
      for (std::string_view n : nets) {
        t.Line(4, Sprintf("route %s blackhole;", n));
      }
      t.Line(0, "}");
      t.Empty();
    }

    t.Line(0, Sprintf("protocol bgp %s {", name));
    if (!p.name.empty()) {
      t.Line(4, Sprintf("description \"%s\";", p.name));
    }
    if (p.disabled) {
      t.Line(4, "disabled;");
    }
    if (!p.local_address.empty()) {
      // A port below 1 counts as not set and is left out, here and in the neighbor line.
      t.Line(4, p.local_port < 1 ? Sprintf("local %s as %d;", p.local_address, local_as)
                                 : Sprintf("local %s port %d as %d;", p.local_address, p.local_port, local_as));
    } else {
      t.Line(4, p.local_port < 1 ? Sprintf("local as %d;", local_as)
                                 : Sprintf("local port %d as %d;", p.local_port, local_as));
    }
    t.Line(4, p.remote_port < 1 ? Sprintf("neighbor %s as %d;", p.remote_address, p.remote_as)
                                : Sprintf("neighbor %s port %d as %d;", p.remote_address, p.remote_port, p.remote_as));
    if (p.multihop) {
      t.Line(4, "multihop;");
    }
    // A peer that may listen but not connect is passive even without the flag. With both switches
    // off this line is not written.
    if (p.passive || (!p.connect && p.listen)) {
      t.Line(4, "passive;");
    }
    if (!p.password.empty()) {
      t.Line(4, Sprintf("password \"%s\";", p.password));
    }
    // The peer's value wins over the instance's, and 180 is the last resort: a peer with 0 under
    // an instance with 90 gets 90. A missing keepalive is left to BIRD, which derives it from the
    // hold time.
    std::int64_t hold = p.hold_time >= 1 ? p.hold_time : inst.hold_time >= 1 ? inst.hold_time : 180;
    t.Line(4, Sprintf("hold time %d;", hold));
    if (p.keepalive_time >= 1) {
      t.Line(4, Sprintf("keepalive time %d;", p.keepalive_time));
    }
    t.Line(4, "ipv4 {");
    if (p.nexthop_self || p.nexthop_choice == "force-self") {
      t.Line(8, "next hop self;");
    }
    // Only chains that were written may be named, since BIRD refuses a file that refers to an
    // undefined filter. A chain with no enabled rules therefore leads to the built-in filter
    // below.
    if (chains.contains(p.in_filter)) {
      t.Line(8, Sprintf("import filter %s;", SanitizeIdentifier("filter", p.in_filter)));
    } else {
      // The comparison uses the effective local AS, so a peer that inherits 65001 from the
      // instance and has remote AS 65001 counts as internal.
      bool internal = p.local_role == "ibgp" || (local_as != 0 && p.remote_as != 0 && local_as == p.remote_as);
      t.Line(8, Sprintf("import filter { krt_metric = %d; accept; };", internal ? 200 : 20));
    }
    if (chains.contains(p.out_filter)) {
      t.Line(8, Sprintf("export filter %s;", SanitizeIdentifier("filter", p.out_filter)));
    } else {
      std::vector<std::string> sources;
      if (!nets.empty()) {
        sources.push_back(Sprintf("proto = \"%s\"", own_nets));
      }
      if (shared_nets) {
        sources.emplace_back("proto = \"bgp_static_nets\"");
      }
      sources.emplace_back("source = RTS_BGP");
      // The peer's switch and the instance's are joined by "or", so a peer cannot turn off what
      // the instance redistributes. The same goes for static and OSPF routes.
      if (p.redist_connected || inst.redistribute_connected) {
        sources.emplace_back("source = RTS_DEVICE");
      }
      if (p.redist_static || inst.redistribute_static) {
        sources.emplace_back("source = RTS_STATIC");
      }
      if (p.redist_ospf || inst.redistribute_ospf) {
        sources.emplace_back("source = RTS_OSPF");
      }
      std::string joined;
      for (const std::string& s : sources) {
        // The outermost brackets are added by the export line. Two sources give (proto =
        // "bgp_static_nets") || (source = RTS_BGP), and the list is never empty because RTS_BGP is
        // always in it.
        joined += (joined.empty() ? "" : ") || (") + s;
      }
      t.Line(8, Sprintf("export where (%s);", joined));
    }
    t.Line(4, "};");
    t.Line(0, "}");
    t.Empty();
  }
  return {};
}

// An area that names no instance, or "Default" in whatever case, belongs to all instances and is
// written once in each of them.
bool AreaOfInstance(const OSPFArea& a, std::string_view instance) {
  return !a.disabled &&
         (a.instance.empty() || EqualFoldASCII(a.instance, instance) || EqualFoldASCII(a.instance, "Default"));
}

// Writes one area block inside the protocol that OSPF has opened, with the ranges and interface
// templates that apply to it.
core::Result<void> Area(Text& t, const DynamicConfig& c, const OSPFArea& a) {
  if (auto r = Stored(CheckOSPFArea(a), "OSPF area %q", a.id); !r) {
    return r;
  }
  std::string_view area_id = TrimSpace(a.area_id);
  t.Line(4, Sprintf("area %s {", area_id.empty() ? std::string_view("0.0.0.0") : area_id));
  if (a.area_type == "stub") {
    t.Line(8, "stub;");
  }
  if (a.area_type == "nssa") {
    t.Line(8, "nssa;");
  }
  for (const OSPFAreaRange& r : c.ospf_area_ranges) {
    // A range may name its area by name or by id; with no area given it applies to every area
    // written.
    if (r.disabled || !(r.area.empty() || EqualFoldASCII(r.area, a.name) || EqualFoldASCII(r.area, a.area_id))) {
      continue;
    }
    std::string_view prefix = TrimSpace(r.prefix);
    if (prefix.empty()) {
      continue;
    }
    if (auto s = Stored(CheckOSPFAreaRange(r), "area range %q", r.id); !s) {
      return s;
    }
    t.Line(8, r.cost < 1 ? Sprintf("stubnet %s;", prefix) : Sprintf("stubnet %s { cost %d; };", prefix, r.cost));
  }
  for (const OSPFInterface& f : c.ospf_interfaces) {
    if (f.disabled || !(f.area.empty() || EqualFoldASCII(f.area, a.name) || EqualFoldASCII(f.area, a.area_id) ||
                        f.area == "Default")) {
      continue;
    }
    if (auto s = Stored(CheckOSPFInterface(f), "OSPF interface template %q", f.id); !s) {
      return s;
    }
    std::string_view name = TemplateInterfaces(f);
    // The networks field takes precedence; network is read only when it is blank.
    std::string_view nets = TrimSpace(f.networks).empty() ? TrimSpace(f.network) : TrimSpace(f.networks);
    std::string pattern = !name.empty() ? (nets.empty() ? Sprintf("\"%s\"", name) : Sprintf("\"%s\", %s", name, nets))
                                        : (nets.empty() ? std::string("\"*\"") : std::string(nets));
    t.Line(8, Sprintf("interface %s {", pattern));
    // Values below 1 count as not set, here and for the three settings that follow, and leave
    // BIRD's own default in force.
    if (f.cost >= 1) {
      t.Line(12, Sprintf("cost %d;", f.cost));
    }
    if (f.priority >= 1) {
      t.Line(12, Sprintf("priority %d;", f.priority));
    }
    if (f.hello_interval >= 1) {
      t.Line(12, Sprintf("hello %d;", f.hello_interval));
    }
    if (f.dead_interval >= 1) {
      t.Line(12, Sprintf("dead %d;", f.dead_interval));
    }
    // On a stub interface BIRD announces the network but forms no adjacency, so the network type
    // is not written.
    if (f.passive) {
      t.Line(12, "stub;");
    } else {
      std::string type = core::ToLowerASCII(TrimSpace(f.network_type));
      t.Line(12, type == "ptp" || type == "point-to-point" ? "type ptp;" : "type broadcast;");
    }
    std::string auth = core::ToLowerASCII(f.auth.empty() ? f.auth_type : f.auth);
    // Both a key and a known method are needed. With another method name, or with no key, no
    // authentication lines are written.
    if (!f.auth_key.empty() && (auth == "md5" || auth == "simple")) {
      t.Line(12, auth == "md5" ? "authentication cryptographic;" : "authentication simple;");
      t.Line(12, Sprintf("password \"%s\";", f.auth_key));
    }
    t.Line(8, "};");
  }
  t.Line(4, "};");
  return {};
}

core::Result<void> OSPF(Text& t, const DynamicConfig& c, std::string_view router_id) {
  std::vector<OSPFInstance> assumed;
  // The assumed instance stands in only for an empty list. If the stored instances are all
  // disabled, no OSPF protocol is written.
  if (c.ospf_instances.empty()) {
    assumed.push_back(OSPFInstance{.name = "Default", .version = 2, .router_id = std::string(router_id)});
  }
  // Both choices are existing vectors, so the reference binds without a copy and stays valid for
  // the loop.
  const std::vector<OSPFInstance>& instances = c.ospf_instances.empty() ? assumed : c.ospf_instances;
  for (const OSPFInstance& inst : instances) {
    if (inst.disabled) {
      continue;
    }
    if (auto r = Stored(CheckOSPFInstance(inst), "OSPF instance %q", inst.id); !r) {
      return r;
    }
    t.Line(0, Sprintf("protocol ospf v%d %s {", inst.version, SanitizeIdentifier("ospf", inst.name)));
    // An instance's own router id overrides the daemon-wide one, for this protocol alone.
    if (std::string_view id = inst.router_id.empty() ? router_id : std::string_view(inst.router_id); !id.empty()) {
      t.Line(4, Sprintf("router id %s;", id));
    }
    t.Line(4, "ipv4 {");
    t.Line(8, "import filter { krt_metric = 110; accept; };");
    std::string exports = "RTS_STATIC";
    if (inst.redistribute_connected || c.ospf_instance.redistribute_connected) {
      exports += ", RTS_DEVICE";
    }
    if (inst.redistribute_bgp || c.ospf_instance.redistribute_bgp) {
      exports += ", RTS_BGP";
    }
    t.Line(8, "export filter {");
    // The blackholes behind the announced networks and a peer's default
    // route are static protocols too, but exist for BGP alone: over OSPF a
    // neighbour would send that traffic here, where it ends in the blackhole.
    t.Line(12, "if proto = \"bgp_static_nets\" || proto ~ \"bgp_nets_*\" then reject;");
    // Has to come after the reject above: the blackholes have the source RTS_STATIC too, and this
    // line would accept them.
    t.Line(12, Sprintf("if source ~ [ %s ] then accept;", exports));
    t.Line(12, "reject;");
    t.Line(8, "};");
    t.Line(4, "};");
    t.Empty();
    // With no areas stored, the instance gets a backbone area, which takes in the ranges and
    // templates that name no area, "Default" or 0.0.0.0.
    if (c.ospf_areas.empty()) {
      OSPFArea area{.name = "Default", .instance = inst.name, .area_id = "0.0.0.0", .area_type = "default"};
      if (auto r = Area(t, c, area); !r) {
        return r;
      }
    }
    for (const OSPFArea& a : c.ospf_areas) {
      if (AreaOfInstance(a, inst.name)) {
        if (auto r = Area(t, c, a); !r) {
          return r;
        }
      }
    }
    t.Line(0, "}");
    t.Empty();
  }
  return {};
}

}  // namespace

std::string SanitizeIdentifier(std::string_view prefix, std::string_view raw) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (word(raw[i])) {
      cleaned += raw[i++];
      continue;
    }
    cleaned += '_';
    while (i < raw.size() && !word(raw[i])) {
      ++i;
    }
  }
  // Trims underscores, not blanks. With the prefix "bgp", "--edge 1--" becomes "_edge_1_", then
  // "edge_1", and in the end "bgp_edge_1".
  std::string_view core = TrimSpace(cleaned, "_");
  std::string out = core.empty() ? std::string("inst") : std::string(core);
  if (!prefix.empty()) {
    out = std::string(prefix) + "_" + out;
  }
  // The cut comes last, so the prefix counts towards the 32 bytes.
  if (out.size() > 32) {
    out.resize(32);
  }
  return out;
}

namespace {

// An address a router id may be derived from: IPv4, not loopback,
// link-local or 0.0.0.0/8.
bool Derivable(const core::IPAddress& a) {
  return a.Is4() && a.bytes[0] != 127 && !(a.bytes[0] == 169 && a.bytes[1] == 254) && a.bytes[0] != 0;
}

}  // namespace

std::string DeriveRouterID(const std::vector<core::IPAddress>& addresses) {
  std::optional<core::IPAddress> lowest;
  for (const core::IPAddress& a : addresses) {
    if (!Derivable(a)) {
      continue;
    }
    if (!lowest || std::lexicographical_compare(a.bytes.begin(), a.bytes.begin() + 4, lowest->bytes.begin(),
                                                lowest->bytes.begin() + 4)) {
      lowest = a;
    }
  }
  return lowest ? lowest->ToString() : std::string();
}

// The id is parsed first and compared in the form ToString gives, so it need not be spelled the
// way the address list would print it.
bool IsDerivableRouterID(const std::vector<core::IPAddress>& addresses, std::string_view id) {
  auto ip = core::ParseIP(id);
  if (!ip || !Derivable(*ip)) {
    return false;
  }
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](const core::IPAddress& a) { return a.Is4() && a.ToString() == ip->ToString(); });
}

std::string RouterIDOfFile(std::string_view text) {
  constexpr std::string_view kLine = "router id ";
  std::string found;
  core::ForEachLine(text, [&](std::string_view line) {
    // The line must start in the first column, as Header writes it; the indented router id lines
    // inside the OSPF protocols do not match. The first valid id is kept and later lines are
    // ignored.
    if (found.empty() && line.starts_with(kLine) && line.ends_with(";")) {
      std::string_view id = line.substr(kLine.size(), line.size() - kLine.size() - 1);
      if (IsRouterID(id)) {
        found = std::string(id);
      }
    }
  });
  return found;
}

core::Result<std::string> RenderBirdConfig(const DynamicConfig& c, std::string_view derived_router_id) {
  // A derived id comes from the host's own addresses; it is checked all the same.
  std::string_view router_id = IsRouterID(derived_router_id) ? derived_router_id : kFormerDefaultRouterID;
  // Whether BGP is enabled plays no part here: an id stored with a disabled instance is still used
  // for the whole daemon.
  if (!c.bgp_instance.router_id.empty()) {
    if (auto r = Stored(CheckBGPInstance(c.bgp_instance), "BGP instance"); !r) {
      return core::Fail(r.error());
    }
    router_id = c.bgp_instance.router_id;
  } else if (!c.ospf_instance.router_id.empty()) {
    if (auto r = Stored(CheckOSPFInstance(c.ospf_instance), "OSPF instance record"); !r) {
      return core::Fail(r.error());
    }
    router_id = c.ospf_instance.router_id;
  }

  Text t;
  Header(t, router_id);
  auto shared_nets = AnnouncedNetworks(t, c);
  // Tests for an error, not for the flag inside: a result holding false is a success and goes on
  // to Peers as "no shared networks".
  if (!shared_nets) {
    return core::Fail(shared_nets.error());
  }
  // BIRD needs a symbol defined before it is used, so the sets come before the filters that may
  // refer to them, and the filters before the peers.
  if (auto r = CommunityLists(t, c); !r) {
    return core::Fail(r.error());
  }
  if (auto r = ASLists(t, c); !r) {
    return core::Fail(r.error());
  }
  t.Empty();
  auto chains = Filters(t, c);
  if (!chains) {
    return core::Fail(chains.error());
  }
  if (auto r = Peers(t, c, *shared_nets, *chains); !r) {
    return core::Fail(r.error());
  }
  if (auto r = OSPF(t, c, router_id); !r) {
    return core::Fail(r.error());
  }
  return t.Take();
}

}  // namespace quenzo::dynamicrouting
