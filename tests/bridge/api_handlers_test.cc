// The bridge endpoints over the real bridge manager on a recording runner
// and an in-memory kernel: every route with its status and exact body, in
// the order a client would use them.
#include <net/if.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "api/binder.h"
#include "api/server.h"
#include "bridge/api_handlers.h"
#include "bridge/bridge_manager.h"
#include "bridge/bridge_test_support.h"
#include "core/json.h"
#include "testing/fake_host.h"
#include "testing/temp_dir.h"

namespace quenzo::bridge {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using api::testing::Call;
using api::Response;
using api::Server;
using api::ServerOptions;
using api::SessionInfo;
using test_support::MakeLink;
using test_support::Slurp;

const std::vector<std::uint8_t> kMac = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};

// One request and what must come back. `body` is the exact answer, or, when
// it ends in '*', its beginning. "{id}" in the target and the answer stands
// for the id the fixture learned last.
struct Case {
  std::string method;
  std::string target;
  std::string request;
  int status;
  // A lone "*" accepts whatever body comes back, so only the status and the content type are
  // checked.
  std::string body;
};

// Serves the bridge routes over a manager whose commands go to the fake runner and whose links
// live in the fake netlink. A test sends its requests through Run, fetches a generated id with
// IdOf, and then looks at the recorded commands or the stored file to see what the requests really
// did.
class BridgeEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two links exist before the manager is built, so a port can be attached to them. No eth9
    // is added, which the port test relies on for its missing interface.
    nl_.AddLink(MakeLink({.name = "eth1", .kind = "veth", .flags = IFF_UP | IFF_BROADCAST, .mac = kMac}));
    nl_.AddLink(MakeLink({.name = "eth2", .kind = "veth", .flags = IFF_UP | IFF_BROADCAST, .mac = kMac}));
    // The fake host turns the manager's `ip` commands into kernel state.
    bridges_ = std::make_unique<bridge::BridgeManager>(
        runner_, nl_, bridge::BridgeManagerOptions{.store_path = dir_ / "bridge.json", .sysfs_root = dir_ / "sys"});

    auto s = api::testing::ServeOnly([&](api::Binder& b) { return b.Serve(*bridges_, Routes()); });
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // server_.
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
  }

  void TearDown() override {
    // The server goes first because its routes were bound to *bridges_. The manager follows while
    // the fake host and the temporary directory it was built on are still alive, as members are
    // destroyed only after TearDown.
    server_.reset();
    bridges_.reset();
  }

  Response As(const std::string& token, const std::string& method, const std::string& target,
              const std::string& body = {}) {
    // The token picks the session: the tests use tok-full for changes and tok-read where a write
    // must get 403.
    return Call(*server_, method, target, {{"Authorization", "Bearer " + token}}, body);
  }

  static std::string WithId(std::string text, const std::string& id) {
    // The search resumes behind the inserted id, so inserted text is never scanned again and the
    // loop ends. With id br-1, "/bridges/{id}/ip" becomes "/bridges/br-1/ip"; the 4 is the length
    // of "{id}".
    for (auto p = text.find("{id}"); p != std::string::npos; p = text.find("{id}", p + id.size())) {
      text.replace(p, 4, id);
    }
    return text;
  }

  // Sends the cases in order to the one server with the full session, so each case sees what the
  // earlier ones left behind. The checks are not fatal: after a mismatch the remaining cases still
  // run. A list that uses "{id}" needs the id argument, since the default would put an empty
  // string in its place.
  void Run(const std::vector<Case>& cases, const std::string& id = {}) {
    for (const Case& c : cases) {
      const std::string target = WithId(c.target, id);
      const std::string request = WithId(c.request, id);
      // All cases fail at the same source lines, so the trace is what tells which request was at
      // fault.
      SCOPED_TRACE(c.method + " " + target + " " + request);
      auto w = As("tok-full", c.method, target, request);
      EXPECT_EQ(w.status, c.status) << w.body;
      // Holds for refusals as well as for successes: errors are JSON too.
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
      const std::string want = WithId(c.body, id);
      // The star is cut off and the rest is compared as a prefix, for answers that hold a
      // generated id or the wording of a parser.
      if (!want.empty() && want.back() == '*') {
        EXPECT_THAT(w.body, StartsWith(want.substr(0, want.size() - 1)));
      } else {
        EXPECT_EQ(w.body, want);
      }
    }
  }

  // The id of the listed record whose member key has the value.
  std::string IdOf(const std::string& target, const std::string& key, const std::string& value) {
    auto w = As("tok-full", "GET", target);
    auto list = core::json::Parse(w.body);
    // An error answer is an object, and an empty table may be null; neither may be walked as a
    // list, so both end in the failure below.
    if (list && list->is_array()) {
      for (const auto& item : *list) {
        // A record without the key reads as an empty string here, so the value looked for must not
        // be empty.
        if (item.value(key, "") == value) {
          return item.value("id", "");
        }
      }
    }
    // This records a failure but does not stop the test. Callers therefore assert the prefix of
    // the id next, before an empty id can slip into a target.
    ADD_FAILURE() << target << " has no " << key << " " << value << ": " << w.body;
    return "";
  }

  // The order of the members matters: fake_ is built from the path of dir_, and runner_ and nl_
  // are references into fake_, so each must come after what it uses.
  testutil::TempDir dir_;
  host::FakeHost fake_{{.sysfs_root = dir_.path() / "sys"}};
  host::FakeRunner& runner_ = fake_.runner;
  host::FakeNetlink& nl_ = fake_.netlink;
  std::unique_ptr<bridge::BridgeManager> bridges_;
  std::unique_ptr<Server> server_;
};

