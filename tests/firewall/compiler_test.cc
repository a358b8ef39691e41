/*
 * These tests pin down, as exact text, the iptables-restore payload that firewall rules compile to
 * and the errors that keep a bad rule out of it. Filter, nat and mangle rules go through the
 * checks and through the compiler, and the result is compared line by line, so chains, conditions,
 * comments and targets must come out in a fixed order. The helpers underneath are tested on their
 * own too: match words, mark numbers, interface lists and set names. The last tests read the
 * failing line out of a restore message and build the payload that puts back tables already
 * committed. The interface roles are shared by most tests and stay constant, so no test depends on
 * another having run.
 */
#include "firewall/compiler.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firewall/firewall_test_support.h"
#include "firewall/forms.h"
#include "firewall/match.h"
#include "firewall/set_names.h"

namespace quenzo::firewall {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Splits a payload into lines without their line feeds, so that a test can compare them one by one
// or pick one by index. The payload is expected to end in a line feed, as a restore input does:
// "a\nb\n" gives "a" and "b", with no empty entry after the last. An empty payload gives no lines.
std::vector<std::string> Lines(const std::string& payload) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    std::size_t end = payload.find('\n', pos);
    // The second argument of substr is a length, not an end position, hence the subtraction.
    out.push_back(payload.substr(pos, end - pos));
    // One past the line feed, so that the next search doesn't find the same one again.
    pos = end + 1;
  }
  return out;
}

// The order and spelling matter here. ether3 stands before ether2, while the expected lines have
// ether2 first, which shows that the result is sorted by name. "WAN" and "wan" have to count as
// one role, so ether1 and wan2 form one list. "bad name" has the role LAN but holds a blank, so no
// expected line may mention it.
const InterfaceRoles kRoles{
    {"ether1", "WAN"}, {"ether3", "LAN"}, {"ether2", "LAN"}, {"wan2", "wan"}, {"bad name", "LAN"}};

// With no rules at all the payload still names the three tables and their built-in chains, each
// with policy ACCEPT. Since iptables-restore flushes the tables it is given, applying this clears
// old rules rather than leaving them in place.
TEST(Compiler, EmptyListsGiveTheThreeBareSections) {
  std::string payload = CompileRuleset({}, {}, {}, {}).payload;
  EXPECT_EQ(payload,
            "*mangle\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
            ":POSTROUTING ACCEPT [0:0]\nCOMMIT\n"
            "*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n"
            "COMMIT\n"
            "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n");
  // 7 lines for mangle (table, five chains, COMMIT), 6 for nat and 5 for filter make 18. The test
  // of left-out rules further down counts on from this number.
  EXPECT_EQ(Lines(payload).size(), 18U);
}

// One rule per case, compiled alone. An empty list of lines means that the rule must leave nothing
// behind: a rule that can't be expressed may not turn into a wider one, such as an accept without
// its condition.
TEST(Compiler, FilterRuleLines) {
  struct Case {
    const char* name;
    FilterRule rule;
    // Only the "-A" lines are listed: a jump to LAN-IN also needs that chain declared, but
    // declarations have a test of their own below.
    std::vector<std::string> lines;
  };
  // A few results are derived. The timeout "1d 00:30:00" is 86400 + 1800 = 88200 seconds. A log
  // prefix gets ": " appended, so SSH becomes "SSH: ". With in_interface ether5 and the out list
  // wan, the single interface replaces its own list and pairs with ether1 and wan2, which makes
  // two lines. When a logged rule has several interfaces, each LOG line stands directly before the
  // line it belongs to, and its comment starts with "log:" instead of "id:", so the two can be
  // told apart.
  const std::vector<Case> cases = {
      {"two lines for a list of two interfaces",
       {.id = "filter-1",
        .chain = "forward",
        .action = "drop",
        .protocol = "tcp",
        .dst_port = "22",
        .in_interface_list = "LAN"},
       {"-A FORWARD -p tcp --dport 22 -i ether2 -m comment --comment \"id:filter-1\" -j DROP",
        "-A FORWARD -p tcp --dport 22 -i ether3 -m comment --comment \"id:filter-1\" -j DROP"}},
      {"no chain and no action: no line, never an accept", {.id = "f"}, {}},
      {"jump in any case, target upper-cased",
       {.id = "f", .chain = "input", .action = "Jump", .jump_target = "lan-in"},
       {"-A INPUT -m comment --comment \"id:f\" -j LAN-IN"}},
      {"jump without target: no line (it would only count)", {.id = "f", .chain = "input", .action = "jump"}, {}},
      {"passthrough only counts",
       {.id = "f", .chain = "forward", .action = "passthrough"},
       {"-A FORWARD -m comment --comment \"id:f\""}},
      {"a logged rule logs what it matches on a line of its own first",
       {.id = "f",
        .chain = "input",
        .action = "drop",
        .protocol = "tcp",
        .dst_port = "22",
        .log = true,
        .log_prefix = "SSH"},
       {"-A INPUT -p tcp --dport 22 -m comment --comment \"log:f\" -j LOG --log-prefix \"SSH: \"",
        "-A INPUT -p tcp --dport 22 -m comment --comment \"id:f\" -j DROP"}},
      {"a logged rule logs once per line, without a prefix when it has none",
       {.id = "f", .chain = "forward", .action = "accept", .log = true, .in_interface_list = "WAN"},
       {"-A FORWARD -i ether1 -m comment --comment \"log:f\" -j LOG",
        "-A FORWARD -i ether1 -m comment --comment \"id:f\" -j ACCEPT",
        "-A FORWARD -i wan2 -m comment --comment \"log:f\" -j LOG",
        "-A FORWARD -i wan2 -m comment --comment \"id:f\" -j ACCEPT"}},
      {"the log action with the log flag logs once",
       {.id = "f", .chain = "forward", .action = "log", .log = true},
       {"-A FORWARD -m comment --comment \"id:f\" -j LOG"}},
      {"fasttrack-connection accepts",
       {.id = "f", .chain = "forward", .action = "fasttrack-connection"},
       {"-A FORWARD -m comment --comment \"id:f\" -j ACCEPT"}},
      {"reject with its reply",
       {.id = "f", .chain = "input", .action = "reject", .reject_with = "tcp-reset", .protocol = "tcp"},
       {"-A INPUT -p tcp -m comment --comment \"id:f\" -j REJECT --reject-with tcp-reset"}},
      {"log with prefix in quotes",
       {.id = "f", .chain = "forward", .action = "log", .log_prefix = "FW_DROP"},
       {"-A FORWARD -m comment --comment \"id:f\" -j LOG --log-prefix \"FW_DROP: \""}},
      {"add to list names its set",
       {.id = "f", .chain = "forward", .action = "add-src-to-address-list", .address_list = "my list"},
       {"-A FORWARD -m comment --comment \"id:f\" -j SET --add-set nv_my_list src"}},
      {"add to list for a time: timed entry, renewed when added again",
       {.id = "f",
        .chain = "forward",
        .action = "add-dst-to-address-list",
        .address_list = "seen",
        .address_list_timeout = "1d 00:30:00"},
       {"-A FORWARD -m comment --comment \"id:f\" -j SET --add-set nv_seen dst --exist --timeout 88200"}},
      {"add to list for no time (none): the entry stays",
       {.id = "f",
        .chain = "forward",
        .action = "add-src-to-address-list",
        .address_list = "seen",
        .address_list_timeout = "none"},
       {"-A FORWARD -m comment --comment \"id:f\" -j SET --add-set nv_seen src"}},
      {"add to no list: no line", {.id = "f", .chain = "forward", .action = "add-src-to-address-list"}, {}},
      {"a timeout that is no time: no line",
       {.id = "f",
        .chain = "forward",
        .action = "add-src-to-address-list",
        .address_list = "seen",
        .address_list_timeout = "soon"},
       {}},
      {"dialog port range written with a colon",
       {.id = "f", .chain = "forward", .action = "accept", .protocol = "tcp", .src_port = "1024-65535"},
       {"-A FORWARD -p tcp --sport 1024:65535 -m comment --comment \"id:f\" -j ACCEPT"}},
      {"interface beats its list; out list pairs",
       {.id = "f",
        .chain = "forward",
        .action = "accept",
        .in_interface = "ether5",
        .in_interface_list = "LAN",
        .out_interface_list = "wan"},
       {"-A FORWARD -i ether5 -o ether1 -m comment --comment \"id:f\" -j ACCEPT",
        "-A FORWARD -i ether5 -o wan2 -m comment --comment \"id:f\" -j ACCEPT"}},
      {"a role nobody has: no line",
       {.id = "f", .chain = "forward", .action = "accept", .in_interface_list = "DMZ"},
       {}},
      {"a list of blanks: no line",
       {.id = "f", .chain = "forward", .action = "accept", .in_interface_list = "   "},
       {}},
      {"line feed in an address: no line",
       {.id = "f", .chain = "forward", .action = "accept", .src_address = "10.0.0.1\n-A INPUT"},
       {}},
      {"blank in a jump target: no line", {.id = "f", .chain = "forward", .action = "jump", .jump_target = "a b"}, {}},
      {"backslash ending the id: no line", {.id = "filter-1\\", .chain = "forward", .action = "drop"}, {}},
      {"line feed in the comment, from a file edited by hand: no line, never a rule cut short",
       {.id = "f", .chain = "forward", .action = "drop", .comment = "two\nlines"},
       {}},
      {"unknown filter action (tarpit): no line, never an accept",
       {.id = "f", .chain = "forward", .action = "tarpit"},
       {}},
  };
  for (const auto& c : cases) {
    // ElementsAreArray compares count and order, so an extra line, or a LOG line placed after its
    // verdict, fails the case as well as a wrong word does.
    EXPECT_THAT(test_support::CompiledLines(c.rule, kRoles), ElementsAreArray(c.lines)) << c.name;
  }
}

