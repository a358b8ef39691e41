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
