// The firewall's rule and address list endpoints refusing, over the real
// firewall and GeoIP managers on a recording runner: refused, unreadable or
// malformed requests answer 4xx and change nothing, and an apply the host
// refuses names the rule and keeps nothing.
#include "firewall/api_handlers.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "firewall/api_handlers_fixture.h"
#include "firewall/firewall_test_support.h"
#include "testing/temp_dir.h"

namespace quenzo::firewall {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::FirewallEndpoints;

// Every refusal answers 400 naming what was refused, and neither the files
// nor the host see anything of it.
TEST_F(FirewallEndpoints, RefusedOrUnreadableRequestsChangeNothing) {
  ASSERT_EQ(Do("POST", "/api/firewall/filter", R"({"id":"keep","chain":"input","action":"drop"})").status, 200);
  ASSERT_EQ(Do("POST", "/api/firewall/address-lists", R"({"id":"a1","name":"blocked","address":"192.0.2.1"})").status,
            200);
  const std::string files = Files();
  runner_.ClearCalls();

  struct Refusal {
    std::string method;
    std::string target;
    std::string request;
    std::string message;  // the message, or its start when it ends in '*'
  };
  const std::vector<Refusal> refusals = {
      // A body that does not decode says why, naming the member.
      {"POST", "/api/firewall/filter", "{\"id\":", "invalid request body"},
      {"POST", "/api/firewall/filter", R"({"chain":7})",
       "invalid request body: json: cannot decode number 7 into \"chain\" (string)"},
      {"POST", "/api/firewall/nat", "[]", "invalid request body: json: cannot decode array into value (object)"},
      {"POST", "/api/firewall/filter", R"({"chain":"forward","action":"drop","dst_address":"10.61.2.2\u0000"})",
       "invalid request body: dst_address must not contain control characters"},
      {"POST", "/api/firewall/nat", R"({"chain":"dstnat","action":"dst-nat","to_addresses":"10.61.2.2\u0000junk"})",
       "invalid request body: to_addresses must not contain control characters"},
      {"POST", "/api/firewall/mangle", R"({"chain":"prerouting","action":"mark-packet","new_packet_mark":"a\nb"})",
       "invalid request body: new_packet_mark must not contain control characters"},
      {"POST", "/api/firewall/filter", R"({"chain":"forward","action":"drop","connection_state":["new\r"]})",
       "invalid request body: connection_state[0] must not contain control characters"},
      {"POST", "/api/firewall/address-lists", R"({"id":"a\nb","name":"l","address":"10.0.0.1"})",
       "invalid request body: id must not contain control characters"},
      {"POST", "/api/firewall/filter",
       R"({"chain":"input","action":"drop","comment":")" + std::string(300, 'x') + "\"}",
       "invalid request body: json: comment is a text of 300 bytes, more than 256"},
      {"POST", "/api/firewall/connections/kill", R"({"src":"10.0.0.1\u0000junk","dport":80})",
       "invalid request body: src must not contain control characters"},
      // Marks are names or numbers negated once; a set mark never.
      {"POST", "/api/firewall/filter", R"({"chain":"forward","action":"drop","packet_mark":"!!x"})",
       "invalid packet_mark \"!!x\": *"},
      {"POST", "/api/firewall/mangle", R"({"chain":"prerouting","action":"mark-routing","new_routing_mark":"!x"})",
       "invalid new_routing_mark \"!x\": *"},
      // Interface lists that name no role, a DSCP change without its value, a
      // fragment match that never meets a fragment.
      {"POST", "/api/firewall/filter", R"({"chain":"forward","action":"drop","in_interface_list":"all"})",
       "invalid in_interface_list \"all\": *"},
      {"POST", "/api/firewall/nat", R"({"chain":"srcnat","action":"masquerade","out_interface_list":"dynamic"})",
       "invalid out_interface_list \"dynamic\": *"},
      {"POST", "/api/firewall/mangle", R"({"chain":"prerouting","action":"change-dscp"})",
       "invalid new_dscp 0: change-dscp needs a new DSCP 1-63"},
      {"POST", "/api/firewall/mangle", R"({"chain":"prerouting","action":"accept","ip_fragment":"yes"})",
       "invalid ip_fragment \"yes\": *"},
      {"POST", "/api/firewall/filter", R"({"id":"r1\\","chain":"input","action":"drop"})", "invalid id \"r1*"},
      {"POST", "/api/firewall/filter", R"({"src_address":"10.0.0.1\" -j ACCEPT","action":"drop"})",
       "invalid src_address \"10.0.0.1\\\" -j ACCEPT\": *"},
      {"POST", "/api/firewall/filter", R"({"chain":"-P","action":"drop"})", "invalid chain \"-P\": *"},
      {"POST", "/api/firewall/filter", R"({"in_interface":"!","action":"drop"})", "invalid in_interface \"!\": *"},
      {"POST", "/api/firewall/filter", R"({"chain":"input","action":"tarpit"})",
       "invalid action \"tarpit\": the filter table has no such action"},
      {"POST", "/api/firewall/nat", R"({"chain":"srcnat","action":"drop"})",
       "invalid action \"drop\": the nat table has no such action"},
      {"POST", "/api/firewall/nat", "{}", "invalid chain \"\": a nat rule needs a chain"},
      // An empty body once stored a rule that accepted everything.
      {"POST", "/api/firewall/filter", "{}", "invalid chain \"\": a filter rule needs a chain"},
      {"POST", "/api/firewall/mangle", "{}", "invalid chain \"\": a mangle rule needs a chain"},
      {"POST", "/api/firewall/filter", R"({"chain":"forward"})", "invalid action \"\": a filter rule needs an action"},
      {"POST", "/api/firewall/nat", R"({"chain":"dstnat","action":""})",
       "invalid action \"\": a nat rule needs an action"},
      {"POST", "/api/firewall/mangle", R"({"chain":"prerouting"})",
       "invalid action \"\": a mangle rule needs an action"},
      // A condition that cannot be enforced is refused, never dropped.
      {"POST", "/api/firewall/filter", R"({"chain":"forward","action":"drop","layer7_protocol":"http"})",
       "invalid layer7_protocol \"http\": *"},
      {"POST", "/api/firewall/nat",
       R"({"chain":"dstnat","action":"dst-nat","to_addresses":"10.0.0.2","psd":"21,3s,3,1"})", "invalid psd *"},
      {"POST", "/api/firewall/mangle", R"({"chain":"prerouting","action":"accept","hotspot":"auth"})",
       "invalid hotspot \"auth\": *"},
      {"POST", "/api/firewall/filter", R"({"chain":"forward","action":"drop","limit":"fast"})",
       "invalid limit \"fast\": *"},
      {"POST", "/api/firewall/filter", R"({"chain":"input","action":"drop","protocol":"tcp","dst_port":"!80"})",
       "invalid dst_port \"!80\": *"},
      {"POST", "/api/firewall/address-lists", "{", "name and address are required"},
      {"POST", "/api/firewall/address-lists", R"({"name":"l"})", "name and address are required"},
      {"POST", "/api/firewall/address-lists", R"({"name":"geo_GR","address":"10.0.0.1"})",
       "invalid name \"geo_GR\": *"},
      {"POST", "/api/firewall/address-lists", R"({"name":"abcdefghijklmnopqrstuvwxyz123","address":"10.0.0.1"})",
       "invalid name \"abcdefghijklmnopqrstuvwxyz123\": *"},
      {"POST", "/api/firewall/address-lists", R"({"name":"v6","address":"2001:db8::1"})",
       "invalid address \"2001:db8::1\": address lists hold IPv4 addresses only"},
      {"POST", "/api/firewall/address-lists", R"({"name":"names","address":"localhost"})",
       "invalid address \"localhost\": *"},
      // A body that is there must decode: taking it for the defaults would
      // move nothing, or switch the rule on.
      {"POST", "/api/firewall/filter/keep/move", "{\"direction\":", "invalid request body"},
      {"POST", "/api/firewall/filter/keep/state", "yes",
       "the body must be a JSON object giving \"disabled\": true or false"},
      {"POST", "/api/firewall/nat/keep/state", R"({"disabled":"no"})",
       "json: cannot decode string into \"disabled\" (boolean)"},
      {"POST", "/api/firewall/address-lists/a1/state", "[true]",
       "the body must be a JSON object giving \"disabled\": true or false"},
      {"POST", "/api/firewall/mangle/keep/state", "", "\"disabled\" is required: true or false"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.target + " " + c.request);
    auto w = Do(c.method, c.target, c.request);
    EXPECT_EQ(w.status, 400) << w.body;
    auto answer = Json(w);
    EXPECT_EQ(answer.value("error", false), true) << w.body;
    if (c.message.ends_with('*')) {
      EXPECT_THAT(answer.value("message", ""), StartsWith(c.message.substr(0, c.message.size() - 1)));
    } else {
      EXPECT_EQ(answer.value("message", ""), c.message);
    }
  }
  EXPECT_EQ(Files(), files);
  EXPECT_EQ(runner_.Count("iptables-restore"), 0U);
  EXPECT_EQ(runner_.Count("ipset"), 0U);
}

