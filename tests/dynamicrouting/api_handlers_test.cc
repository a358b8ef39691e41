// The dynamic routing endpoints through the API server and the real manager
// on a recording runner and temporary folders: every family's answers with
// their exact bodies, the defaults and ids the manager fills in, refused
// values that leave the stored file and the daemon's file as they were, the
// read role's lists without secrets, and the streamed route listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/binder.h"
#include "api/server.h"
#include "core/json.h"
#include "dynamicrouting/api_handlers.h"
#include "dynamicrouting/dynamicrouting_test_support.h"
#include "dynamicrouting/manager.h"
#include "host/settings_file.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace quenzo::dynamicrouting {
namespace {

namespace fs = std::filesystem;
using api::Response;
using api::Server;
using api::SessionInfo;
using api::testing::Call;
using core::json::Value;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::Recorded;
using test_support::Slurp;

// One request and what must come back: the exact body, or its beginning
// when `body` ends in '*'.
struct Case {
  std::string method;
  std::string target;
  // Sent as it stands; an empty text sends an empty body, which the state routes answer with 400.
  std::string request;
  int status;
  // An exact body includes the newline that ends the answer. A body that really ends in '*' cannot
  // be asked for, since the star is always read as the mark for a beginning.
  // RefusedValuesChangeNothing leaves this empty and keeps the expected error beside the case.
  std::string body;
};

// Builds a new folder, runner, manager and server for each test, so nothing stored by one test is
// seen by another. Within a test all requests reach the same manager, and later steps may count on
// what earlier ones stored.
class DynamicRoutingEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the manager is made, so that any status question, even one asked while it starts,
    // finds a daemon that is up. The `running` values the tests expect rest on this answer.
    fake_.Expect("birdc", {"show status"}).Returns("BIRD 2.0.12 ready.\nDaemon is up and running\n");
    // Every path lies below the temporary folder, so no installed file is touched. Store() and
    // BirdConf() spell out the same places again: change them together with these options.
    manager_ = std::make_unique<Manager>(fake_, ManagerOptions{.config_path = dir_.path() / "dynamic.json",
                                                               .bird_dir = dir_.path() / "bird",
                                                               .bird_socket = dir_.path() / "bird.ctl",
                                                               .local_addresses = test_support::RouterAddresses});
    // Needs manager_ to exist already, as the binding dereferences it. The assertion stops SetUp
    // before `*s` is read from a failed result, and googletest then skips the test body.
    auto s = api::testing::ServeOnly([&](api::Binder& b) { return b.Serve(*manager_, dynamicrouting::Routes()); });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  // The token decides the role: the tests use "tok-full" for everything and "tok-read" to see what
  // a reader gets and is denied.
  Response As(const std::string& token, const std::string& method, const std::string& target,
              const std::string& body = {}) {
    return Call(*server_, method, target, {{"Authorization", "Bearer " + token}}, body);
  }
  Response Do(const std::string& method, const std::string& target, const std::string& body = {}) {
    return As("tok-full", method, target, body);
  }
  // Does not look at the status. An error answer parses as well, and a body that is no JSON
  // becomes an empty Value, so a caller has to compare a field such as `status` or `id` to know
  // that its request succeeded.
  Value Json(const std::string& method, const std::string& target, const std::string& body = {}) {
    auto v = core::json::Parse(Do(method, target, body).body);
    return v ? *v : Value();
  }

  // Sends the cases in order to the one server, so a row may build on an earlier one: the BGP rows
  // save peer p1 and then switch it off. Moving rows can change their answers.
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // Names the row in each failure, since all rows fail at the same source lines.
      SCOPED_TRACE(c.method + " " + c.target + " " + c.request);
      auto w = Do(c.method, c.target, c.request);
      EXPECT_EQ(w.status, c.status) << w.body;
      // Holds for refusals too: an error is answered as JSON just like a success.
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
      // The emptiness test must come first, because back() on an empty string is undefined. With
      // the star cut off, `{"peer":{"id":"p1",*` asks only that the answer begins with
      // `{"peer":{"id":"p1",`; the rest may be anything.
      if (!c.body.empty() && c.body.back() == '*') {
        EXPECT_THAT(w.body, StartsWith(c.body.substr(0, c.body.size() - 1)));
      } else {
        EXPECT_EQ(w.body, c.body);
      }
    }
  }

  fs::path Store() const { return dir_.path() / "dynamic.json"; }
  fs::path BirdConf() const { return dir_.path() / "bird" / "bird.conf"; }

  // Members are destroyed from the last to the first: the server goes before the manager it
  // serves, the manager before the runner it was given, and the folder last of all. Keep this
  // order when adding members.
  testutil::TempDir dir_{"quenzo-dynrouting-api"};
  host::FakeRunner fake_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<Server> server_;
};

