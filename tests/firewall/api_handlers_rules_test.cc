// The firewall's rule and address list endpoints over the real firewall and
// GeoIP managers, on a recording runner that plays iptables-restore: every
// route with its status and answer in the order a client uses them.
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

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::Error;
using test_support::FirewallEndpoints;
using test_support::NewIdAnswer;

TEST_F(FirewallEndpoints, RulesAndAddressListsInTheOrderAClientUsesThem) {
  Run({
      {"GET", "/api/firewall/filter", "", 200, StartsWith("[{\"id\":\"filter-")},
      // The id is made before the save, so the answer names the stored rule.
      {"POST", "/api/firewall/filter", R"({"chain":"input","action":"accept"})", 200, NewIdAnswer("filter")},
      {"POST", "/api/firewall/filter",
       R"({"id":"web","chain":"forward","action":"drop","protocol":"tcp","dst_port":"1024-65535"})", 200,
       "{\"id\":\"web\",\"success\":true}\n"},
      {"POST", "/api/firewall/filter",
       R"({"id":"ssh","chain":"forward","action":"accept","protocol":"tcp","dst_port":"22"})", 200,
       "{\"id\":\"ssh\",\"success\":true}\n"},
      {"POST", "/api/firewall/nat",
       R"({"chain":"dstnat","action":"redirect","protocol":"tcp","dst_port":"8080","to_ports":"80"})", 200,
       NewIdAnswer("nat")},
      {"POST", "/api/firewall/mangle",
       R"({"id":"mk","chain":"prerouting","action":"mark-connection","new_connection_mark":"wan1"})", 200,
       "{\"id\":\"mk\",\"success\":true}\n"},
      {"POST", "/api/firewall/filter/ssh/move", R"({"direction":"up"})", 200, "{\"id\":\"ssh\",\"success\":true}\n"},
      {"POST", "/api/firewall/nat/anything/move", "", 404, Error("rule not found")},
      // Any other word, and an empty body, move nothing and answer 200.
      {"POST", "/api/firewall/filter/web/move", R"({"direction":"UP"})", 200, "{\"id\":\"web\",\"success\":true}\n"},
      {"POST", "/api/firewall/filter/web/move", "", 200, "{\"id\":\"web\",\"success\":true}\n"},
      {"POST", "/api/firewall/filter/web/state", R"({"disabled":true})", 200,
       "{\"disabled\":true,\"id\":\"web\",\"success\":true}\n"},
      // "enabled" reads as the inverse.
      {"POST", "/api/firewall/mangle/mk/state", R"({"enabled":true})", 200,
       "{\"disabled\":false,\"id\":\"mk\",\"success\":true}\n"},
      {"POST", "/api/firewall/filter/none/state", R"({"disabled":true})", 404, Error("rule not found")},
      {"DELETE", "/api/firewall/mangle/no-such-rule", "", 200, "{\"id\":\"no-such-rule\",\"success\":true}\n"},
      {"DELETE", "/api/firewall/mangle/mk", "", 200, "{\"id\":\"mk\",\"success\":true}\n"},
      {"GET", "/api/firewall/mangle", "", 200, "[]\n"},
      {"GET", "/api/firewall/address-lists", "", 200, "[]\n"},
      {"POST", "/api/firewall/address-lists", R"({"name":"blocked"})", 400, Error("name and address are required")},
      {"POST", "/api/firewall/address-lists", R"({"name":"blocked","address":"192.0.2.0/24","comment":"lab"})", 200,
       NewIdAnswer("addrlist")},
      {"POST", "/api/firewall/address-lists", R"({"id":"al1","name":"blocked","address":"198.51.100.7"})", 200,
       "{\"id\":\"al1\",\"success\":true}\n"},
      {"POST", "/api/firewall/address-lists/al1/state", R"({"disabled":true})", 200,
       "{\"disabled\":true,\"id\":\"al1\",\"success\":true}\n"},
      {"POST", "/api/firewall/address-lists/al9/state", R"({"disabled":true})", 404,
       Error("address list entry not found")},
      {"DELETE", "/api/firewall/address-lists/al1", "", 200, "{\"id\":\"al1\",\"success\":true}\n"},
      {"POST", "/api/firewall/reset-counters", "ignored", 200, "{\"success\":true}\n"},
  });
  EXPECT_EQ(runner_.Count("iptables", {"-Z"}), 1U);

  // The stored order and flags, as listed.
  std::vector<std::string> ids;
  for (const auto& rule : Json(Do("GET", "/api/firewall/filter"))) {
    ids.push_back(rule.value("id", ""));
    if (rule.value("id", "") == "web") {
      EXPECT_EQ(rule.value("disabled", false), true);
      EXPECT_EQ(rule.value("dst_port", ""), "1024-65535");
    }
  }
  ASSERT_EQ(ids.size(), 5U);
  EXPECT_THAT(std::vector<std::string>(ids.begin() + 2, ids.end()),
              ::testing::ElementsAre(ids[2], "ssh", "web"));  // the new rule, then ssh moved above web
  auto lists = Json(Do("GET", "/api/firewall/address-lists"));
  ASSERT_EQ(lists.size(), 1U);
  EXPECT_EQ(lists[0].value("comment", ""), "lab");

  // The last payload carries the port range in the form iptables reads.
  ASSERT_FALSE(Applied().empty());
  EXPECT_THAT(Applied().back(), Not(HasSubstr("id:web")));  // disabled
  ASSERT_EQ(Do("POST", "/api/firewall/filter/web/state", R"({"disabled":false})").status, 200);
  EXPECT_THAT(Applied().back(), AllOf(HasSubstr("1024:65535"), HasSubstr("\"id:web\" -j DROP")));

  auto summary = Json(Do("GET", "/api/firewall/summary"));
  EXPECT_EQ(summary, core::json::Parse(R"({"filter_rules_count":5,"nat_rules_count":2,"mangle_rules_count":0,)"
                                       R"("address_lists_count":1,"geo_countries_count":1,"geo_subnets_count":2,)"
                                       R"("active_connections":0})")
                         .value());

  // A read session lists and changes nothing.
  EXPECT_EQ(As("tok-read", "GET", "/api/firewall/nat").status, 200);
  EXPECT_EQ(As("tok-read", "POST", "/api/firewall/reset-counters").status, 403);
  EXPECT_EQ(As("tok-read", "DELETE", "/api/firewall/filter/web").status, 403);
}

}  // namespace
}  // namespace quenzo::firewall