// Values the host would refuse (or load and never use) are refused before
// any host call, naming the field: nothing is stored, nothing runs.
TEST_F(FirewallEndpoints, ValuesTheHostWouldRefuseAreRefusedNamingTheField) {
  // A custom NAT chain reached from dstnat that forwards.
  ASSERT_EQ(
      Do("POST", "/api/firewall/nat", R"({"id":"to-pf","chain":"dstnat","action":"jump","jump_target":"pf"})").status,
      200);
  ASSERT_EQ(Do("POST", "/api/firewall/nat",
               R"({"id":"pf1","chain":"pf","action":"dst-nat","to_addresses":"10.0.0.5","protocol":"tcp",)"
               R"("dst_port":"80","to_ports":"8080"})")
                .status,
            200);
  ASSERT_EQ(
      Do("POST", "/api/firewall/nat", R"({"id":"to-sub","chain":"srcnat","action":"jump","jump_target":"sub"})").status,
      200);
  const std::string files = Files();
  runner_.ClearCalls();

  struct Refusal {
    std::string target;
    std::string request;
    std::string message;  // its start
  };
  const std::vector<Refusal> refusals = {
      {"/api/firewall/filter", R"({"chain":"input","action":"drop","protocol":"xyz"})", "invalid protocol \"xyz\": "},
      {"/api/firewall/nat", R"({"chain":"srcnat","action":"masquerade","protocol":"tcpx"})",
       "invalid protocol \"tcpx\": "},
      // No outgoing policy before routing, no incoming one on the way out.
      {"/api/firewall/filter", R"({"chain":"input","action":"drop","ipsec_policy":"out:ipsec"})",
       "invalid ipsec_policy \"out:ipsec\": a packet on its way in"},
      {"/api/firewall/nat",
       R"({"chain":"dstnat","action":"dst-nat","to_addresses":"10.0.0.5","ipsec_policy":"out:none"})",
       "invalid ipsec_policy \"out:none\": a packet on its way in"},
      {"/api/firewall/mangle", R"({"chain":"prerouting","action":"accept","ipsec_policy":"out:ipsec"})",
       "invalid ipsec_policy \"out:ipsec\": a packet on its way in"},
      {"/api/firewall/filter", R"({"chain":"output","action":"accept","ipsec_policy":"in:ipsec"})",
       "invalid ipsec_policy \"in:ipsec\": a packet on its way out"},
      {"/api/firewall/nat", R"({"chain":"srcnat","action":"masquerade","ipsec_policy":"in:none"})",
       "invalid ipsec_policy \"in:none\": a packet on its way out"},
      // Rewrites on the side their chain does not take.
      {"/api/firewall/nat", R"({"chain":"dstnat","action":"masquerade"})",
       "invalid action \"masquerade\": masquerade rewrites the source, which works in srcnat only, not dstnat"},
      {"/api/firewall/nat", R"({"chain":"srcnat","action":"dst-nat","to_addresses":"10.0.0.5"})",
       "invalid action \"dst-nat\": dst-nat rewrites the destination"},
      {"/api/firewall/nat", R"({"chain":"srcnat","action":"redirect"})",
       "invalid action \"redirect\": redirect rewrites the destination"},
      // ... also through a jump, either way round.
      {"/api/firewall/nat", R"({"chain":"sub","action":"dst-nat","to_addresses":"10.0.0.5"})",
       "invalid action \"dst-nat\": chain sub is reached from srcnat, where dst-nat does not work"},
      {"/api/firewall/nat", R"({"chain":"srcnat","action":"jump","jump_target":"pf"})",
       "invalid jump_target \"pf\": rule pf1 does dst-nat, which does not work in srcnat"},
      // Ports are rewritten only for a protocol that has them.
      {"/api/firewall/nat", R"({"chain":"dstnat","action":"dst-nat","to_addresses":"10.0.0.5","to_ports":"8080"})",
       "invalid to_ports \"8080\": dst-nat to a port needs protocol tcp or udp"},
      {"/api/firewall/nat", R"({"chain":"srcnat","action":"masquerade","protocol":"icmp","to_ports":"5000-6000"})",
       "invalid to_ports \"5000-6000\": masquerade to a port needs protocol tcp or udp, not icmp"},
      // Marks: numbers are taken as they are, so they fit 32 bits; a name
      // that reads as a signed number or is blank would match another mark.
      {"/api/firewall/filter", R"({"chain":"forward","action":"drop","packet_mark":"4294967296"})",
       "invalid packet_mark \"4294967296\": want a mark name or a number 0-4294967295"},
      {"/api/firewall/mangle",
       R"({"chain":"prerouting","action":"mark-connection","new_connection_mark":"99999999999"})",
       "invalid new_connection_mark \"99999999999\": "},
      {"/api/firewall/filter", R"({"chain":"forward","action":"drop","routing_mark":"-5"})",
       "invalid routing_mark \"-5\": "},
      {"/api/firewall/filter", R"({"chain":"forward","action":"drop","connection_mark":"!+7"})",
       "invalid connection_mark \"!+7\": "},
      {"/api/firewall/mangle", R"({"chain":"prerouting","action":"mark-packet","new_packet_mark":" "})",
       "invalid new_packet_mark \" \": "},
      // A chain nothing jumps to would be loaded and never meet a packet.
      {"/api/firewall/filter", R"({"chain":"bogus","action":"drop"})",
       "invalid chain \"bogus\": no filter rule jumps to bogus"},
      {"/api/firewall/mangle", R"({"chain":"mine","action":"accept"})",
       "invalid chain \"mine\": no mangle rule jumps to mine"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.target + " " + c.request);
    auto w = Do("POST", c.target, c.request);
    EXPECT_EQ(w.status, 400) << w.body;
    EXPECT_THAT(Json(w).value("message", ""), StartsWith(c.message));
  }
  EXPECT_EQ(Files(), files);
  EXPECT_EQ(runner_.Count("iptables-restore"), 0U);
  EXPECT_EQ(runner_.Count("ipset"), 0U);

  // What they were refused for, set right, is taken; a mark 0 is the
  // number 0 (no mark), not a hashed name.
  Run({{"POST", "/api/firewall/nat",
        R"({"id":"ok1","chain":"dstnat","action":"dst-nat","to_addresses":"10.0.0.5","protocol":"udp","to_ports":"53"})",
        200, "{\"id\":\"ok1\",\"success\":true}\n"},
       {"POST", "/api/firewall/filter", R"({"id":"ok2","chain":"forward","action":"drop","packet_mark":"0"})", 200,
        "{\"id\":\"ok2\",\"success\":true}\n"}});
  EXPECT_THAT(Applied().back(), HasSubstr("-A FORWARD -m mark --mark 0 -m comment --comment \"id:ok2\" -j DROP"));
}