// Takes one bridge through its whole life: created, protected from bad writes, updated, given
// addresses, switched off and on, and deleted. The blocks build on each other and cannot be
// reordered.
TEST_F(BridgeEndpoints, Bridges) {
  Run({
      {"GET", "/api/bridge/bridges", "", 200, "[]\n"},
      // A created bridge answers the id it is stored under.
      {"POST", "/api/bridge/bridges", R"({"name":"br0","comment":"lan & wan"})", 200, "{\"id\":\"br-*"},
      {"POST", "/api/bridge/bridges", R"({"mtu":1500})", 400,
       "{\"error\":true,\"message\":\"bridge name is required\"}\n"},
      {"POST", "/api/bridge/bridges", R"({"name":"br0 up; reboot"})", 400,
       "{\"error\":true,\"message\":\"invalid interface name \\\"br0 up; reboot\\\"\"}\n"},
      {"POST", "/api/bridge/bridges", "not json", 400, "{\"error\":true,\"message\":\"invalid request body: json: *"},
      {"POST", "/api/bridge/bridges", R"({"name":"br1","mtu":"big"})", 400,
       "{\"error\":true,\"message\":\"invalid request body: json: cannot decode string into \\\"mtu\\\"*"},
  });
  const std::string id = IdOf("/api/bridge/bridges", "name", "br0");
  ASSERT_THAT(id, StartsWith("br-"));
  // Checked on the raw text, since parsing would turn the escaped ampersand back into a plain one
  // and hide how it was written.
  EXPECT_THAT(As("tok-full", "GET", "/api/bridge/bridges").body, HasSubstr("\"comment\":\"lan \\u0026 wan\""));

  // One record per kernel link, and only an MTU the kernel takes: each
  // refusal names what it refuses and changes nothing.
  const std::string stored = Slurp(dir_ / "bridge.json");
  // Empties the log so that the check for no commands below speaks of the refused requests alone,
  // not of the creation of br0.
  runner_.ClearCalls();
  // Two kinds of refusal meet here. 10 and 100000 decode well and fail the range 68-65535, while
  // 4294967296, which is 2 to the power of 32, is already refused when the body is decoded. The
  // name br0 is taken whether the request brings no id or a new one.
  Run(
      {
          {"POST", "/api/bridge/bridges", R"({"name":"br0","mtu":1400})", 409,
           "{\"error\":true,\"message\":\"bridge name \\\"br0\\\" is already held by bridge \\\"{id}\\\"\"}\n"},
          {"POST", "/api/bridge/bridges", R"({"id":"br-other","name":"br0"})", 409, "*"},
          {"POST", "/api/bridge/bridges", R"({"name":"br9","mtu":10})", 400,
           "{\"error\":true,\"message\":\"invalid mtu 10: must be 68-65535\"}\n"},
          {"POST", "/api/bridge/bridges", R"({"name":"br9","mtu":100000})", 400,
           "{\"error\":true,\"message\":\"invalid mtu 100000: must be 68-65535\"}\n"},
          {"POST", "/api/bridge/bridges", R"({"name":"br9","mtu":4294967296})", 400,
           "{\"error\":true,\"message\":\"invalid request body: json: *"},
          {"POST", "/api/bridge/ports", R"({"bridge":"br0","interface":"eth1","pvid":4095})", 400,
           "{\"error\":true,\"message\":\"invalid pvid 4095: must be 1-4094\"}\n"},
      },
      id);
  // The file is compared byte for byte with its copy from before the refusals, so even a rewrite
  // with other content would show.
  EXPECT_EQ(Slurp(dir_ / "bridge.json"), stored);
  EXPECT_THAT(runner_.CallLines(), IsEmpty());
  EXPECT_FALSE(nl_.Find("br9").has_value());

  runner_.ClearCalls();
  // The order counts: the bridge is disabled before it is enabled, so the last ip command must
  // bring it up. The summary at the end still counts one bridge, which shows that the requests for
  // "nope" stored nothing. A body that is not JSON gets the same answer as one without an address.
  Run(
      {
          // An update names the stored id and gets it back.
          {"POST", "/api/bridge/bridges", R"({"id":"{id}","name":"br0","mtu":9000})", 200,
           "{\"id\":\"{id}\",\"success\":true}\n"},
          // Addresses: by id or by name, echoed as sent.
          {"POST", "/api/bridge/bridges/{id}/ip", R"({"ip":"10.0.0.1/24"})", 200,
           "{\"id\":\"{id}\",\"ip\":\"10.0.0.1/24\",\"success\":true}\n"},
          {"POST", "/api/bridge/bridges/br0/ip", R"({"ip":" 10.0.0.2/24"})", 200,
           "{\"id\":\"br0\",\"ip\":\" 10.0.0.2/24\",\"success\":true}\n"},
          {"POST", "/api/bridge/bridges/{id}/ip", R"({"ip":""})", 400,
           "{\"error\":true,\"message\":\"ip address is required\"}\n"},
          {"POST", "/api/bridge/bridges/{id}/ip", "10.0.0.3/24", 400,
           "{\"error\":true,\"message\":\"ip address is required\"}\n"},
          {"POST", "/api/bridge/bridges/{id}/ip", R"({"ip":"10.0.0.3"})", 400,
           "{\"error\":true,\"message\":\"invalid IP/CIDR: *"},
          {"POST", "/api/bridge/bridges/{id}/ip", R"({"ip":"10.0.0.3/24 dev lo"})", 400,
           "{\"error\":true,\"message\":\"invalid IP/CIDR: *"},
          {"POST", "/api/bridge/bridges/nope/ip", R"({"ip":"10.0.0.3/24"})", 404,
           "{\"error\":true,\"message\":\"bridge not found\"}\n"},
          {"DELETE", "/api/bridge/bridges/{id}/ip", R"({"ip":"10.0.0.1/24"})", 200,
           "{\"id\":\"{id}\",\"ip\":\"10.0.0.1/24\",\"success\":true}\n"},
          {"DELETE", "/api/bridge/bridges/{id}/ip", "", 400,
           "{\"error\":true,\"message\":\"ip address is required\"}\n"},
          // State: the flag applied is echoed; "enabled" is its inverse; a
          // body that states neither is refused, never taken for "enable".
          {"POST", "/api/bridge/bridges/{id}/state", R"({"disabled":true})", 200,
           "{\"disabled\":true,\"id\":\"{id}\",\"success\":true}\n"},
          {"POST", "/api/bridge/bridges/{id}/state", R"({"enabled":true})", 200,
           "{\"disabled\":false,\"id\":\"{id}\",\"success\":true}\n"},
          {"POST", "/api/bridge/bridges/{id}/state", "", 400,
           "{\"error\":true,\"message\":\"\\\"disabled\\\" is required: true or false\"}\n"},
          {"POST", "/api/bridge/bridges/nope/state", R"({"disabled":true})", 404,
           "{\"error\":true,\"message\":\"bridge not found\"}\n"},
          {"GET", "/api/bridge/summary", "", 200,
           "{\"bridges_count\":1,\"ports_count\":0,\"vlans_count\":0,\"hosts_count\":0}\n"},
      },
      id);
  // The request named the bridge by its id, the command names br0: the manager has to turn the id
  // into the link name.
  EXPECT_THAT(runner_.CallLines("ip"), Contains("ip addr add 10.0.0.1/24 dev br0"));
  EXPECT_THAT(runner_.CallLines("ip"), Contains("ip addr del 10.0.0.1/24 dev br0"));
  // Four requests carried this address, each wrong in its own way: plain text instead of JSON, no
  // prefix length, extra words, an unknown bridge. None may reach a command line.
  EXPECT_THAT(runner_.CallLines("ip"), Not(Contains(HasSubstr("10.0.0.3"))));
  EXPECT_THAT(runner_.CallLines("ip"), Contains("ip link set br0 down"));
  // The state requests after the enabling one were refused, so they must not have added an ip
  // command behind it.
  EXPECT_EQ(runner_.CallLines("ip").back(), "ip link set br0 up");
  auto listed = core::json::Parse(As("tok-full", "GET", "/api/bridge/bridges").body);
  // Fatal, because the lines below index the first record.
  ASSERT_TRUE(listed && listed->size() == 1);
  // The update sent an MTU but no comment. The new MTU is there, and the comment given at creation
  // is gone rather than merged in.
  EXPECT_EQ((*listed)[0]["mtu"], 9000);
  EXPECT_FALSE((*listed)[0].contains("comment"));  // replaced whole

  // A read session lists but cannot change.
  EXPECT_EQ(As("tok-read", "GET", "/api/bridge/bridges").status, 200);
  // The refusal must also leave the bridge in place: the first delete of the next block expects to
  // find it.
  EXPECT_EQ(As("tok-read", "DELETE", WithId("/api/bridge/bridges/{id}", id)).status, 403);

  // A repeated delete answers 404, not success, and the emptied table lists as [] just as it did
  // before the first bridge.
  Run(
      {
          {"DELETE", "/api/bridge/bridges/{id}", "", 200, "{\"id\":\"{id}\",\"success\":true}\n"},
          {"DELETE", "/api/bridge/bridges/{id}", "", 404, "{\"error\":true,\"message\":\"bridge not found\"}\n"},
          {"GET", "/api/bridge/bridges", "", 200, "[]\n"},
      },
      id);
  // Removing the record is not enough; the kernel link has to go as well.
  EXPECT_THAT(runner_.CallLines("ip"), Contains("ip link del br0"));
}

