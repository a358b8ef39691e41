// Every state route of the real daemon with the bodies that do not state the
// state its key gives: none, {}, a value that is no boolean, the other
// key's wrong type, both keys disagreeing. Each is refused with 400 naming
// the key and nothing is stored; the other key alone is read as the inverse
// of the route's own, on records that exist.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"
#include "testing/listed_routes.h"

namespace quenzo::api {
namespace {

using ::testing::HasSubstr;
using Value = core::json::Value;

// The key each state route's body carries.
const std::map<std::string, std::string> kStateKeys = {
    {"POST /api/bridge/bridges/{id}/state", "disabled"},
    {"POST /api/bridge/ports/{id}/state", "disabled"},
    {"POST /api/bridge/vlans/{id}/state", "disabled"},
    {"POST /api/dhcp-server/servers/{id}/state", "disabled"},
    {"POST /api/dhcp/clients/{id}/state", "enabled"},
    {"POST /api/dns/static/{id}/state", "disabled"},
    {"POST /api/firewall/address-lists/{id}/state", "disabled"},
    {"POST /api/firewall/filter/{id}/state", "disabled"},
    {"POST /api/firewall/geoip/batch-toggle", "enabled"},
    {"POST /api/firewall/geoip/countries/{code}/toggle", "enabled"},
    {"POST /api/firewall/mangle/{id}/state", "disabled"},
    {"POST /api/firewall/nat/{id}/state", "disabled"},
    {"POST /api/interfaces/{name}/state", "state"},
    {"POST /api/routes/{id}/state", "disabled"},
    {"POST /api/routing/bgp/peers/{id}/state", "disabled"},
    {"POST /api/routing/filters/as-lists/{id}/state", "disabled"},
    {"POST /api/routing/filters/community-lists/{id}/state", "disabled"},
    {"POST /api/routing/filters/rules/{id}/state", "disabled"},
    {"POST /api/routing/filters/select-rules/{id}/state", "disabled"},
    {"POST /api/routing/filters/{id}/state", "disabled"},
    {"POST /api/routing/ospf/areas/{id}/state", "disabled"},
    {"POST /api/routing/ospf/instances/{id}/state", "disabled"},
    {"POST /api/routing/ospf/interfaces/{id}/state", "disabled"},
    {"POST /api/routing/ospf/templates/{id}/state", "disabled"},
    {"POST /api/system/services/{name}/state", "disabled"},
    {"POST /api/vpn/eoip/{id}/state", "disabled"},
    {"POST /api/vpn/ipsec/tunnels/{name}/state", "enabled"},
    {"POST /api/vpn/l2tp/clients/{name}/state", "enabled"},
    {"POST /api/vpn/ppp/secrets/{id}/state", "disabled"},
    {"POST /api/vpn/pppoe/clients/{name}/state", "enabled"},
    {"POST /api/vpn/pptp/clients/{name}/state", "enabled"},
    {"POST /api/vpn/wireguard/interfaces/{name}/state", "enabled"},
    {"POST /api/vpn/wireguard/peers/state", "enabled"},
    {"POST /api/vpn/zororov/tunnels/{id}/state", "disabled"},
    {"POST /api/vrrp/instances/{id}/state", "disabled"},
};

bool IsStateRoute(const std::string& route) {
  return route.ends_with("/state") || route.ends_with("/toggle") || route.ends_with("-toggle");
}

// The path of a route, its wildcards filled with names that exist nowhere:
// the body is refused before any is looked up.
std::string PathOf(const std::string& route) {
  std::string path = route.substr(route.find(' ') + 1);
  for (const char* wildcard : {"{id}", "{name}", "{code}"}) {
    if (const auto at = path.find(wildcard); at != std::string::npos) {
      path.replace(at, std::string_view(wildcard).size(), "none");
    }
  }
  return path;
}

// The refusal's text, whatever the route's answer style (a JSON message or
// error member, or plain text).
std::string Refusal(const lab::HttpResponse& r) {
  const Value v = lab::Json(r);
  if (v.is_object()) {
    for (const char* key : {"message", "error"}) {
      if (v.contains(key) && v[key].is_string()) {
        return v[key].get<std::string>();
      }
    }
  }
  return r.body;
}

// What the members of the body besides the state are, where the route needs
// them before it reads the state.
Value Base(const std::string& route) {
  if (route == "POST /api/vpn/wireguard/peers/state") {
    return Value{{"interface", "wg0"}, {"public_key", "k"}};
  }
  return Value::object();
}

class StateBodiesLab : public lab::LabTest {};

// The table names every state route the areas list, and only those.
TEST_F(StateBodiesLab, EveryStateRouteIsTabled) {
  std::set<std::string> listed;
  for (const std::string& line : testutil::ListedRoutes()) {
    const std::string route = testutil::PatternOf(line);
    if (IsStateRoute(route)) {
      listed.insert(route);
      EXPECT_TRUE(kStateKeys.contains(route)) << route << ": say which key its body carries";
    }
  }
  for (const auto& [route, key] : kStateKeys) {
    EXPECT_TRUE(listed.contains(route)) << route << ": tabled, not listed";
  }
}

TEST_F(StateBodiesLab, ABodyThatDoesNotStateTheStateIsRefusedNamingTheKey) {
  lab::Sandbox box;
  lab::SignedInDaemon d(box);
  ASSERT_TRUE(d.ready()) << d.daemon().Output();
  auto stored = [&] {
    auto r = box.Exec({"sh", "-c", "find /etc/norvane-router -type f ! -path '*/geoip/*' | sort | xargs -r sha256sum"});
    EXPECT_TRUE(r.Ok()) << r.Describe();
    return r.output;
  };
  const std::string before = stored();
  for (const auto& [route, key] : kStateKeys) {
    const std::string path = PathOf(route);
    struct Body {
      Value members;  // beside Base(route); null: no body at all
      std::string named;
    };
    std::vector<Body> bodies;
    if (key == "state") {
      bodies = {
          {Value(), ""},
          {Value::object(), "\"state\" is required"},
          {Value{{"disabled", false}}, "\"state\" is required"},
          {Value{{"enabled", true}}, "\"state\" is required"},
          {Value{{"state", 1}}, "\"state\" (string)"},
      };
    } else {
      const std::string other = key == "disabled" ? "enabled" : "disabled";
      bodies = {
          {Value(), "\"" + key + "\""},
          {Value::object(), "\"" + key + "\" is required"},
          {Value{{key, nullptr}}, "\"" + key + "\" is required"},
          {Value{{key, "false"}}, "\"" + key + "\" (boolean)"},
          {Value{{key, 0}}, "\"" + key + "\" (boolean)"},
          {Value{{other, "true"}}, "\"" + other + "\" (boolean)"},
          {Value{{key, true}, {other, true}}, "disagree"},
          {Value::array({false}), "\"" + key + "\""},
      };
    }
    for (const Body& b : bodies) {
      std::string text;
      if (!b.members.is_null()) {
        Value body = b.members;
        if (body.is_object()) {
          const Value base = Base(route);
          for (const auto& [k, v] : base.items()) {
            body[k] = v;
          }
        }
        text = body.dump();
      }
      const lab::HttpResponse answer = d.Do("POST", path, text);
      SCOPED_TRACE(route + " " + text + ": " + answer.body);
      EXPECT_EQ(answer.status, 400);
      EXPECT_THAT(Refusal(answer), HasSubstr(b.named));
    }
  }
  EXPECT_EQ(stored(), before);
}

// The other key alone means the inverse: {"disabled":false} enables a
// client whose route takes "enabled", {"enabled":false} disables a rule
// whose route takes "disabled".
TEST_F(StateBodiesLab, TheOtherKeyIsReadAsTheInverse) {
  lab::Sandbox box;
  lab::Sandbox peer("peer");
  ASSERT_TRUE(box.Link("lan0", peer, "eth0", "192.0.2.1/24", "192.0.2.2/24").Ok());
  lab::SignedInDaemon d(box);
  ASSERT_TRUE(d.ready()) << d.daemon().Output();

  auto saved = d.Do("POST", "/api/vpn/pppoe/clients",
                    R"({"name":"isp","interface":"lan0","username":"u","password":"p","disabled":true})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto client_disabled = [&] {
    for (const Value& c : d.Get("/api/vpn/pppoe/clients")) {
      if (c.value("name", "") == "isp") {
        return c.value("disabled", false);
      }
    }
    ADD_FAILURE() << "no client isp";
    return false;
  };
  auto rule = d.Do("POST", "/api/firewall/filter", R"({"chain":"input","action":"accept","comment":"state"})");
  ASSERT_EQ(rule.status, 200) << rule.body;
  const std::string id = lab::Json(rule).value("id", "");
  ASSERT_FALSE(id.empty()) << rule.body;
  auto rule_disabled = [&] {
    for (const Value& r : d.Get("/api/firewall/filter")) {
      if (r.value("id", "") == id) {
        return r.value("disabled", false);
      }
    }
    ADD_FAILURE() << "no rule " << id;
    return false;
  };

  struct Step {
    std::string path;
    std::string body;
    bool client_disabled;
    bool rule_disabled;
  };
  const std::vector<Step> steps = {
      {"/api/vpn/pppoe/clients/isp/state", R"({"disabled":false})", false, false},
      {"/api/vpn/pppoe/clients/isp/state", R"({"disabled":true})", true, false},
      {"/api/vpn/pppoe/clients/isp/state", R"({"enabled":true,"disabled":false})", false, false},
      {"/api/firewall/filter/" + id + "/state", R"({"enabled":false})", false, true},
      {"/api/firewall/filter/" + id + "/state", R"({"enabled":true})", false, false},
      {"/api/firewall/filter/" + id + "/state", R"({"disabled":true})", false, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.path + " " + s.body);
    const lab::HttpResponse answer = d.Do("POST", s.path, s.body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(client_disabled(), s.client_disabled);
    EXPECT_EQ(rule_disabled(), s.rule_disabled);
  }
}

}  // namespace
}  // namespace quenzo::api
