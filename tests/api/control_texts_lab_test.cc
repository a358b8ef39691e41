// Every route of the real daemon that takes a record: a NUL, a carriage
// return and a line feed in each of its texts answer 400 naming the member,
// and nothing is stored. The table lists each route's texts; every POST or
// PUT route of the areas' lists is in it or among the routes that take no
// text (with why), so a new route must say which it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "firewall/rules.h"
#include "lab/api_client.h"
#include "lab/lab.h"
#include "testing/listed_routes.h"
#include "testing/wait.h"

namespace quenzo::api {
namespace {

using Value = core::json::Value;

struct TextRoute {
  std::string route;  // "POST /api/firewall/filter"
  // The texts: "name", "a[]" (an entry of a list of texts), "a[].b" (a
  // member of an entry of a list of records), "a.b"; "=name" for a member
  // that takes line breaks (only its NUL is refused).
  std::vector<std::string> texts;
};

// The texts of a firewall rule kind, read from its field table: a text by
// its name, a list of texts as "name[]"; numbers and flags take none.
template <class Rule>
void AddText(std::vector<std::string>& out, const char* key, std::string Rule::*) {
  out.emplace_back(key);
}
template <class Rule>
void AddText(std::vector<std::string>& out, const char* key, std::vector<std::string> Rule::*) {
  out.push_back(std::string(key) + "[]");
}
template <class Rule, class Other>
void AddText(std::vector<std::string>&, const char*, Other Rule::*) {}

#define QUENZO_TEST_RULE_TEXTS(Type, FIELDS) \
  [] {                                       \
    std::vector<std::string> out;            \
    FIELDS(QUENZO_TEST_RULE_TEXT_OF_##Type)  \
    return out;                              \
  }()
#define QUENZO_TEST_RULE_TEXT_OF_FilterRule(key, type, flags, form) AddText(out, #key, &firewall::FilterRule::key);
#define QUENZO_TEST_RULE_TEXT_OF_NATRule(key, type, flags, form) AddText(out, #key, &firewall::NATRule::key);
#define QUENZO_TEST_RULE_TEXT_OF_MangleRule(key, type, flags, form) AddText(out, #key, &firewall::MangleRule::key);

const std::vector<std::string> kFilterTexts = QUENZO_TEST_RULE_TEXTS(FilterRule, QUENZO_FIREWALL_FILTER_RULE_FIELDS);
const std::vector<std::string> kNATTexts = QUENZO_TEST_RULE_TEXTS(NATRule, QUENZO_FIREWALL_NAT_RULE_FIELDS);
const std::vector<std::string> kMangleTexts = QUENZO_TEST_RULE_TEXTS(MangleRule, QUENZO_FIREWALL_MANGLE_RULE_FIELDS);

const std::vector<TextRoute> kTextRoutes = {
    {"POST /api/auth/login", {"username", "password"}},
    {"POST /api/auth/change-password", {"old_password", "new_password"}},
    {"POST /api/users", {"username", "password", "comment"}},
    {"PUT /api/users/{username}", {"comment"}},
    {"POST /api/users/{username}/password", {"new_password"}},
    {"POST /api/bridge/bridges", {"id", "name", "mac_address", "stp", "comment", "ip_addresses[]"}},
    {"POST /api/bridge/bridges/{id}/ip", {"ip"}},
    {"POST /api/bridge/ports", {"id", "bridge", "interface", "frame_types", "comment"}},
    {"POST /api/bridge/vlans", {"id", "bridge", "vlan_ids", "tagged[]", "untagged[]", "comment"}},
    {"POST /api/bridge/hosts/flush", {"bridge"}},
    {"POST /api/certificates/ca", {"name", "common_name", "organization", "country", "key_type", "comment"}},
    {"POST /api/certificates/generate",
     {"name", "common_name", "ca_name", "sans[]", "key_type", "organization", "country", "comment"}},
    {"POST /api/certificates/import", {"name", "=cert_pem", "=key_pem", "comment"}},
    {"POST /api/certificates/letsencrypt", {"name", "domain", "email", "comment"}},
    {"POST /api/dhcp-server/leases/make-static", {"mac_address", "address", "hostname", "comment"}},
    {"POST /api/dhcp-server/leases/static",
     {"id", "address", "mac_address", "client_id", "server", "hostname", "comment"}},
    {"POST /api/dhcp-server/networks",
     {"id", "address", "gateway", "netmask", "dns_servers[]", "domain", "ntp_servers[]", "next_server",
      "boot_file_name", "wins_servers[]", "dhcp_options[]", "comment"}},
    {"POST /api/dhcp-server/options", {"id", "name", "value", "comment"}},
    {"POST /api/dhcp-server/servers", {"id", "name", "interface", "network", "lease_time", "address_pool", "comment"}},
    {"POST /api/dhcp-server/setup",
     {"interface", "address_space", "gateway", "address_pool", "dns_servers[]", "lease_time", "domain", "ntp_servers[]",
      "next_server", "boot_file_name"}},
    {"POST /api/dhcp/clients", {"interface", "comment"}},
    {"PUT /api/dhcp/clients/{id}", {"comment"}},
    {"POST /api/dns/settings",
     {"servers[]", "domain", "doh_server", "static_records[].id", "static_records[].name", "static_records[].type",
      "static_records[].address", "static_records[].comment"}},
    {"POST /api/dns/static", {"id", "name", "type", "address", "comment"}},
    {"POST /api/firewall/filter", kFilterTexts},
    {"POST /api/firewall/nat", kNATTexts},
    {"POST /api/firewall/mangle", kMangleTexts},
    {"POST /api/firewall/address-lists", {"id", "name", "address", "comment"}},
    {"POST /api/firewall/connections/kill", {"protocol", "src", "dst"}},
    {"POST /api/firewall/geoip/batch-toggle", {"preset", "codes[]"}},
    {"POST /api/interfaces/{name}/ip", {"ip"}},
    {"POST /api/interfaces/{name}/metadata", {"role", "description"}},
    {"POST /api/interfaces/{name}/rename", {"new_name", "name"}},
    {"POST /api/roles", {"id", "name", "color", "description"}},
    {"PUT /api/roles/{id}", {"id", "name", "color", "description"}},
    {"POST /api/vlans", {"parent_name", "name", "ip_address", "role", "description"}},
    {"POST /api/routes",
     {"id", "dst_address", "gateway", "interface", "protocol", "routing_table", "comment", "check_gateway",
      "check_target", "old_dst_address", "old_gateway", "old_routing_table", "old_interface"}},
    {"POST /api/routing/rules", {"id", "src_address", "dst_address", "routing_mark", "table", "action", "comment"}},
    {"POST /api/routing/tables", {"name", "comment"}},
    {"POST /api/routing/bgp/instance", {"router_id"}},
    {"POST /api/routing/bgp/networks", {"id", "network", "comment"}},
    {"POST /api/routing/bgp/peers",
     {"id", "name", "comment", "instance", "template", "router_id", "afi", "remote_address", "remote_allow_as",
      "local_address", "local_role", "password", "routing_table", "vrf", "input_affinity", "output_affinity",
      "nexthop_choice", "in_filter"}},
    {"POST /api/routing/filters",
     {"id", "chain", "=rule", "action", "prefix", "prefix_len", "match_protocol", "match_as_path", "match_community",
      "set_community", "set_next_hop", "comment"}},
    {"POST /api/routing/filters/rules", {"id", "chain", "=rule", "action", "comment"}},
    {"POST /api/routing/filters/as-lists", {"id", "name", "range", "comment"}},
    {"POST /api/routing/filters/community-lists", {"id", "name", "communities[]", "regexp", "comment"}},
    {"POST /api/routing/filters/select-rules", {"id", "chain", "=rule", "comment"}},
    {"POST /api/routing/ospf/instance", {"id", "name", "vrf", "router_id", "routing_table", "comment"}},
    {"POST /api/routing/ospf/instances", {"id", "name", "vrf", "router_id", "routing_table", "comment"}},
    {"POST /api/routing/ospf/areas", {"id", "name", "instance", "area_id", "area_type", "comment"}},
    {"POST /api/routing/ospf/area-ranges", {"id", "area", "prefix", "comment"}},
    {"POST /api/routing/ospf/interfaces",
     {"id", "interfaces", "area", "networks", "network_type", "auth", "auth_key", "comment", "network", "interface",
      "auth_type"}},
    {"POST /api/routing/ospf/templates", {"id", "interfaces", "area", "network_type", "auth_key", "comment"}},
    {"POST /api/routing/ospf/static-neighbors", {"id", "address", "area", "comment"}},
    {"POST /api/system/services/{name}", {"certificate", "comment"}},
    {"PUT /api/system/services/{name}", {"certificate", "comment"}},
    {"POST /api/system/settings", {"hostname", "timezone"}},
    {"POST /api/tools/bwtest/server", {"listen_addr"}},
    {"POST /api/tools/bwtest/start", {"target", "protocol", "direction", "username", "password"}},
    {"POST /api/tools/dns", {"domain", "type", "server"}},
    {"POST /api/tools/mtr", {"target"}},
    {"POST /api/tools/ping", {"target", "interface"}},
    {"POST /api/tools/port-probe", {"target"}},
    {"POST /api/tools/traceroute", {"target", "interface", "protocol"}},
    {"POST /api/vpn/eoip", {"id", "name", "remote_address", "local_address", "ip_address", "mac_address", "comment"}},
    {"POST /api/vpn/ipsec/tunnels",
     {"name", "comments", "interface", "local_addrs", "remote_addrs", "ike_version", "auth_method", "preshared_key",
      "local_id", "remote_id", "ike_proposals", "dpd", "phase2_name", "esp_proposals", "pfs_group", "local_subnets[]",
      "remote_subnets[]", "local_subnet", "remote_subnet"}},
    {"POST /api/vpn/l2tp/clients", {"name", "connect_to", "username", "password", "profile", "ipsec_secret"}},
    {"POST /api/vpn/pppoe/clients", {"name", "interface", "username", "password", "profile", "service_name"}},
    {"POST /api/vpn/pptp/clients", {"name", "connect_to", "username", "password", "profile"}},
    {"POST /api/vpn/ppp/profiles",
     {"id", "name", "local_address", "remote_address", "dns_servers", "use_encryption", "comment"}},
    {"POST /api/vpn/ppp/secrets",
     {"id", "name", "password", "service", "profile", "local_address", "remote_address", "caller_id", "comment"}},
    {"POST /api/vpn/servers/ipsec", {"pool_address", "preshared_key", "local_subnet", "dns_servers"}},
    {"POST /api/vpn/servers/l2tp", {"default_profile", "ipsec_secret"}},
    {"POST /api/vpn/servers/pppoe", {"service_name", "interface", "default_profile"}},
    {"POST /api/vpn/servers/pptp", {"default_profile"}},
    {"POST /api/vpn/wireguard/calc-pubkey", {"private_key"}},
    {"POST /api/vpn/wireguard/client-config",
     {"interface", "address", "private_key", "endpoint", "dns", "public_key", "name"}},
    {"POST /api/vpn/wireguard/interfaces",
     {"name", "private_key", "public_key", "address", "comment", "peers[].interface", "peers[].name", "peers[].comment",
      "peers[].public_key", "peers[].allowed_ips[]", "peers[].endpoint_address", "peers[].preshared_key", "orig_name"}},
    {"POST /api/vpn/wireguard/peers",
     {"interface", "name", "comment", "public_key", "allowed_ips[]", "endpoint_address", "preshared_key",
      "orig_interface", "orig_public_key"}},
    {"POST /api/vpn/wireguard/peers/delete", {"interface", "public_key"}},
    {"POST /api/vpn/wireguard/peers/state", {"interface", "public_key"}},
    {"POST /api/vpn/zororov/tunnels",
     {"id", "name", "mode", "remote_endpoint", "local_address", "peer_address", "psk", "comment"}},
    {"POST /api/vrrp/instances",
     {"id", "name", "interface", "virtual_ips[]", "auth_type", "auth_password", "comment", "virtual_mac"}},
};

// The POST and PUT routes that take no text, and why.
const std::map<std::string, std::string> kNoTexts = {
    {"POST /api/auth/logout", "no body"},
    {"POST /api/debian/apply", "no body"},
    {"POST /api/dns/flush", "no body"},
    {"POST /api/firewall/reset-counters", "no body"},
    {"POST /api/firewall/geoip/update-now", "no body"},
    {"POST /api/firewall/geoip/countries/{code}/update", "no body"},
    {"POST /api/firewall/geoip/config", "a flag and a number"},
    {"POST /api/interfaces/{name}/mtu", "a number"},
    {"POST /api/tools/bwtest/stop", "no body"},
    {"POST /api/vpn/wireguard/genkeys", "no body"},
    // Streams answer on the event loop: their refusals come as events.
    {"POST /api/tools/ping/stream", "a stream"},
    {"POST /api/tools/traceroute/stream", "a stream"},
};

// The path of a route with its wildcards filled: names that exist where a
// route looks the name up before it reads the body.
std::string PathOf(const std::string& route) {
  std::string path = route.substr(route.find(' ') + 1);
  for (const auto& [wildcard, value] : std::vector<std::pair<std::string, std::string>>{
           {"{username}", "admin"}, {"{name}", "lo"}, {"{id}", "none"}, {"{code}", "DE"}}) {
    for (std::size_t at = path.find(wildcard); at != std::string::npos; at = path.find(wildcard)) {
      path.replace(at, wildcard.size(),
                   route.starts_with("POST /api/system/services/") || route.starts_with("PUT /api/system/services/")
                       ? "www"
                       : value);
    }
  }
  return path;
}

// The body holding text at the member a text names, and the path the
// refusal names it by.
std::pair<Value, std::string> BodyWith(const std::string& text, const std::string& value) {
  std::string key = text.starts_with('=') ? text.substr(1) : text;
  const auto entry = key.find("[]");
  if (entry == std::string::npos) {
    const auto dot = key.find('.');
    if (dot == std::string::npos) {
      return {Value::object({{key, value}}), key};
    }
    return {Value::object({{key.substr(0, dot), Value::object({{key.substr(dot + 1), value}})}}), key};
  }
  const std::string list = key.substr(0, entry);
  const std::string rest = key.substr(entry + 2);
  if (rest.empty()) {
    return {Value::object({{list, Value::array({"fine", value})}}), list + "[1]"};
  }
  auto [inner, inner_path] = BodyWith(rest.substr(1), value);
  return {Value::object({{list, Value::array({inner})}}), list + "[0]." + inner_path};
}

class ControlTextsLab : public lab::LabTest {};

// The table covers every route that takes a body.
TEST_F(ControlTextsLab, EveryRouteThatTakesABodyIsTabled) {
  std::set<std::string> tabled;
  for (const TextRoute& r : kTextRoutes) {
    EXPECT_TRUE(tabled.insert(r.route).second) << "twice: " << r.route;
  }
  for (const std::string& line : testutil::ListedRoutes()) {
    const std::string route = testutil::PatternOf(line);
    if (!route.starts_with("POST ") && !route.starts_with("PUT ")) {
      continue;
    }
    EXPECT_TRUE(tabled.contains(route) || kNoTexts.contains(route) || testutil::IsActionRoute(route))
        << route << ": say which texts it takes, or why it takes none";
    tabled.erase(route);
  }
  EXPECT_THAT(tabled, ::testing::IsEmpty()) << "tabled routes the daemon does not list";
}

// The routes of the table in four shares, each against a daemon of its own:
// a few thousand requests, which in one program outlast a test's time on a
// busy machine.
constexpr int kShares = 4;
class ControlTextsShare : public ControlTextsLab, public ::testing::WithParamInterface<int> {};

TEST_P(ControlTextsShare, EveryTextOfEveryRouteRefusesControlCharactersNamingIt) {
  lab::Sandbox box;
  lab::SignedInDaemon d(box);
  ASSERT_TRUE(d.ready()) << d.daemon().Output();
  // The GeoIP start-up writes its settings once, on its own: after it, the
  // settings change only by a request.
  (void)testutil::Eventually([&] { return box.ReadFile("/etc/norvane-router/firewall/geoip/config.json").has_value(); },
                             std::chrono::seconds(60));
  // What the settings hold, to see that nothing was stored.
  auto stored = [&] {
    auto r = box.Exec({"sh", "-c", "find /etc/norvane-router -type f | sort | xargs -r sha256sum"});
    EXPECT_TRUE(r.Ok()) << r.Describe();
    return r.output;
  };
  const std::string before = stored();

  const std::vector<std::pair<std::string, std::string>> controls = {
      {"NUL", std::string("a\0b", 3)}, {"CR", "a\rb"}, {"LF", "a\nb"}};
  for (std::size_t i = GetParam(); i < kTextRoutes.size(); i += kShares) {
    const TextRoute& r = kTextRoutes[i];
    const std::string method = r.route.substr(0, r.route.find(' '));
    const std::string path = PathOf(r.route);
    for (const std::string& text : r.texts) {
      for (const auto& [name, value] : controls) {
        if (text.starts_with('=') && name != "NUL") {
          continue;  // line breaks belong in it
        }
        auto [body, member] = BodyWith(text, value);
        const lab::HttpResponse answer = d.Do(method, path, body.dump());
        SCOPED_TRACE(r.route + " " + text + " " + name + ": " + answer.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_THAT(answer.body, ::testing::HasSubstr(member + " must not contain control characters"));
      }
    }
  }
  EXPECT_EQ(stored(), before);
}

INSTANTIATE_TEST_SUITE_P(Routes, ControlTextsShare, ::testing::Range(0, kShares));

// The other characters that break a line (C1 controls, the line and
// paragraph separators) and texts that are no UTF-8 are refused naming the
// member too, on the first text of every route.
TEST_F(ControlTextsLab, LineBreakersAndBrokenUTF8AreRefusedNamingTheMember) {
  lab::Sandbox box;
  lab::SignedInDaemon d(box);
  ASSERT_TRUE(d.ready()) << d.daemon().Output();
  auto stored = [&] { return lab::SettingsDigest(box); };
  const std::string before = stored();
  // The value stands in the body as a marker, replaced by its bytes as they
  // are sent: a body that is no UTF-8 cannot be built as a JSON value.
  const std::string marker = "MARKER-0123";
  struct Sample {
    std::string name;
    std::string bytes;
    bool broken;  // no UTF-8
  };
  const std::vector<Sample> values = {
      {"U+0085",
       "a\xc2\x85"
       "b",
       false},
      {"U+009B",
       "a\xc2\x9b"
       "b",
       false},
      {"U+2028",
       "a\xe2\x80\xa8"
       "b",
       false},
      {"U+2029",
       "a\xe2\x80\xa9"
       "b",
       false},
      {"stray byte",
       "a\xff"
       "b",
       true},
      {"overlong",
       "a\xc0\xaf"
       "b",
       true},
      {"cut short", "a\xe2\x80", true},
  };
  for (const TextRoute& r : kTextRoutes) {
    const std::string method = r.route.substr(0, r.route.find(' '));
    const std::string path = PathOf(r.route);
    auto [body, member] = BodyWith(r.texts.front(), marker);
    const std::string text = body.dump();
    const std::size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    for (const Sample& v : values) {
      std::string sent = text;
      sent.replace(at, marker.size(), v.bytes);
      const lab::HttpResponse answer = d.Do(method, path, sent);
      SCOPED_TRACE(r.route + " " + r.texts.front() + " " + v.name + ": " + answer.body);
      EXPECT_EQ(answer.status, 400);
      EXPECT_THAT(answer.body, ::testing::HasSubstr(v.broken ? member + " is not valid UTF-8"
                                                             : member + " must not contain control characters"));
    }
  }
  EXPECT_EQ(stored(), before);
}

// A text longer than a request takes is refused naming its member too.
TEST_F(ControlTextsLab, AnOverLongTextIsRefusedNamingIt) {
  lab::Sandbox box;
  lab::SignedInDaemon d(box);
  ASSERT_TRUE(d.ready()) << d.daemon().Output();
  const std::string comment(300, 'x');
  for (const auto& [route, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/firewall/filter", R"({"chain":"input","action":"accept","comment":")" + comment + R"("})"},
           {"/api/firewall/address-lists", R"({"name":"l","address":"10.0.0.1","comment":")" + comment + R"("})"},
           {"/api/routes", R"({"dst_address":"10.0.0.0/8","comment":")" + comment + R"("})"}}) {
    const lab::HttpResponse answer = d.Do("POST", route, body);
    EXPECT_EQ(answer.status, 400) << route << ": " << answer.body;
    EXPECT_THAT(answer.body, ::testing::HasSubstr("comment is a text of 300 bytes, more than 256")) << route;
  }
}

}  // namespace
}  // namespace quenzo::api
