// The interface and status endpoints over the real managers on a fake
// kernel: changes, lookups, rates, role tags, VLANs and the traffic stream.
#include <net/if.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "api/api_test_util.h"
#include "api/binder.h"
#include "api/endpoints_test_support.h"
#include "api/server.h"
#include "auth/api_handlers.h"
#include "auth/users.h"
#include "core/json.h"
#include "http/test_server.h"
#include "network/api_handlers.h"
#include "network/debian.h"
#include "network/interfaces.h"
#include "network/metadata.h"
#include "network/metadata_access.h"
#include "ops/interfaces.h"
#include "services/api_handlers.h"
#include "services/services.h"
#include "system/api_handlers.h"
#include "system/identity.h"
#include "system/status.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/serve.h"
#include "testing/temp_dir.h"

namespace quenzo::api {
namespace {

using testing::Call;
using testing::Headers;
namespace fs = std::filesystem;

using testutil::TempDir;

using endpoints_test::Endpoints;
using endpoints_test::Json;
using endpoints_test::MakeLink;
using endpoints_test::ReadAll;
using endpoints_test::WriteAll;

// The total is compared with the manager's own listing instead of a fixed number, so the check
// does not depend on how many links the fake kernel holds. The exact figure is the VLAN count: the
// one VLAN created here is the only one.
TEST_F(Endpoints, SystemStatusCountsInterfaces) {
  ASSERT_TRUE(net_->CreateVLAN(network::CreateVLANRequest{.parent_name = "eth0", .vlan_id = 10, .auto_up = true}));
  auto w = As(admin_, "GET", "/api/system/status");
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = Json(w);
  const int total = v["total_ifaces"].get<int>();
  EXPECT_EQ(total, static_cast<int>(net_->ListInterfaces()->size()));
  // Up and down split the total between them: an interface counted in both or in neither breaks
  // this sum.
  EXPECT_EQ(v["up_ifaces"].get<int>() + v["down_ifaces"].get<int>(), total);
  EXPECT_EQ(v["vlan_ifaces"].get<int>(), 1);
  EXPECT_GE(v["down_ifaces"].get<int>(), 1);  // eth1
  // The raw text is checked, not the parsed value, because the point is which member is written
  // first.
  EXPECT_TRUE(w.body.starts_with("{\"hostname\":")) << w.body;

  // A failing listing is no error: the counts stay 0.
  nl_.FailAlways("ListLinks", EIO);
  // The fault stays in force from here on, so both this request and the listing request below run
  // into it.
  w = As(admin_, "GET", "/api/system/status");
  EXPECT_EQ(w.status, 200);
  v = Json(w);
  EXPECT_EQ(v["total_ifaces"].get<int>(), 0);
  EXPECT_EQ(v["up_ifaces"].get<int>(), 0);
  EXPECT_EQ(v["down_ifaces"].get<int>(), 0);
  EXPECT_EQ(v["vlan_ifaces"].get<int>(), 0);
  // The interface listing itself answers 500 then.
  w = As(admin_, "GET", "/api/interfaces");
  // Unlike the status, which reports zeros, the listing passes the failure on, so a client cannot
  // take it for a host without interfaces.
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(Json(w)["error"], true);
}

// The rows run in order against one fixture, so their effects add up, and the checks after the
// loop read the state they leave together. A row moved or added can therefore change what those
// checks must expect.
TEST_F(Endpoints, InterfaceChanges) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;  // exact, or "" to skip
  };
  // Accepted and refused bodies are mixed on purpose. A refused row must change nothing: the bad
  // MTU rows come after the one that sets 9000, and the bad address comes after the good one.
  const std::vector<Case> cases = {
      {"POST", "/api/interfaces/eth1/state", "{\"state\":\"UP\"}", 200,
       "{\"name\":\"eth1\",\"state\":\"UP\",\"success\":true}\n"},
      {"POST", "/api/interfaces/eth1/state", "{}", 400,
       "{\"error\":true,\"message\":\"\\\"state\\\" is required: up or down\"}\n"},
      {"POST", "/api/interfaces/eth1/state", "{\"disabled\":false}", 400, ""},
      {"POST", "/api/interfaces/eth1/state", "{\"state\":\"Up\"}", 200, ""},
      {"POST", "/api/interfaces/eth1/state", "{\"state\":1}", 400,
       "{\"error\":true,\"message\":\"invalid request body: json: cannot decode number 1 into \\\"state\\\" "
       "(string)\"}\n"},
      {"POST", "/api/interfaces/eth1/state", "", 400, "{\"error\":true,\"message\":\"invalid request body\"}\n"},
      {"POST", "/api/interfaces/nosuch0/state", "{\"state\":\"up\"}", 404, ""},
      {"POST", "/api/interfaces/eth1/mtu", "{\"mtu\":9000}", 200,
       "{\"mtu\":9000,\"name\":\"eth1\",\"success\":true}\n"},
      {"POST", "/api/interfaces/eth1/mtu", "{}", 400, "{\"error\":true,\"message\":\"invalid MTU size: 0\"}\n"},
      {"POST", "/api/interfaces/eth1/mtu", "{\"mtu\":\"big\"}", 400, ""},
      {"POST", "/api/interfaces/eth0/ip", "{}", 400,
       "{\"error\":true,\"message\":\"missing or invalid 'ip' parameter\"}\n"},
      {"DELETE", "/api/interfaces/eth0/ip", "{\"ip\":\"\"}", 400,
       "{\"error\":true,\"message\":\"missing or invalid 'ip' parameter\"}\n"},
      {"POST", "/api/interfaces/eth0/ip", "{\"ip\":\"10.1.2.3/24\"}", 200,
       "{\"ip\":\"10.1.2.3/24\",\"name\":\"eth0\",\"success\":true}\n"},
      {"POST", "/api/interfaces/eth0/ip", "{\"ip\":\"10.1.2.300/24\"}", 400, ""},
      {"POST", "/api/interfaces/eth0/metadata", "{\"role\":\"wan\",\"description\":\"a & b\"}", 200,
       "{\"description\":\"a \\u0026 b\",\"name\":\"eth0\",\"role\":\"wan\",\"success\":true}\n"},
      {"POST", "/api/interfaces/eth0/metadata", "{\"role\":\"wan\",\"description\":\"x\\ny\"}", 400, ""},
      // No record for a link the host does not have.
      {"POST", "/api/interfaces/zz-nonexist/metadata", "{}", 404,
       "{\"error\":true,\"message\":\"interface zz-nonexist not found\"}\n"},
  };
  // The checks in the loop do not abort, so one failing row does not hide the others; the trace
  // names the request that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto w = As(admin_, c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body, c.answer);
    }
  }
  // The last state change ("Up") brought eth1 up; the MTU is set.
  EXPECT_TRUE(nl_.Find("eth1")->flags & IFF_UP);
  // Two later rows send no MTU and the text "big". Still reading 9000 here shows that neither of
  // them reached the link.
  EXPECT_EQ(nl_.Find("eth1")->mtu, 9000);
  EXPECT_THAT(nl_.AddressesOf("eth0"), ::testing::ElementsAre("10.1.2.3/24"));
  // The bridge step ran and its failure was ignored; the Debian files were written.
  EXPECT_THAT(bridge_calls_, ::testing::ElementsAre("add eth0 10.1.2.3/24"));
  // Neither the fixture nor this test writes this file, so its presence shows that the accepted
  // changes were saved.
  EXPECT_TRUE(fs::exists(dir_ / "interfaces.d" / "vlans.cfg"));
  EXPECT_EQ(meta_->Get("eth0").role, "wan");
  // This reads the stored records themselves: a request answered with 404 that had still left a
  // record behind would show up here.
  EXPECT_FALSE(network::MetadataManagerTestAccess::Snapshot(*meta_).interfaces.contains("zz-nonexist"));

  // The removal names the address with the same prefix length as the one added, and must undo it
  // both on the link and in the bridge step.
  auto del = As(admin_, "DELETE", "/api/interfaces/eth0/ip", "{\"ip\":\"10.1.2.3/24\"}");
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_TRUE(nl_.AddressesOf("eth0").empty());
  // The recorder still holds the earlier "add" entry, so only the newest one is compared.
  EXPECT_EQ(bridge_calls_.back(), "delete eth0 10.1.2.3/24");

  // A read session may look but not touch.
  EXPECT_EQ(As(viewer_, "POST", "/api/interfaces/eth1/mtu", "{\"mtu\":1400}").status, 403);
  EXPECT_EQ(As(viewer_, "GET", "/api/interfaces/eth1").status, 200);
}

