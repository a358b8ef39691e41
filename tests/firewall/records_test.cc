/*
 * Pins down how the firewall's filter, NAT and mangle records and its address list entries behave
 * at two borders: their JSON form and the checks on their values. The Records tests push text
 * through Decode and back through the encoders, then compare key names, key order or the whole
 * text, so that stored settings survive being read and saved. One of them also compiles rules, to
 * tell keys that affect the firewall lines from keys that are merely kept. The Forms tests are
 * tables of a record and the refusal expected for it, run in a loop through the matching Check
 * function. The tests share no state and can run in any order.
 */
#include "firewall/rules.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "firewall/compiler.h"
#include "firewall/firewall_test_support.h"
#include "firewall/forms.h"

namespace quenzo::firewall {
namespace {

using core::json::Value;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Collects the member names of a JSON object in the order items() yields them. The tests compare
// this list with ElementsAre, which is sensitive to order, so the names must not be sorted or
// gathered in a set here.
std::vector<std::string> Keys(const Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) {
    keys.push_back(k);
  }
  return keys;
}

// Reads the JSON into a record and lists the keys the record writes back, which shows what the
// encoder adds or leaves out compared with the input. Rule appears in no parameter, so callers
// have to name it, as in KeysAfterRoundTrip<NATRule>(minimal).
template <class Rule>
std::vector<std::string> KeysAfterRoundTrip(std::string_view json) {
  auto rule = core::json::Decode<Rule>(json);
  EXPECT_TRUE(rule.has_value());
  // The keys come from the re-encoded record, not from the input text. A key the input had but the
  // record doesn't know is therefore missing here, and one the encoder writes regardless of its
  // value shows up.
  return Keys(core::json::ToValue(*rule));
}

TEST(Records, AlwaysWrittenKeysInKeyOrder) {
  // Holds just three keys that all three record types know, so the same text serves each of them.
  // Whatever else appears in the output was put there by the encoder: order, disabled, packets,
  // bytes and log come out without having been given.
  const char* minimal = R"({"id":"x","chain":"input","action":"drop"})";
  // In a filter rule log stands before disabled. Texts that were not given, such as comment or
  // log_prefix, must not appear, since ElementsAre accepts no extra element.
  EXPECT_THAT(KeysAfterRoundTrip<FilterRule>(minimal),
              ElementsAre("id", "order", "chain", "action", "log", "disabled", "packets", "bytes"));
  // The same keys as for a filter rule, but log moves behind bytes. The three record types have
  // their own key orders, so one can't be swapped for another even where the keys agree.
  EXPECT_THAT(KeysAfterRoundTrip<NATRule>(minimal),
              ElementsAre("id", "order", "chain", "action", "disabled", "packets", "bytes", "log"));
  // Mangle adds passthrough to the keys that are written without being given, and places it
  // straight after action, ahead of disabled.
  EXPECT_THAT(KeysAfterRoundTrip<MangleRule>(minimal),
              ElementsAre("id", "order", "chain", "action", "passthrough", "disabled", "packets", "bytes", "log"));
  // new_dscp 0 is left out; a key the record lacks is dropped.
  EXPECT_THAT(KeysAfterRoundTrip<MangleRule>(R"({"id":"x","new_dscp":0,"reject_with":"tcp-reset"})"),
              ::testing::Not(::testing::Contains("new_dscp")));
  // reject_with belongs to filter rules and has no place in a mangle rule. The helper also expects
  // decoding to succeed, so a foreign key must be ignored rather than turned into an error.
  EXPECT_THAT(KeysAfterRoundTrip<MangleRule>(R"({"id":"x","new_dscp":0,"reject_with":"tcp-reset"})"),
              ::testing::Not(::testing::Contains("reject_with")));
}

TEST(Records, EveryKeyRoundTripsInTableOrder) {
  // Every key set: the encoding names them all, in the order of the table.
  FilterRule f;
// Turns one entry of the field table into one Fill call on the member of that name. The macro is
// expanded further down, at the table, so Fill may be defined after it; the type, flags and form
// columns are not used.
#define QUENZO_TEST_FILL(key, type, flags, form) Fill(f.key);
  // Gives a member a value according to its type. The parameter is a reference so that the
  // assignment reaches f, and the reference has to be stripped from T before the comparisons
  // below, or none of them would match.
  auto Fill = [](auto& member) {
    using T = std::remove_reference_t<decltype(member)>;
    // The branches must be if constexpr: the lambda is instantiated for each member type, and an
    // assignment such as a text to a number would not compile if the branch were kept.
    if constexpr (std::is_same_v<T, std::string>) {
      member = "v";
    } else if constexpr (std::is_same_v<T, TextList>) {
      // One element is enough to make the list non-empty. The word is a connection state, as these
      // lists hold states in this record.
      member = {"new"};
    } else if constexpr (std::is_same_v<T, bool>) {
      member = true;
    } else {
      // Whatever is not a text, a list or a boolean is taken to be a number. It must not be 0,
      // since a zero can be left out of the JSON, as new_dscp shows for mangle rules. A field of
      // some new kind would land here and needs its own branch if 3 can't be assigned to it.
      member = 3;
    }
  };
  // Expands to a Fill call for each field in the table, so a field added to the table is covered
  // here without touching the test.
  QUENZO_FIREWALL_FILTER_RULE_FIELDS(QUENZO_TEST_FILL)
#undef QUENZO_TEST_FILL
  Value v = core::json::ToValue(f);
  std::vector<std::string> want;
// The # operator makes the field's name a text, so chain becomes "chain". The expected keys thus
// come from the same table that filled the record, in the table's order.
#define QUENZO_TEST_KEY(key, type, flags, form) want.push_back(#key);
  QUENZO_FIREWALL_FILTER_RULE_FIELDS(QUENZO_TEST_KEY)
#undef QUENZO_TEST_KEY
  EXPECT_THAT(Keys(v), ElementsAreArray(want));
  // The list above follows the table, so a field lost from the table would vanish from both sides
  // of that comparison. The fixed count catches this; it has to be changed by hand when a filter
  // field is added or removed.
  EXPECT_EQ(want.size(), 62U);
  // Sends the filled record through text and back. As the fields were given values that differ
  // from empty, false or zero, one that is written but not read back would make the two records
  // unequal.
  auto back = core::json::Decode<FilterRule>(core::json::EncodeBody(f));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, f);
}

