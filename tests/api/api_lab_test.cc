// The API of the real norvane-router in lab sandboxes, over real HTTP, with
// the real managers acting on the sandbox's links and files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_util.h"
#include "core/json.h"
#include "lab/api_client.h"
#include "lab/lab.h"

namespace quenzo::api {
namespace {

using lab::ApiClient;
using lab::Json;
using lab::kAdminPassword;
using lab::Login;
using lab::WithAdmin;

using namespace std::chrono_literals;
using lab::Daemon;
using lab::Sandbox;
using Value = core::json::Value;

// Fixture of the tests below. Each one builds its own Sandbox and Daemon, waits for the port and
// logs in, so the tests do not lean on one another's users or settings. The Sandbox is declared
// before the Daemon and is therefore destroyed after it.
class ApiLab : public lab::LabTest {};

// Listening on the loopback address only.
lab::DaemonOptions DaemonWithAdmin() {
  // Assigning args replaces the whole list WithAdmin may have set. The port has to agree with the
  // 8080 that the tests wait for and send to.
  lab::DaemonOptions o = WithAdmin();
  o.args = {"-addr", "127.0.0.1:8080"};
  return o;
}

TEST_F(ApiLab, LoginCookieAndUsers) {
  Sandbox box;
  Daemon d(box, DaemonWithAdmin());
  // The daemon needs time to start listening, and a request sent earlier would fail to connect. On
  // a timeout its output is shown.
  ASSERT_TRUE(d.WaitForPort(8080)) << d.Output();

  const lab::HttpResponse login = lab::LoginAnswer(box, "admin", kAdminPassword);
  EXPECT_EQ(login.status, 200) << login.error << login.body;
  const std::string token = Json(login).value("token", "");
  // An answer without a token yields the empty default, and the size check stops the test here
  // instead of letting every later request fail.
  ASSERT_EQ(token.size(), 64u) << login.body;
  auto cookie = login.Header("Set-Cookie");
  ASSERT_TRUE(cookie.has_value());
  // MatchesRegex has to match the entire header, so an added attribute or a changed order fails.
  // Only the expiry date is left to a pattern.
  EXPECT_THAT(*cookie, ::testing::MatchesRegex("quenzo_session=" + token +
                                               "; Path=/; Expires=[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] "
                                               "[0-9]+ [0-9:]+ GMT; HttpOnly; SameSite=Lax"));

  // The cookie alone carries the session; no token at all gets the 401 body.
  auto me = box.Http("GET", 8080, "/api/auth/me", {}, {{"Cookie", "quenzo_session=" + token}});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(Json(me)["username"], "admin");
  auto anon = box.Http("GET", 8080, "/api/auth/me");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, "{\"error\":true,\"login_required\":true,\"message\":\"Authentication required\"}\n");
  EXPECT_EQ(anon.Header("Access-Control-Allow-Origin").value_or(""), "*");
  // The token is accepted in the query string too, with neither cookie nor header.
  EXPECT_EQ(box.Http("GET", 8080, "/api/auth/me?token=" + token).status, 200);