// Goes from an empty store to two peers: p1, saved by the table with an id of its own, and a
// second one whose id the manager makes. The checks after the table depend on both.
TEST_F(DynamicRoutingEndpoints, BGP) {
  // The lists and the summary come first, while nothing is stored, so all counts are 0. The AS
  // number 4294967296 is 2^32, one more than 32 bits hold, and is refused while the body is
  // decoded, hence "Invalid JSON". Peer p1 must be saved before the rows that change its state.
  Run({
      {"GET", "/api/routing/bgp/peers", "", 200, "[]\n"},
      {"GET", "/api/routing/bgp/networks", "", 200, "[]\n"},
      {"GET", "/api/routing/dynamic/summary", "", 200,
       R"({"bgp_enabled":false,"bgp_running":false,"bgp_peer_count":0,"bgp_established_count":0,)"
       R"("ospf_enabled":true,"ospf_running":true,"ospf_neighbor_count":0,"ospf_adjacent_count":0,)"
       R"("routing_filter_count":0})"
       "\n"},
      {"POST", "/api/routing/bgp/instance", R"({"enabled":true,"as":4294967296})", 400, R"({"error":"Invalid JSON: *)"},
      {"POST", "/api/routing/bgp/instance",
       R"({"enabled":true,"as":65010,"router_id":"10.255.0.1","hold_time":90,"running":true})", 200,
       R"({"enabled":true,"as":65010,"router_id":"10.255.0.1","hold_time":90,"keepalive_time":0,)"
       R"("redistribute_connected":false,"redistribute_static":false,"redistribute_ospf":false,"running":true})"
       "\n"},
      {"POST", "/api/routing/bgp/peers", R"({"remote_address":"10.0.1.2"})", 400,
       R"({"error":"remote_address and remote_as are required"})"
       "\n"},
      {"POST", "/api/routing/bgp/peers", R"({"remote_as":65002})", 400,
       R"({"error":"remote_address and remote_as are required"})"
       "\n"},
      {"POST", "/api/routing/bgp/peers", "{remote", 400, R"({"error":"Invalid JSON: json: parse error*)"},
      {"POST", "/api/routing/bgp/peers", R"({"id":"p1","remote_address":"10.0.1.2","remote_as":65002})", 200,
       R"({"peer":{"id":"p1","name":"","enabled":true,"remote_address":"10.0.1.2","remote_as":65002,)"
       R"("multihop":false,"connect":false,"listen":false,"redist_connected":false,"redist_static":false,)"
       R"("redist_ospf":false,"redist_bgp":false,"default_originate":false,"nexthop_self":false,)"
       R"("remove_private_as":false,"disabled":false,"passive":false,"prefix_received":0,"prefix_sent":0},)"
       R"("status":"success"})"
       "\n"},
      {"POST", "/api/routing/bgp/peers/p1/state", "", 400,
       R"({"error":"\"disabled\" is required: true or false"})"
       "\n"},
      {"POST", "/api/routing/bgp/peers/p1/state", R"({"disabled":true})", 200,
       R"({"disabled":true,"status":"success"})"
       "\n"},
      // A state change of nothing is 404; a delete of nothing stays a success.
      {"POST", "/api/routing/bgp/peers/nosuch/state", R"({"disabled":true})", 404,
       R"({"error":"BGP peer \"nosuch\" not found"})"
       "\n"},
      {"DELETE", "/api/routing/bgp/peers/nosuch", "", 200,
       R"({"status":"deleted"})"
       "\n"},
      {"POST", "/api/routing/bgp/networks", R"({"comment":"x"})", 400,
       R"({"error":"network (CIDR) is required"})"
       "\n"},
      {"DELETE", "/api/routing/bgp/networks/nosuch", "", 200,
       R"({"status":"deleted"})"
       "\n"},
  });
  // The stored instance came back with `running` as the daemon reports it.
  EXPECT_TRUE(manager_->GetBGPInstance().running);

  // Ids the manager gives records sent without one come back in the answer.
  Value saved = Json("POST", "/api/routing/bgp/peers", R"({"remote_address":"10.0.1.3","remote_as":65003})");
  EXPECT_EQ(saved.value("status", ""), "success");
  // A save answers with the whole record under "peer", so a client learns the new id without
  // asking for the list.
  EXPECT_THAT(saved["peer"].value("id", ""), MatchesRegex("bgp-peer-[0-9]+"));
  saved = Json("POST", "/api/routing/bgp/networks", R"({"network":"198.51.100.0/24"})");
  EXPECT_THAT(saved["network"].value("id", ""), MatchesRegex("bgp-net-[0-9]+"));
  EXPECT_EQ(saved["network"].value("network", ""), "198.51.100.0/24");
  const std::string net = saved["network"].value("id", "");
  Value networks = Json("GET", "/api/routing/bgp/networks");
  // Ends the test if the list is not one long, as the next line reads its first entry.
  ASSERT_EQ(networks.size(), 1u);
  // The id in the list must be the one the save answered with: it is stored with the record and
  // not made up for the answer alone.
  EXPECT_EQ(networks[0].value("id", ""), net);
  Run({{"DELETE", "/api/routing/bgp/networks/" + net, "", 200, "{\"status\":\"deleted\"}\n"}});
  // Deleting an unknown id also answers 200, as the table showed, so only the list proves that the
  // network is gone.
  EXPECT_EQ(Do("GET", "/api/routing/bgp/networks").body, "[]\n");

  Value peers = Json("GET", "/api/routing/bgp/peers");
  // Entries are read by position below: p1 was saved first and is at 0, the peer with the made id
  // at 1.
  ASSERT_EQ(peers.size(), 2u);
  // The second argument stands in for a missing field. It is chosen to differ from the expected
  // value here, so that a field left out of the answer fails the check instead of passing it.
  EXPECT_EQ(peers[0].value("disabled", false), true);
  EXPECT_EQ(peers[0].value("state", ""), "Disabled");  // the daemon lists no peer
  // One switch: `enabled` always says what `disabled` decides, whichever
  // of them a body sent.
  EXPECT_EQ(peers[0].value("enabled", true), false);
  // This peer was sent with neither `enabled` nor `disabled` and counts as switched on.
  EXPECT_EQ(peers[1].value("enabled", false), true);
  Run({{"POST", "/api/routing/bgp/peers/p1/state", R"({"disabled":false})", 200,
        "{\"disabled\":false,\"status\":\"success\"}\n"}});
  // Only `disabled` was sent to the state route, yet `enabled` has to follow it back to true.
  EXPECT_EQ(Json("GET", "/api/routing/bgp/peers")[0].value("enabled", false), true);
  saved = Json("POST", "/api/routing/bgp/peers",
               R"({"id":"p1","remote_address":"10.0.1.2","remote_as":65002,"enabled":true,"disabled":true})");
  // The body said both `enabled` and `disabled` are true. `disabled` wins, and the answer shows
  // `enabled` already brought in line with it.
  EXPECT_EQ(saved["peer"].value("enabled", true), false);
  EXPECT_EQ(saved["peer"].value("disabled", false), true);
}