// The nat table has its own chain names and targets: srcnat stands for POSTROUTING and dstnat for
// PREROUTING. The refusals matter most where a missing field could be read as masquerade, which
// would rewrite traffic nobody asked to have rewritten.
TEST(Compiler, NATRuleLines) {
  struct Case {
    const char* name;
    NATRule rule;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"srcnat is POSTROUTING",
       {.id = "n", .chain = "srcnat", .action = "masquerade", .out_interface_list = "WAN"},
       {"-A POSTROUTING -o ether1 -m comment --comment \"id:n\" -j MASQUERADE",
        "-A POSTROUTING -o wan2 -m comment --comment \"id:n\" -j MASQUERADE"}},
      {"dstnat is PREROUTING, address and ports",
       {.id = "n",
        .chain = "dstnat",
        .action = "dst-nat",
        .to_addresses = "10.0.0.5",
        .to_ports = "8080",
        .protocol = "tcp",
        .dst_port = "80"},
       {"-A PREROUTING -p tcp --dport 80 -m comment --comment \"id:n\" -j DNAT --to-destination 10.0.0.5:8080"}},
      {"src-nat without address masquerades",
       {.id = "n", .chain = "srcnat", .action = "src-nat"},
       {"-A POSTROUTING -m comment --comment \"id:n\" -j MASQUERADE"}},
      {"src-nat to a range",
       {.id = "n", .chain = "srcnat", .action = "src-nat", .to_addresses = "192.0.2.1-192.0.2.9"},
       {"-A POSTROUTING -m comment --comment \"id:n\" -j SNAT --to-source 192.0.2.1-192.0.2.9"}},
      {"dst-nat without address: no line (it would only count)",
       {.id = "n", .chain = "dstnat", .action = "dst-nat"},
       {}},
      {"redirect with ports",
       {.id = "n", .chain = "dstnat", .action = "redirect", .to_ports = "3128-3130", .protocol = "tcp"},
       {"-A PREROUTING -p tcp -m comment --comment \"id:n\" -j REDIRECT --to-ports 3128-3130"}},
      {"redirect to ports without a protocol that has them: refused",
       {.id = "n", .chain = "dstnat", .action = "redirect", .to_ports = "3128"},
       {}},
      {"masquerade to ports maps the source ports",
       {.id = "n", .chain = "srcnat", .action = "masquerade", .to_ports = "5000-6000", .protocol = "udp"},
       {"-A POSTROUTING -p udp -m comment --comment \"id:n\" -j MASQUERADE --to-ports 5000-6000"}},
      {"src-nat without address to ports masquerades to them",
       {.id = "n", .chain = "srcnat", .action = "src-nat", .to_ports = "5000", .protocol = "tcp"},
       {"-A POSTROUTING -p tcp -m comment --comment \"id:n\" -j MASQUERADE --to-ports 5000"}},
      {"masquerade to ports without a protocol: refused",
       {.id = "n", .chain = "srcnat", .action = "masquerade", .to_ports = "5000-6000"},
       {}},
      {"no action: no line, never a masquerade", {.id = "n", .chain = "srcnat"}, {}},
      {"marks are matched",
       {.id = "n", .chain = "srcnat", .action = "masquerade", .connection_mark = "vpn", .routing_mark = "!7"},
       {"-A POSTROUTING -m connmark --mark 26751 -m mark ! --mark 7 -m comment --comment \"id:n\" -j MASQUERADE"}},
      {"nat drop is refused, never a masquerade", {.id = "n", .chain = "srcnat", .action = "drop"}, {}},
      {"nat rule without chain gives no line", {.id = "n", .action = "masquerade"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(test_support::CompiledLines(c.rule, kRoles), ElementsAreArray(c.lines)) << c.name;
  }
}

// Mangle actions mostly change a packet and don't decide its fate, so what happens next depends on
// passthrough. Most cases set it to true to see the setting on a single line; the later cases
// leave it out and show the extra chain that stopping needs.
TEST(Compiler, MangleRuleLines) {
  struct Case {
    const char* name;
    MangleRule rule;
    std::vector<std::string> lines;
  };
  // The sign of new_ttl picks the option: "+5" increments, "-2" decrements and "64" sets. TCPMSS
  // works on tcp SYN packets only, so the line gets "-p tcp" after the comment unless an earlier
  // condition has already named tcp, either through the protocol field or through a port; iptables
  // takes -p once per rule. When an MSS change stops, the jump line carries the SYN match too.
  // Without it, packets that aren't SYNs would enter qz.stop.1, miss the TCPMSS line and be
  // accepted by the line after it.
  const std::vector<Case> cases = {
      {"mark by name",
       {.id = "m", .chain = "prerouting", .action = "mark-routing", .new_routing_mark = "vpn", .passthrough = true},
       {"-A PREROUTING -m comment --comment \"id:m\" -j MARK --set-mark 26751"}},
      {"connmark by number",
       {.id = "m", .chain = "forward", .action = "mark-connection", .new_connection_mark = "7", .passthrough = true},
       {"-A FORWARD -m comment --comment \"id:m\" -j CONNMARK --set-mark 7"}},
      {"mark without a mark: no line (it would only count)",
       {.id = "m", .chain = "forward", .action = "mark-packet", .passthrough = true},
       {}},
      {"ttl increment",
       {.id = "m", .chain = "prerouting", .action = "change-ttl", .new_ttl = "+5", .passthrough = true},
       {"-A PREROUTING -m comment --comment \"id:m\" -j TTL --ttl-inc 5"}},
      {"ttl decrement",
       {.id = "m", .chain = "prerouting", .action = "change-ttl", .new_ttl = "-2", .passthrough = true},
       {"-A PREROUTING -m comment --comment \"id:m\" -j TTL --ttl-dec 2"}},
      {"ttl set",
       {.id = "m", .chain = "prerouting", .action = "change-ttl", .new_ttl = "64", .passthrough = true},
       {"-A PREROUTING -m comment --comment \"id:m\" -j TTL --ttl-set 64"}},
      {"priority before routing: no line (the kernel classifies on the way out)",
       {.id = "m", .chain = "prerouting", .action = "set-priority", .new_priority = "3", .passthrough = true},
       {}},
      {"priority in forward",
       {.id = "m", .chain = "forward", .action = "set-priority", .new_priority = "3", .passthrough = true},
       {"-A FORWARD -m comment --comment \"id:m\" -j CLASSIFY --set-class 0:3"}},
      {"priority in postrouting",
       {.id = "m", .chain = "postrouting", .action = "set-priority", .new_priority = "3", .passthrough = true},
       {"-A POSTROUTING -m comment --comment \"id:m\" -j CLASSIFY --set-class 0:3"}},
      {"mss set, the clamp adds the tcp match",
       {.id = "m", .chain = "forward", .action = "change-mss", .new_mss = "1400", .passthrough = true},
       {"-A FORWARD -m comment --comment \"id:m\" -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --set-mss 1400"}},
      {"mss clamp to pmtu when empty",
       {.id = "m", .chain = "forward", .action = "change-mss", .passthrough = true},
       {"-A FORWARD -m comment --comment \"id:m\" -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"}},
      {"mss with its own tcp match does not name tcp twice",
       {.id = "m",
        .chain = "forward",
        .action = "change-mss",
        .new_mss = "clamp-to-pmtu",
        .passthrough = true,
        .protocol = "TCP"},
       {"-A FORWARD -p tcp -m comment --comment \"id:m\" --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"}},
      {"mss with a port (tcp implied) likewise",
       {.id = "m", .chain = "forward", .action = "change-mss", .passthrough = true, .dst_port = "443"},
       {"-A FORWARD -p tcp --dport 443 -m comment --comment \"id:m\" --tcp-flags SYN,RST SYN -j TCPMSS "
        "--clamp-mss-to-pmtu"}},
      {"mss on udp is refused",
       {.id = "m", .chain = "forward", .action = "change-mss", .passthrough = true, .protocol = "udp"},
       {}},
      {"a dscp change without a value is refused, never a clear of the field",
       {.id = "m", .chain = "prerouting", .action = "change-dscp", .passthrough = true},
       {}},
      {"dscp",
       {.id = "m", .chain = "prerouting", .action = "set-dscp", .new_dscp = 46, .passthrough = true},
       {"-A PREROUTING -m comment --comment \"id:m\" -j DSCP --set-dscp 46"}},
      {"route gives no line", {.id = "m", .chain = "prerouting", .action = "route", .route = "10.0.0.1"}, {}},
      {"passthrough only counts",
       {.id = "m", .chain = "prerouting", .action = "passthrough"},
       {"-A PREROUTING -m comment --comment \"id:m\""}},
      {"a logged mark logs first",
       {.id = "m",
        .chain = "prerouting",
        .action = "mark-packet",
        .new_packet_mark = "7",
        .passthrough = true,
        .log = true,
        .log_prefix = "MARK"},
       {"-A PREROUTING -m comment --comment \"log:m\" -j LOG --log-prefix \"MARK: \"",
        "-A PREROUTING -m comment --comment \"id:m\" -j MARK --set-mark 7"}},
      {"an unknown mangle action gives no line", {.id = "m", .chain = "prerouting", .action = "whatever"}, {}},
      // Without passthrough the packet stops after the setting: the line
      // jumps to a chain of the rule's own that sets and accepts.
      {"a mark that stops",
       {.id = "m", .chain = "prerouting", .action = "mark-routing", .new_routing_mark = "7", .protocol = "icmp"},
       {"-A PREROUTING -p icmp -m comment --comment \"id:m\" -j qz.stop.1",
        "-A qz.stop.1 -m comment --comment \"stop:m\" -j MARK --set-mark 7",
        "-A qz.stop.1 -m comment --comment \"stop:m\" -j ACCEPT"}},
      {"a mark that goes on",
       {.id = "m",
        .chain = "prerouting",
        .action = "mark-routing",
        .new_routing_mark = "7",
        .passthrough = true,
        .protocol = "icmp"},
       {"-A PREROUTING -p icmp -m comment --comment \"id:m\" -j MARK --set-mark 7"}},
      {"an mss change that stops takes the SYNs to its chain",
       {.id = "m", .chain = "forward", .action = "change-mss", .new_mss = "1400"},
       {"-A FORWARD -m comment --comment \"id:m\" -p tcp --tcp-flags SYN,RST SYN -j qz.stop.1",
        "-A qz.stop.1 -m comment --comment \"stop:m\" -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --set-mss 1400",
        "-A qz.stop.1 -m comment --comment \"stop:m\" -j ACCEPT"}},
      {"a priority that stops, on the way out",
       {.id = "m", .chain = "postrouting", .action = "set-priority", .new_priority = "5", .out_interface = "ether1"},
       {"-A POSTROUTING -o ether1 -m comment --comment \"id:m\" -j qz.stop.1",
        "-A qz.stop.1 -m comment --comment \"stop:m\" -j CLASSIFY --set-class 0:5",
        "-A qz.stop.1 -m comment --comment \"stop:m\" -j ACCEPT"}},
      {"passthrough means nothing to an action that decides",
       {.id = "m", .chain = "prerouting", .action = "accept"},
       {"-A PREROUTING -m comment --comment \"id:m\" -j ACCEPT"}},
  };
  for (const auto& c : cases) {
    // The lines of a stop chain come after the jump that leads to it, and the setting has to
    // precede the ACCEPT: the accept ends the walk through the table, so a setting after it would
    // never be reached.
    EXPECT_THAT(test_support::CompiledLines(c.rule, kRoles), ElementsAreArray(c.lines)) << c.name;
  }
}

// A forward drop (or the chain given) with the conditions of r: rule "f".
FilterRule f(FilterRule r) {
  // The id is fixed, so expected lines can spell out the comment "id:f".
  r.id = "f";
  // A case names a chain only where the chain itself matters, as with a source MAC in output.
  r.chain = r.chain.empty() ? "forward" : r.chain;
  // Any action in the argument is overwritten. Refusals in the cases built this way therefore come
  // from a condition and not from a missing action.
  r.action = "drop";
  return r;
}

// Every condition a rule holds reaches its line, or the rule is refused.
TEST(Compiler, ConditionLines) {
  struct Case {
    const char* name;
    FilterRule rule;
    std::string words;  // between "-A FORWARD" and the comment
  };
  // Some values take a calculation or an order. "random" is a percentage, so 5 becomes a
  // probability of 0.05. In "syn,!ack" both flags go into the mask and only SYN into the set part,
  // meaning SYN on and ACK off. "500000-" has no upper end and gives a bare 500000. The days in
  // the time field come before those of the days field: "sat" and "sun,mon" give Sat,Sun,Mon.
  // Conditions that belong to one protocol add it when the rule names none, which is why any_port
  // alone brings "-p tcp" but keeps udp when that is given.
  const std::vector<Case> cases = {
      {"MAC", f({.src_mac_address = "02:00:00:00:00:99"}), " -m mac --mac-source 02:00:00:00:00:99"},
      {"negated MAC, lower case", f({.src_mac_address = "!02:aa:00:00:00:99"}),
       " -m mac ! --mac-source 02:AA:00:00:00:99"},
      {"any port implies tcp", f({.any_port = "53,1000-2000"}), " -p tcp -m multiport --ports 53,1000:2000"},
      {"any port on udp", f({.protocol = "udp", .any_port = "!53"}), " -p udp -m multiport ! --ports 53"},
      {"packet mark", f({.packet_mark = "vpn"}), " -m mark --mark 26751"},
      {"connection type", f({.connection_type = "ftp"}), " -m helper --helper ftp"},
      {"connection nat state", f({.connection_nat_state = {"dstnat", "srcnat"}}), " -m conntrack --ctstate DNAT,SNAT"},
      {"content", f({.content = "example.com"}), " -m string --algo bm --string \"example.com\""},
      {"connection bytes range", f({.connection_bytes = "0-500000"}),
       " -m connbytes --connbytes 0:500000 --connbytes-dir both --connbytes-mode bytes"},
      {"connection bytes at least", f({.connection_bytes = "500000-"}),
       " -m connbytes --connbytes 500000 --connbytes-dir both --connbytes-mode bytes"},
      {"ipsec policy", f({.ipsec_policy = "in:ipsec"}), " -m policy --dir in --pol ipsec"},
      {"dscp", f({.dscp = "46"}), " -m dscp --dscp 46"},
      {"tcp mss implies tcp", f({.tcp_mss = "1000-1460"}), " -p tcp -m tcpmss --mss 1000:1460"},
      {"tos by name", f({.tos = "min-delay"}), " -m tos --tos 0x10/0x1e"},
      {"packet size", f({.packet_size = "!64-1500"}), " -m length ! --length 64:1500"},
      {"random", f({.random = "5"}), " -m statistic --mode random --probability 0.05"},
      {"tcp flags, one negated", f({.tcp_flags = "syn,!ack"}), " -p tcp --tcp-flags SYN,ACK SYN"},
      {"tcp flags with a port", f({.protocol = "tcp", .dst_port = "80", .tcp_flags = "fin"}),
       " -p tcp --dport 80 --tcp-flags FIN FIN"},
      {"icmp options imply icmp", f({.icmp_options = "8:0"}), " -p icmp --icmp-type 8/0"},
      {"icmp by number", f({.protocol = "1", .icmp_options = "3"}), " -p icmp --icmp-type 3"},
      {"ttl less than", f({.ttl = "less-than:10"}), " -m ttl --ttl-lt 10"},
      {"ttl not equal", f({.ttl = "not-equal:64"}), " -m ttl ! --ttl-eq 64"},
      {"time window", f({.time = "08:00:00-17:30:00"}), " -m time --timestart 08:00:00 --timestop 17:30:00"},
      {"time with days, days field too", f({.time = "22:00-06:00,sat", .days = "sun,mon"}),
       " -m time --timestart 22:00 --timestop 06:00 --weekdays Sat,Sun,Mon"},
      {"days alone", f({.days = "mon,tue"}), " -m time --weekdays Mon,Tue"},
      {"limit", f({.limit = "100,5:packet"}), " -m limit --limit 100/second --limit-burst 5"},
      {"limit per minute", f({.limit = "10/m,2"}), " -m limit --limit 10/minute --limit-burst 2"},
      {"dst limit", f({.dst_limit = "100/s,5"}),
       " -m hashlimit --hashlimit-upto 100/second --hashlimit-burst 5 --hashlimit-mode dstip --hashlimit-name "
       "qze30c2799"},
      {"in bridge port", f({.in_bridge_port = "eth1"}), " -m physdev --physdev-in eth1"},
      {"both bridge ports, one negated", f({.in_bridge_port = "eth1", .out_bridge_port = "!eth2"}),
       " -m physdev --physdev-in eth1 ! --physdev-out eth2"},
  };
  for (const auto& c : cases) {
    // The check comes first and ends the test on failure, because a rule the check refuses gives
    // no lines and the comparison below would then say nothing about why.
    ASSERT_TRUE(CheckFilterRule(c.rule).has_value()) << c.name << ": " << CheckFilterRule(c.rule).error().Message();
    // The conditions stand between the chain and the comment, and the verdict comes last.
    // ElementsAre with one element also demands that no condition splits the rule into several
    // lines.
    EXPECT_THAT(test_support::CompiledLines(c.rule, kRoles),
                ElementsAre("-A FORWARD" + c.words + " -m comment --comment \"id:f\" -j DROP"))
        << c.name;
  }

  // A bridge port list gives one line per port of its role.
  FilterRule ports = f({.in_bridge_port_list = "LAN"});
  // The role is resolved just as for in_interface_list: two ports in name order, with "bad name"
  // left out.
  EXPECT_THAT(test_support::CompiledLines(ports, kRoles),
              ElementsAre("-A FORWARD -m physdev --physdev-in ether2 -m comment --comment \"id:f\" -j DROP",
                          "-A FORWARD -m physdev --physdev-in ether3 -m comment --comment \"id:f\" -j DROP"));
  // No interface has the role DMZ. An empty list has to give no line, since dropping the condition
  // would make the rule match traffic from all ports.
  ports.in_bridge_port_list = "DMZ";
  EXPECT_THAT(test_support::CompiledLines(ports, kRoles), IsEmpty());

  // The conditions only nat or mangle rules have.
  NATRule dnat{.id = "n",
               .chain = "dstnat",
               .action = "dst-nat",
               .to_addresses = "10.0.0.5",
               .src_mac_address = "02:00:00:00:00:99",
               .limit = "10,5"};
  // A source MAC is allowed here because dstnat is PREROUTING; the same field on a srcnat rule is
  // refused further down.
  EXPECT_THAT(test_support::CompiledLines(dnat, kRoles),
              ElementsAre("-A PREROUTING -m mac --mac-source 02:00:00:00:00:99 -m limit --limit 10/second "
                          "--limit-burst 5 -m comment --comment \"id:n\" -j DNAT --to-destination 10.0.0.5"));
  // nth is written as "every 3rd, the 1st of them", while iptables counts packets from 0, so "3,1"
  // becomes --every 3 --packet 0. "10,24" splits into the limit and the prefix length that groups
  // the addresses.
  MangleRule m{.id = "m",
               .chain = "prerouting",
               .action = "mark-packet",
               .new_packet_mark = "7",
               .nth = "3,1",
               .connection_limit = "10,24",
               .src_address_type = "!local",
               .dst_address_type = "unicast"};
  // Needed for a single line: without it the mark would move to a chain of its own and the rule
  // would give a jump, the mark and an accept.
  m.passthrough = true;
  // Both address types share one "-m addrtype", and the negation stands before --src-type only, so
  // the destination type stays positive.
  EXPECT_THAT(test_support::CompiledLines(m, kRoles),
              ElementsAre("-A PREROUTING -m statistic --mode nth --every 3 --packet 0 -m connlimit --connlimit-above "
                          "10 --connlimit-mask 24 -m addrtype ! --src-type LOCAL --dst-type UNICAST -m comment "
                          "--comment \"id:m\" -j MARK --set-mark 7"));
}

// The same rule goes through two paths. The check has to refuse it with a message that names the
// field, and the compiler has to leave it out when it arrives without having been checked, as from
// a settings file edited by hand. If the compiler just skipped the condition instead, a drop meant
// for a few packets would hit all of them.
TEST(Compiler, ConditionsThatCannotBeEnforcedAreRefused) {
  struct Case {
    const char* name;
    FilterRule rule;
    // Part of the message is enough to match. Most cases give only the field name; the longer ones
    // also pin the reason, where the field could be refused for more than one.
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"layer7", f({.layer7_protocol = "http"}), "invalid layer7_protocol \"http\": this router's firewall has no"},
      {"tls host", f({.tls_host = "*.example.com"}), "invalid tls_host"},
      {"psd", f({.psd = "21,3s,3,1"}), "invalid psd"},
      {"ipv4 options", f({.ipv4_options = "any"}), "invalid ipv4_options"},
      {"pcc", f({.pcc = "both-addresses:2/0"}), "invalid pcc"},
      {"ingress priority", f({.ingress_priority = "3"}), "invalid ingress_priority"},
      {"priority", f({.priority = "3"}), "invalid priority"},
      {"connection rate", f({.connection_rate = "0-100k"}), "invalid connection_rate"},
      {"h323 has no one helper", f({.connection_type = "h323"}), "invalid connection_type \"h323\""},
      {"MAC after routing", f({.chain = "output", .src_mac_address = "02:00:00:00:00:99"}),
       "invalid src_mac_address \"02:00:00:00:00:99\": a source MAC is known only before routing"},
      {"MAC malformed", f({.src_mac_address = "02:00:00:00:00"}), "invalid src_mac_address"},
      {"port on icmp (once silently dropped)", f({.protocol = "icmp", .dst_port = "80"}),
       "invalid dst_port \"80\": needs protocol tcp udp, not icmp"},
      {"tcp flags on udp", f({.protocol = "udp", .tcp_flags = "syn"}), "invalid tcp_flags \"syn\": needs protocol tcp"},
      {"icmp options beside a tcp condition", f({.tcp_flags = "syn", .icmp_options = "8"}),
       "invalid icmp_options \"8\": needs protocol icmp, not tcp"},
      {"unknown tcp flag", f({.tcp_flags = "syn,foo"}), "invalid tcp_flags"},
      {"ttl without its operator's form", f({.ttl = "about:64"}), "invalid ttl"},
      {"time without a range", f({.time = "08:00"}), "invalid time"},
      {"day that is none", f({.days = "mon,funday"}), "invalid days"},
      {"limit in bits", f({.limit = "100,5:bit"}), "invalid limit"},
      {"limit over 5 seconds", f({.dst_limit = "100/5s,5"}), "invalid dst_limit"},
      {"content with a quote", f({.content = "a\"b"}), "invalid content"},
      {"random 0", f({.random = "0"}), "invalid random"},
      {"tos outside the four bits", f({.tos = "3"}), "invalid tos"},
      {"dscp 64", f({.dscp = "64"}), "invalid dscp"},
      {"bridge port with a blank", f({.in_bridge_port = "a b"}), "invalid in_bridge_port"},
      {"a bare ! on a mark", f({.packet_mark = "!"}), "invalid packet_mark \"!\": want a value after \"!\""},
      {"nat state other than the two", f({.connection_nat_state = {"srcnat", "both"}}),
       "invalid connection_nat_state \"both\""},
      // A mark is negated once; "!!x" once read as "not the mark !x".
      {"a mark negated twice", f({.packet_mark = "!!x"}), "invalid packet_mark \"!!x\""},
      {"a connection mark negated twice", f({.connection_mark = "!!x"}), "invalid connection_mark \"!!x\""},
      {"a routing mark negated twice", f({.routing_mark = "!!7"}), "invalid routing_mark \"!!7\""},
      // Interface lists that name no role.
      {"the list all", f({.in_interface_list = "all"}), "invalid in_interface_list \"all\": every interface is what"},
      {"the list none", f({.out_interface_list = "!none"}), "invalid out_interface_list \"!none\": a rule on no"},
      {"the list dynamic", f({.in_interface_list = "Dynamic"}), "invalid in_interface_list \"Dynamic\": this router"},
      {"a list of blanks", f({.in_interface_list = "   "}), "invalid in_interface_list"},
      {"a bridge port list all", f({.in_bridge_port_list = "all"}), "invalid in_bridge_port_list \"all\""},
      // A value cut at a control character never reaches a line.
      {"a NUL in an address", f({.dst_address = std::string("10.61.2.2\0", 10)}),
       "dst_address must not contain control characters"},
      {"a NUL after an address", f({.dst_address = std::string("10.61.1.2\0junk", 14)}),
       "dst_address must not contain control characters"},
      {"a line feed in a comment", f({.comment = "a\nb"}), "comment must not contain control characters"},
      {"a NUL in a list entry", f({.connection_state = {"established", std::string("new\0", 4)}}),
       "connection_state must not contain control characters"},
  };
  for (const auto& c : cases) {
    auto r = CheckFilterRule(c.rule);
    // An ASSERT, since the lines below read the error, which exists only when the check has
    // refused the rule.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr(c.refusal)) << c.name;
    // The kind marks the fault as being in the input, apart from failures of the host or of a
    // file.
    EXPECT_TRUE(r.error().Is(core::ErrorKind::kInvalid)) << c.name;
    // And such a rule, read from a file, never gives a line.
    EXPECT_THAT(test_support::CompiledLines(c.rule, kRoles), IsEmpty()) << c.name;
  }
  // A mangle rule's own refusals.
  for (const auto& [rule, refusal] : std::vector<std::pair<MangleRule, std::string>>{
           {{.id = "m", .chain = "prerouting", .action = "change-dscp"},
            "invalid new_dscp 0: change-dscp needs a new DSCP 1-63"},
           {{.id = "m", .chain = "prerouting", .action = "set-dscp"}, "invalid new_dscp 0: set-dscp needs"},
           {{.id = "m", .chain = "prerouting", .action = "mark-packet", .new_packet_mark = "!x"},
            "invalid new_packet_mark \"!x\": want a mark name or number: a mark that is set cannot be negated"},
           {{.id = "m", .chain = "prerouting", .action = "mark-packet", .new_packet_mark = "x\ny"},
            "new_packet_mark must not contain control characters"},
           {{.id = "m", .chain = "prerouting", .action = "accept", .protocol = "icmp", .ip_fragment = "yes"},
            "invalid ip_fragment \"yes\": connection tracking joins fragments before any rule sees them"},
           {{.id = "m", .chain = "prerouting", .action = "accept", .ip_fragment = "no"}, "invalid ip_fragment \"no\""},
       }) {
    // These rules all have a chain and an action, so the refusal has to come from the field under
    // test. A new_dscp that isn't set reads as 0, and 0 would clear the DSCP field, which is why
    // the message quotes 0 for a rule that never gave one.
    auto r = CheckMangleRule(rule);
    ASSERT_FALSE(r.has_value()) << refusal;
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr(refusal));
    // The mangle compiler has to keep to the same rule as the filter one: what the check refuses
    // gives no line.
    EXPECT_THAT(test_support::CompiledLines(rule, kRoles), IsEmpty()) << refusal;
  }
  // A mark that looks like a signed number is refused rather than hashed;
  // a negated number is a number.
  EXPECT_FALSE(CheckFilterRule(f({.packet_mark = "-5"})).has_value());
  // The "!" is taken off before the rest is judged, and what remains here is the plain number 7.
  EXPECT_TRUE(CheckFilterRule(f({.packet_mark = "!7"})).has_value());

  // The mangle-only fields without a match, and nat's share of the others.
  EXPECT_THAT(
      CheckMangleRule({.id = "m", .chain = "prerouting", .action = "accept", .hotspot = "auth"}).error().Message(),
      ::testing::HasSubstr("invalid hotspot"));
  // psd is shared by the tables, so nat has to refuse it as the filter rules above do.
  EXPECT_THAT(CheckNATRule({.id = "n", .chain = "srcnat", .action = "masquerade", .psd = "21"}).error().Message(),
              ::testing::HasSubstr("invalid psd"));
  // srcnat works in POSTROUTING, after the routing decision, so the MAC condition can't hold there
  // although its value is well formed.
  EXPECT_THAT(
      CheckNATRule({.id = "n", .chain = "srcnat", .action = "masquerade", .src_mac_address = "02:00:00:00:00:99"})
          .error()
          .Message(),
      ::testing::HasSubstr("known only before routing"));
}

