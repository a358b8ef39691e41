// Every route of the real daemon that creates a record, walked with values
// it must refuse: a value out of its range or of the wrong kind answers 400
// naming its member and stores nothing, and {} (sent twice) creates
// nothing. Two routes take {} as a whole record of defaults (an OSPF area,
// an OSPF instance); those defaults are the built-in area's and instance's,
// so there too {} makes no second one. The table holds every POST and PUT
// route of the areas' lists, each a creating route or among those that
// create nothing (with why), so a new route must say which it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lab/api_client.h"
#include "lab/lab.h"
#include "testing/listed_routes.h"
#include "testing/wait.h"

namespace quenzo::daemon {
namespace {

// A body the route must refuse, and the member the refusal names.
struct Bad {
  // Sent exactly as written, as a raw string so that the JSON quotes need no escapes.
  std::string body;
  // Looked up in the answer by Names. An entry with an underscore, such as "vlan_id", accepts both
  // the key and the words; one written with a space, such as "vlan id", accepts the words only.
  std::string member;
};

// One row of the walk. Its bodies are sent in order, each with its own check that nothing was
// stored, and then {} is sent to the same route.
struct CreateRoute {
  // The method, one space, then the path pattern. It is both the key compared with the daemon's
  // listed routes and the source of the request, so placeholders must be spelled as in the list.
  std::string route;  // "POST /api/bridge/bridges"
  // An empty list would leave only the {} check for the route.
  std::vector<Bad> bad;
};

// All rows run against one daemon, in this order. As no row may store anything, none can rely on a
// record left by an earlier one. Some numbers are chosen for what narrowing would do to them:
// 4294967296 is 2^32 and becomes 0 when cut to 32 bits, so it is refused only if the range is
// checked on the wide value. A new row whose path holds a placeholder other than {name} also needs
// a replacement in the walk below, which fills in that one alone.
const std::vector<CreateRoute> kCreateRoutes = {
    {"POST /api/bridge/bridges",
     {{R"({"name":"brx","mtu":10})", "mtu"},
      {R"({"name":"brx","mtu":100000})", "mtu"},
      {R"({"name":"brx","mtu":"big"})", "mtu"},
      {R"({"name":"brx","pvid":4095})", "pvid"},
      {R"({"name":7})", "name"}}},
    {"POST /api/bridge/ports",
     {{R"({"bridge":"brx","interface":"lo","pvid":5000})", "pvid"}, {R"({"bridge":true,"interface":"lo"})", "bridge"}}},
    {"POST /api/bridge/vlans",
     {{R"({"bridge":"brx","vlan_ids":"5000"})", "vlan_ids"}, {R"({"bridge":"brx","vlan_ids":10})", "vlan_ids"}}},
    {"POST /api/certificates/ca", {{R"({"name":"c","common_name":7})", "common_name"}}},
    {"POST /api/certificates/generate", {{R"({"name":"c","sans":"a"})", "sans"}}},
    {"POST /api/certificates/import", {{R"({"name":"c","cert_pem":5})", "cert_pem"}}},
    {"POST /api/certificates/letsencrypt", {{R"({"name":"c","domain":[]})", "domain"}}},
    {"POST /api/dhcp-server/leases/make-static", {{R"({"mac_address":5})", "mac_address"}}},
    {"POST /api/dhcp-server/leases/static", {{R"({"address":5})", "address"}}},
    {"POST /api/dhcp-server/networks", {{R"({"address":5})", "address"}}},
    {"POST /api/dhcp-server/options", {{R"({"name":5})", "name"}}},
    {"POST /api/dhcp-server/servers", {{R"({"name":5})", "name"}}},
    {"POST /api/dhcp-server/setup", {{R"({"interface":5})", "interface"}}},
    {"POST /api/dhcp/clients", {{R"({"interface":5})", "interface"}}},
    {"POST /api/dns/static", {{R"({"name":5})", "name"}}},
    {"POST /api/firewall/address-lists", {{R"({"name":5})", "name"}}},
    {"POST /api/firewall/filter", {{R"({"chain":5})", "chain"}}},
    {"POST /api/firewall/mangle", {{R"({"chain":5})", "chain"}}},
    {"POST /api/firewall/nat", {{R"({"chain":5})", "chain"}}},
    {"POST /api/interfaces/{name}/ip", {{R"({"ip":5})", "ip"}}},
    {"POST /api/roles", {{R"({"name":5})", "name"}}},
    {"POST /api/routes",
     {{R"({"dst_address":"10.9.0.0/16","gateway":"lo","distance":-1})", "distance"},
      {R"({"dst_address":"10.9.0.0/16","gateway":"lo","distance":4294967296})", "distance"},
      {R"({"dst_address":5})", "dst_address"}}},
    {"POST /api/routing/rules",
     {{R"({"dst_address":"10.9.0.0/16","table":"main","priority":-1})", "priority"}, {R"({"table":5})", "table"}}},
    {"POST /api/routing/tables",
     {{R"({"name":"t9","table_id":-5})", "table id"}, {R"({"name":"t9","table_id":"x"})", "table_id"}}},
    {"POST /api/routing/bgp/networks", {{R"({"network":"300.0.0.0/8"})", "network"}, {R"({"network":5})", "network"}}},
    {"POST /api/routing/bgp/peers",
     {{R"({"remote_address":"10.9.0.2","remote_as":65002,"hold_time":1})", "hold_time"},
      {R"({"remote_address":"10.9.0.2","remote_as":65002,"hold_time":2})", "hold_time"},
      {R"({"remote_address":"10.9.0.2","remote_as":65002,"keepalive_time":65536})", "keepalive_time"},
      {R"({"remote_address":"10.9.0.2","remote_as":65002,"remote_port":70000})", "remote_port"},
      {R"({"remote_address":"10.9.0.2","remote_as":4294967296})", "remote_as"},
      {R"({"remote_address":"10.9.0.2","remote_as":-1})", "remote_as"},
      {R"({"remote_address":"10.9.0.2","remote_as":"x"})", "remote_as"}}},
    {"POST /api/routing/filters",
     {{R"({"chain":"in","set_as_prepend":1000000})", "set_as_prepend"}, {R"({"chain":5})", "chain"}}},
    {"POST /api/routing/filters/rules", {{R"({"chain":"in","prefix":"10.0.0.0/40"})", "prefix"}}},
    {"POST /api/routing/filters/as-lists", {{R"({"name":"a","range":"1-x"})", "range"}}},
    {"POST /api/routing/filters/community-lists", {{R"({"name":"c","communities":["x:1"]})", "communities"}}},
    {"POST /api/routing/filters/select-rules", {{R"({"chain":5})", "chain"}}},
    {"POST /api/routing/ospf/area-ranges", {{R"({"prefix":"10.0.0.0/33"})", "prefix"}}},
    // {} is the defaults, area 0.0.0.0, which the built-in area holds: 409.
    {"POST /api/routing/ospf/areas", {{R"({"area_id":"1.2.3"})", "area_id"}, {R"({"area_id":7})", "area_id"}}},
    // {} is the defaults, instance "Default", which the built-in instance
    // holds: the routing daemon takes no second protocol of one name.
    {"POST /api/routing/ospf/instances",
     {{R"({"name":"o9","version":4})", "version"}, {R"({"name":"o9","router_id":"1.2.3"})", "router_id"}}},
    {"POST /api/routing/ospf/instance", {{R"({"name":"o9","version":7})", "version"}}},
    {"POST /api/routing/ospf/interfaces",
     {{R"({"interfaces":"lo","networks":"10.0.0.0/40"})", "networks"}, {R"({"interfaces":"lo","cost":"x"})", "cost"}}},
    // Numbers the routing daemon's parser refuses, naming them.
    {"POST /api/routing/ospf/templates",
     {{R"({"interfaces":"-lo"})", "interfaces"},
      {R"({"interfaces":"lo","cost":70000})", "cost"},
      {R"({"interfaces":"lo","priority":300})", "priority"},
      {R"({"interfaces":"lo","hello_interval":70000})", "hello_interval"}}},
    {"POST /api/routing/ospf/static-neighbors",
     {{R"({"address":"10.9.0.9","cost":-5})", "cost"},
      {R"({"address":"10.9.0.9","poll_interval":70000})", "poll_interval"}}},
    {"POST /api/users", {{R"({"username":5})", "username"}}},
    {"POST /api/vlans",
     {{R"({"parent_name":"lo","vlan_id":5000})", "vlan id"}, {R"({"parent_name":"lo","vlan_id":"x"})", "vlan_id"}}},
    {"POST /api/vpn/eoip",
     {{R"({"tunnel_id":70000,"remote_address":"198.51.100.2"})", "tunnel_id"},
      {R"({"tunnel_id":9,"remote_address":"224.0.0.5"})", "remote_address"},
      {R"({"tunnel_id":9,"remote_address":"198.51.100.2","mtu":9000})", "mtu"},
      {R"({"tunnel_id":"x","remote_address":"198.51.100.2"})", "tunnel_id"}}},
    {"POST /api/vpn/ipsec/tunnels", {{R"({"name":5})", "name"}}},
    {"POST /api/vpn/l2tp/clients", {{R"({"name":5})", "name"}}},
    {"POST /api/vpn/ppp/profiles", {{R"({"name":5})", "name"}}},
    {"POST /api/vpn/ppp/secrets", {{R"({"name":5})", "name"}}},
    {"POST /api/vpn/pppoe/clients", {{R"({"name":5})", "name"}}},
    {"POST /api/vpn/pptp/clients", {{R"({"name":5})", "name"}}},
    {"POST /api/vpn/wireguard/interfaces", {{R"({"name":5})", "name"}}},
    {"POST /api/vpn/wireguard/peers", {{R"({"interface":5})", "interface"}}},
    {"POST /api/vpn/zororov/tunnels",
     {{R"({"mode":"client","psk":"k pre-shared key 9","peer_address":"224.0.0.5"})", "peer_address"},
      {R"({"mode":"client","psk":"k pre-shared key 9","listen_port":70000})", "listen_port"},
      {R"({"mode":"client","psk":"k pre-shared key 9","mtu":5000})", "mtu"},
      {R"({"mode":"client","psk":"k pre-shared key 9","local_address":"127.0.0.9/8"})", "local_address"},
      {R"({"mode":5})", "mode"}}},
    {"POST /api/vrrp/instances",
     {{R"({"name":"v","interface":"lo","vrid":256,"virtual_ips":["10.9.0.1/24"]})", "vrid"},
      {R"({"name":"v","interface":"lo","vrid":5,"interval":1000,"virtual_ips":["10.9.0.1/24"]})", "interval"},
      {R"({"name":"v","interface":"lo","vrid":"x"})", "vrid"}}},
};

// The POST and PUT routes that create no record, and why.
const std::map<std::string, std::string> kNoCreate = {
    {"POST /api/auth/login", "a session"},
    {"POST /api/auth/logout", "no body"},
    {"POST /api/auth/change-password", "the session's own password"},
    {"POST /api/bridge/bridges/{id}/ip", "an address of a stored bridge"},
    {"POST /api/bridge/hosts/flush", "an action"},
    {"POST /api/debian/apply", "writes the interfaces file from what is stored"},
    {"POST /api/dns/flush", "an action"},
    {"POST /api/dns/settings", "the one settings record"},
    {"POST /api/firewall/connections/kill", "an action"},
    {"POST /api/firewall/geoip/batch-toggle", "switches of stored countries"},
    {"POST /api/firewall/geoip/config", "the one settings record"},
    {"POST /api/firewall/geoip/countries/{code}/update", "an action"},
    {"POST /api/firewall/geoip/update-now", "an action"},
    {"POST /api/firewall/reset-counters", "an action"},
    {"POST /api/interfaces/{name}/metadata", "the record of an existing link"},
    {"POST /api/interfaces/{name}/mtu", "a setting of an existing link"},
    {"POST /api/interfaces/{name}/rename", "a change of an existing link"},
    {"POST /api/routing/bgp/instance", "the one instance record"},
    {"POST /api/system/services/{name}", "a stored service"},
    {"PUT /api/system/services/{name}", "a stored service"},
    {"POST /api/system/settings", "the one settings record"},
    {"POST /api/tools/bwtest/server", "the one server setting"},
    {"POST /api/tools/bwtest/stop", "an action"},
    {"POST /api/tools/dns", "a diagnostic"},
    {"POST /api/tools/mtr", "a diagnostic"},
    {"POST /api/tools/ping", "a diagnostic"},
    {"POST /api/tools/ping/stream", "a diagnostic"},
    {"POST /api/tools/port-probe", "a diagnostic"},
    {"POST /api/tools/traceroute", "a diagnostic"},
    {"POST /api/tools/traceroute/stream", "a diagnostic"},
    {"POST /api/users/{username}/password", "a stored account"},
    {"PUT /api/users/{username}", "a stored account"},
    {"PUT /api/dhcp/clients/{id}", "a stored client"},
    {"PUT /api/roles/{id}", "a stored role"},
    {"POST /api/vpn/servers/ipsec", "the one server settings record"},
    {"POST /api/vpn/servers/l2tp", "the one server settings record"},
    {"POST /api/vpn/servers/pppoe", "the one server settings record"},
    {"POST /api/vpn/servers/pptp", "the one server settings record"},
    {"POST /api/vpn/wireguard/calc-pubkey", "a computation"},
    {"POST /api/vpn/wireguard/client-config", "a computation"},
    {"POST /api/vpn/wireguard/genkeys", "a computation"},
    {"POST /api/vpn/wireguard/peers/delete", "a delete"},
};

// Takes its argument by value and changes that copy, so the caller's string stays as it was for
// failure messages.
std::string Lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 127 would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The refusal names the member: its key, or its words ("vlan_id" as "VLAN
// ID"), in any case.
bool Names(const std::string& answer, const std::string& member) {
  // For "vlan_id" this becomes "vlan id", so an answer with "VLAN ID" matches after both sides are
  // lowered. A member without an underscore gives the same search twice.
  std::string words = member;
  std::replace(words.begin(), words.end(), '_', ' ');
  const std::string text = Lower(answer);
  return text.find(Lower(member)) != std::string::npos || text.find(Lower(words)) != std::string::npos;
}

// The settings files whose digest differs between two listings of
// "DIGEST  PATH" lines (changed, added or gone).
std::vector<std::string> Changed(const std::string& before, const std::string& after) {
  // Splits a listing into a set of lines, so the order in which files are listed makes no
  // difference to the comparison.
  auto lines = [](const std::string& text) {
    std::set<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      // The last line may lack a newline: find then gives npos, and the minimum turns it into the
      // end of the text. For "d1  /a\nd2  /b" the ends are 6 and 13, and the loop stops with at at
      // 14.
      const std::size_t end = std::min(text.find('\n', at), text.size());
      out.insert(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  };
  const std::set<std::string> a = lines(before);
  const std::set<std::string> b = lines(after);
  // A changed file leaves an unmatched line on both sides, with different digests but one path;
  // the set reports it once.
  std::set<std::string> paths;
  // Both directions are needed: a line found only in the first listing is a file changed or gone,
  // and one found only in the second is a file changed or added.
  for (const auto* side : {&a, &b}) {
    const auto& other = side == &a ? b : a;
    for (const std::string& line : *side) {
      if (!other.contains(line)) {
        // Cuts off the digest and keeps the gap, so "ab12  /etc/x" gives "  /etc/x". Without a gap
        // the minimum makes the start the line's length, which yields an empty string where npos
        // would make substr throw. That empty entry still counts as a change.
        paths.insert(line.substr(std::min(line.find("  "), line.size())));
      }
    }
  }
  return {paths.begin(), paths.end()};
}

class CreateValuesLab : public lab::LabTest {};

// Needs no sandbox or running daemon of its own: it only compares the two tables with the routes
// from ListedRoutes. A new POST or PUT route fails here until it is tabled or counts as an action
// route.
TEST_F(CreateValuesLab, EveryRouteThatTakesABodyIsTabled) {
  // Starts with every creating route and is emptied as the listed ones are met, so what remains at
  // the end has no listed counterpart.
  std::set<std::string> tabled;
  for (const CreateRoute& r : kCreateRoutes) {
    // The second half of insert's result is false when the route was already there. These are
    // expectations and not assertions, so one run reports every misplaced row.
    EXPECT_TRUE(tabled.insert(r.route).second) << "twice: " << r.route;
    EXPECT_FALSE(kNoCreate.contains(r.route)) << "in both tables: " << r.route;
  }
  for (const std::string& line : testutil::ListedRoutes()) {
    const std::string route = testutil::PatternOf(line);
    // Only these two methods are held to the tables; the space keeps the match to the whole method
    // word.
    if (!route.starts_with("POST ") && !route.starts_with("PUT ")) {
      continue;
    }
    // IsActionRoute is a third way to pass, so a route it accepts needs no entry in either table.
    EXPECT_TRUE(tabled.contains(route) || kNoCreate.contains(route) || testutil::IsActionRoute(route))
        << route << ": say what it refuses and what {} makes, or why it creates nothing";
    // Erasing does nothing for a route that isn't a creating one. A creating route listed a second
    // time would no longer be found above and would fail there.
    tabled.erase(route);
  }
  EXPECT_THAT(tabled, ::testing::IsEmpty()) << "tabled routes the daemon does not list";
}

// Sends each row's requests to a live daemon and compares digests of the settings around them. The
// status alone would not do, as a handler could store a record and still answer with an error.
TEST_F(CreateValuesLab, RefusedValuesAndEmptyBodiesStoreNothing) {
  lab::Sandbox box;
  // Declared after the sandbox, so it is destroyed before the sandbox it runs in.
  lab::SignedInDaemon d(box);
  // An assertion, because without a daemon no request could be answered and every row below would
  // fail for the same reason.
  ASSERT_TRUE(d.ready()) << d.daemon().Output();
  // Takes a fresh digest at each call, so where it is called decides which requests a comparison
  // covers.
  auto stored = [&] { return lab::SettingsDigest(box); };

  for (const CreateRoute& r : kCreateRoutes) {
    // Splits at the first space: "POST /api/vlans" gives "POST" and "/api/vlans".
    const std::string method = r.route.substr(0, r.route.find(' '));
    std::string path = r.route.substr(r.route.find(' ') + 1);
    // The loopback link stands in for the name, so the request reaches a link that exists and the
    // refusal is about the body. "/api/interfaces/{name}/ip" becomes "/api/interfaces/lo/ip"; the
    // 6 is the length of "{name}".
    if (auto at = path.find("{name}"); at != std::string::npos) {
      path.replace(at, 6, "lo");
    }
    for (const Bad& bad : r.bad) {
      // Taken anew for each body, so a stored change is blamed on the request that made it and not
      // on those after it.
      const std::string before = stored();
      const lab::HttpResponse answer = d.Do(method, path, bad.body);
      // Set only after the request because it includes the answer; it is added to each failure up
      // to the end of this round.
      SCOPED_TRACE(r.route + " " + bad.body + ": " + answer.body);
      // Exactly 400: a conflict, a missing route or a server error would mean the value itself was
      // not what got refused.
      EXPECT_EQ(answer.status, 400);
      EXPECT_TRUE(Names(answer.body, bad.member)) << "the refusal does not name " << bad.member;
      EXPECT_THAT(Changed(before, stored()), ::testing::IsEmpty()) << "a refused body changed the settings";
    }
    // One digest covers both {} calls, so a record made by either shows up in the comparison after
    // the loop.
    const std::string before = stored();
    for (int call = 1; call <= 2; ++call) {
      const lab::HttpResponse answer = d.Do(method, path, "{}");
      SCOPED_TRACE(r.route + " {} call " + std::to_string(call) + ": " + answer.body);
      // Any client error will do here, unlike the exact 400 above: a route with required members
      // refuses {} as incomplete, while one that takes it as a record of defaults answers 409 for
      // the built-in record. A success or a server error fails.
      EXPECT_GE(answer.status, 400);
      EXPECT_LT(answer.status, 500);
    }
    // Outside the loop and its trace, so the message names the route itself.
    EXPECT_THAT(Changed(before, stored()), ::testing::IsEmpty()) << r.route << ": {} changed the settings";
  }
}

}  // namespace
}  // namespace quenzo::daemon