// Hold times as the routing daemon takes them: 0 (the default: the
// instance's for a peer, 180 s for the instance) or 3-65535; 1 and 2 make
// it refuse the whole file, so they are refused at save, naming the field.
TEST_F(DynamicRoutingEndpoints, HoldTimesTheDaemonTakes) {
  // Left without its closing brace on purpose: each row appends one more field and the brace, or
  // the brace alone.
  const std::string peer = R"({"id":"p1","remote_address":"10.0.1.2","remote_as":65002)";
  // The refused rows all use the id p1, and the GET after them shows that none of them stored it.
  // The two saves at the end must keep their order: the last one sends no hold_time and replaces
  // the peer that had 3, which leaves a peer without its own value for the check of the file.
  Run({
      {"POST", "/api/routing/bgp/instance", R"({"enabled":true,"as":65010})", 200, R"({"enabled":true,"as":65010,*)"},
      {"POST", "/api/routing/bgp/instance", R"({"as":65010,"hold_time":1})", 400,
       R"({"error":"invalid hold_time 1: must be 0 (the default) or 3-65535"})"
       "\n"},
      {"POST", "/api/routing/bgp/peers", peer + R"(,"hold_time":1})", 400,
       R"({"error":"invalid hold_time 1: must be 0 (the default) or 3-65535"})"
       "\n"},
      {"POST", "/api/routing/bgp/peers", peer + R"(,"hold_time":2})", 400,
       R"({"error":"invalid hold_time 2: must be 0 (the default) or 3-65535"})"
       "\n"},
      {"POST", "/api/routing/bgp/peers", peer + R"(,"hold_time":65536})", 400,
       R"({"error":"invalid hold_time 65536: must be 0 (the default) or 3-65535"})"
       "\n"},
      {"POST", "/api/routing/bgp/peers", peer + R"(,"keepalive_time":65536})", 400,
       R"({"error":"invalid keepalive_time 65536: must be 0-65535"})"
       "\n"},
      {"POST", "/api/routing/bgp/peers", peer + R"(,"remote_port":70000})", 400,
       R"({"error":"invalid remote_port 70000: must be 0-65535"})"
       "\n"},
      {"POST", "/api/routing/bgp/peers", peer + R"(,"local_port":-1})", 400,
       R"({"error":"invalid local_port -1: must be 0-65535"})"
       "\n"},
      {"GET", "/api/routing/bgp/peers", "", 200, "[]\n"},
      {"POST", "/api/routing/bgp/peers", peer + R"(,"hold_time":3})", 200, R"({"peer":{"id":"p1",*)"},
      {"POST", "/api/routing/bgp/peers", peer + "}", 200, R"({"peer":{"id":"p1",*)"},
  });
  // The refused update with hold_time 1 left the stored 0 alone. It also shows that the default is
  // not written into the record: 0 stays 0 here, while the daemon's file below gets 180.
  EXPECT_EQ(manager_->GetBGPInstance().hold_time, 0);
  // The instance's default reaches the file for a peer without its own.
  EXPECT_THAT(Slurp(BirdConf()), HasSubstr("hold time 180;"));
}