// A stored file that holds every key, written in the order the settings
// files have always had (given here as it stands, not read from the field
// tables), is decoded and written back byte for byte.
TEST(Records, AStoredFileOfEveryKeyIsWrittenBackByteForByte) {
  // The key order of each kind; the values: texts "v", lists ["new"],
  // booleans true, numbers 3.
  const std::vector<std::string> filter = {"id",
                                           "order",
                                           "chain",
                                           "action",
                                           "reject_with",
                                           "jump_target",
                                           "src_address",
                                           "dst_address",
                                           "protocol",
                                           "src_port",
                                           "dst_port",
                                           "in_interface",
                                           "out_interface",
                                           "connection_state",
                                           "connection_mark",
                                           "routing_mark",
                                           "src_address_list",
                                           "dst_address_list",
                                           "src_geoip",
                                           "dst_geoip",
                                           "log",
                                           "log_prefix",
                                           "comment",
                                           "disabled",
                                           "packets",
                                           "bytes",
                                           "any_port",
                                           "in_interface_list",
                                           "out_interface_list",
                                           "packet_mark",
                                           "connection_type",
                                           "connection_nat_state",
                                           "layer7_protocol",
                                           "content",
                                           "connection_bytes",
                                           "connection_rate",
                                           "pcc",
                                           "src_mac_address",
                                           "in_bridge_port",
                                           "out_bridge_port",
                                           "in_bridge_port_list",
                                           "out_bridge_port_list",
                                           "ipsec_policy",
                                           "tls_host",
                                           "ingress_priority",
                                           "priority",
                                           "dscp",
                                           "tcp_mss",
                                           "tos",
                                           "packet_size",
                                           "random",
                                           "tcp_flags",
                                           "icmp_options",
                                           "ipv4_options",
                                           "ttl",
                                           "time",
                                           "days",
                                           "limit",
                                           "dst_limit",
                                           "psd",
                                           "address_list",
                                           "address_list_timeout"};
  // NAT keys have an order of their own. to_addresses and to_ports follow action, connection_mark
  // and routing_mark come after packet_mark, out_bridge_port stands before in_bridge_port, and log
  // and log_prefix wait until after psd. There is no connection_state, connection_nat_state,
  // tls_host or tcp_flags. Aligning this list with the filter list would make the test demand a
  // different file.
  const std::vector<std::string> nat = {"id",
                                        "order",
                                        "chain",
                                        "action",
                                        "to_addresses",
                                        "to_ports",
                                        "src_address",
                                        "dst_address",
                                        "protocol",
                                        "src_port",
                                        "dst_port",
                                        "in_interface",
                                        "out_interface",
                                        "src_address_list",
                                        "dst_address_list",
                                        "src_geoip",
                                        "dst_geoip",
                                        "comment",
                                        "disabled",
                                        "packets",
                                        "bytes",
                                        "any_port",
                                        "in_interface_list",
                                        "out_interface_list",
                                        "packet_mark",
                                        "connection_mark",
                                        "routing_mark",
                                        "connection_type",
                                        "layer7_protocol",
                                        "content",
                                        "connection_bytes",
                                        "connection_rate",
                                        "pcc",
                                        "src_mac_address",
                                        "out_bridge_port",
                                        "in_bridge_port",
                                        "in_bridge_port_list",
                                        "out_bridge_port_list",
                                        "ipsec_policy",
                                        "ingress_priority",
                                        "priority",
                                        "dscp",
                                        "tcp_mss",
                                        "tos",
                                        "packet_size",
                                        "random",
                                        "icmp_options",
                                        "ipv4_options",
                                        "ttl",
                                        "time",
                                        "days",
                                        "limit",
                                        "dst_limit",
                                        "psd",
                                        "log",
                                        "log_prefix",
                                        "jump_target",
                                        "address_list",
                                        "address_list_timeout"};
  // Mangle keys put the new_ values, route, sniff_target and passthrough ahead of the conditions.
  // Here time comes after dst_limit, whereas filter and NAT have it before limit, and there is no
  // days key. Like NAT, this kind has out_bridge_port before in_bridge_port and log near the end.
  const std::vector<std::string> mangle = {"id",
                                           "order",
                                           "chain",
                                           "action",
                                           "new_connection_mark",
                                           "new_routing_mark",
                                           "new_packet_mark",
                                           "new_mss",
                                           "new_dscp",
                                           "new_ttl",
                                           "new_priority",
                                           "route",
                                           "sniff_target",
                                           "passthrough",
                                           "src_address",
                                           "dst_address",
                                           "protocol",
                                           "src_port",
                                           "dst_port",
                                           "in_interface",
                                           "out_interface",
                                           "connection_state",
                                           "connection_mark",
                                           "routing_mark",
                                           "src_address_list",
                                           "dst_address_list",
                                           "src_geoip",
                                           "dst_geoip",
                                           "comment",
                                           "disabled",
                                           "packets",
                                           "bytes",
                                           "any_port",
                                           "in_interface_list",
                                           "out_interface_list",
                                           "packet_mark",
                                           "connection_type",
                                           "connection_nat_state",
                                           "layer7_protocol",
                                           "content",
                                           "connection_bytes",
                                           "connection_rate",
                                           "pcc",
                                           "src_mac_address",
                                           "out_bridge_port",
                                           "in_bridge_port",
                                           "in_bridge_port_list",
                                           "out_bridge_port_list",
                                           "ipsec_policy",
                                           "tls_host",
                                           "ingress_priority",
                                           "priority",
                                           "dscp",
                                           "tcp_mss",
                                           "tos",
                                           "packet_size",
                                           "random",
                                           "tcp_flags",
                                           "icmp_options",
                                           "ipv4_options",
                                           "ttl",
                                           "nth",
                                           "connection_limit",
                                           "src_address_type",
                                           "dst_address_type",
                                           "hotspot",
                                           "ip_fragment",
                                           "limit",
                                           "dst_limit",
                                           "time",
                                           "psd",
                                           "log",
                                           "log_prefix",
                                           "jump_target",
                                           "address_list",
                                           "address_list_timeout"};
  // The file as the settings writer lays it out: a list of one rule.
  auto file = [](const std::vector<std::string>& keys) {
    // Builds the expected text by hand instead of calling the JSON writer, so that a change in the
    // writer's layout can't change both sides at once. The nesting is two blanks a level: the
    // brace at two, keys at four, list elements at six.
    std::string out = "[\n  {";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string& k = keys[i];
      // Text is the default kind, and the branches below pick out the exceptions by key name. A
      // new key that holds a list, a boolean or a number has to be named there, or the file would
      // offer it the text "v".
      std::string value = "\"v\"";
      if (k == "connection_state" || k == "connection_nat_state") {
        // A list is spread over three lines even with a single element, with the element at six
        // blanks and the closing bracket back at four, level with the key. NAT rules have neither
        // of these two keys, so this branch serves filter and mangle.
        value = "[\n      \"new\"\n    ]";
      } else if (k == "log" || k == "disabled" || k == "passthrough") {
        value = "true";
      } else if (k == "order" || k == "packets" || k == "bytes" || k == "new_dscp") {
        // new_dscp is the one new_ key of a mangle rule that is written as a number; new_ttl,
        // new_mss and new_priority are texts and keep the default.
        value = "3";
      }
      // The separator goes in front of the key, so the last one gets no trailing comma. For the id
      // key at i = 0 this appends a line break and then "id": "v" at four blanks; for order at i =
      // 1 it appends a comma, a line break and "order": 3. The std::string in the middle is needed
      // because two plain literals can't be joined with +.
      out += (i == 0 ? "\n" : ",\n") + std::string("    \"") + k + "\": " + value;
    }
    // There is no line break after the closing bracket. The comparison is exact, so DumpSettings
    // has to end its text in the same way.
    return out + "\n  }\n]";
  };
  // Decodes the text as a list of rules and writes it out again. The rules argument is there for
  // its type alone: callers pass an empty vector, and decltype takes the list type from it,
  // because a lambda like this is awkward to call with an explicit template argument.
  auto round_trip = [](const std::string& text, auto rules) {
    auto decoded = core::json::Decode<decltype(rules)>(text);
    EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().Message());
    // A failed decode gives an empty text, which can't equal any file built above. The caller's
    // comparison then fails as well, and the message streamed in the line before gives the reason.
    return decoded ? core::json::DumpSettings(core::json::ToValue(*decoded)) : std::string();
  };
  // Equality here covers several things at once: the record knows each key, keeps its value,
  // writes the keys in the listed order and uses the same blanks and line breaks. One unknown key
  // would be dropped and make the result shorter.
  EXPECT_EQ(round_trip(file(filter), std::vector<FilterRule>{}), file(filter));
  EXPECT_EQ(round_trip(file(nat), std::vector<NATRule>{}), file(nat));
  // Here passthrough and new_dscp take part, the two mangle keys whose values are neither text nor
  // shared with the other kinds.
  EXPECT_EQ(round_trip(file(mangle), std::vector<MangleRule>{}), file(mangle));
}

