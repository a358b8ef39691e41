// The /ip firewall menus per role, over the real firewall manager on a
// recording runner that takes every payload.
#include "firewall/shell_commands.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/executor.h"
#include "cli/output.h"
#include "firewall/geoip_manager_access.h"
#include "firewall/new_firewall_manager.h"
#include "host/settings_file.h"
#include "testing/fake_runner.h"
#include "testing/shell.h"
#include "testing/temp_dir.h"

namespace quenzo::firewall {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using cli::GreenLine;
using cli::RedLine;
using cli::YellowLine;
using cli::testing::kAdmin;
using cli::testing::kOperator;
using cli::testing::kViewer;
using cli::testing::LineCase;
using cli::testing::Plain;

// No zone is ever served.
class NoZones final : public ZoneSource {
 public:
  // The answer is a successful Result that carries a 404 status and an empty body, so the GeoIP
  // code sees a server that replied without a zone, not a fetch that failed.
  core::Result<ZoneResponse> Fetch(std::string_view, std::stop_token) override {
    return ZoneResponse{.status = 404, .body = {}};
  }
};

// One shell over one firewall manager, with its own temporary folder and runner, so two Menus
// share no rules. Members are destroyed in reverse order of declaration: exec first, then fw, then
// the runner and the folder they were given. Although exec is declared after the constructor, it
// already exists when the constructor body runs, while fw is null until the body fills it.
struct Menus : cli::testing::Shell<Menus> {
  testutil::TempDir dir{"quenzo-firewall-shell"};
  host::FakeRunner runner;
  std::unique_ptr<FirewallManager> fw;