// An empty chain or action once compiled to "-A FORWARD -j ACCEPT"
// (filter) or a masquerade (nat): every table refuses it.
TEST(Compiler, EveryTableNeedsAChainAndAnAction) {
  // Both fields are missing here and the message speaks of the chain, so the chain is checked
  // first. The next rule names a chain in order to get as far as the action.
  EXPECT_THAT(CheckFilterRule({.id = "f"}).error().Message(),
              ::testing::HasSubstr("invalid chain \"\": a filter rule needs a chain"));
  EXPECT_THAT(CheckFilterRule({.id = "f", .chain = "input"}).error().Message(),
              ::testing::HasSubstr("invalid action \"\": a filter rule needs an action"));
  // The action is given, so only the missing chain can be the reason; the mangle rule without a
  // chain further down is built the same way.
  EXPECT_THAT(CheckNATRule({.id = "n", .action = "masquerade"}).error().Message(),
              ::testing::HasSubstr("invalid chain \"\": a nat rule needs a chain"));
  EXPECT_THAT(CheckNATRule({.id = "n", .chain = "srcnat"}).error().Message(),
              ::testing::HasSubstr("invalid action \"\": a nat rule needs an action"));
  EXPECT_THAT(CheckMangleRule({.id = "m", .action = "accept"}).error().Message(),
              ::testing::HasSubstr("invalid chain \"\": a mangle rule needs a chain"));
  EXPECT_THAT(CheckMangleRule({.id = "m", .chain = "forward"}).error().Message(),
              ::testing::HasSubstr("invalid action \"\": a mangle rule needs an action"));
}