TEST_F(Endpoints, InterfaceLookupAndRates) {
  auto one = As(admin_, "GET", "/api/interfaces/eth0");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(Json(one)["name"], "eth0");
  auto missing = As(admin_, "GET", "/api/interfaces/eth9");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Json(missing)["error"], true);

  // Before the first sample: an empty snapshot of now. "rates" is never an
  // interface name here.
  for (std::string path : {"/api/interfaces/rates", "/api/interfaces/traffic/rates"}) {
    // The clock is read before the request and cut to whole seconds, which makes it a lower bound.
    // Read at 1000.9 it gives 1000, and an answer stamped 1000 or 1001 passes. The upper bound
    // leaves 5 seconds for a slow machine.
    auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto w = As(admin_, "GET", path);
    ASSERT_EQ(w.status, 200) << path;
    auto v = Json(w);
    EXPECT_GE(v["timestamp"].get<std::int64_t>(), before);
    EXPECT_LE(v["timestamp"].get<std::int64_t>(), before + 5);
    // Both conditions are needed: being empty alone would not tell an empty object from an empty
    // array, and clients look up interfaces by name.
    EXPECT_TRUE(v["interfaces"].is_object() && v["interfaces"].empty()) << w.body;
    EXPECT_EQ(v["total_rx_bytes_sec"], 0);
  }
  // The format is that of /proc/net/dev: two heading lines, then for each interface eight receive
  // and eight transmit counters, bytes and packets first. This row means 100 bytes in 1 packet
  // received and 200 bytes in 2 packets sent.
  WriteAll(dir_ / "proc_net_dev", "h\nh\n  eth0: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n");
  net_->SampleTraffic();  // the first reading only sets the base
  // A rate needs two readings. The counters have not moved between them, yet eth0 must be listed
  // all the same.
  net_->SampleTraffic();
  auto w = As(admin_, "GET", "/api/interfaces/rates");
  EXPECT_TRUE(Json(w)["interfaces"].contains("eth0")) << w.body;
}