// Walks through one growing store: refusals first, then the built-in area is replaced and deleted,
// then areas, templates, ranges, neighbours and instances are added. The counts and default names
// further down depend on the earlier steps.
TEST_F(DynamicRoutingEndpoints, OSPF) {
  // A state change needs a JSON object, so "nope" is refused with 400 although area-default
  // exists, while a good body for an unknown id gives 404. The empty neighbour list in the last
  // row shows that none of the refused neighbours was kept.
  Run({
      {"POST", "/api/routing/ospf/area-ranges", R"({"area":"Default"})", 400,
       R"({"error":"Prefix is required"})"
       "\n"},
      {"POST", "/api/routing/ospf/static-neighbors", R"({"area":"Default"})", 400,
       R"({"error":"Address is required"})"
       "\n"},
      {"POST", "/api/routing/ospf/areas", "[", 400, R"({"error":"Invalid JSON: *)"},
      {"POST", "/api/routing/ospf/areas/area-default/state", "nope", 400,
       R"({"error":"the body must be a JSON object giving \"disabled\": true or false"})"
       "\n"},
      {"DELETE", "/api/routing/ospf/static-neighbors/nosuch", "", 200,
       R"({"status":"deleted"})"
       "\n"},
      {"POST", "/api/routing/ospf/instances/nosuch/state", R"({"disabled":true})", 404,
       R"({"error":"OSPF instance \"nosuch\" not found"})"
       "\n"},
      {"POST", "/api/routing/ospf/areas/nosuch/state", R"({"disabled":true})", 404,
       R"({"error":"OSPF area \"nosuch\" not found"})"
       "\n"},
      {"POST", "/api/routing/ospf/interfaces/nosuch/state", R"({"disabled":false})", 404,
       R"({"error":"OSPF interface template \"nosuch\" not found"})"
       "\n"},
      // A static neighbour is only stored: its values are checked all the same.
      {"POST", "/api/routing/ospf/static-neighbors", R"({"address":"not-an-ip","area":"Default"})", 400,
       R"({"error":"invalid address \"not-an-ip\": must be an IP address"})"
       "\n"},
      {"POST", "/api/routing/ospf/static-neighbors", R"({"address":"10.0.0.9","area":"x"})", 400,
       R"({"error":"invalid area \"x\": names no OSPF area"})"
       "\n"},
      {"POST", "/api/routing/ospf/static-neighbors", R"({"address":"10.0.0.9","cost":-5})", 400,
       R"({"error":"invalid cost -5: must be 0-65535"})"
       "\n"},
      {"POST", "/api/routing/ospf/static-neighbors", R"({"address":"10.0.0.9","comment":"a\u0000b"})", 400,
       R"({"error":"Invalid JSON: comment must not contain control characters"})"
       "\n"},
      {"POST", "/api/routing/ospf/areas", R"({"name":"a\u001bb"})", 400,
       R"({"error":"Invalid JSON: name must not contain control characters"})"
       "\n"},
      {"GET", "/api/routing/ospf/static-neighbors", "", 200, "[]\n"},
  });

  // An empty body is the defaults, which the built-in area already
  // holds: a conflict naming the holder, nothing stored, however
  // often it is sent. A template without interfaces or networks selects
  // nothing: refused naming them.
  const std::string store = Slurp(Store());
  // Two rounds, because a refusal that had stored something could answer differently the second
  // time.
  for (int i = 0; i < 2; ++i) {
    Run({
        {"POST", "/api/routing/ospf/areas", "{}", 409,
         R"({"error":"area_id 0.0.0.0 is already held by OSPF area \"area-default\""})"
         "\n"},
        {"POST", "/api/routing/ospf/areas", R"({"name":"backbone","area_id":"0"})", 409,
         R"({"error":"area_id 0 is already held by OSPF area \"area-default\""})"
         "\n"},
        {"POST", "/api/routing/ospf/templates", "{}", 400,
         R"({"error":"interfaces or networks is required: the interfaces the template runs on"})"
         "\n"},
        {"POST", "/api/routing/ospf/interfaces", R"({"area":"Default","cost":5})", 400,
         R"({"error":"interfaces or networks is required: the interfaces the template runs on"})"
         "\n"},
    });
  }
  // Compares the text of the whole file after eight refused posts, four in each round, so even a
  // changed field or order would show.
  EXPECT_EQ(Slurp(Store()), store);
  // Saved under the holder's id, the same values replace it.
  Run({{"POST", "/api/routing/ospf/areas", R"({"id":"area-default","area_type":"stub"})", 200,
        R"({"area":{"id":"area-default","name":"Default","instance":"Default","area_id":"0.0.0.0",)"
        R"("area_type":"stub",*)"},
       {"DELETE", "/api/routing/ospf/areas/area-default", "", 200, "{\"status\":\"deleted\"}\n"}});

  // Defaults of an empty area and of a template without cost or area: once
  // the built-in area is gone, {} makes one area, not one per call.
  Value area = Json("POST", "/api/routing/ospf/areas", "{}");
  EXPECT_EQ(area.value("status", ""), "success");
  // The same empty body now collides with the area just made, as it did with the built-in one
  // before.
  EXPECT_EQ(Do("POST", "/api/routing/ospf/areas", "{}").status, 409);
  EXPECT_EQ(Json("GET", "/api/routing/ospf/areas").size(), 1u);
  // Another instance has an area 0.0.0.0 of its own.
  EXPECT_EQ(Do("POST", "/api/routing/ospf/areas", R"({"name":"backbone","instance":"o1","area_id":"0.0.0.0"})").status,
            200);
  EXPECT_EQ(Do("POST", "/api/routing/ospf/areas", R"({"name":"again","instance":"O1","area_id":"0"})").status, 409);
  // One area in Default and one in o1; the refused post added none.
  EXPECT_EQ(Json("GET", "/api/routing/ospf/areas").size(), 2u);
  // The built-in id area-default does not come back: an area made from {} has the same values but
  // a numbered id.
  EXPECT_THAT(area["area"].value("id", ""), MatchesRegex("area-[0-9]+"));
  EXPECT_EQ(area["area"].value("name", ""), "Default");
  EXPECT_EQ(area["area"].value("instance", ""), "Default");
  EXPECT_EQ(area["area"].value("area_id", ""), "0.0.0.0");
  EXPECT_EQ(area["area"].value("area_type", ""), "default");

  Value tmpl = Json("POST", "/api/routing/ospf/templates", R"({"interfaces":"eth1","cost":0})");
  // Templates are answered under the key "interface", whichever of the two paths saved them.
  EXPECT_THAT(tmpl["interface"].value("id", ""), MatchesRegex("ospf-tmpl-[0-9]+"));
  // A cost of 0 was sent and is taken as not given, so the default 1 replaces it. The fields
  // checked below were left out of the body altogether.
  EXPECT_EQ(tmpl["interface"].value("cost", 0), 1);
  EXPECT_EQ(tmpl["interface"].value("priority", 0), 128);
  EXPECT_EQ(tmpl["interface"].value("network_type", ""), "broadcast");
  EXPECT_EQ(tmpl["interface"].value("hello_interval", 0), 10);
  // Four times the hello interval of 10, the usual OSPF ratio: a neighbour is given up after about
  // four missed hellos.
  EXPECT_EQ(tmpl["interface"].value("dead_interval", 0), 40);
  EXPECT_EQ(tmpl["interface"].value("area", ""), "Default");

  // /interfaces and /templates are one list.
  Value second = Json("POST", "/api/routing/ospf/interfaces", R"({"interfaces":"eth2"})");
  EXPECT_EQ(second.value("status", ""), "success");
  // Compares the raw bodies, so the two paths must agree in order and form as well as in content.
  EXPECT_EQ(Do("GET", "/api/routing/ospf/templates").body, Do("GET", "/api/routing/ospf/interfaces").body);
  EXPECT_EQ(Json("GET", "/api/routing/ospf/templates").size(), 2u);
  // This template is saved through /interfaces, disabled through /templates and deleted through
  // /interfaces, so an id from one path has to work on the other.
  const std::string second_id = second["interface"].value("id", "");
  Run({{"POST", "/api/routing/ospf/templates/" + second_id + "/state", R"({"disabled":true})", 200,
        "{\"disabled\":true,\"status\":\"success\"}\n"},
       {"DELETE", "/api/routing/ospf/interfaces/" + second_id, "", 200, "{\"status\":\"deleted\"}\n"}});
  // The template for eth1 remains, which shows that the delete took one entry and not the list.
  EXPECT_EQ(Json("GET", "/api/routing/ospf/templates").size(), 1u);

  Value range = Json("POST", "/api/routing/ospf/area-ranges", R"({"prefix":"10.10.0.0/16"})");
  EXPECT_THAT(range["area_range"].value("id", ""), MatchesRegex("range-[0-9]+"));
  // An area left out becomes "Default", the name of the area that {} made above.
  EXPECT_EQ(range["area_range"].value("area", ""), "Default");
  Value nbr = Json("POST", "/api/routing/ospf/static-neighbors", R"({"address":"10.0.2.9"})");
  // The neighbour names no area either. It is accepted here because its values pass the checks
  // that refused "not-an-ip", area "x" and cost -5 at the start of the test.
  EXPECT_THAT(nbr["neighbor"].value("id", ""), MatchesRegex("snbr-[0-9]+"));

  // With two instances stored, the single-instance update answers the first.
  Value inst = Json("POST", "/api/routing/ospf/instances", R"({"name":"Second","router_id":"10.255.0.9"})");
  EXPECT_THAT(inst["instance"].value("id", ""), MatchesRegex("ospf-inst-[0-9]+"));
  // Version and VRF were not in the body: an instance is OSPF version 2 in the main table unless
  // it says otherwise.
  EXPECT_EQ(inst["instance"].value("version", 0), 2);
  EXPECT_EQ(inst["instance"].value("vrf", ""), "main");
  const std::string second_inst = inst["instance"].value("id", "");
  // The body names the second instance by its id, although this path is meant for a single
  // instance.
  Value first = Json("POST", "/api/routing/ospf/instance",
                     R"({"id":")" + second_inst + R"(","name":"Second","router_id":"10.255.0.8"})");
  // The answer is the first instance, not the one just changed, so a client must not read it as an
  // echo of its update.
  EXPECT_EQ(first.value("id", ""), "ospf-inst-default");
  EXPECT_EQ(Json("GET", "/api/routing/ospf/instance").value("id", ""), "ospf-inst-default");
  Value instances = Json("GET", "/api/routing/ospf/instances");
  // Still two: the update replaced the instance with the sent id and added none. The next line
  // reads the second entry, so a shorter list must end the test here.
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(instances[1].value("router_id", ""), "10.255.0.8");
}