TEST(Compiler, DeclarationsAndSections) {
  // Each rule covers one way of needing a chain. f1 and f2 spell the same chain in different case
  // and must share one declaration. f3 jumps to it in a third spelling. f4 is disabled, yet its
  // target is still declared. f5 jumps to DROP, which in the filter table is a verdict and needs
  // no declaration. f6 has a blank in its chain name, so it can give neither a line nor a
  // declaration.
  std::vector<FilterRule> filter = {
      {.id = "f1", .chain = "Guest", .action = "accept"},
      {.id = "f2", .chain = "GUEST", .action = "drop"},
      {.id = "f3", .chain = "forward", .action = "jump", .jump_target = "guest"},
      {.id = "f4", .chain = "input", .action = "jump", .jump_target = "lan-in", .disabled = true},
      {.id = "f5", .chain = "input", .action = "jump", .jump_target = "DROP"},
      {.id = "f6", .chain = "bad chain", .action = "accept"},
  };
  // The same word as in f5, but in the nat table it is declared as a chain of its own. n2 is
  // disabled and its chain is built in, so it leaves no trace at all.
  std::vector<NATRule> nat = {
      {.id = "n1", .chain = "dstnat", .action = "jump", .jump_target = "drop"},
      {.id = "n2", .chain = "srcnat", .action = "masquerade", .disabled = true},
  };
  // Disabled as well: the payload has to hold the chain MY-CHAIN without any rule in it.
  std::vector<MangleRule> mangle = {{.id = "m1", .chain = "my-chain", .action = "accept", .disabled = true}};
  // The sections come out as mangle, nat, filter, whatever the order of the arguments.
  CompiledRuleset c = CompileRuleset(filter, nat, mangle, {});
  EXPECT_THAT(
      Lines(c.payload),
      ElementsAre("*mangle", ":PREROUTING ACCEPT [0:0]", ":INPUT ACCEPT [0:0]", ":FORWARD ACCEPT [0:0]",
                  ":OUTPUT ACCEPT [0:0]", ":POSTROUTING ACCEPT [0:0]", ":MY-CHAIN - [0:0]", "COMMIT", "*nat",
                  ":PREROUTING ACCEPT [0:0]", ":INPUT ACCEPT [0:0]", ":OUTPUT ACCEPT [0:0]",
                  ":POSTROUTING ACCEPT [0:0]", ":DROP - [0:0]", "-A PREROUTING -m comment --comment \"id:n1\" -j DROP",
                  "COMMIT", "*filter", ":INPUT ACCEPT [0:0]", ":FORWARD ACCEPT [0:0]", ":OUTPUT ACCEPT [0:0]",
                  ":GUEST - [0:0]", ":LAN-IN - [0:0]", "-A GUEST -m comment --comment \"id:f1\" -j ACCEPT",
                  "-A GUEST -m comment --comment \"id:f2\" -j DROP",
                  "-A FORWARD -m comment --comment \"id:f3\" -j GUEST",
                  "-A INPUT -m comment --comment \"id:f5\" -j DROP", "COMMIT"));
  // Each line knows its rule; the declaration belongs to the rule that first needed it.
  ASSERT_EQ(c.line_ids.size(), Lines(c.payload).size());
  // Index 6 is :MY-CHAIN, after the table line and the five built-in chains. Index 13 is :DROP in
  // nat, and 20 and 21 are :GUEST and :LAN-IN in filter. GUEST belongs to f1 although f2 and f3
  // need it too.
  EXPECT_EQ(c.line_ids[6], "m1");
  EXPECT_EQ(c.line_ids[13], "n1");
  EXPECT_EQ(c.line_ids[20], "f1");
  EXPECT_EQ(c.line_ids[21], "f4");
  // Lines that no rule asked for, such as the table names, carry an empty id.
  EXPECT_EQ(c.line_ids[0], "");
  // f6 is reported by id rather than silently lost. The disabled rules are not in this list, as
  // being switched off isn't a fault.
  ASSERT_EQ(c.malformed.size(), 1U);
  EXPECT_EQ(c.malformed[0].first, "f6");

  // Left-out rules contribute nothing, declarations included.
  CompiledRuleset without = CompileRuleset(filter, nat, mangle, {}, {"f1", "f2", "f3", "f4", "m1", "n1"});
  // The 18 bare lines plus the line of f5. f6 stays malformed and n2 disabled, so neither adds
  // anything, and the chains GUEST, LAN-IN, MY-CHAIN and nat's DROP go along with the rules that
  // needed them.
  EXPECT_EQ(Lines(without.payload).size(), 19U);
}