// A rule stored but not on the host is answered as such, never as applied.
TEST_F(FirewallEndpoints, ARuleTheHostDoesNotGetIsAnsweredAsNotApplied) {
  Run({{"POST", "/api/firewall/filter", R"({"id":"dmz","chain":"forward","action":"drop","in_interface_list":"DMZ"})",
        200,
        "{\"id\":\"dmz\",\"success\":true,\"not_applied\":\"in_interface_list DMZ: no interface has the role "
        "DMZ, so the rule matches nothing\"}\n"},
       {"POST", "/api/firewall/filter/dmz/state", R"({"disabled":true})", 200,
        "{\"disabled\":true,\"id\":\"dmz\",\"success\":true}\n"},
       {"POST", "/api/firewall/filter", R"({"id":"lan","chain":"forward","action":"drop","in_interface_list":"LAN"})",
        200, "{\"id\":\"lan\",\"success\":true}\n"}});
}

// The host refuses a rule at commit: 500 naming it, the rule is not kept,
// and the next change applies. The tables committed before the filter table
// did not change, so nothing needs to be put back.
TEST_F(FirewallEndpoints, AnApplyTheHostRefusesNamesTheRuleAndKeepsNothing) {
  const std::string files = Files();
  const std::size_t applied = Applied().size();
  auto w = Do("POST", "/api/firewall/filter", R"({"id":"bad","chain":"input","action":"accept"})");
  EXPECT_EQ(w.status, 500);
  EXPECT_THAT(Json(w).value("message", ""), StartsWith("failed to apply iptables: rule bad: iptables-restore: line "));
  EXPECT_EQ(Files(), files);
  EXPECT_THAT(Do("GET", "/api/firewall/filter").body, Not(HasSubstr("\"bad\"")));
  EXPECT_EQ(Applied().size(), applied);

  Run({{"POST", "/api/firewall/filter", R"({"id":"next","chain":"input","action":"accept"})", 200,
        "{\"id\":\"next\",\"success\":true}\n"}});
  EXPECT_THAT(Applied().back(), HasSubstr("id:next"));
}

TEST_F(FirewallEndpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere.
  EXPECT_THAT(api::testing::SweepWriteRoutes(*server_), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quenzo::firewall