// Follows a port from attachment to removal, and shows that a refused port can still leave a
// record: the one for eth9 is answered with 400 but is found in the list at the end.
TEST_F(BridgeEndpoints, Ports) {
  // Stored directly through the manager, since only the port routes are under test and a port must
  // name its bridge.
  ASSERT_TRUE(bridges_->SaveBridge({.name = "br0"}));
  // The refusals differ in what they leave. The missing eth9 is reported only as an error of the
  // moment and its record is kept, while the request without an interface, the bad name and the
  // array store nothing, so one port remains after eth1 is deleted.
  Run({
      {"POST", "/api/bridge/ports", R"({"bridge":"br0","interface":"eth1"})", 200, "{\"id\":\"port-*"},
      {"POST", "/api/bridge/ports", R"({"bridge":"br0"})", 400,
       "{\"error\":true,\"message\":\"bridge and interface are required\"}\n"},
      {"POST", "/api/bridge/ports", R"({"bridge":"br0","interface":"eth9"})", 400,
       "{\"error\":true,\"message\":\"interface eth9 does not exist\"}\n"},
      {"POST", "/api/bridge/ports", R"({"bridge":"br0","interface":"../../x"})", 400,
       "{\"error\":true,\"message\":\"invalid interface name \\\"../../x\\\"\"}\n"},
      {"POST", "/api/bridge/ports", R"([1,2])", 400, "{\"error\":true,\"message\":\"invalid request body: *"},
  });
  const std::string id = IdOf("/api/bridge/ports", "interface", "eth1");
  ASSERT_THAT(id, StartsWith("port-"));
  // Storing the port is meant to act at once: the interface joins the bridge as part of the
  // request.
  EXPECT_THAT(runner_.CallLines("ip"), Contains("ip link set eth1 master br0"));

  // Drops the commands of the attachment, so that those checked below come from the state
  // requests.
  runner_.ClearCalls();
  Run(
      {
          {"POST", "/api/bridge/ports/{id}/state", R"({"disabled":true})", 200,
           "{\"disabled\":true,\"id\":\"{id}\",\"success\":true}\n"},
          // A body that is there but unreadable is refused, not taken for "enable".
          {"POST", "/api/bridge/ports/{id}/state", "{\"disabled\":", 400,
           "{\"error\":true,\"message\":\"the body must be a JSON object giving \\\"disabled\\\": true or "
           "false\"}\n"},
          {"POST", "/api/bridge/ports/nope/state", R"({"disabled":false})", 404,
           "{\"error\":true,\"message\":\"port not found\"}\n"},
      },
      id);
  // Disabling a port takes the interface out of the bridge, while its record stays and can still
  // be deleted by id below.
  EXPECT_THAT(runner_.CallLines("ip"), Contains("ip link set eth1 nomaster"));
  // Finding the text at position 0 means the line starts with it. The two refused requests came
  // last, so the latest ip command must still be about eth1.
  EXPECT_EQ(runner_.CallLines("ip").back().rfind("ip link set eth1", 0), 0U);

  Run(
      {
          {"DELETE", "/api/bridge/ports/{id}", "", 200, "{\"id\":\"{id}\",\"success\":true}\n"},
          {"DELETE", "/api/bridge/ports/{id}", "", 404, "{\"error\":true,\"message\":\"port not found\"}\n"},
      },
      id);
  // What stays: the port whose interface is missing, stored and inactive.
  auto left = core::json::Parse(As("tok-full", "GET", "/api/bridge/ports").body);
  // Fatal for the sake of the indexing below; the body is fetched again only to be shown when the
  // check fails.
  ASSERT_TRUE(left && left->is_array() && left->size() == 1) << As("tok-full", "GET", "/api/bridge/ports").body;
  EXPECT_EQ((*left)[0]["interface"], "eth9");
  EXPECT_EQ((*left)[0]["status"], "inactive");
}