// Covers the four lists under the filters path: rules, select rules, community lists and AS path
// lists. They share their forms of refusal and state change but keep separate records and id
// prefixes.
TEST_F(DynamicRoutingEndpoints, RoutingFilterLists) {
  // A name of blanks alone counts as missing, but a tab is refused earlier, while the body is
  // decoded, and so gets the "Invalid JSON" error. The index in communities[1] counts from 0 and
  // points at the second entry. The lists are read again near the end to show that the refusals
  // left them empty.
  Run({
      {"GET", "/api/routing/filters", "", 200, "[]\n"},
      {"GET", "/api/routing/filters/select-rules", "", 200, "[]\n"},
      {"GET", "/api/routing/filters/community-lists", "", 200, "[]\n"},
      {"GET", "/api/routing/filters/as-lists", "", 200, "[]\n"},
      {"POST", "/api/routing/filters", R"({"action":"accept"})", 400,
       R"({"error":"Chain name is required"})"
       "\n"},
      {"POST", "/api/routing/filters/select-rules", R"({"rule":"x"})", 400,
       R"({"error":"Chain name is required"})"
       "\n"},
      {"POST", "/api/routing/filters/community-lists", R"({"name":"   ","communities":["65000:1"]})", 400,
       R"({"error":"List name is required"})"
       "\n"},
      {"POST", "/api/routing/filters/as-lists", R"({"name":"\t"})", 400,
       R"({"error":"Invalid JSON: name must not contain control characters"})"
       "\n"},
      {"POST", "/api/routing/filters/as-lists", "x", 400, R"({"error":"Invalid JSON: *)"},
      {"POST", "/api/routing/filters/rules/nosuch/state", "", 400,
       R"({"error":"\"disabled\" is required: true or false"})"
       "\n"},
      {"POST", "/api/routing/filters/as-lists/nosuch/state", R"({"disabled":true})", 404,
       R"({"error":"AS path list \"nosuch\" not found"})"
       "\n"},
      {"POST", "/api/routing/filters/rules/nosuch/state", R"({"disabled":true})", 404,
       R"({"error":"routing filter rule \"nosuch\" not found"})"
       "\n"},
      {"POST", "/api/routing/filters/select-rules/nosuch/state", R"({"disabled":true})", 404,
       R"({"error":"select rule \"nosuch\" not found"})"
       "\n"},
      {"POST", "/api/routing/filters/community-lists/nosuch/state", R"({"disabled":true})", 404,
       R"({"error":"community list \"nosuch\" not found"})"
       "\n"},
      // Texts only stored are held to the same form: no control characters.
      {"POST", "/api/routing/filters/select-rules", R"({"chain":"c","rule":"a\u0000b"})", 400,
       R"({"error":"Invalid JSON: rule must not contain control characters"})"
       "\n"},
      {"POST", "/api/routing/filters/community-lists", R"({"name":"l","communities":["65000:1","a\u0000"]})", 400,
       R"({"error":"Invalid JSON: communities[1] must not contain control characters"})"
       "\n"},
      {"POST", "/api/routing/filters/community-lists", R"({"name":"l","regexp":"x\r\ny"})", 400,
       R"({"error":"Invalid JSON: regexp must not contain control characters"})"
       "\n"},
      {"GET", "/api/routing/filters/select-rules", "", 200, "[]\n"},
      {"GET", "/api/routing/filters/community-lists", "", 200, "[]\n"},
      {"DELETE", "/api/routing/filters/community-lists/nosuch", "", 200,
       R"({"status":"deleted"})"
       "\n"},
  });

  // A rule with a chain and nothing else accepts; rule text keeps its empty
  // action. Ids count milliseconds.
  Value plain = Json("POST", "/api/routing/filters", R"({"chain":"in"})");
  EXPECT_EQ(plain.value("status", ""), "success");
  // A filter save gives the id at the top of the answer, not inside a record as the BGP and OSPF
  // saves do. Milliseconds since 1970 have 13 digits from 2001 until 2286, which is why the
  // pattern fixes the length.
  EXPECT_THAT(plain.value("id", ""), MatchesRegex("rf-[0-9]{13}"));
  Value text =
      Json("POST", "/api/routing/filters/rules", R"({"chain":"in","rule":"if (dst = 10.0.0.0/8) { reject }"})");
  EXPECT_THAT(text.value("id", ""), MatchesRegex("rf-[0-9]{13}"));
  // Both saves may fall into the same millisecond, so the clock alone does not make an id unique;
  // a repeated id would make the second rule replace the first.
  EXPECT_NE(text.value("id", ""), plain.value("id", ""));
  Value rules = Json("GET", "/api/routing/filters/rules");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].value("action", ""), "accept");
  EXPECT_EQ(rules[1].value("action", "-"), "");
  EXPECT_EQ(Do("GET", "/api/routing/filters").body, Do("GET", "/api/routing/filters/rules").body);

  Value list =
      Json("POST", "/api/routing/filters/community-lists", R"({"name":" peers ","communities":["65002:100"]})");
  EXPECT_THAT(list.value("id", ""), MatchesRegex("cl-[0-9]{13}"));
  // The blanks around the name are kept as sent. They matter only when the name holds nothing
  // else, which the table above shows to be refused.
  EXPECT_EQ(Json("GET", "/api/routing/filters/community-lists")[0].value("name", ""), " peers ");
  Value as = Json("POST", "/api/routing/filters/as-lists", R"({"name":"origins","range":"65090-65099"})");
  EXPECT_THAT(as.value("id", ""), MatchesRegex("al-[0-9]{13}"));
  Value sr = Json("POST", "/api/routing/filters/select-rules", R"({"chain":"sel","rule":"x"})");
  EXPECT_THAT(sr.value("id", ""), MatchesRegex("sr-[0-9]{13}"));
  // No order was sent with this rule, so 10 is the value given to a select rule without one.
  EXPECT_EQ(Json("GET", "/api/routing/filters/select-rules")[0].value("rule_order", 0), 10);

  const std::string id = plain.value("id", "");
  // The state is changed through /filters and the rule deleted through /filters/rules, so both
  // paths must reach the same record.
  Run({{"POST", "/api/routing/filters/" + id + "/state", R"({"disabled":true})", 200,
        "{\"disabled\":true,\"status\":\"success\"}\n"},
       {"DELETE", "/api/routing/filters/rules/" + id, "", 200, "{\"status\":\"deleted\"}\n"}});
  EXPECT_EQ(Json("GET", "/api/routing/filters").size(), 1u);
  // Only filter rules are counted: a community list, an AS path list and a select rule are stored
  // by now and do not raise the number above the one rule left.
  EXPECT_EQ(Json("GET", "/api/routing/dynamic/summary").value("routing_filter_count", 0), 1);
}