TEST(Compiler, ReferencesOfEnabledWellFormedRules) {
  // f2 is disabled, so the list "off" must not show up. f3 doesn't match on a list but adds to
  // one, and that counts as a reference too, since iptables refuses a rule whose set doesn't
  // exist.
  std::vector<FilterRule> filter = {
      {.id = "f1", .chain = "forward", .action = "accept", .src_address_list = "!blocked", .dst_geoip = "gr"},
      {.id = "f2", .chain = "forward", .action = "accept", .src_address_list = "off", .disabled = true},
      {.id = "f3", .chain = "forward", .action = "add-dst-to-address-list", .address_list = "seen"},
  };
  std::vector<MangleRule> mangle = {
      {.id = "m1", .chain = "forward", .action = "accept", .dst_address_list = "geo:eu", .src_geoip = "!geo:de"}};
  CompiledRuleset c = CompileRuleset(filter, {}, mangle, {});
  // The order is that of the sections, mangle before filter. References keep their "!" and their
  // "geo:" as written, and an address list field that names a country stays among the list
  // references.
  EXPECT_THAT(c.list_references, ElementsAre("geo:eu", "!blocked", "seen"));
  // These come from the geoip fields only, which is why "geo:eu" is absent here.
  EXPECT_THAT(c.geo_references, ElementsAre("!geo:de", "gr"));
}