// Covers one VLAN record holding several ids. Refusals name the field at fault, "vlan_ids" or
// "tagged", before the reason.
TEST_F(BridgeEndpoints, VLANEntries) {
  ASSERT_TRUE(bridges_->SaveBridge({.name = "br0"}));
  Run({
      {"POST", "/api/bridge/vlans", R"({"bridge":"br0","vlan_ids":"10,20","tagged":["eth1"]})", 200,
       "{\"id\":\"bvlan-*"},
      {"POST", "/api/bridge/vlans", R"({"bridge":"br0"})", 400,
       "{\"error\":true,\"message\":\"bridge and vlan_ids are required\"}\n"},
      {"POST", "/api/bridge/vlans", R"({"bridge":"br0","vlan_ids":"5000"})", 400,
       "{\"error\":true,\"message\":\"vlan_ids: invalid VLAN id \\\"5000\\\": must be 1-4094\"}\n"},
      {"POST", "/api/bridge/vlans", R"({"bridge":"br0","vlan_ids":"30","tagged":["eth1;x"]})", 400,
       "{\"error\":true,\"message\":\"tagged: invalid interface name \\\"eth1;x\\\"\"}\n"},
  });
  // The list is kept as the text that was sent, so the record can be found by "10,20" as a whole.
  const std::string id = IdOf("/api/bridge/vlans", "vlan_ids", "10,20");
  ASSERT_THAT(id, StartsWith("bvlan-"));
  // One record fans out into commands for single ids: the tagged member eth1 gets id 10 from the
  // list "10,20".
  EXPECT_THAT(runner_.CallLines("bridge"), Contains("bridge vlan add dev eth1 vid 10"));
  // The entry can be deleted while disabled. Once it is gone, deleting it and changing its state
  // both answer 404.
  Run(
      {
          {"POST", "/api/bridge/vlans/{id}/state", R"({"disabled":true})", 200,
           "{\"disabled\":true,\"id\":\"{id}\",\"success\":true}\n"},
          {"DELETE", "/api/bridge/vlans/{id}", "", 200, "{\"id\":\"{id}\",\"success\":true}\n"},
          {"DELETE", "/api/bridge/vlans/{id}", "", 404, "{\"error\":true,\"message\":\"vlan entry not found\"}\n"},
          {"POST", "/api/bridge/vlans/{id}/state", R"({"disabled":false})", 404,
           "{\"error\":true,\"message\":\"vlan entry not found\"}\n"},
      },
      id);
}