// Values that would change what the daemon's file does: 400 naming the
// field, and neither dynamic.json nor bird.conf changes, nor does the
// daemon hear of it.
TEST_F(DynamicRoutingEndpoints, RefusedValuesChangeNothing) {
  // Taken before any request, so both files are as the manager left them on starting.
  const std::string store = Slurp(Store());
  const std::string conf = Slurp(BirdConf());
  // If the file were absent, the comparison at the end would set one missing file against another
  // and prove nothing.
  ASSERT_NE(conf, "<missing>");
  // Forgets the commands the manager ran while starting, so the counts at the end belong to the
  // requests below alone.
  fake_.ClearCalls();
  const std::vector<std::pair<Case, std::string>> cases = {
      {{"POST", "/api/routing/bgp/instance", R"({"router_id":"192.0.2.1; protocol static evil { }"})", 400, ""},
       "invalid router_id"},
      {{"POST", "/api/routing/bgp/instance", "{}", 400, ""}, "invalid as 0"},
      {{"POST", "/api/routing/bgp/instance", R"({"as":65001,"hold_time":2})", 400, ""}, "invalid hold_time 2"},
      {{"POST", "/api/routing/ospf/templates", R"({"interface":"-f"})", 400, ""}, "invalid interface \"-f\""},
      {{"POST", "/api/routing/ospf/templates", R"({"interfaces":"-eth*"})", 400, ""}, "invalid interfaces \"-eth*\""},
      {{"POST", "/api/routing/ospf/templates", R"({"interfaces":"eth1 eth2"})", 400, ""}, "invalid interfaces"},
      {{"POST", "/api/routing/bgp/peers", R"({"remote_address":"10.0.0.2 as 1; multihop","remote_as":2})", 400, ""},
       "invalid remote_address"},
      {{"POST", "/api/routing/bgp/peers",
        R"({"name":"x\"; multihop; password \"y","remote_address":"10.0.0.2","remote_as":2})", 400, ""},
       "invalid name"},
      {{"POST", "/api/routing/bgp/networks",
        R"({"network":"198.51.100.0/24 blackhole; route 0.0.0.0/1 via 192.0.2.7; route 0.0.0.0/2"})", 400, ""},
       "invalid network"},
      {{"POST", "/api/routing/ospf/templates", R"({"interfaces":"eth1","auth":"md5","auth_key":"k\"ey"})", 400, ""},
       "invalid auth_key"},
      {{"POST", "/api/routing/ospf/areas", R"({"area_id":"0.0.0.1 { }; area 2"})", 400, ""}, "invalid area_id"},
      {{"POST", "/api/routing/filters", R"({"chain":"in","rule":"accept; } protocol static x { ipv4; }"})", 400, ""},
       "invalid rule"},
      {{"POST", "/api/routing/filters/community-lists", R"({"name":"c","communities":["1:2]; x = [3:4"]})", 400, ""},
       "invalid"},
      {{"POST", "/api/routing/filters", R"({"chain":"in","set_as_prepend":1000000})", 400, ""},
       "invalid set_as_prepend"},
      {{"POST", "/api/routing/filters", R"({"chain":"in","rule":"accept;\r"})", 400, ""},
       "invalid rule: rule text holds a control character"},
  };
  for (const auto& [c, error] : cases) {
    SCOPED_TRACE(c.target + " " + c.request);
    auto w = Do(c.method, c.target, c.request);
    // Goes on to the next checks on failure, while a body that does not parse ends the test,
    // because `body` is dereferenced right after.
    EXPECT_EQ(w.status, 400) << w.body;
    auto body = core::json::Parse(w.body);
    ASSERT_TRUE(body.has_value()) << w.body;
    // Only the beginning is compared, so the wording after the field's name may change without
    // breaking the test.
    EXPECT_THAT(body->value("error", ""), StartsWith(error));
  }
  EXPECT_EQ(Slurp(Store()), store);
  EXPECT_EQ(Slurp(BirdConf()), conf);
  // The values are refused before a file is even handed to the daemon's syntax check, which would
  // be a call of `bird`; this is what sets these cases apart from the next test.
  EXPECT_EQ(fake_.Count("bird"), 0u);
  EXPECT_EQ(fake_.Count("birdc", {"configure"}), 0u);
}