TEST(Records, StoredOnlyKeysLeaveThePayloadAlone) {
  FilterRule plain{.id = "f", .chain = "input", .action = "drop"};
  // A copy that is changed step by step while plain stays as the baseline. The changes add up, so
  // each later comparison sees those made before it.
  FilterRule stored = plain;
  stored.comment = "x";
  stored.address_list_timeout = "1d";  // for an action that adds to a list
  // Equal lines mean that a comment, and a list timeout on a rule whose action is drop, leave no
  // trace in what is compiled. Both calls get the same empty second argument, so a difference
  // could come from the rule alone.
  EXPECT_EQ(test_support::CompiledLines(stored, {}), test_support::CompiledLines(plain, {}));
  // Conditions and the log flag are no stored-only keys: they reach the line.
  stored.log = true;
  EXPECT_NE(test_support::CompiledLines(stored, {}), test_support::CompiledLines(plain, {}));
  stored.tcp_flags = "syn,ack";
  stored.limit = "100,5:packet";
  EXPECT_NE(test_support::CompiledLines(stored, {}), test_support::CompiledLines(plain, {}));
  // Goes through the settings encoding rather than EncodeBody, the one used in the test of every
  // filter key. The limit text has a comma and a colon in it and must come back as one unchanged
  // text, not split into parts.
  auto back = core::json::Decode<FilterRule>(core::json::EncodeSettings(stored));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->tcp_flags, "syn,ack");
  EXPECT_EQ(back->limit, "100,5:packet");
}