  ApiClient admin{box, token};
  auto created = admin.Do("POST", "/api/users", R"({"username":"auditor","password":"audit-pass","role":"read"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Json(created)["role"], "read");
  EXPECT_EQ(admin.Do("GET", "/api/users").status, 200);

  // The read role may list roles and change its own password, while listing users or creating a
  // role gets 403. This session stays open while the administrator alters the account below.
  ApiClient auditor{box, Login(box, "auditor", "audit-pass")};
  EXPECT_EQ(auditor.Do("GET", "/api/users").status, 403);
  EXPECT_EQ(auditor.Do("GET", "/api/users").body,
            "{\"error\":true,\"message\":\"Administrative privileges required\"}\n");
  EXPECT_EQ(auditor.Do("POST", "/api/roles", R"({"name":"x"})").status, 403);
  EXPECT_EQ(auditor.Do("GET", "/api/roles").status, 200);
  EXPECT_EQ(
      auditor.Do("POST", "/api/auth/change-password", R"({"old_password":"audit-pass","new_password":"audit-pass-2"})")
          .status,
      200);

  // A role change applies from the next request of every open session.
  EXPECT_EQ(admin.Do("PUT", "/api/users/auditor", R"({"role":"full"})").status, 200);
  // The same token got 403 for this request before the change, so the role cannot have been fixed
  // at login.
  EXPECT_EQ(auditor.Do("GET", "/api/users").status, 200);
  EXPECT_EQ(admin.Do("POST", "/api/users/auditor/password", R"({"new_password":"reset-pass"})").status, 200);
  EXPECT_EQ(admin.Do("DELETE", "/api/users/admin").status, 400);
  EXPECT_EQ(admin.Do("DELETE", "/api/users/auditor").status, 200);
  // Deleting the user also ends its open session: the token that worked a moment ago now gets 401.
  EXPECT_EQ(auditor.Do("GET", "/api/auth/me").status, 401);

  auto out = box.Http("POST", 8080, "/api/auth/logout", {}, {{"Cookie", "quenzo_session=" + token}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.Header("Set-Cookie").value_or(""),
            "quenzo_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax");
  // This client still sends the old token, so the 401 shows that logout ends the session on the
  // server and does not merely clear the cookie.
  EXPECT_EQ(admin.Do("GET", "/api/auth/me").status, 401);
}

TEST_F(ApiLab, InterfacesRolesVlansAndDebianFiles) {
  Sandbox box;
  Sandbox peer("peer");
  // lan0 is one end of a veth pair whose other end, peer0, sits in the peer sandbox; hence the
  // type veth expected below.
  ASSERT_TRUE(box.Link("lan0", peer, "peer0").Ok());
  Daemon d(box, DaemonWithAdmin());
  ASSERT_TRUE(d.WaitForPort(8080)) << d.Output();
  ApiClient c{box, Login(box, "admin", kAdminPassword)};

  auto list = c.Do("GET", "/api/interfaces");
  ASSERT_EQ(list.status, 200) << list.body;
  bool listed = false;
  // Other interfaces such as lo may be listed too, so the loop looks for lan0 and does not fix the
  // length or order.
  for (const auto& i : Json(list)) {
    listed = listed || i["name"] == "lan0";
  }
  EXPECT_TRUE(listed) << list.body;
  auto one = c.Do("GET", "/api/interfaces/lan0");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(Json(one)["type"], "veth");

  EXPECT_EQ(c.Do("POST", "/api/interfaces/lan0/mtu", R"({"mtu":1400})").body,
            "{\"mtu\":1400,\"name\":\"lan0\",\"success\":true}\n");
  // The change is checked with the ip tool inside the sandbox, so an answer that merely echoed the
  // request would not pass.
  EXPECT_THAT(box.Exec({"ip", "link", "show", "lan0"}).output, ::testing::HasSubstr("mtu 1400"));

  EXPECT_EQ(c.Do("POST", "/api/interfaces/lan0/ip", R"({"ip":"192.0.2.1/24"})").status, 200);
  EXPECT_THAT(box.Exec({"ip", "-4", "addr", "show", "lan0"}).output, ::testing::HasSubstr("192.0.2.1/24"));
  // The address reaches the Debian files as well.
  auto iface_file = box.ReadFile("/etc/network/interfaces.d/interfaces.cfg");
  ASSERT_TRUE(iface_file.has_value());
  EXPECT_THAT(*iface_file, ::testing::HasSubstr("192.0.2.1"));
  EXPECT_EQ(c.Do("POST", "/api/interfaces/lan0/ip", R"({"ip":"not-an-address"})").status, 400);
  EXPECT_EQ(c.Do("DELETE", "/api/interfaces/lan0/ip", R"({"ip":"192.0.2.1/24"})").status, 200);
  EXPECT_THAT(box.Exec({"ip", "-4", "addr", "show", "lan0"}).output, ::testing::Not(::testing::HasSubstr("192.0.2.1")));

  EXPECT_EQ(c.Do("POST", "/api/interfaces/lan0/state", R"({"state":"down"})").status, 200);
  EXPECT_THAT(box.Exec({"ip", "link", "show", "lan0"}).output,
              ::testing::Not(::testing::HasSubstr("<BROADCAST,MULTICAST,UP")));
  // The state is accepted in either case: "down" above, "UP" here.
  EXPECT_EQ(c.Do("POST", "/api/interfaces/lan0/state", R"({"state":"UP"})").status, 200);
  // The comma matters: LOWER_UP has an underscore before UP and so cannot satisfy this match.
  EXPECT_THAT(box.Exec({"ip", "link", "show", "lan0"}).output, ::testing::HasSubstr(",UP"));

  // Role tags, and the interface's role and description.
  EXPECT_EQ(c.Do("POST", "/api/roles", R"({"id":"lab","name":"Lab","color":"#112233"})").status, 200);
  EXPECT_EQ(c.Do("POST", "/api/interfaces/lan0/metadata", R"({"role":"lab","description":"to the peer"})").status, 200);
  auto roles = c.Do("GET", "/api/roles");
  bool counted = false;
  for (const auto& r : Json(roles)) {
    // The count is 1 because the metadata request above gave the role to lan0 alone.
    counted = counted || (r["id"] == "lab" && r["assigned_count"] == 1);
  }
  EXPECT_TRUE(counted) << roles.body;
  EXPECT_EQ(Json(c.Do("GET", "/api/interfaces/lan0"))["description"], "to the peer");
  auto meta = box.ReadFile("/etc/norvane-router/metadata.json");
  ASSERT_TRUE(meta.has_value());
  EXPECT_THAT(*meta, ::testing::HasSubstr("to the peer"));
  // The role is deleted while lan0 still carries it, so an assignment does not block the deletion.
  EXPECT_EQ(c.Do("DELETE", "/api/roles/lab").body, "{\"id\":\"lab\",\"status\":\"deleted\"}\n");

  // This kernel has no 802.1Q: the creation fails with the manager's error.
  auto vlan = c.Do("POST", "/api/vlans", R"({"parent_name":"lan0","vlan_id":10})");
  EXPECT_EQ(vlan.status, 500) << vlan.body;
  EXPECT_EQ(Json(vlan)["error"], true);
  EXPECT_EQ(c.Do("POST", "/api/vlans", R"({"parent_name":"lan0","vlan_id":0})").status, 400);
  // Neither failed creation leaves an entry behind, and an empty list is [] rather than null.
  EXPECT_EQ(c.Do("GET", "/api/vlans").body, "[]\n");

  auto debian = c.Do("GET", "/api/debian/config");
  ASSERT_EQ(debian.status, 200) << debian.body;
  EXPECT_EQ(Json(debian)["path"], "/etc/network/interfaces.d/vlans.cfg");
  auto applied = c.Do("POST", "/api/debian/apply");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(box.ReadFile("/etc/network/interfaces.d/vlans.cfg").value_or("<none>"),
            Json(applied)["content"].get<std::string>());

  auto status = c.Do("GET", "/api/system/status");
  ASSERT_EQ(status.status, 200) << status.body;
  auto s = Json(status);
  EXPECT_EQ(s["hostname"], box.HostName());
  EXPECT_GE(s["total_ifaces"].get<int>(), 2);  // lo and lan0
  // Every interface counts as either up or down, so the two numbers must add up to the total.
  EXPECT_EQ(s["up_ifaces"].get<int>() + s["down_ifaces"].get<int>(), s["total_ifaces"].get<int>());
  auto head = box.Http("HEAD", 8080, "/api/system/status", {}, {{"Authorization", "Bearer " + c.token()}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(ApiLab, TrafficStreamDeliversWhileTrafficFlows) {
  Sandbox box;
  Sandbox peer("peer");
  ASSERT_TRUE(box.Link("lan0", peer, "peer0", "198.51.100.1/24", "198.51.100.2/24").Ok());
  Daemon d(box, DaemonWithAdmin());
  ASSERT_TRUE(d.WaitForPort(8080)) << d.Output();
  const std::string token = Login(box, "admin", kAdminPassword);

  // The daemon listens on the sandbox's own loopback, which this process cannot reach directly.
  // The forwarder carries a local port into that network namespace, and the port it got is read
  // from its announcement.
  lab::Process forward({.argv = {lab::ForwardTool(), "0", box.NetnsPath(), "8080"}});
  ASSERT_TRUE(forward.WaitForOutput("forwarding 127.0.0.1:")) << forward.Output();
  std::smatch m;
  // The match results hold iterators into this string, so it must be a named variable that
  // outlives the reading of m[1].
  std::string announced = forward.Stdout();
  ASSERT_TRUE(std::regex_search(announced, m, std::regex("forwarding 127\\.0\\.0\\.1:([0-9]+)")));
  const int port = std::stoi(m[1]);

  testing::RawClient client(port);
  ASSERT_TRUE(client.connected());
  // Sent by hand over a raw socket, because the answer is read while it is still arriving. The
  // blank line completes the request.
  client.Send("GET /api/interfaces/traffic/stream HTTP/1.1\r\nHost: x\r\nCookie: quenzo_session=" + token + "\r\n\r\n");
  // Collect events for a few sampler ticks.
  auto count_events = [](const std::string& s) {
    std::size_t n = 0;
    for (auto p = s.find("data: {"); p != std::string::npos; p = s.find("data: {", p + 1)) {
      ++n;
    }
    return n;
  };
  // Traffic flows over lan0 while the stream is open.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The marker is not expected in the stream, so each call gathers what arrives within 10 ms; the
  // count relies on getting back all text read so far. The loop aims for five events and checks
  // its 20 second limit between rounds of pings.
  while (count_events(client.ReadUntil("never-there", 10ms)) < 5 && std::chrono::steady_clock::now() < deadline) {
    auto ping = box.Exec({"ping", "-q", "-c", "4", "-i", "0.2", "-s", "1000", "198.51.100.2"});
    ASSERT_TRUE(ping.Ok()) << ping.Describe();
  }
  const std::string got = client.ReadUntil("never-there", 10ms);
  // Four events are enough when the deadline ends the loop before the fifth.
  ASSERT_GE(count_events(got), 4u) << got;
  EXPECT_NE(got.find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos);

  // Each event is one snapshot; the link carrying the pings shows traffic.
  std::vector<Value> events;
  for (auto p = got.find("data: "); p != std::string::npos; p = got.find("data: ", p + 1)) {
    auto end = got.find("\n\n", p);
    ASSERT_NE(end, std::string::npos);
    // "data: " is six characters long, so the JSON starts at p + 6 and runs up to the blank line.
    // With p = 100 and end = 150 the slice starts at 106 and has 44 characters.
    auto v = core::json::Parse(got.substr(p + 6, end - p - 6));
    ASSERT_TRUE(v.has_value()) << got.substr(p, end - p);
    events.push_back(*v);
  }
  const Value& last = events.back();
  ASSERT_TRUE(last["interfaces"].contains("lan0")) << last.dump();
  // One round sends four pings of 1000 payload bytes, each 1042 with the ICMP, IPv4 and Ethernet
  // headers, 4168 in all. Growth above 4000 thus needs about one full round between the first and
  // last snapshots.
  EXPECT_GT(last["interfaces"]["lan0"]["tx_bytes"].get<std::uint64_t>(),
            events.front()["interfaces"]["lan0"]["tx_bytes"].get<std::uint64_t>() + 4000);
  // A sample may fall between rounds and show a low rate, so the highest one is tested. Five pings
  // a second of 1042 bytes come to about 5200 bytes a second, well above the 1000 required.
  double busiest = 0;
  for (const auto& e : events) {
    busiest = std::max(busiest, e["interfaces"]["lan0"]["tx_bytes_sec"].get<double>());
  }
  EXPECT_GT(busiest, 1000) << got;
}

TEST_F(ApiLab, HostNameAndTimeZone) {
  Sandbox box;
  Daemon d(box, DaemonWithAdmin());
  ASSERT_TRUE(d.WaitForPort(8080)) << d.Output();
  ApiClient c{box, Login(box, "admin", kAdminPassword)};

  auto read = c.Do("GET", "/api/system/settings");
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(Json(read)["hostname"], box.HostName());

  // Forgets the calls recorded so far, since ElementsAre below demands exactly three, in that
  // order.
  box.ClearSystemctlCalls();
  // The host name is sent with blanks around it; the tool and the answer must both have it
  // trimmed.
  auto set = c.Do("POST", "/api/system/settings", R"({"hostname":" edge-router ","timezone":"Europe/Berlin"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "{\"hostname\":\"edge-router\",\"success\":true,\"timezone\":\"Europe/Berlin\"}\n");
  // The answer is read back from the host.
  EXPECT_THAT(box.SystemctlCalls(), ::testing::ElementsAre("hostnamectl set-hostname -- edge-router",
                                                           "timedatectl set-timezone -- Europe/Berlin",
                                                           "timedatectl show --property=Timezone --value"));
  EXPECT_EQ(box.Exec({"hostname"}).output, "edge-router\n");
  auto zone = c.Do("GET", "/api/system/settings");
  EXPECT_EQ(zone.body, "{\"hostname\":\"edge-router\",\"timezone\":\"Europe/Berlin\"}\n");

  // hostnamectl refuses: the name goes to /etc/hostname for the next boot,
  // the running name stays.
  ASSERT_TRUE(box.SetSystemctlFault("hostnamectl", "set-hostname"));
  auto fallback = c.Do("POST", "/api/system/settings", R"({"hostname":"core-2"})");
  // Success is still reported, but with the name in force and not the requested core-2. The
  // request gave no zone, so the answer fills in the current one.
  EXPECT_EQ(fallback.body, "{\"hostname\":\"edge-router\",\"success\":true,\"timezone\":\"Europe/Berlin\"}\n");
  EXPECT_EQ(box.ReadFile("/etc/hostname").value_or(""), "core-2\n");

  // timedatectl cannot answer: /etc/timezone is read, then "UTC".
  ASSERT_TRUE(box.SetSystemctlFault("timedatectl", "show"));
  EXPECT_EQ(Json(c.Do("GET", "/api/system/settings"))["timezone"], "Europe/Berlin");
  ASSERT_TRUE(box.RemoveFile("/etc/timezone"));
  EXPECT_EQ(Json(c.Do("GET", "/api/system/settings"))["timezone"], "UTC");

  // Refused before any tool runs.
  box.ClearSystemctlCalls();
  // Three kinds of bad value: a host name that looks like an option, a zone that does not exist,
  // and a path that climbs out of its folder.
  EXPECT_EQ(c.Do("POST", "/api/system/settings", R"({"hostname":"--static"})").status, 400);
  EXPECT_EQ(c.Do("POST", "/api/system/settings", R"({"timezone":"Nowhere/Town"})").status, 400);
  EXPECT_EQ(c.Do("POST", "/api/system/settings", R"({"timezone":"../../../etc/passwd"})").status, 400);
  EXPECT_THAT(box.SystemctlCalls(), ::testing::IsEmpty());

  // A zone timedatectl refuses is an error, not an echo of the request.
  ASSERT_TRUE(box.SetSystemctlFault("timedatectl", "set-timezone", "Access denied"));
  auto refused = c.Do("POST", "/api/system/settings", R"({"timezone":"Europe/Paris"})");
  // Europe/Paris is a real zone, so it passes the check that stopped Nowhere/Town and fails only
  // at the tool, which makes it a 500 and not a 400.
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_THAT(refused.body, ::testing::HasSubstr("failed to set time zone Europe/Paris"));
}

}  // namespace
}  // namespace quenzo::api