// What the listings show of each applied rule: its first line's words
// without the chain and its comment, whatever other lines it has.
TEST(Compiler, HostWordsOfEachAppliedRule) {
  std::vector<FilterRule> filter = {
      // A log line comes first, with a comment of its own.
      {.id = "logged", .chain = "forward", .action = "drop", .protocol = "tcp", .dst_port = "22", .log = true},
      // One line per interface of the list: the first one speaks.
      {.id = "lan", .chain = "input", .action = "accept", .in_interface_list = "LAN"},
      // The leave-out chain reads as one line.
      {.id = "notlan", .chain = "forward", .action = "drop", .in_interface_list = "!LAN"},
      {.id = "off", .chain = "forward", .action = "drop", .disabled = true},
  };
  // The jump to a stop chain reads as the setting and the accept.
  std::vector<MangleRule> mangle = {
      {.id = "m", .chain = "prerouting", .action = "mark-routing", .new_routing_mark = "7", .protocol = "icmp"}};
  // The roles are needed for the two rules with an interface list; without them LAN would name no
  // interface and those rules would give no line.
  const CompiledRuleset c = CompileRuleset(filter, {}, mangle, kRoles);
  // The whole map is compared, so the disabled rule "off" has to be missing and not just empty.
  // "logged" skips its LOG line and shows the verdict. "lan" shows ether2, the first of the list
  // by name. "notlan" joins both negated interfaces, because a packet has to come from neither.
  // "m" keeps the conditions of its jump line and takes the targets from its stop chain.
  EXPECT_EQ(HostWords(c), (std::map<std::string, std::string, std::less<>>{
                              {"lan", "-i ether2 -j ACCEPT"},
                              {"logged", "-p tcp --dport 22 -j DROP"},
                              {"m", "-p icmp -j MARK --set-mark 7 -j ACCEPT"},
                              {"notlan", "! -i ether2 ! -i ether3 -j DROP"},
                          }));
}

