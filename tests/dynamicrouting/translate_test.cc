/*
 * Checks how routing filter rules become filter text for BIRD, and which raw text is refused. The
 * first table sends rule text through the textual rewrites. The second builds a filter from
 * separate match and set fields, which are used when the rule text is blank. The third gives text
 * already in BIRD's form to the check, which returns either success or an error saying what is
 * wrong. Rows share no state, so they can be added or moved freely, but the expected filters are
 * compared to the last blank.
 */
#include "dynamicrouting/translate.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenzo::dynamicrouting {
namespace {

using ::testing::HasSubstr;

// Fills in the rule text alone and leaves the other fields at their defaults, so these cases go
// through the text rewrites.
RoutingFilterRule Text(std::string text) { return RoutingFilterRule{.rule = std::move(text)}; }

TEST(TranslateFilterRule, RuleText) {
  struct Case {
    std::string name;
    std::string rule;
    std::string want;
  };
  // A prepend value is read in two ways. A small one is a count: 3 gives three copies of the
  // path's first AS, and 10 gives ten. A large one such as 65001 is an AS number, prepended once.
  // Zero matches neither and stays as written. A community "65000:100" becomes the pair "(65000,
  // 100)", while a list name gets the prefix "comm_".
  const std::vector<Case> cases = {
      {"prefix and protocol", "if (dst in 10.0.0.0/8 && protocol bgp) { set bgp-local-pref 200; accept }",
       "if (net ~ [ 10.0.0.0/8+ ] && source = RTS_BGP) then { bgp_local_pref = 200; accept; }"},
      // The length range is rewritten before the bare prefix, dst-len after both.
      {"length range", "if (dst in 192.168.0.0/16{24,32} && dst-len > 24) { reject }",
       "if (net ~ [ 192.168.0.0/16{24,32} ] && net.len > 24) then { reject; }"},
      // The blank after the last copy and the one after the matched ';' stay.
      {"quoted path and prepend", "if (bgp-as-path \"^65001$\") { set bgp-path-prepend 3; accept; }",
       "if (bgp_path ~ [= * 65001 * =]) then { bgp_path.prepend(bgp_path.first); "
       "bgp_path.prepend(bgp_path.first); bgp_path.prepend(bgp_path.first);  accept; }"},
      {"AS list and a large prepend", "if (bgp-as-path in mylist) { set bgp-path-prepend 65001; accept }",
       "if (bgp_path.last ~ aslist_mylist) then { bgp_path.prepend(65001); accept; }"},
      {"explicit then stays single", "if (protocol connected) then { discard }",
       "if (source = RTS_DEVICE) then { reject; }"},
      {"surrounding blank lines", "\n\n  if (protocol ospf)\n{ accept }\n\n",
       "if (source = RTS_OSPF) then { accept; }"},
      {"inner line breaks stay", "if (protocol static) {\n  accept\n}",
       "if (source = RTS_STATIC) then {\n  accept;\n}"},
      {"equal and not equal", "if (dst == 10.1.0.0/16 || dst != 10.2.0.0/16) { accept }",
       "if (net = 10.1.0.0/16 || net != 10.2.0.0/16) then { accept; }"},
      {"protocol needs a word end", "if (protocol bgpx || protocol rip) { accept }",
       "if (protocol bgpx || source = RTS_RIP) then { accept; }"},
      {"community forms",
       "if (bgp-communities includes 65000:100 || bgp-communities in peers || bgp-communities equal-list "
       "vips) { set bgp-communities.add 65000:200; set bgp-communities.delete 65000:100; accept }",
       "if ((65000, 100) ~ bgp_community || bgp_community ~ comm_peers || bgp_community ~ comm_vips) then { "
       "bgp_community.add((65000, 200)); bgp_community.delete((65000, 100)); accept; }"},
      {"set forms with and without '='", "if (true) { set bgp-med = 50; set distance 20; set gw 192.0.2.1; accept; }",
       "if (true) then { bgp_med = 50; preference = 20; gw = 192.0.2.1; accept; }"},
      {"prepend of ten and of zero", "set bgp-path-prepend 10; set bgp-path-prepend 0; accept",
       "bgp_path.prepend(bgp_path.first); bgp_path.prepend(bgp_path.first); bgp_path.prepend(bgp_path.first); "
       "bgp_path.prepend(bgp_path.first); bgp_path.prepend(bgp_path.first); bgp_path.prepend(bgp_path.first); "
       "bgp_path.prepend(bgp_path.first); bgp_path.prepend(bgp_path.first); bgp_path.prepend(bgp_path.first); "
       "bgp_path.prepend(bgp_path.first);  set bgp-path-prepend 0; accept;"},
      // Whole words only at the start: "accepted" still gets its semicolon.
      {"action words", "accept;reject ; discard; accepted unaccept", "accept;reject; reject; accept;ed unaccept"},
      {"unrecognised text passes", "if net.len > 24 then { reject; }", "if net.len > 24 then { reject; }"},
  };
  for (const Case& c : cases) {
    // EXPECT keeps the loop going, so one run shows each row that differs, by its name.
    EXPECT_EQ(TranslateFilterRule(Text(c.rule)), c.want) << c.name;
  }
}

// Each usable match field adds one condition, joined with "&&", and with none left the condition
// is "true". Lengths are written as a range: "16-24" becomes {16,24}, and a single 24 becomes
// {24,32}, up to the longest IPv4 prefix. Outer blanks are trimmed.
TEST(TranslateFilterRule, StructuredFields) {
  struct Case {
    std::string name;
    RoutingFilterRule rule;
    std::string want;
  };
  // Set statements come in a fixed order with the action last, since accept and reject end a BIRD
  // filter and nothing after them would run. With no action given it is "accept", and "discard" is
  // written as "reject". A community match uses the first two numbers: "65000:100:7" gives (65000,
  // 100).
  const std::vector<Case> cases = {
      {"nothing set", {}, "if true then {\n    accept;\n}"},
      {"blank text counts as none", {.rule = "  \n ", .action = "reject"}, "if true then {\n    reject;\n}"},
      {"range, protocol, prepends, discard",
       {.action = "discard",
        .prefix = "10.0.0.0/8",
        .prefix_len = "16-24",
        .match_protocol = "BGP",
        .set_as_prepend = 2},
       "if net ~ [ 10.0.0.0/8{16,24} ] && source = RTS_BGP then {\n"
       "    bgp_path.prepend(bgp_path.first);\n    bgp_path.prepend(bgp_path.first);\n    reject;\n}"},
      {"one length",
       {.prefix = " 10.0.0.0/8 ", .prefix_len = " 24 "},
       "if net ~ [ 10.0.0.0/8{24,32} ] then {\n    accept;\n}"},
      {"length without prefix", {.prefix_len = "24"}, "if true then {\n    accept;\n}"},
      {"three length pieces", {.prefix = "10.0.0.0/8", .prefix_len = "8-16-24"}, "if true then {\n    accept;\n}"},
      {"rip and ANY give no protocol", {.match_protocol = "rip"}, "if true then {\n    accept;\n}"},
      {"ANY", {.match_protocol = "ANY"}, "if true then {\n    accept;\n}"},
      {"community without colon", {.match_community = "65000"}, "if true then {\n    accept;\n}"},
      {"every match and set",
       {.action = "accept",
        .prefix = "192.0.2.0/24",
        .match_protocol = "ospf",
        .match_as_path = " ^65001 65002$ ",
        .match_community = "65000:100:7",
        .set_local_pref = 150,
        .set_metric = 20,
        .set_community = "65000:300",
        .set_next_hop = " 192.0.2.1 ",
        .set_distance = 30},
       "if net ~ [ 192.0.2.0/24+ ] && source = RTS_OSPF && bgp_path ~ [= * 65001 65002 * =] && "
       "(65000, 100) ~ bgp_community then {\n    bgp_local_pref = 150;\n    bgp_med = 20;\n"
       "    bgp_community.add((65000, 300));\n    bgp_next_hop = 192.0.2.1;\n    preference = 30;\n    accept;\n}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TranslateFilterRule(c.rule), c.want) << c.name;
  }
}

// Rule text is placed inside a filter block, so a bracket closing more than the text opened would
// end that block, and the words after it would be read as configuration of their own. Hence
// brackets must pair up by kind and order, comment markers outside strings are refused, and so is
// a line that begins with "include", indented or not.
TEST(CheckRuleText, RefusesWhatCouldActOutsideItsRule) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // A string has to end on the line it began on. Otherwise the check could not tell which of the
  // following brackets are text and which count.
  const std::vector<Case> cases = {
      {"if (net ~ [ 10.0.0.0/8+ ]) then { accept; }", ""},
      {"if net.len > 24 then { reject; }\nif true then { accept; }", ""},
      {"if bgp_path ~ [= * 65001 * =] then { accept; }", ""},
      // Strings are skipped: their brackets and markers are only text.
      {"if proto = \"a}#/*\" then { accept; }", ""},
      {"accept; }\nprotocol static evil { ipv4; route 0.0.0.0/1 via 192.0.2.7; }\nfilter x {",
       "closes \"}\" that it did not open"},
      {"if true then { accept;", "leaves \"}\" unclosed"},
      {"if (true] then { accept; }", "closes \"]\" where \")\" is due"},
      {"accept; # the rest of the line", "comment marker \"#\""},
      {"accept; /* swallow what follows", "comment marker \"/*\""},
      {"accept; */", "comment marker \"*/\""},
      {"  include \"/etc/shadow\";", "line beginning with \"include\""},
      {"if true then {\n\tinclude \"/root/x\";\n}", "line beginning with \"include\""},
      {"if proto = \"open then { accept; }", "does not end on its line"},
      {"if proto = \"a\nb\" then { accept; }", "does not end on its line"},
  };
  for (const Case& c : cases) {
    auto r = CheckRuleText(c.text);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().Message();
    } else {
      // Fatal, because the next line reads error(), which may be called only when there is no
      // value.
      ASSERT_FALSE(r.has_value()) << c.text;
      // Only the telling part of the message is compared, so the wording around it may change.
      EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.text;
    }
  }
}

}  // namespace
}  // namespace quenzo::dynamicrouting