// The table is not stored but read from the bridge command on request, so this test scripts the
// command's output and checks both the JSON made from it and the exact commands run.
TEST_F(BridgeEndpoints, ForwardingTable) {
  runner_.Expect("bridge", {"fdb", "show"}).Returns("");
  // Two lines for the two kinds of entry. The first names no VLAN and is reported with vlan_id 1,
  // as a learned entry with flag D; the second is permanent, so it comes out local and static with
  // flag L. Neither line gives an age, which reads as 0.
  runner_.Expect("bridge", {"fdb", "show", "br", "br0"})
      .Returns("aa:bb:cc:dd:ee:ff dev eth1 master br0\n02:42:ac:11:00:02 dev br0 vlan 1 master br0 permanent\n");
  // Scripted to fail with exit status 1, although the flush request below expects 200.
  runner_.Expect("bridge", {"fdb", "flush"}).Returns("Error: flush failed\n", 1);
  // An empty bridge parameter counts as none and lists without a filter. A flush is stricter: it
  // needs a bridge, and a number in its place is refused while decoding.
  Run({
      // No entry: null.
      {"GET", "/api/bridge/hosts", "", 200, "null\n"},
      {"GET", "/api/bridge/hosts?bridge=", "", 200, "null\n"},
      {"GET", "/api/bridge/hosts?bridge=br0", "", 200,
       "[{\"mac\":\"aa:bb:cc:dd:ee:ff\",\"interface\":\"eth1\",\"bridge\":\"br0\",\"vlan_id\":1,\"age\":0,"
       "\"local\":false,\"static\":false,\"flags\":\"D\"},"
       "{\"mac\":\"02:42:ac:11:00:02\",\"interface\":\"br0\",\"bridge\":\"br0\",\"vlan_id\":1,\"age\":0,"
       "\"local\":true,\"static\":true,\"flags\":\"L\"}]\n"},
      {"POST", "/api/bridge/hosts/flush", "{}", 400, "{\"error\":true,\"message\":\"bridge is required\"}\n"},
      {"POST", "/api/bridge/hosts/flush", "", 400, "{\"error\":true,\"message\":\"bridge is required\"}\n"},
      {"POST", "/api/bridge/hosts/flush", R"({"bridge":7})", 400,
       "{\"error\":true,\"message\":\"invalid request body: json: cannot decode number 7 into \\\"bridge\\\" "
       "(string)\"}\n"},
      // The flush command's failure is the manager's to ignore.
      {"POST", "/api/bridge/hosts/flush", R"({"bridge":"br0"})", 200, "{\"bridge\":\"br0\",\"success\":true}\n"},
  });
  // The match is exact, in order and number: two listings without a filter, one for br0, one
  // flush. So the three refused flush requests ran no command, and the flush is limited to dynamic
  // entries.
  EXPECT_THAT(runner_.CallLines("bridge"), ElementsAre("bridge fdb show", "bridge fdb show", "bridge fdb show br br0",
                                                       "bridge fdb flush dev br0 dynamic"));

  // Takes the place of the empty answer scripted above for the same command.
  runner_.Expect("bridge", {"fdb", "show"}).Returns("Error: bridge fdb failed\n", 1);
  // The same failing command is an error for the listing but not for the summary. br0 appeared
  // only in the scripted output and was never stored, so the count of bridges is 0 too.
  Run({
      {"GET", "/api/bridge/hosts", "", 500,
       "{\"error\":true,\"message\":\"failed to run bridge fdb show: exit status 1\"}\n"},
      // The summary cannot fail: the count is 0.
      {"GET", "/api/bridge/summary", "", 200,
       "{\"bridges_count\":0,\"ports_count\":0,\"vlans_count\":0,\"hosts_count\":0}\n"},
  });
}

// Without a bridge manager the routes are not bound: they fall through.
TEST(BridgeEndpointsUnbound, FallThrough) {
  ServerOptions o;
  // Accepts whatever token is sent as a full admin session, so the 404 below comes from the
  // missing route and not from a failed login.
  o.validate_session = [](std::string_view) -> core::Result<SessionInfo> {
    return SessionInfo{"t", "admin", "full", core::Time()};
  };
  auto s = Server::NewServer(std::move(o));
  // Fatal, because the call below dereferences the result.
  ASSERT_TRUE(s.has_value());
  auto w = Call(**s, "GET", "/api/bridge/bridges", {{"Authorization", "Bearer t"}});
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "{\"error\":true,\"message\":\"API endpoint not found\"}\n");
}

// The sweep returns its findings, so an empty result is the pass. This test stores nothing first,
// so the manager has no records when the sweep begins.
TEST_F(BridgeEndpoints, MalformedBodiesAreClientErrors) {
  // Every write route of the area against names that exist nowhere.
  EXPECT_THAT(api::testing::SweepWriteRoutes(*server_), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quenzo::bridge