// The daemon's parser refuses the file: its words come back with 400, and
// the change is not stored: the store, the installed file and the daemon
// stay as they were.
TEST_F(DynamicRoutingEndpoints, RefusedByTheDaemonsParser) {
  const std::string conf = Slurp(BirdConf());
  // The second argument is the exit status. The check has to fail by its status, and its output is
  // what the client gets to read.
  fake_.Expect("bird", {"-p"})
      .Returns("bird: /etc/bird/bird.conf.new:40:7 syntax error, unexpected CF_SYM_UNDEFINED\n", 1);
  // Drops the recorded calls only; the answer set just above must stay in force, as the refusal
  // below comes from it.
  fake_.ClearCalls();
  // The rule is well formed as far as the manager's own checks go, so it gets as far as the
  // daemon's parser. Its id is given in the body so that it can be searched for in the store
  // afterwards.
  auto w = Do("POST", "/api/routing/filters", R"({"id":"rf-bad","chain":"c","rule":"if (true) { bogus_call(); }"})");
  EXPECT_EQ(w.status, 400);
  // The parser's line is passed on without its newline, between a prefix that names the step and
  // the exit status at the end.
  EXPECT_EQ(w.body,
            R"({"error":"bird syntax check failed: bird: /etc/bird/bird.conf.new:40:7 syntax error, unexpected )"
            R"(CF_SYM_UNDEFINED: exit status 1"})"
            "\n");
  EXPECT_EQ(Slurp(BirdConf()), conf);
  // The text to be checked goes into a file beside the installed one, and a refusal has to remove
  // it again.
  EXPECT_FALSE(fs::exists(dir_.path() / "bird" / "bird.conf.new"));
  EXPECT_THAT(Slurp(Store()), Not(HasSubstr("rf-bad")));
  // The daemon is not told to reload: with the installed file unchanged there is nothing new to
  // read.
  EXPECT_EQ(fake_.Count("birdc", {"configure"}), 0u);
}