TEST(Records, NullListReadsAsEmpty) {
  // The list starts with one rule on purpose. Had it been empty from the start, the test could not
  // tell a null that clears the list from a null that leaves it untouched.
  std::vector<FilterRule> rules{{.id = "x"}};
  ASSERT_TRUE(core::json::DecodeInto("null", rules).has_value());
  EXPECT_TRUE(rules.empty());
}

TEST(Records, ConnectionJSONLeavesOutEmptyMarkAndCounters) {
  // Sets just the id and the protocol. The other eleven keys in the expected list, such as the
  // ports, timeout and assured, must be written although they were given no value, and the exact
  // match rules out extra keys.
  ActiveConnection c{.id = "UDP-1.1.1.1:1-2.2.2.2:2", .protocol = "UDP"};
  EXPECT_THAT(Keys(core::json::ToValue(c)),
              ElementsAre("id", "protocol", "src_address", "src_port", "dst_address", "dst_port", "reply_src_address",
                          "reply_src_port", "reply_dst_address", "reply_dst_port", "tcp_state", "timeout", "assured"));
}

// Every form the records are checked against, as refusals and acceptances.
TEST(Forms, RuleValuesCheckedAgainstTheirForms) {
  // One row of the table: name labels the row when it fails, rule is the record to check, and
  // refusal is a piece of the expected message.
  struct Case {
    const char* name;
    FilterRule rule;
    const char* refusal;  // "" when accepted
  };
  // The designated initializers must follow the order in which the record declares its members, so
  // moving a member can stop these rows compiling. Several rows sit right at a limit. A port match
  // takes up to 15 ports and a range counts as two, so 15 single ports pass while eight ranges
  // make 16 and are refused. An interface name of 16 letters is too long, as is a chain or list
  // name of 29. The timeout 596:31:23 is 2,147,483 seconds and passes; one second more is refused.
  const std::vector<Case> filter = {
      {"id ending in a backslash",
       {.id = "filter-1\\", .chain = "forward", .action = "drop"},
       "invalid id \"filter-1\\\\\""},
      {"id with a quote", {.id = "a\"b", .chain = "forward", .action = "accept"}, "invalid id"},
      {"id with a blank", {.id = "a b", .chain = "forward", .action = "accept"}, "invalid id"},
      {"id with a single quote (listed escaped)", {.id = "a'b", .chain = "forward", .action = "accept"}, "invalid id"},
      {"id of 253 bytes", {.id = std::string(253, 'a'), .chain = "forward", .action = "accept"}, "invalid id"},
      {"quote in an address",
       {.id = "f", .chain = "forward", .action = "accept", .src_address = "10.0.0.1\""},
       "invalid src_address \"10.0.0.1\\\"\""},
      {"host name as address",
       {.id = "f", .chain = "forward", .action = "accept", .dst_address = "example.com"},
       "invalid dst_address"},
      {"IPv6 address",
       {.id = "f", .chain = "forward", .action = "accept", .src_address = "2001:db8::1"},
       "invalid src_address"},
      {"prefix beyond 32",
       {.id = "f", .chain = "forward", .action = "accept", .src_address = "10.0.0.0/33"},
       "invalid src_address"},
      {"leading zero (octal to the tools)",
       {.id = "f", .chain = "forward", .action = "accept", .src_address = "010.0.0.1"},
       "invalid src_address"},
      {"leading dash",
       {.id = "f", .chain = "-F", .action = "accept"},
       "invalid chain \"-F\": must not begin with \"-\""},
      {"bare !",
       {.id = "f", .chain = "forward", .action = "accept", .in_interface = "!"},
       "invalid in_interface \"!\": want a value after \"!\""},
      {"negated interface", {.id = "f", .chain = "forward", .action = "accept", .in_interface = "!ether1"}, ""},
      {"interface too long",
       {.id = "f", .chain = "forward", .action = "accept", .out_interface = "abcdefghijklmnop"},
       "invalid out_interface"},
      {"port !80",
       {.id = "f", .chain = "forward", .action = "accept", .protocol = "tcp", .dst_port = "!80"},
       "invalid dst_port \"!80\""},
      {"port 0",
       {.id = "f", .chain = "forward", .action = "accept", .protocol = "tcp", .dst_port = "0"},
       "invalid dst_port"},
      {"port 65536",
       {.id = "f", .chain = "forward", .action = "accept", .protocol = "tcp", .dst_port = "65536"},
       "invalid dst_port"},
      {"port by name",
       {.id = "f", .chain = "forward", .action = "accept", .protocol = "tcp", .dst_port = "http"},
       "invalid dst_port"},
      {"reversed range",
       {.id = "f", .chain = "forward", .action = "accept", .protocol = "tcp", .dst_port = "2000-1000"},
       "invalid dst_port"},
      {"dialog range a-b",
       {.id = "f", .chain = "forward", .action = "accept", .protocol = "tcp", .src_port = "1024-65535"},
       ""},
      {"range a:b",
       {.id = "f", .chain = "forward", .action = "accept", .protocol = "tcp", .src_port = "1024:65535"},
       ""},
      {"15 ports",
       {.id = "f",
        .chain = "forward",
        .action = "accept",
        .protocol = "tcp",
        .dst_port = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"},
       ""},
      {"16 ports",
       {.id = "f",
        .chain = "forward",
        .action = "accept",
        .protocol = "tcp",
        .dst_port = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"},
       "invalid dst_port"},
      {"ranges count two",
       {.id = "f",
        .chain = "forward",
        .action = "accept",
        .protocol = "tcp",
        .dst_port = "1-2,3-4,5-6,7-8,9-10,11-12,13-14,15-16"},
       "invalid dst_port"},
      {"protocol number", {.id = "f", .chain = "forward", .action = "accept", .protocol = "47"}, ""},
      {"protocol 256", {.id = "f", .chain = "forward", .action = "accept", .protocol = "256"}, "invalid protocol"},
      {"negated protocol", {.id = "f", .chain = "forward", .action = "accept", .protocol = "!tcp"}, "invalid protocol"},
      {"chain of 29", {.id = "f", .chain = std::string(29, 'c'), .action = "accept"}, "invalid chain"},
      {"jump target with a blank",
       {.id = "f", .chain = "forward", .action = "jump", .jump_target = "a b"},
       "invalid jump_target"},
      {"unknown state",
       {.id = "f", .chain = "forward", .action = "accept", .connection_state = {"established", "bogus"}},
       "invalid connection_state \"bogus\""},
      {"states in capitals",
       {.id = "f", .chain = "forward", .action = "accept", .connection_state = {"ESTABLISHED", "Untracked"}},
       ""},
      {"reject reply outside the set",
       {.id = "f", .chain = "forward", .action = "reject", .reject_with = "icmp-net-prohibited"},
       "invalid reject_with"},
      {"log prefix with a blank",
       {.id = "f", .chain = "forward", .action = "log", .log_prefix = "FW DROP"},
       "invalid log_prefix"},
      {"log prefix of 28",
       {.id = "f", .chain = "forward", .action = "log", .log_prefix = std::string(28, 'p')},
       "invalid log_prefix"},
      {"list name of 29",
       {.id = "f", .chain = "forward", .action = "accept", .src_address_list = std::string(29, 'l')},
       "invalid src_address_list"},
      {"list with a quote",
       {.id = "f", .chain = "forward", .action = "accept", .dst_address_list = "a\"b"},
       "invalid dst_address_list"},
      {"negated list with blank",
       {.id = "f", .chain = "forward", .action = "accept", .dst_address_list = "!my list"},
       ""},
      {"country list reference", {.id = "f", .chain = "forward", .action = "accept", .src_address_list = "geo:gr"}, ""},
      {"geo list reference to nothing",
       {.id = "f", .chain = "forward", .action = "accept", .src_address_list = "geo:greece"},
       "invalid src_address_list"},
      {"geoip preset", {.id = "f", .chain = "forward", .action = "accept", .src_geoip = "!geo_balkans"}, ""},
      {"geoip nonsense", {.id = "f", .chain = "forward", .action = "accept", .src_geoip = "xyz"}, "invalid src_geoip"},
      {"tarpit", {.id = "f", .chain = "forward", .action = "tarpit"}, "invalid action \"tarpit\""},
      {"typo", {.id = "f", .chain = "forward", .action = "dorp"}, "invalid action \"dorp\""},
      {"actions in any case", {.id = "f", .chain = "forward", .action = "DROP"}, ""},
      {"fasttrack stays", {.id = "f", .chain = "forward", .action = "fasttrack-connection"}, ""},
      {"jump to nowhere", {.id = "f", .chain = "forward", .action = "jump"}, "invalid jump_target \"\": jump needs"},
      {"add to no list",
       {.id = "f", .chain = "forward", .action = "add-src-to-address-list"},
       "invalid address_list \"\": add-src-to-address-list needs"},
      {"list timeouts in every form",
       {.id = "f",
        .chain = "forward",
        .action = "add-src-to-address-list",
        .address_list = "seen",
        .address_list_timeout = "2w1d12h30m5s"},
       ""},
      {"list timeout as a clock",
       {.id = "f", .chain = "forward", .action = "drop", .address_list_timeout = "596:31:23"},
       ""},
      {"list timeout over the set's limit",
       {.id = "f", .chain = "forward", .action = "drop", .address_list_timeout = "596:31:24"},
       "invalid address_list_timeout"},
      {"list timeout of nothing",
       {.id = "f", .chain = "forward", .action = "drop", .address_list_timeout = "0s"},
       "invalid address_list_timeout"},
      {"list timeout with a word after the days",
       {.id = "f", .chain = "forward", .action = "drop", .address_list_timeout = "1d later"},
       "invalid address_list_timeout"},
      {"list timeout with a unit but no count",
       {.id = "f", .chain = "forward", .action = "drop", .address_list_timeout = "h"},
       "invalid address_list_timeout"},
      {"list timeout minutes over 59",
       {.id = "f", .chain = "forward", .action = "drop", .address_list_timeout = "1d 00:60:00"},
       "invalid address_list_timeout"},
      {"stored-only keys are free text",
       {.id = "f", .chain = "forward", .action = "accept", .comment = "\"x\\", .address_list_timeout = "1d 00:00:00"},
       ""},
      {"but never hold a control character",
       {.id = "f", .chain = "forward", .action = "accept", .comment = "two\nlines"},
       "comment must not contain control characters"},
  };
  for (const auto& c : filter) {
    // The check sees the whole record, as some rules depend on the action: jump needs a
    // jump_target and add-src-to-address-list needs an address_list, while accept does without
    // either. The form of a value that is present counts even if the action has no use for it,
    // which is why a bad address_list_timeout is refused on a drop rule.
    auto r = CheckFilterRule(c.rule);
    // Wrapping the pointer in a string_view compares the text. Testing the pointer itself would
    // say nothing, since an empty literal also has an address.
    if (std::string_view(c.refusal).empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().Message());
    } else {
      // ASSERT ends the test here because the next lines read the error, which exists only when
      // the rule was refused. The branch for accepted rows uses EXPECT, so the loop goes on and
      // can report several rows.
      ASSERT_FALSE(r.has_value()) << c.name;
      // A substring is enough, so a row can name just the field, as "invalid id" does, or also pin
      // the quoted value. Values are shown escaped: an id ending in one backslash must appear with
      // two, and a quote in an address appears with a backslash before it.
      EXPECT_THAT(r.error().Message(), HasSubstr(c.refusal)) << c.name;
      // The kind is checked in addition to the text, so a refusal must be reported as invalid
      // input and not as some other failure with similar wording. The loops for the other records
      // compare the message alone.
      EXPECT_TRUE(r.error().Is(core::ErrorKind::kInvalid)) << c.name;
    }
  }
}

TEST(Forms, NATAndMangleRules) {
  // Same layout as the filter rows, with a NATRule as the record. An empty refusal again stands
  // for a rule that must be accepted.
  struct NATCase {
    const char* name;
    NATRule rule;
    const char* refusal;
  };
  const std::vector<NATCase> nat = {
      {"nat drop", {.id = "n", .chain = "srcnat", .action = "drop"}, "invalid action \"drop\""},
      {"nat passthrough", {.id = "n", .chain = "srcnat", .action = "passthrough"}, "invalid action"},
      {"nat netmap", {.id = "n", .chain = "srcnat", .action = "netmap"}, "invalid action"},
      {"nat without chain", {.id = "n", .action = "masquerade"}, "a nat rule needs a chain"},
      {"dst-nat to nowhere", {.id = "n", .chain = "dstnat", .action = "dst-nat"}, "invalid to_addresses \"\""},
      {"nat range",
       {.id = "n",
        .chain = "dstnat",
        .action = "dst-nat",
        .to_addresses = "10.0.0.2-10.0.0.9",
        .to_ports = "8080-8090",
        .protocol = "tcp"},
       ""},
      {"nat reversed range",
       {.id = "n", .chain = "srcnat", .action = "src-nat", .to_addresses = "10.0.0.9-10.0.0.2"},
       "invalid to_addresses"},
      {"nat address WAN IP",
       {.id = "n", .chain = "srcnat", .action = "src-nat", .to_addresses = "WAN IP"},
       "invalid to_addresses"},
      {"nat port list", {.id = "n", .chain = "srcnat", .action = "src-nat", .to_ports = "80,81"}, "invalid to_ports"},
      {"nat marks are names, hashed",
       {.id = "n", .chain = "srcnat", .action = "masquerade", .connection_mark = "a b"},
       ""},
  };
  for (const auto& c : nat) {
    // The row with to_ports "80,81" gives no to_addresses either, yet its message must name
    // to_ports. A change to the order of the checks has to keep that field in the message.
    auto r = CheckNATRule(c.rule);
    if (std::string_view(c.refusal).empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_THAT(r.error().Message(), HasSubstr(c.refusal)) << c.name;
    }
  }
  // The record type differs again, so the table needs a struct of its own; the fields are read in
  // the same way as in the NAT rows.
  struct MangleCase {
    const char* name;
    MangleRule rule;
    const char* refusal;
  };
  // Limits come from the values' own ranges: a DSCP has six bits, so 64 is the first number too
  // high, and a TTL has eight, so 256 is refused. new_ttl may also be a step such as -1, but not
  // the text set:64. change-mss refuses udp yet accepts the protocol all. Some actions are known
  // by name and still refused, and the expected text ends in a colon and a blank, so a reason must
  // follow. Strip-IPv4-Options must be quoted with its capitals as given.
  const std::vector<MangleCase> mangle = {
      {"mss on udp",
       {.id = "m", .chain = "prerouting", .action = "change-mss", .protocol = "udp"},
       "change-mss works on tcp only"},
      {"mss on all", {.id = "m", .chain = "prerouting", .action = "change-mss", .protocol = "all"}, ""},
      {"mss out of range",
       {.id = "m", .chain = "prerouting", .action = "change-mss", .new_mss = "70000"},
       "invalid new_mss"},
      {"dscp 64", {.id = "m", .chain = "prerouting", .action = "change-dscp", .new_dscp = 64}, "invalid new_dscp 64"},
      {"ttl decrement", {.id = "m", .chain = "prerouting", .action = "change-ttl", .new_ttl = "-1"}, ""},
      {"ttl set form of the dialog",
       {.id = "m", .chain = "prerouting", .action = "change-ttl", .new_ttl = "set:64"},
       "invalid new_ttl"},
      {"ttl 256", {.id = "m", .chain = "prerouting", .action = "change-ttl", .new_ttl = "256"}, "invalid new_ttl"},
      {"priority 8",
       {.id = "m", .chain = "prerouting", .action = "set-priority", .new_priority = "8"},
       "invalid new_priority"},
      {"sniff-tzsp", {.id = "m", .chain = "prerouting", .action = "sniff-tzsp"}, "invalid action \"sniff-tzsp\": "},
      {"sniff-pc", {.id = "m", .chain = "prerouting", .action = "sniff-pc"}, "invalid action \"sniff-pc\": "},
      {"route",
       {.id = "m", .chain = "prerouting", .action = "route", .route = "10.0.0.1"},
       "invalid action \"route\": "},
      {"clear-df", {.id = "m", .chain = "prerouting", .action = "clear-df"}, "invalid action \"clear-df\": "},
      {"strip-ipv4-options",
       {.id = "m", .chain = "prerouting", .action = "Strip-IPv4-Options"},
       "invalid action \"Strip-IPv4-Options\": "},
      {"fasttrack in mangle",
       {.id = "m", .chain = "forward", .action = "fasttrack-connection"},
       "fasttrack-connection is a filter action"},
      {"unknown mangle action",
       {.id = "m", .chain = "prerouting", .action = "whatever"},
       "the mangle table has no such action"},
      {"mark without a mark",
       {.id = "m", .chain = "prerouting", .action = "mark-connection"},
       "invalid new_connection_mark \"\""},
      {"ttl without a ttl", {.id = "m", .chain = "prerouting", .action = "change-ttl"}, "invalid new_ttl \"\""},
      {"priority before routing",
       {.id = "m", .chain = "prerouting", .action = "set-priority", .new_priority = "3"},
       "set-priority works in postrouting, forward and output"},
      {"passthrough counts", {.id = "m", .chain = "prerouting", .action = "passthrough"}, ""},
      {"mark names are hashed, any text",
       {.id = "m", .chain = "prerouting", .action = "accept", .new_routing_mark = "to wan2"},
       ""},
  };
  for (const auto& c : mangle) {
    // Both set-priority rows use prerouting, a chain that action doesn't work in. With the value 8
    // the message must name new_priority, and with the valid value 3 it must name the allowed
    // chains, so a bad value has to be reported even when the chain is wrong too.
    auto r = CheckMangleRule(c.rule);
    if (std::string_view(c.refusal).empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_THAT(r.error().Message(), HasSubstr(c.refusal)) << c.name;
    }
  }
}

TEST(Forms, AddressListEntries) {
  // This table has no name column; the entry's own name and address identify a failing row.
  struct Case {
    AddressListEntry entry;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {{.name = "blocked", .address = "10.0.0.0/8"}, ""},
      {{.name = "my list.v2", .address = "192.0.2.7"}, ""},
      {{.name = "geo_GR", .address = "10.0.0.1"}, "invalid name \"geo_GR\""},
      {{.name = "geo:gr", .address = "10.0.0.1"}, "invalid name"},
      {{.name = std::string(29, 'n'), .address = "10.0.0.1"}, "invalid name"},
      {{.name = "", .address = "10.0.0.1"}, "invalid name"},
      {{.name = "-x", .address = "10.0.0.1"}, "invalid name"},
      {{.name = "l", .address = "2001:db8::/32"}, "address lists hold IPv4 addresses only"},
      {{.name = "l", .address = "localhost"}, "invalid address \"localhost\""},
      {{.name = "l", .address = "-!"}, "invalid address"},
      {{.name = "l", .address = "0.0.0.0/0"}, "invalid address"},
      {{.name = "l", .address = "10.0.0.1/24"}, ""},
  };
  for (const auto& c : cases) {
    auto r = CheckAddressListEntry(c.entry);
    if (std::string_view(c.refusal).empty()) {
      EXPECT_TRUE(r.has_value()) << c.entry.name << " " << c.entry.address;
    } else {
      // Stops the test at the first entry that is wrongly accepted, since the message compared
      // next exists only for a refusal.
      ASSERT_FALSE(r.has_value()) << c.entry.name << " " << c.entry.address;
      EXPECT_THAT(r.error().Message(), HasSubstr(c.refusal));
    }
  }
}

}  // namespace
}  // namespace quenzo::firewall