// The steps build on each other: the role saved first is renamed, listed and deleted, and the VLAN
// created later is the one found in the Debian file and then removed.
TEST_F(Endpoints, RoleTagsAndVLANs) {
  auto saved = As(admin_, "POST", "/api/roles", "{\"id\":\"lab\",\"name\":\"Lab\",\"color\":\"#123456\"}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Json(saved)["id"], "lab");
  // The path's id wins over the body's.
  auto put = As(admin_, "PUT", "/api/roles/lab", "{\"id\":\"other\",\"name\":\"Lab 2\",\"color\":\"#654321\"}");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Json(put)["id"], "lab");
  EXPECT_EQ(Json(put)["name"], "Lab 2");
  // An empty name and a body that is not an object are both refused as bad requests.
  EXPECT_EQ(As(admin_, "POST", "/api/roles", "{\"name\":\"\"}").status, 400);
  EXPECT_EQ(As(admin_, "POST", "/api/roles", "[1]").status, 400);

  auto list = As(admin_, "GET", "/api/interfaces/roles");
  ASSERT_EQ(list.status, 200);
  // Both paths must give the same list, down to the byte.
  EXPECT_EQ(list.body, As(admin_, "GET", "/api/roles").body);
  bool found = false;
  for (const auto& r : Json(list)) {
    // The list may hold other roles too, so the test searches for its own instead of comparing the
    // size.
    found = found || r["id"] == "lab";
  }
  EXPECT_TRUE(found) << list.body;

  auto del = As(admin_, "DELETE", "/api/roles/lab");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"id\":\"lab\",\"status\":\"deleted\"}\n");
  // Deleting a role that is already gone is a bad request, whereas a VLAN that is gone answers 404
  // at the end of this test.
  EXPECT_EQ(As(admin_, "DELETE", "/api/roles/lab").status, 400);

  const std::string required = "{\"error\":true,\"message\":\"parent_name and valid vlan_id (1-4094) are required\"}\n";
  EXPECT_EQ(As(admin_, "POST", "/api/vlans", "{\"parent_name\":\"eth0\",\"vlan_id\":0}").body, required);
  EXPECT_EQ(As(admin_, "POST", "/api/vlans", "{\"parent_name\":\"eth0\",\"vlan_id\":-3}").status, 400);
  EXPECT_EQ(As(admin_, "POST", "/api/vlans", "{\"vlan_id\":5}").status, 400);
  EXPECT_EQ(As(admin_, "POST", "/api/vlans", "not json").body,
            "{\"error\":true,\"message\":\"invalid request body\"}\n");
  // This is the first value above the allowed range of 1 to 4094; the rows with 0 and -3 cover the
  // lower end.
  EXPECT_EQ(As(admin_, "POST", "/api/vlans", "{\"parent_name\":\"eth0\",\"vlan_id\":4095}").status, 400);
  auto created = As(admin_, "POST", "/api/vlans", "{\"parent_name\":\"eth0\",\"vlan_id\":20}");
  ASSERT_EQ(created.status, 201) << created.body;
  // The name is built from the parent and the id: eth0 and 20 give eth0.20. The same name
  // addresses the VLAN in the later requests.
  EXPECT_EQ(Json(created)["name"], "eth0.20");
  EXPECT_EQ(Json(created)["vlan_id"], 20);
  auto vlans = As(admin_, "GET", "/api/vlans");
  ASSERT_EQ(vlans.status, 200);
  // Exactly one entry: none of the refused requests above may have created a VLAN.
  EXPECT_EQ(Json(vlans).size(), 1u);

  auto debian = As(admin_, "GET", "/api/debian/config");
  ASSERT_EQ(debian.status, 200) << debian.body;
  EXPECT_NE(Json(debian)["content"].get<std::string>().find("eth0.20"), std::string::npos) << debian.body;
  EXPECT_EQ(Json(debian)["path"], (dir_ / "interfaces.d" / "vlans.cfg").string());
  auto apply = As(admin_, "POST", "/api/debian/apply");
  ASSERT_EQ(apply.status, 200) << apply.body;
  EXPECT_EQ(Json(apply)["message"], "Configuration saved to " + (dir_ / "interfaces.d" / "vlans.cfg").string());
  // The answer must show what is really on disk, so the file is read back and compared whole.
  EXPECT_EQ(ReadAll(dir_ / "interfaces.d" / "vlans.cfg"), Json(apply)["content"].get<std::string>());

  auto gone = As(admin_, "DELETE", "/api/vlans/eth0.20");
  EXPECT_EQ(gone.body, "{\"name\":\"eth0.20\",\"success\":true}\n");
  // With no VLAN left the answer is an empty array, not null, so a client can loop over it without
  // a special case.
  EXPECT_EQ(As(admin_, "GET", "/api/vlans").body, "[]\n");
  EXPECT_EQ(As(admin_, "DELETE", "/api/vlans/eth0.20").status, 404);
}