  // stored: settings files (filter.json, ...) in place before the start;
  // host: what the host answers, scripted before the start.
  explicit Menus(const std::vector<std::pair<std::string, std::string>>& stored = {},
                 const std::function<void(host::FakeRunner&)>& host = {}) {
    // An empty std::function tests false here; calling it would throw, and most tests pass none.
    if (host) {
      host(runner);
    }
    // The writes use EXPECT, as the ASSERT macros return from the function and cannot be used in a
    // constructor. A failed write is therefore reported, but the setup carries on.
    for (const auto& [file, content] : stored) {
      EXPECT_TRUE(host::WriteFileAtomic(dir / "firewall" / file, content, 0600, 0755));
    }
    // With no interfaces in the metadata, no interface has the role WAN.
    // PrintShowsWhatEachRuleMatches depends on this for its default masquerade rule, which has to
    // show up as not applied.
    EXPECT_TRUE(host::WriteFileAtomic(dir / "metadata.json", R"({"interfaces":{}})", 0644));
    // This zone has to be on disk before the manager starts, since NoZones answers each fetch with
    // a 404.
    EXPECT_TRUE(host::WriteFileAtomic(dir / "geoip" / "zones" / "gr.zone", "192.0.2.0/25\n", 0644, 0755));
    fw = NewFirewallManager(
        runner, FirewallOptions{.folder = dir / "firewall", .metadata_path = (dir / "metadata.json").string()},
        GeoIPOptions{.folder = dir / "geoip", .source = std::make_shared<NoZones>()});
    // Waits for the GeoIP startup task before the commands are registered, so that no test line
    // runs alongside it and the outcome does not hang on timing.
    GeoIPManagerTestAccess::WaitForStartupTask(*fw->GeoIP());
    AddShellCommands(exec, *fw);
  }
  // The destructor body runs before any member is destroyed, so the GeoIP manager is stopped while
  // the runner, the folder and the executor still exist.
  ~Menus() { fw->GeoIP()->Stop(); }
  cli::Executor exec;  // last: it goes before what its rows use
};

// The rows also pin the order of the checks. A viewer who types "nat frob" is denied, while an
// admin who types "filter frob" gets the usage line, so the role is checked before the verb. An
// unknown table such as "raw" is reported as unknown even to a viewer.
TEST(FirewallMenuTest, LinesPerRole) {
  // Only filter and nat use this longer wording; the mangle and address-list rows expect the plain
  // "Permission denied".
  const std::string denied = RedLine("Permission denied: viewer role cannot modify firewall");
  const std::vector<LineCase> cases = {
      {"/ip firewall", kViewer, YellowLine("Firewall subsystem. Available: filter, nat, mangle, address-list")},
      {"/ip firewall raw", kViewer, RedLine("Unknown firewall table: raw")},
      {"/ip firewall filter add chain=input action=drop", kViewer, denied},
      {"/ip firewall nat frob", kViewer, denied},
      {"/ip firewall mangle add chain=forward action=accept", kViewer, RedLine("Permission denied")},
      {"/ip firewall address-list remove x", kViewer, RedLine("Permission denied")},
      {"/ip firewall filter frob", kAdmin, RedLine("Usage: /ip firewall filter [print|add|remove|enable|disable]")},
      {"/ip firewall mangle enable x", kAdmin, RedLine("Usage: /ip firewall mangle [print|add|remove]")},
      {"/ip firewall address-list disable x", kAdmin, RedLine("Usage: /ip firewall address-list [print|add|remove]")},
      {"/ip firewall filter add chain=input", kAdmin,
       RedLine("Usage: /ip firewall filter add chain=<input|forward|output> action=<accept|drop|reject> "
               "[protocol=...] [dst-port=...]")},
      {"/ip firewall nat add action=masquerade", kAdmin,
       RedLine("Usage: /ip firewall nat add chain=<srcnat|dstnat> action=<masquerade|dst-nat|src-nat> "
               "[out-interface=...] [to-addresses=...]")},
      {"/ip firewall mangle add chain=forward", kAdmin, RedLine("Usage: /ip firewall mangle add chain=... action=...")},
      {"/ip firewall address-list add list=blocked", kAdmin,
       RedLine("Usage: /ip firewall address-list add list=<name> address=<cidr> [comment=...]")},
      {"/ip firewall filter remove", kAdmin, RedLine("Usage: /ip firewall filter remove <id>")},
      {"/ip firewall nat disable", kAdmin, RedLine("Usage: /ip firewall nat disable <id>")},
      {"/ip firewall filter enable nosuch", kAdmin, "\x1b[31mError: rule not found\x1b[0m\n"},
      {"/ip firewall filter add chain=input action=drop protocol=tcp dst-port=23 comment=no-telnet", kOperator,
       GreenLine("Firewall filter rule added.")},
      {"/ip firewall filter add chain=input action=drop dst-port=23-", kAdmin,
       "\x1b[31mError adding filter rule: invalid dst_port \"23-\": want ports 1-65535 or ranges a-b, separated by "
       "commas, at most 15 ports (a range counts two)\x1b[0m\n"},
      {"/ip firewall nat add chain=srcnat action=masquerade out-interface=eth0", kAdmin,
       GreenLine("Firewall NAT rule added.")},
      {"/ip firewall mangle add chain=forward action=accept comment=m", kAdmin, GreenLine("Mangle rule added.")},
      {"/ip firewall address-list add list=blocked address=192.0.2.0/24", kAdmin,
       GreenLine("Added 192.0.2.0/24 to address list blocked.")},
      // The add takes every field the API takes, and refuses the same.
      {"/ip firewall filter add chain=input action=drop src-mac-address=02:00:00:00:00:99 "
       "connection-state=new,invalid ttl=less-than:10",
       kAdmin, GreenLine("Firewall filter rule added.")},
      {"/ip firewall nat add chain=dstnat action=dst-nat to-addresses=10.0.0.2 limit=10,5", kAdmin,
       GreenLine("Firewall NAT rule added.")},
      {"/ip firewall mangle add chain=prerouting action=accept nth=2,1", kAdmin, GreenLine("Mangle rule added.")},
      {"/ip firewall filter add chain=input action=drop layer7-protocol=http", kAdmin,
       "\x1b[31mError adding filter rule: invalid layer7_protocol \"http\": this router's firewall has no match that "
       "enforces it; clear the field to save the rule\x1b[0m\n"},
      {"/ip firewall mangle add chain=prerouting action=accept hotspot=auth", kAdmin,
       "\x1b[31mError: invalid hotspot \"auth\": this router's firewall has no match that enforces it; clear the "
       "field to save the rule\x1b[0m\n"},
      {"/ip firewall nat add chain=srcnat action=masquerade frobnicate=1", kAdmin,
       "\x1b[31mUnknown parameter \"frobnicate\" for /ip firewall nat add (it takes chain=, action="
       ", out-interface=, to-addresses=, to-ports=, comment=, src-address=, dst-address=, protocol="
       ", src-port=, dst-port=, in-interface=, src-address-list=, dst-address-list=, src-geoip="
       ", dst-geoip=, any-port=, in-interface-list=, out-interface-list=, packet-mark="
       ", connection-mark=, routing-mark=, connection-type=, layer7-protocol=, content="
       ", connection-bytes=, connection-rate=, pcc=, src-mac-address=, out-bridge-port="
       ", in-bridge-port=, in-bridge-port-list=, out-bridge-port-list=, ipsec-policy="
       ", ingress-priority=, priority=, dscp=, tcp-mss=, tos=, packet-size=, random=, icmp-options="
       ", ipv4-options=, ttl=, time=, days=, limit=, dst-limit=, psd=, log=, log-prefix=, jump-target="
       ", address-list=, address-list-timeout=).\n\x1b[0m"},
  };
  // Menus is passed as a type, not an object, so the helper has to construct it without arguments.
  // That works because both constructor parameters have defaults, and a new parameter needs one
  // too.
  cli::testing::ExpectLinesEachFresh<Menus>(cases);
}

// A stored rule the firewall never applies (a condition or an action it
// cannot carry out, from a file of an earlier version or edited by hand) is
// flagged in every table's print, with the reason the API listing gives.
TEST(FirewallMenuTest, PrintMarksRulesThatAreNotApplied) {
  Menus m(
      {{"filter.json", R"([{"id":"web","chain":"forward","action":"accept","protocol":"tcp","dst_port":"80"},)"
                       R"({"id":"l7","chain":"forward","action":"drop","layer7_protocol":"http","disabled":true}])"},
       {"nat.json", R"([{"id":"fwd","chain":"dstnat","action":"dst-nat","dst_port":"80","protocol":"tcp"}])"},
       {"mangle.json", R"([{"id":"spy","chain":"prerouting","action":"sniff-tzsp","sniff_target":"10.0.0.9"},)"
                       R"({"id":"mk","chain":"prerouting","action":"mark-packet","new_packet_mark":"7"}])"},
       {"address_lists.json", R"([{"id":"ok","name":"blocked","address":"192.0.2.1"},)"
                              R"({"id":"cut","name":"blocked","address":"192.0.2.2","comment":"a\u0007b"}])"}});
  // For each menu, want holds the flagged row and the reason line below the table, and applied
  // holds the ids whose rows must carry no flag.
  struct Case {
    const char* menu;
    std::vector<std::string> want;  // regexes, in this order
    std::vector<std::string> applied;
  };
  // The flags sit in fixed columns after the line start: X for disabled in the second, ! for not
  // applied in the third. The l7 rule is both, so its row begins " X!", while fwd, spy and cut are
  // enabled and begin "  !". A disabled rule thus still gets its reason printed.
  const std::vector<Case> cases = {
      {"/ip firewall filter",
       {"\n X! +forward +drop .* l7 *\n",
        "\n! l7 is not applied: invalid layer7_protocol \"http\": this router's firewall has no match that enforces "
        "it; clear the field to save the rule\n"},
       {"web"}},
      {"/ip firewall nat",
       {"\n  ! +dstnat +dst-nat .* fwd *\n",
        "\n! fwd is not applied: invalid to_addresses \"\": dst-nat needs an address to forward to\n"},
       {}},
      {"/ip firewall mangle",
       {"\n  ! +prerouting +sniff-tzsp .* spy *\n",
        "\n! spy is not applied: invalid action \"sniff-tzsp\": this router's firewall cannot copy packets to a "
        "capture host\n"},
       {"mk"}},
      // An entry left out of its set says so, as a rule does.
      {"/ip firewall address-list",
       {"\n  ! +blocked +192\\.0\\.2\\.2 .* cut *\n",
        "\n! cut is not applied: comment must not contain control characters\n"},
       {"ok"}},
  };
  // Each menu is run without a verb, which prints the table, and as a viewer, since reading needs
  // no right to modify.
  for (const auto& c : cases) {
    const std::string table = Plain(m.Run(c.menu, kViewer));
    for (const auto& w : c.want) {
      EXPECT_THAT(table, ContainsRegex(w)) << c.menu << "\n" << table;
    }
    for (const auto& id : c.applied) {
      // The pattern wants at least four spaces before the chain or list name, which leaves both
      // flag columns blank. A row that begins "  ! " cannot start this match, because its third
      // character is not a space.
      EXPECT_THAT(table, ContainsRegex("\n    +[a-z]+ .* " + id + " *\n")) << c.menu << "\n" << table;
      EXPECT_THAT(table, ::testing::Not(HasSubstr("! " + id + " is not applied"))) << c.menu;
    }
  }
}

// A rule the host refused is flagged and its reason follows, as the
// listing gives it.
TEST(FirewallMenuTest, PrintMarksRulesTheHostRefused) {
  // Unlike the rules in the test above, the bad rule here gets past the manager's own checks and
  // into the payload, so the reason has to come from the host's output.
  Menus m({{"filter.json",
            R"([{"id":"web","chain":"forward","action":"accept","protocol":"tcp","dst_port":"80"},)"
            R"({"id":"bad","chain":"input","action":"reject","reject_with":"tcp-reset","protocol":"udp"}])"}},
          [](host::FakeRunner& runner) {
            // Stands in for a host that rejects a tcp-reset rule. It judges each payload by its
            // content, not by how many calls came before, so a payload without that rule gets the
            // untouched result however often the manager loads its rules.
            runner.Expect("iptables-restore").Calls([](const host::Command& c) -> core::Result<host::CommandResult> {
              host::CommandResult r;
              // A command without input counts as an empty payload, and the loop below does not
              // run. The temporary string lives as long as the reference bound to it.
              const std::string& payload = c.input.value_or("");
              int line = 1;
              for (std::size_t pos = 0; pos < payload.size(); ++line) {
                // Each payload line ends in a newline, the last one included: after it, end + 1
                // equals payload.size() and the loop stops.
                const std::size_t end = payload.find('\n', pos);
                if (payload.substr(pos, end - pos).find("tcp-reset") != std::string::npos) {
                  // The number has to be the rule's real place in the payload, as the chain named
                  // in the message does not say which rule was refused.
                  r.output = "iptables-restore v1.8.9 (nf_tables): \nline " + std::to_string(line) +
                             ": RULE_APPEND failed (Invalid argument): rule in chain INPUT\n";
                  r.exit_code = 4;
                  // Stops at the first offending line, so one run reports one refusal.
                  break;
                }
                pos = end + 1;
              }
              return r;
            });
          });
  const std::string table = Plain(m.Run("/ip firewall filter", kViewer));
  EXPECT_THAT(table, ContainsRegex("\n  ! +input +reject .* bad *\n")) << table;
  // The printed reason keeps the host's text from RULE_APPEND on; the version banner and the "line
  // N:" prefix are gone, as a payload line number means nothing to the reader of the table.
  EXPECT_THAT(table, HasSubstr("\n! bad is not applied: refused by the host: RULE_APPEND failed (Invalid argument): "
                               "rule in chain INPUT\n"))
      << table;
  // One refused rule must not take the others with it: web keeps blank flag columns.
  EXPECT_THAT(table, ContainsRegex("\n    +forward +accept .* web *\n")) << table;
}

// print gives what the host matches of each rule, in the words of the API
// listing; print detail every field a rule holds, and what the host holds
// of it or why it holds nothing.
TEST(FirewallMenuTest, PrintShowsWhatEachRuleMatches) {
  // No files are stored, so the manager starts with its default rules: two in filter and the
  // masquerade in nat.
  Menus m;
  ASSERT_EQ(m.Run("/ip firewall filter add chain=input action=drop protocol=tcp dst-port=22 "
                  "src-address=!10.0.0.0/8 connection-state=new comment=ssh"),
            GreenLine("Firewall filter rule added."));
  const std::string filter = Plain(m.Run("/ip firewall filter print", kViewer));
  // The two default rules accept what is established or related, never
  // everything.
  EXPECT_THAT(filter, ContainsRegex("\n +input +accept +-m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT "
                                    "+defconf: accept established,related +filter-"))
      << filter;
  EXPECT_THAT(filter, ContainsRegex("\n +forward +accept +-m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT "
                                    "+defconf: accept established,related forward +filter-"))
      << filter;
  EXPECT_THAT(filter, ContainsRegex("\n +input +drop +tcp +!10\\.0\\.0\\.0/8 +22 +! -s 10\\.0\\.0\\.0/8 -p tcp "
                                    "--dport 22 -m conntrack --ctstate NEW -j DROP +ssh +filter-"))
      << filter;

  const std::string detail = Plain(m.Run("/ip firewall filter print detail", kViewer));
  // The added rule follows the two defaults, so its row number is 2, counted from 0, while its
  // order is 3. Fields left unset, such as ttl, are absent between the set ones, but log, disabled
  // and the counters are printed even when false or zero.
  EXPECT_THAT(detail, ContainsRegex("\n 2 +id=filter-[0-9]+ order=3 chain=input action=drop "
                                    "src-address=!10\\.0\\.0\\.0/8 protocol=tcp dst-port=22 connection-state=new "
                                    "log=false comment=ssh disabled=false packets=0 bytes=0\n"
                                    "      host: ! -s 10\\.0\\.0\\.0/8 -p tcp --dport 22 -m conntrack --ctstate NEW "
                                    "-j DROP\n"))
      << detail;
  // A value with spaces is put in quotes, whereas comment=ssh above stands bare. A list is joined
  // with commas, in the form the add command takes.
  EXPECT_THAT(detail, HasSubstr(" connection-state=established,related log=false "
                                "comment=\"defconf: accept established,related\" disabled=false"));

  // The default masquerade has no WAN interface here: no summary, and the
  // detail says why.
  const std::string nat = Plain(m.Run("/ip firewall nat print", kViewer));
  // The summary column holds "-" when the host has nothing of the rule, and the ! flag tells this
  // apart from a rule that is merely disabled.
  EXPECT_THAT(nat, ContainsRegex("\n  ! +srcnat +masquerade +- +defconf: masquerade outgoing traffic to WAN +nat-"))
      << nat;
  const std::string nat_detail = Plain(m.Run("/ip firewall nat print detail", kViewer));
  EXPECT_THAT(nat_detail, HasSubstr(" out-interface-list=WAN "));
  EXPECT_THAT(nat_detail, HasSubstr("\n      not applied: out_interface_list WAN: no interface has the role WAN, so "
                                    "the rule matches nothing\n"));
}

TEST(FirewallMenuTest, RulesAreListedWithTheIdsTheVerbsTake) {
  Menus m;
  ASSERT_EQ(m.Run("/ip firewall filter add chain=input action=drop protocol=tcp dst-port=23 comment=no-telnet"),
            GreenLine("Firewall filter rule added."));
  std::string id;
  // The reply to the add does not give the new id, so it is looked up in the manager by the
  // comment, which no default rule shares.
  for (const auto& r : m.fw->ListFilterRules()) {
    if (r.comment == "no-telnet") {
      id = r.id;
    }
  }
  // Stops here if the rule was not found, as the commands and patterns below are all built from
  // the id.
  ASSERT_FALSE(id.empty());
  const std::string table = Plain(m.Run("/ip firewall filter", kViewer));
  EXPECT_THAT(table, HasSubstr(" FLAGS  CHAIN "));
  EXPECT_THAT(table, ContainsRegex("  +input +drop +tcp +23 +-p tcp --dport 23 -j DROP +no-telnet +" + id + " "));
  EXPECT_EQ(m.Run("/ip firewall filter disable " + id), GreenLine("Filter rule " + id + " disabled."));
  // Disabling takes the rule off the host, so the summary turns from "-p tcp --dport 23 -j DROP"
  // into "-", while the X flag and the fields stay. This has to be read before the remove below
  // deletes the row.
  EXPECT_THAT(Plain(m.Run("/ip firewall filter")), ContainsRegex(" X +input +drop +tcp +23 +- +no-telnet"));
  EXPECT_EQ(m.Run("/ip firewall filter remove " + id), GreenLine("Filter rule " + id + " removed."));

  // Conditions given in the shell are stored as the API would store them.
  ASSERT_EQ(m.Run("/ip firewall filter add chain=forward action=drop src-mac-address=02:00:00:00:00:99 "
                  "connection-state=new,invalid comment=mac"),
            GreenLine("Firewall filter rule added."));
  // Without this flag the test would pass if the rule were missing, since the checks in the loop
  // would never run.
  bool found = false;
  for (const auto& r : m.fw->ListFilterRules()) {
    if (r.comment == "mac") {
      found = true;
      EXPECT_EQ(r.src_mac_address, "02:00:00:00:00:99");
      // The comma-separated text is split when stored: "new,invalid" becomes two elements, in the
      // order typed.
      EXPECT_THAT(r.connection_state, ::testing::ElementsAre("new", "invalid"));
    }
  }
  EXPECT_TRUE(found);

  ASSERT_EQ(m.Run("/ip firewall mangle add chain=forward action=accept comment=m"), GreenLine("Mangle rule added."));
  // A rule with no conditions is summed up by its target alone.
  EXPECT_THAT(Plain(m.Run("/ip firewall mangle")), ContainsRegex("forward +accept +true +-j ACCEPT +m +mangle-"));
  ASSERT_EQ(m.Run("/ip firewall address-list add list=blocked address=192.0.2.0/24 comment=x"),
            GreenLine("Added 192.0.2.0/24 to address list blocked."));
  EXPECT_THAT(Plain(m.Run("/ip firewall address-list")), ContainsRegex(" +blocked +192\\.0\\.2\\.0/24 +x +"));
}

TEST(FirewallMenuTest, EveryOfferIsAcceptedAndCompletes) {
  Menus m;
  // The two checks cover both directions: what Tab offers has to be accepted, and what is accepted
  // has to be offered. A parameter added to only one side should fail here.
  cli::testing::ExpectEveryOfferAccepted(m.exec);
  cli::testing::ExpectEveryAcceptedOffered(m.exec);
  // With several candidates a double Tab lists them, which is read from list; with a single match
  // it completes the input, which is read from line.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip firewall ").list,
            "\n  address-list   filter         mangle         nat\n");
  // There is no enable or disable here, in step with the mangle usage text in LinesPerRole.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip firewall mangle ").list, "\n  add       print     remove\n");
  // Of accept, drop and reject only drop begins with d, so the value is completed, with a space
  // after it ready for the next parameter.
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip firewall filter add chain=forward action=d").line,
            "/ip firewall filter add chain=forward action=drop ");
  EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip firewall nat add chain=").list, "\n  dstnat    srcnat\n");
  // print takes "detail" in the three rule tables, and Tab offers it there.
  for (const std::string table : {"filter", "nat", "mangle"}) {
    // Names the table in a failure message, as the three passes share the same expectation.
    SCOPED_TRACE(table);
    EXPECT_EQ(cli::testing::DoubleTab(m.exec, "/ip firewall " + table + " print d").line,
              "/ip firewall " + table + " print detail ");
  }
}

}  // namespace
}  // namespace quenzo::firewall