// AppendMatchCriteria is tested directly, without a chain, comment or target around it. It adds
// words to the line it is given and returns the protocol it settled on, which may differ from the
// one passed in.
TEST(MatchCriteria, WordsInFixedOrder) {
  // Declared outside the cases because MatchInputs holds a pointer to it, so it has to live as
  // long as they do. The mixed case of the entries shows that states are upper-cased.
  const std::vector<std::string> states{"established", "Related"};
  struct Case {
    const char* name;
    MatchInputs in;
    // Begins with a blank unless it is empty, as the words are appended straight after the chain
    // name.
    std::string words;
    std::string proto;
  };
  // "ALL" with a port can't stay as it is, because ports need a protocol, so it becomes tcp. A
  // port beside icmp is left out at this level; refusing such a rule is the work of the check
  // before it. In the last case the order is addresses, protocol and ports, interfaces, states,
  // marks, address lists and then countries, with source before destination in each pair.
  const std::vector<Case> cases = {
      {"all with a port is tcp", {.protocol = "ALL", .dst_port = "443"}, " -p tcp --dport 443", "tcp"},
      {"icmp takes no port", {.protocol = "icmp", .dst_port = "8"}, " -p icmp", "icmp"},
      {"udp port list", {.protocol = "udp", .src_port = "53,67"}, " -p udp -m multiport --sports 53,67", "udp"},
      {"nothing", {}, "", ""},
      {"negations", {.src_address = "!10.0.0.0/8", .in_interface = "!ether1"}, " ! -s 10.0.0.0/8 ! -i ether1", ""},
      {"states", {.connection_state = &states}, " -m conntrack --ctstate ESTABLISHED,RELATED", ""},
      {"negated list", {.src_address_list = "!blocked"}, " -m set ! --match-set nv_blocked src", ""},
      {"order never follows the inputs",
       {.src_address = "10.0.0.1", .connection_mark = "vpn", .dst_geoip = "gr"},
       " -s 10.0.0.1 -m connmark --mark 26751 -m set --match-set nv_geo_GR dst",
       ""},
      {"everything",
       {.src_address = "1.1.1.1",
        .dst_address = "2.2.2.2",
        .protocol = "TCP",
        .src_port = "1-2",
        .dst_port = "80,443",
        .in_interface = "a",
        .out_interface = "b",
        .connection_state = &states,
        .connection_mark = "1",
        .routing_mark = "2",
        .src_address_list = "x",
        .dst_address_list = "!y z",
        .src_geoip = "!geo:gr",
        .dst_geoip = "eu"},
       " -s 1.1.1.1 -d 2.2.2.2 -p tcp --sport 1:2 -m multiport --dports 80,443 -i a -o b -m conntrack --ctstate "
       "ESTABLISHED,RELATED -m connmark --mark 1 -m mark --mark 2 -m set --match-set nv_x src -m set ! "
       "--match-set nv_y_z dst -m set ! --match-set nv_geo_GR src -m set --match-set nv_geo_EU dst",
       "tcp"},
  };
  for (const auto& c : cases) {
    // A fresh line for each case, so that it ends up holding only the words of that case.
    std::string line;
    EXPECT_EQ(AppendMatchCriteria(line, c.in), c.proto) << c.name;
    EXPECT_EQ(line, c.words) << c.name;
  }
}