TEST_F(Endpoints, TrafficStreamOverHttp) {
  // The stream stays open after its first event, so the test talks to a real port and reads piece
  // by piece, where the other tests wait for one complete response.
  http::testing::TestServer http([this](Request& r, Response& w) { server_->ServeHTTP(r, w); });
  const int port = http.port();

  // One snapshot exists before the stream opens: it is the first event.
  WriteAll(dir_ / "proc_net_dev", "h\nh\n  eth0: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n");
  net_->SampleTraffic();
  // The first reading only sets the base; this second one makes the snapshot the stream starts
  // with.
  net_->SampleTraffic();
  testing::RawClient c(port);
  // The session travels in the cookie here, not in the Authorization header the other tests use.
  // The read role is enough for a GET. The empty line at the end completes the request.
  c.Send("GET /api/interfaces/traffic/stream HTTP/1.1\r\nHost: x\r\nCookie: quenzo_session=" + viewer_ + "\r\n\r\n");
  // The pattern is the blank line that ends an event plus the line break sent after it, so the
  // whole first event has arrived before it is examined.
  const std::string& first = c.ReadUntil("\n\n\r\n");
  ASSERT_NE(first.find("data: {\"timestamp\":"), std::string::npos) << first;
  EXPECT_NE(first.find("\"eth0\":{\"name\":\"eth0\""), std::string::npos) << first;
  EXPECT_NE(first.find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos) << first;

  // Every further sample reaches the open stream as its own event.
  WriteAll(dir_ / "proc_net_dev", "h\nh\n  eth0: 5000 9 0 0 0 0 0 0 7000 9 0 0 0 0 0 0\n");
  // One sample is enough this time, because the earlier readings already serve as the base.
  net_->SampleTraffic();
  // The returned text still includes what was read before. The count below relies on that, since
  // it expects to find the first event again.
  const std::string& second = c.ReadUntil("\"rx_bytes\":5000");
  EXPECT_NE(second.find("\"rx_bytes\":5000"), std::string::npos) << second;
  std::size_t events = 0;
  // Each search starts one character past the previous hit; starting at the hit itself would find
  // it forever.
  for (std::size_t p = second.find("data: "); p != std::string::npos; p = second.find("data: ", p + 1)) {
    ++events;
  }
  // One event for the snapshot taken before the stream opened and one for the sample after it; a
  // repeated or lost event changes the count.
  EXPECT_EQ(events, 2u);
}

}  // namespace
}  // namespace quenzo::api
