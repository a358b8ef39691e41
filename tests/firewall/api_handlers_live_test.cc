// The firewall's endpoints of live state over the real firewall and GeoIP
// managers, on a recording runner that plays ipset and conntrack and a zone
// service played by the test: connections, the GeoIP routes, and a firewall
// without its GeoIP member.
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
#include "testing/wait.h"

namespace quenzo::firewall {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::Error;
using test_support::FirewallEndpoints;

// Plays the conntrack tool's output to the connection routes: first a good listing, then a failing
// one, then kill requests, of which just those naming an address may reach the host.
TEST_F(FirewallEndpoints, ConnectionsAreListedAndKilledOnlyByAddress) {
  runner_.Expect("conntrack", {"-L"})
      .Returns(
          "ipv4     2 tcp      6 299 ESTABLISHED src=10.10.1.2 dst=10.20.1.2 sport=40000 dport=80 src=10.20.1.2 "
          "dst=10.20.1.1 sport=80 dport=40000 [ASSURED] mark=0 use=1\n"
          "ipv4     2 udp      17 20 src=10.10.1.2 dst=10.20.1.2 sport=5353 dport=53 src=10.20.1.2 dst=10.20.1.1 "
          "sport=53 dport=5353 mark=0 use=1\n");
  auto listed = Do("GET", "/api/firewall/connections");
  ASSERT_EQ(listed.status, 200);
  auto list = Json(listed);
  ASSERT_EQ(list.size(), 2U) << listed.body;
  // The id is built from the upper-cased protocol and the original tuple, not the reply.
  EXPECT_EQ(list[0].value("id", ""), "TCP-10.10.1.2:40000-10.20.1.2:80");
  EXPECT_EQ(list[0].value("reply_dst_address", ""), "10.20.1.1");
  EXPECT_EQ(list[0].value("tcp_state", ""), "ESTABLISHED");
  EXPECT_EQ(list[0].value("assured", false), true);
  // The output has no byte counters, so the field is left out instead of being shown as zero.
  EXPECT_FALSE(list[0].contains("bytes"));
  EXPECT_EQ(list[1].value("protocol", ""), "UDP");
  EXPECT_EQ(Json(Do("GET", "/api/firewall/summary")).value("active_connections", 0), 2);

  // This answer replaces the one above for the same arguments. A failed listing still gives 200
  // and an empty array, not an error or null.
  runner_.Expect("conntrack", {"-L"}).Returns("conntrack v1.4.7: operation failed\n", 1);
  Run({{"GET", "/api/firewall/connections", "", 200, "[]\n"}});

  // Forgets the listing calls, so that the check after the requests sees the kill commands alone.
  runner_.ClearCalls();
  // The first four are refused before anything runs: no body, a port of the wrong type, a port
  // with no address, which would match connections of unrelated hosts, and an address with an
  // option appended to it.
  Run({
      {"POST", "/api/firewall/connections/kill", "", 400, Error("invalid request body")},
      {"POST", "/api/firewall/connections/kill", R"({"protocol":"tcp","dport":"80"})", 400,
       Error("invalid request body: json: cannot decode string into \\\"dport\\\" (integer)")},
      {"POST", "/api/firewall/connections/kill", R"({"protocol":"tcp","dport":80})", 400,
       StartsWith("{\"error\":true,\"message\":\"a source or destination address is required")},
      {"POST", "/api/firewall/connections/kill", R"({"src":"10.0.0.1 -F"})", 400,
       StartsWith("{\"error\":true,\"message\":\"invalid src \\\"10.0.0.1 -F\\\"")},
      {"POST", "/api/firewall/connections/kill",
       R"({"protocol":"TCP","src":"10.10.1.2","sport":40000,"dst":"10.20.1.2","dport":0})", 200,
       "{\"success\":true}\n"},
  });
  // Five requests leave one command. "TCP" is passed in lower case, and a dport of 0 means no port
  // was given, so there is no --dport.
  EXPECT_THAT(runner_.CallLines("conntrack"),
              ::testing::ElementsAre("conntrack -D -p tcp -s 10.10.1.2 -d 10.20.1.2 --sport 40000"));

  // Unlike the listing, a kill does not hide the tool's failure: exit code 1 with nothing deleted
  // answers 500 and passes the output on.
  runner_.Expect("conntrack", {"-D"}).Returns("conntrack v1.4.7: 0 flow entries have been deleted.\n", 1);
  auto failed = Do("POST", "/api/firewall/connections/kill", R"({"dst":"10.20.1.2"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(Json(failed).value("message", ""),
              StartsWith("failed to terminate connection: conntrack v1.4.7: 0 flow entries have been deleted."));
}

// One manager serves the whole test, so each request builds on the state the earlier ones left and
// their order matters.
TEST_F(FirewallEndpoints, GeoIPRoutes) {
  // DE gets a valid zone. FR gets a web page with status 200, so its refusal must come from
  // checking the content. AT is not served at all, and Zones answers it with 404.
  zones_->Serve("de", "10.50.0.0/16\n10.51.0.0/16\n");
  zones_->Serve("fr", "<html>Sign in</html>\n");
  // At the start GR is the one enabled country, and its cached zone counts 2 subnets because the
  // "# x" line is skipped. DE reads as null until its zone has been loaded. The "none" preset near
  // the end clears both GR and DE, which gives the enabled count of 0.
  Run({
      {"GET", "/api/firewall/geoip/status", "", 200,
       AllOf(StartsWith("{\"auto_update\":true,\"interval_hours\":24,"),
             HasSubstr("\"enabled_countries\":[\"GR\"],\"enabled_count\":1,\"total_subnets\":2,\"is_updating\":false,"
                       "\"last_error\":\"\"}"))},
      {"POST", "/api/firewall/geoip/config", "{", 400, Error("invalid request body")},
      // The answer shows what was sent; the stored interval is 24.
      {"POST", "/api/firewall/geoip/config", R"({"auto_update":false,"interval_hours":0})", 200,
       "{\"config\":{\"auto_update\":false,\"interval_hours\":0},\"success\":true}\n"},
      {"GET", "/api/firewall/geoip/status", "", 200, StartsWith("{\"auto_update\":false,\"interval_hours\":24,")},
      {"GET", "/api/firewall/geoip/countries/de/subnets", "", 200, "{\"code\":\"de\",\"subnets\":null}\n"},
      {"GET", "/api/firewall/geoip/countries/gr/subnets", "", 200,
       "{\"code\":\"gr\",\"subnets\":[\"10.10.1.0/24\",\"192.0.2.0/25\"]}\n"},
      // The code is echoed as sent; the manager upper-cases it.
      {"POST", "/api/firewall/geoip/countries/de/toggle", R"({"enabled":true})", 200,
       "{\"code\":\"de\",\"enabled\":true,\"success\":true}\n"},
      {"POST", "/api/firewall/geoip/countries/zz/toggle", R"({"enabled":true})", 404,
       Error("country \\\"ZZ\\\" not found")},
      {"POST", "/api/firewall/geoip/countries/de/update", "", 200,
       "{\"code\":\"de\",\"subnets\":2,\"success\":true}\n"},
      {"POST", "/api/firewall/geoip/countries/g1/update", "", 400,
       Error("invalid country code \\\"g1\\\": want two letters")},
      {"POST", "/api/firewall/geoip/countries/at/update", "", 500, Error("ipdeny returned HTTP 404 for AT")},
      // A page the service sent is its fault, not the request's.
      {"POST", "/api/firewall/geoip/countries/fr/update", "", 500,
       StartsWith("{\"error\":true,\"message\":\"refused the zone for FR: line 1: ")},
      {"POST", "/api/firewall/geoip/batch-toggle", "{", 400,
       Error("the body must be a JSON object giving \\\"enabled\\\": true or false")},
      {"POST", "/api/firewall/geoip/batch-toggle", R"({"preset":"none","enabled":true})", 200,
       "{\"enabled\":true,\"preset\":\"none\",\"success\":true}\n"},
      {"GET", "/api/firewall/geoip/status", "", 200, HasSubstr("\"enabled_countries\":[],\"enabled_count\":0,")},
  });
  // A toggle body must state the state: "disabled" reads as the inverse,
  // none is refused and changes nothing.
  ASSERT_EQ(Do("POST", "/api/firewall/geoip/countries/gr/toggle", R"({"enabled":true})").status, 200);
  // GR had to be switched on again first, as the preset had cleared it; otherwise the "disabled"
  // request would have nothing to change. Its answer is still phrased as "enabled".
  Run({{"POST", "/api/firewall/geoip/countries/gr/toggle", "", 400,
        Error("\\\"enabled\\\" is required: true or false")},
       {"POST", "/api/firewall/geoip/countries/gr/toggle", R"({"disabled":true})", 200,
        "{\"code\":\"gr\",\"enabled\":false,\"success\":true}\n"}});
  auto countries = Json(Do("GET", "/api/firewall/geoip/countries"));
  // Asserted, not just expected, because the next lines index into the array.
  ASSERT_EQ(countries.size(), 249U);
  EXPECT_EQ(countries[0].value("code", ""), "GR");
  // The fallback is true, so a missing field fails the check as well.
  EXPECT_EQ(countries[0].value("enabled", true), false);
  EXPECT_EQ(countries[0].value("ipset_name", ""), "nv_geo_GR");

  // A refresh held on the zone service: a second one is refused with 409.
  ASSERT_EQ(Do("POST", "/api/firewall/geoip/countries/de/toggle", R"({"enabled":true})").status, 200);
  // DE is now the one enabled country, so the refresh has a zone to fetch. The hold is set before
  // the refresh starts; otherwise it could finish before the second request arrives, and no 409
  // would be seen.
  zones_->Hold(true);
  // Earlier updates have already raised the counter, so the wait below compares against this value
  // and not against zero.
  const int before = zones_->Fetches();
  Run({{"POST", "/api/firewall/geoip/update-now", "", 200, "{\"message\":\"update started\",\"success\":true}\n"}});
  // The route answers before the work is done. Zones counts a fetch before it blocks on the hold,
  // so a higher count shows that the refresh is under way and stuck there.
  ASSERT_TRUE(testutil::Eventually([&] { return zones_->Fetches() > before; }));
  Run({
      {"POST", "/api/firewall/geoip/update-now", "", 409, Error("update already in progress")},
      {"GET", "/api/firewall/geoip/status", "", 200, HasSubstr("\"is_updating\":true,\"last_error\":\"\"}")},
  });
  // Lets the waiting fetch go on and return DE's zone.
  zones_->Hold(false);
  // The refresh ends in the background, so its status is polled. The fallback true keeps a missing
  // field from passing as finished.
  EXPECT_TRUE(testutil::Eventually(
      [&] { return Json(Do("GET", "/api/firewall/geoip/status")).value("is_updating", true) == false; }));
  // DE was fetched: the refresh reports no failure.
  EXPECT_EQ(Json(Do("GET", "/api/firewall/geoip/status")).value("last_error", "unset"), "");
}

// A firewall manager without a GeoIP member answers the GeoIP routes 503 and
// everything else as before.
TEST_F(FirewallEndpoints, WithoutGeoIPTheGeoIPRoutesAreUnavailable) {
  // A folder of its own keeps this manager's settings apart from those of the fixture's manager,
  // which is still alive.
  testutil::TempDir other{"quenzo-firewall-api-nogeo"};
  // No GeoIPOptions are given here, unlike in SetUp, and that is what leaves the GeoIP member out.
  FirewallManager plain(runner_, FirewallOptions{.folder = other.path(), .metadata_path = meta_.string()});
  // Puts a server for this manager in place of the fixture's, so Run and Do now reach it.
  Serve(plain);
  // The summary also reports GeoIP figures, but it answers 200 with zeros where the GeoIP routes
  // answer 503.
  Run({
      {"GET", "/api/firewall/geoip/status", "", 503, Error("geoip manager not configured")},
      {"POST", "/api/firewall/geoip/update-now", "", 503, Error("geoip manager not configured")},
      {"GET", "/api/firewall/summary", "", 200, HasSubstr("\"geo_countries_count\":0,\"geo_subnets_count\":0,")},
  });
  // The served routes use the local manager, which is destroyed when this body ends, before
  // TearDown runs. The server therefore has to go first.
  server_.reset();
}

}  // namespace
}  // namespace quenzo::firewall