TEST(MatchCriteria, MarkNumbers) {
  // A plain number stands for itself and any other name is hashed, always to the same value, since
  // marks set by one rule are matched by another and both have to arrive at the same number. "-5"
  // counts as a name here and gives 27279, although the check refuses it in a rule. An empty name
  // gives 0, the same as "0".
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"vpn", 26751}, {"isp1", 34186}, {"tp", 141}, {"7", 7}, {"0", 0}, {"-5", 27279}, {"", 0}};
  for (const auto& [name, id] : cases) {
    EXPECT_EQ(MarkNameToID(name), id) << name;
  }
  // Beyond 64 bits a number is a name: hashed into 100-64999.
  EXPECT_GE(MarkNameToID("99999999999999999999"), 100);
  EXPECT_LE(MarkNameToID("99999999999999999999"), 64999);
}

TEST(MatchCriteria, InterfaceCombinations) {
  using P = std::pair<std::string, std::string>;
  // The arguments after the roles are the in interface, the in list, the out interface and the out
  // list. The role is compared without regard to case, and an unused side stays an empty string in
  // each pair.
  EXPECT_THAT(GetInterfaceCombinations(kRoles, "", "lan", "", ""), ElementsAre(P{"ether2", ""}, P{"ether3", ""}));
  EXPECT_THAT(GetInterfaceCombinations(kRoles, "ether5", "LAN", "", ""), ElementsAre(P{"ether5", ""}));
  // No interface given at all still yields one pair of empty strings. A rule without interfaces
  // needs that pair, as it gives one line per pair and would otherwise vanish.
  EXPECT_THAT(GetInterfaceCombinations(kRoles, "", "", "", ""), ElementsAre(P{"", ""}));
  // A list of blanks is not the same as no list: it names no role and so gives no pair. Treating
  // it as empty would turn the rule into one for every interface.
  EXPECT_THAT(GetInterfaceCombinations(kRoles, "", "   ", "", ""), IsEmpty());
  EXPECT_THAT(GetInterfaceCombinations({}, "", "LAN", "", ""), IsEmpty());
  // Two in and three out interfaces give 2 x 3 = 6 pairs. The in interface changes slowest, so all
  // pairs of "a" come before those of "b".
  InterfaceRoles six{{"a", "in"}, {"b", "in"}, {"x", "out"}, {"y", "out"}, {"z", "out"}};
  EXPECT_THAT(GetInterfaceCombinations(six, "", "in", "", "out"),
              ElementsAre(P{"a", "x"}, P{"a", "y"}, P{"a", "z"}, P{"b", "x"}, P{"b", "y"}, P{"b", "z"}));
  // A name in the metadata that is no interface name never reaches a line.
  EXPECT_THAT(ResolveInterfaceList(kRoles, "LAN"), ElementsAre("ether2", "ether3"));
}

TEST(SetNames, ListAndCountryReferences) {
  // Both functions drop a leading "!" and accept "geo:gr", for which they agree on nv_geo_GR, so a
  // country named in an address list field uses the same set as one in a geoip field. They differ
  // in the rest: the list name turns a blank into an underscore and keeps the case, while the
  // country name is upper-cased and keeps the blank. This is why "geo_gr" gives nv_geo_gr in one
  // and nv_geo_GR in the other.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // reference, GetIPSetName, GetGeoIPSetName
      {"blocked", "nv_blocked", "nv_geo_BLOCKED"},
      {"my list", "nv_my_list", "nv_geo_MY LIST"},
      {"!trusted", "nv_trusted", "nv_geo_TRUSTED"},
      {"geo:gr", "nv_geo_GR", "nv_geo_GR"},
      {"geo_GR", "nv_geo_GR", "nv_geo_GR"},
      {"geo_gr", "nv_geo_gr", "nv_geo_GR"},
      {"eu", "nv_eu", "nv_geo_EU"},
      {"", "", ""},
  };
  for (const auto& [ref, list, geo] : cases) {
    EXPECT_EQ(GetIPSetName(ref), list) << ref;
    EXPECT_EQ(GetGeoIPSetName(ref), geo) << ref;
  }
}

TEST(Compiler, FailingLineOfTheRestoreMessage) {
  // The address and the version also hold digits; only the number that follows the word "line"
  // counts, here with a colon between the two.
  EXPECT_EQ(FailingLine("iptables-restore v1.8.9 (nf_tables): host/network `1.2.3.400' not found\n"
                        "Error occurred at line: 19\nTry `iptables-restore -h' ..."),
            19);
  // The second form, without a colon before the number and at the start of a text line.
  EXPECT_EQ(FailingLine("iptables-restore v1.8.9 (nf_tables): \nline 7: RULE_APPEND failed (Invalid argument): rule"),
            7);
  // ipset words its errors in the same way, so the one function serves both tools.
  EXPECT_EQ(FailingLine("ipset v7.17: Error in line 2: The value of the CIDR parameter"), 2);
  // 0 means that no line is named. It can't be mistaken for a real one, as these messages count
  // from 1.
  EXPECT_EQ(FailingLine("iptables-restore: unable to initialize table 'nat'"), 0);
  // "line" has to be a word of its own; the end of "newline" doesn't count.
  EXPECT_EQ(FailingLine("newline 5"), 0);
}

// Where the host commits table by table, the tables before the refused line
// went in: those that differ from the previous payload are given back, all of
// them when the refusal names no line.
TEST(RollbackPayload, GivesBackTheCommittedTablesThatChanged) {
  const std::string before =
      "*mangle\n:PREROUTING ACCEPT [0:0]\nCOMMIT\n"  // lines 1-3
      "*nat\n:POSTROUTING ACCEPT [0:0]\n-A POSTROUTING -o a -j MASQUERADE\nCOMMIT\n"
      "*filter\n:INPUT ACCEPT [0:0]\nCOMMIT\n";
  // Each table differs from the one before: mangle and filter have a rule more and nat uses
  // another interface. The line numbers of a refusal count in this payload, not in the previous
  // one.
  const std::string after =
      "*mangle\n:PREROUTING ACCEPT [0:0]\n-A PREROUTING -j ACCEPT\nCOMMIT\n"          // lines 1-4
      "*nat\n:POSTROUTING ACCEPT [0:0]\n-A POSTROUTING -o b -j MASQUERADE\nCOMMIT\n"  // 5-8
      "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -j DROP\nCOMMIT\n";                     // 9-12
  // The three sections of the previous payload, each complete from its table name to its COMMIT,
  // as a rollback has to hand them to iptables-restore.
  const std::string old_mangle = "*mangle\n:PREROUTING ACCEPT [0:0]\nCOMMIT\n";
  const std::string old_nat = "*nat\n:POSTROUTING ACCEPT [0:0]\n-A POSTROUTING -o a -j MASQUERADE\nCOMMIT\n";
  const std::string old_filter = "*filter\n:INPUT ACCEPT [0:0]\nCOMMIT\n";
  struct Case {
    const char* name;
    std::string failed;
    // Counted from 1, with 0 when the message named no line, just as FailingLine returns it.
    int line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"refused in the first table: nothing went in", after, 3, ""},
      {"refused in the second: the first goes back", after, 7, old_mangle},
      {"refused at the last COMMIT: the two before go back", after, 12, old_mangle + old_nat},
      {"no line named: every changed table goes back", after, 0, old_mangle + old_nat + old_filter},
      {"an unchanged table is not restored",
       before.substr(0, before.find("*filter")) + after.substr(after.find("*filter")), 11, ""},
  };
  for (const auto& c : cases) {
    // The refused payload comes first and the previous one second. Both are strings, so swapping
    // them would compile and would give back the tables that were just refused.
    EXPECT_EQ(RollbackPayload(c.failed, before, c.line), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quenzo::firewall