TEST_F(DynamicRoutingEndpoints, ReadRoleListsCarryNoSecrets) {
  // Asserted, because without a stored password the later checks for its absence would pass with
  // nothing to hide.
  ASSERT_EQ(Do("POST", "/api/routing/bgp/peers",
               R"({"id":"p1","remote_address":"10.0.1.2","remote_as":65002,"password":"s3cret"})")
                .status,
            200);
  ASSERT_EQ(
      Do("POST", "/api/routing/ospf/templates", R"({"interfaces":"eth1","auth":"md5","auth_key":"ospfkey"})").status,
      200);
  // The template list has two paths, and each must leave the secret out.
  for (const char* path : {"/api/routing/bgp/peers", "/api/routing/ospf/templates", "/api/routing/ospf/interfaces"}) {
    SCOPED_TRACE(path);
    auto full = As("tok-full", "GET", path);
    auto read = As("tok-read", "GET", path);
    EXPECT_EQ(read.status, 200);
    // Each path shows one of the two secrets, the peers a password and the templates a key, so
    // either will do. Seeing it with the full role proves that the read role's answer is cut down
    // and not merely empty.
    EXPECT_THAT(full.body, AnyOf(HasSubstr("\"password\":\"s3cret\""), HasSubstr("\"auth_key\":\"ospfkey\"")));
    // The key itself must be absent, not present with a blank or masked value.
    EXPECT_THAT(read.body, Not(HasSubstr("\"password\"")));
    EXPECT_THAT(read.body, Not(HasSubstr("\"auth_key\"")));
    // Looks for the secret's text anywhere in the answer, in case it turns up under another name.
    EXPECT_THAT(read.body, Not(HasSubstr("s3cret")));
    EXPECT_THAT(read.body, Not(HasSubstr("ospfkey")));
  }
  // The stored secrets stay as they were.
  EXPECT_THAT(Slurp(Store()), HasSubstr("s3cret"));
  // Peer p1 exists and the body is valid, so the refusal can only come from the role: the same
  // request with the full role would succeed.
  EXPECT_EQ(As("tok-read", "POST", "/api/routing/bgp/peers/p1/state", R"({"disabled":true})").status, 403);
}

// The listing is written route by route: the same routes, in the same
// form, as the manager hands them over; [] when the daemon cannot be asked; cut off
// (incomplete) when its client fails after some routes.
TEST_F(DynamicRoutingEndpoints, BGPRoutesAreStreamed) {
  // One single argument to birdc, not a list of words; the answers below are given for exactly
  // this text.
  const std::string command = "show route where source = RTS_BGP all";
  {
    auto none = Do("GET", "/api/routing/bgp/routes");  // no route learnt
    // Runs the producer and gathers its output into `body`, so it has to come before the body is
    // read. It returns false when the producer could not finish.
    EXPECT_TRUE(api::CollectBody(none));
    EXPECT_EQ(none.body, "[]\n");
  }

  fake_.Expect("birdc", {command}).Returns(Recorded("show_route_bgp_all.txt"));
  auto w = Do("GET", "/api/routing/bgp/routes");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  // Status and headers are settled before the first route is written. A failure later on can
  // therefore no longer turn the answer into an error status, only cut it off.
  EXPECT_TRUE(w.body.empty()) << "the body is produced while it is sent";
  ASSERT_TRUE(w.producer);
  ASSERT_TRUE(api::CollectBody(w));
  std::vector<BGPRoute> routes;
  // Asks the runner a second time, and the same recorded output is used again, so both lists come
  // from the same text.
  ASSERT_TRUE(manager_->ForEachBGPRoute([&routes](BGPRoute&& r) { routes.push_back(std::move(r)); }));
  // Keeps the comparison meaningful: with no route or only one, a fault in the commas between
  // entries would go unseen.
  ASSERT_GE(routes.size(), 5u);
  // Encoding the whole list at once must give the same bytes as writing it route by route.
  EXPECT_EQ(w.body, core::json::EncodeBody(routes));
  auto parsed = core::json::Decode<std::vector<BGPRoute>>(w.body);
  ASSERT_TRUE(parsed.has_value());
  // Reading the answer back gives equal routes, so no field is lost on the way out or in.
  EXPECT_EQ(*parsed, routes);

  // Replaces the answer given for this command above. The client fails before it prints a route,
  // so the whole listing is an empty list.
  fake_.Expect("birdc", {command})
      .Returns("Unable to connect to server control socket (/run/bird/bird.ctl): Connection refused\n", 1);
  w = Do("GET", "/api/routing/bgp/routes");
  // This counts as a complete answer, unlike the case below, where routes had already been sent.
  EXPECT_TRUE(api::CollectBody(w));
  EXPECT_EQ(w.body, "[]\n");

  const std::string text = Recorded("show_route_bgp_all.txt");
  // Half of the recorded text and then exit status 1: some routes are read and written before the
  // failure is known.
  fake_.Expect("birdc", {command}).Returns(text.substr(0, text.size() / 2), 1);
  w = Do("GET", "/api/routing/bgp/routes");
  // By now the opening bracket and some routes are out, so falling back to [] is no longer
  // possible and the answer must be reported as incomplete.
  EXPECT_FALSE(api::CollectBody(w)) << w.body;
  EXPECT_THAT(w.body, StartsWith("[{\"prefix\":"));
  // The list is left open, so a client that parses it gets an error and cannot take the part for
  // the whole. The check looks for a bracket anywhere, so it would also trip if a route in this
  // half carried a JSON array or a bracket in a text.
  EXPECT_THAT(w.body, Not(HasSubstr("]")));
}

// The callback reads the whole temporary folder, so the sweep can compare its contents around
// requests and would notice a leftover file such as bird.conf.new as well as a change to the two
// named ones. An empty result means that the sweep found nothing to report.
TEST_F(DynamicRoutingEndpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere.
  // A refusal stores nothing: dynamic.json and bird.conf stay as they were.
  EXPECT_THAT(
      api::testing::SweepWriteRoutes(*server_, {}, {}, [&] { return api::testing::FolderContents(dir_.path()); }),
      ::testing::IsEmpty());
}

}  // namespace
}  // namespace quenzo::dynamicrouting
