// The GeoIP countries of the real norvane-router against the real kernel,
// ipset, iptables-restore and an HTTPS zone service, with real packets; every
// change goes through the API. Four sandboxes:
//
//   lan (10.10.1.2) --- router --- wan (10.20.1.2)
//                         | zone0 10.30.1.1
//                       zone (10.30.1.2): quenzo-lab-zones on :8443, its own test CA
//
// The router runs the daemon with NORVANE_GEOIP_URL and
// NORVANE_GEOIP_CA_BUNDLE pointing at the zone sandbox. The zone of GR holds
// the lan's network.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/time.h"
#include "firewall/lab_router.h"
#include "lab/lab.h"
#include "testing/wait.h"

namespace quenzo::firewall {
namespace {

using namespace std::chrono_literals;
using core::json::Value;
using lab::Sandbox;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using labtest::kMeta;
using labtest::kRoles;
using labtest::Reply;

constexpr const char* kGeoFolder = "/etc/norvane-router/firewall/geoip";
constexpr const char* kZones = "/etc/norvane-router/firewall/geoip/zones";
constexpr const char* kLabDir = "/etc/zonelab";
constexpr const char* kServed = "/etc/zonelab/zones";
constexpr const char* kBundle = "/etc/zonelab/ca.pem";
constexpr const char* kService = "https://10.30.1.2:8443";

// Blank and comment lines around three networks, the first the lan's.
constexpr const char* kGRZone = "# Greece (lab)\n\n10.10.1.0/24\n192.0.2.0/25\n  198.51.100.0/24  \n# end\n";
const std::vector<std::string> kGRNetworks = {"10.10.1.0/24", "192.0.2.0/25", "198.51.100.0/24"};

class GeoNet {
 public:
  GeoNet() {
    Must(router_.Link("lan0", lan_, "eth0", "10.10.1.1/24", "10.10.1.2/24"));
    Must(router_.Link("wan0", wan_, "eth0", "10.20.1.1/24", "10.20.1.2/24"));
    Must(router_.Link("zone0", zone_, "eth0", "10.30.1.1/24", "10.30.1.2/24"));
    Must(lan_.Exec({"ip", "route", "add", "default", "via", "10.10.1.1"}));
    Must(router_.Exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    EXPECT_TRUE(router_.WriteFile(kMeta, kRoles));
    MakeCertificates();
  }

  Sandbox& lan() { return lan_; }
  Sandbox& router() { return router_; }
  Sandbox& wan() { return wan_; }
  Sandbox& zone() { return zone_; }

  // A file of the zone service (gr.zone, gr.status, ...).
  void Serve(const std::string& name, const std::string& content) {
    ASSERT_TRUE(zone_.WriteFile(std::string(kServed) + "/" + name, content)) << name;
  }
  void Unserve(const std::string& name) { zone_.RemoveFile(std::string(kServed) + "/" + name); }

  void StartZones() {
    zones_ = std::make_unique<lab::Daemon>(
        zone_, lab::DaemonOptions{.args = {std::string(kLabDir) + "/server.pem", std::string(kLabDir) + "/server.key",
                                           kServed, "10.30.1.2", "8443"},
                                  .binary = ZONE_SERVER});
    ASSERT_TRUE(zones_->WaitForOutput("listening")) << zones_->Output();
  }
  std::string ZoneLog() const { return zones_ ? zones_->Stdout() : ""; }

  // Starts the daemon (load, defaults, apply; the GeoIP tasks start) and signs in.
  void StartRouter() { router_daemon_.Start(); }
  std::string RouterOutput() const { return router_daemon_.Output(); }

  // The router trusts the other CA instead of the zone service's, or its own again.
  void TrustOtherCA(bool other) {
    auto pem = zone_.ReadFile(std::string(kLabDir) + (other ? "/other.pem" : "/ca.pem"));
    ASSERT_TRUE(pem.has_value());
    ASSERT_TRUE(router_.WriteFile(kBundle, *pem));
  }

  Reply Call(std::string_view method, std::string_view path, std::string_view body = {}) {
    return router_daemon_.Call(method, path, body, 90s);
  }
  Value Status() { return Call("GET", "/api/firewall/geoip/status").json; }
  Value Country(const std::string& code) {
    for (const auto& c : Call("GET", "/api/firewall/geoip/countries").json) {
      if (c.value("code", "") == code) {
        return c;
      }
    }
    return Value();
  }

  // The members of a set, sorted; nullopt when there is no such set.
  std::optional<std::vector<std::string>> Members(const std::string& set) {
    auto r = router_.Exec({"ipset", "list", set}, {.merge_stderr = false});
    if (!r.Ok()) {
      return std::nullopt;
    }
    std::vector<std::string> out;
    bool members = false;
    std::size_t pos = 0;
    while (pos < r.output.size()) {
      std::size_t end = r.output.find('\n', pos);
      if (end == std::string::npos) {
        end = r.output.size();
      }
      std::string line = r.output.substr(pos, end - pos);
      pos = end + 1;
      if (members && !line.empty()) {
        out.push_back(line);
      }
      members = members || line == "Members:";
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // One TCP connection from lan to wan:80: answered (true) or not.
  bool LanReachesWan(bool expect) {
    auto r = lan_.Exec({LAB_PROBE, "connect", "tcp", "10.20.1.2", "80", "-timeout", expect ? "10000" : "1500"});
    return r.exit == 0;
  }
  bool Ping(Sandbox& from, const std::string& host, bool expect_reply) {
    return from.Exec({"ping", "-c", "1", "-W", expect_reply ? "10" : "2", host}).Ok();
  }
  void ListenOnWan() {
    auto d =
        std::make_unique<lab::Daemon>(wan_, lab::DaemonOptions{.args = {"listen", "tcp", "80"}, .binary = LAB_PROBE});
    ASSERT_TRUE(d->WaitForOutput("listening")) << d->Output();
    probes_.push_back(std::move(d));
  }

 private:
  static void Must(const lab::ExecResult& r) { ASSERT_TRUE(r.Ok()) << r.Describe(); }

  // A test CA with a server certificate for 10.30.1.2, and a second CA that
  // signed nothing.
  void MakeCertificates() {
    const std::string d = kLabDir;
    ASSERT_TRUE(zone_.WriteFile(d + "/ext.cnf", "subjectAltName=IP:10.30.1.2\nbasicConstraints=CA:FALSE\n"));
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> head, std::vector<std::string> tail) {
      head.insert(head.end(), ec.begin(), ec.end());
      head.insert(head.end(), tail.begin(), tail.end());
      Must(zone_.Exec(head));
    };
    req({"openssl", "req", "-x509"},
        {"-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Zone Lab CA"});
    req({"openssl", "req", "-x509"},
        {"-keyout", d + "/other.key", "-out", d + "/other.pem", "-days", "2", "-subj", "/CN=Other Lab CA"});
    req({"openssl", "req"}, {"-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=10.30.1.2"});
    Must(zone_.Exec({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                     "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/ext.cnf"}));
    Must(zone_.Exec({"mkdir", "-p", kServed}));
    TrustOtherCA(false);
  }

  Sandbox lan_{"geol"};
  Sandbox router_{"geor"};
  Sandbox wan_{"geow"};
  Sandbox zone_{"geoz"};
  // After the sandboxes: destroyed first.
  std::vector<std::unique_ptr<lab::Daemon>> probes_;
  std::unique_ptr<lab::Daemon> zones_;
  labtest::Router router_daemon_{router_, {{"NORVANE_GEOIP_URL", kService}, {"NORVANE_GEOIP_CA_BUNDLE", kBundle}}};
};

class GeoIPLab : public lab::LabTest {};

#define EXPECT_OK(reply) EXPECT_EQ((reply).status, 200) << (reply).raw

TEST_F(GeoIPLab, FirstStartFetchesGreeceAndSchedulesTheFirstRefresh) {
  GeoNet net;
  net.Serve("gr.zone", kGRZone);
  net.StartZones();
  const core::Time before = core::Time::Now();
  net.StartRouter();
  const core::Time after = core::Time::Now();

  Value s = net.Status();
  EXPECT_EQ(s.value("auto_update", false), true) << s.dump();
  EXPECT_EQ(s.value("interval_hours", 0), 24);
  EXPECT_EQ(s.value("last_updated", ""), "0001-01-01T00:00:00Z");
  EXPECT_EQ(s["enabled_countries"], Value({"GR"}));
  auto next = core::Time::ParseRFC3339(s.value("next_update", ""));
  ASSERT_TRUE(next) << s.dump();
  EXPECT_GE(*next, before.Add(60s));
  EXPECT_LE(*next, after.Add(60s));

  // The start-up task fetches the missing zone and loads the set.
  ASSERT_TRUE(testutil::Eventually([&] { return net.Members("nv_geo_GR") == kGRNetworks; }))
      << net.RouterOutput() << net.ZoneLog();
  EXPECT_THAT(net.ZoneLog(), HasSubstr("GET /ipblocks/data/countries/gr.zone ua=Norvane-Router/1.0"));
  EXPECT_EQ(net.router().ReadFile(std::string(kZones) + "/gr.zone"), kGRZone);
  ASSERT_TRUE(testutil::Eventually([&] { return net.Status().value("total_subnets", 0) == 3; }));
  EXPECT_EQ(net.Status().value("enabled_count", 0), 1);
  Value gr = net.Call("GET", "/api/firewall/geoip/countries").json[0];
  EXPECT_EQ(gr.value("code", ""), "GR");
  EXPECT_EQ(gr.value("enabled", false), true);
  EXPECT_EQ(gr.value("subnet_count", 0), 3);
  EXPECT_EQ(gr.value("ipset_name", ""), "nv_geo_GR");
  EXPECT_EQ(net.Call("GET", "/api/firewall/geoip/countries/gr/subnets").json["subnets"], Value(kGRNetworks));
  EXPECT_EQ(net.Call("GET", "/api/firewall/geoip/countries/de/subnets").json["subnets"], Value());
  Reply summary = net.Call("GET", "/api/firewall/summary");
  EXPECT_EQ(summary.json.value("geo_countries_count", 0), 1) << summary.raw;
  EXPECT_EQ(summary.json.value("geo_subnets_count", 0), 3);

  // An interval of 0 is stored as 24; the answer shows what was sent.
  Reply set = net.Call("POST", "/api/firewall/geoip/config", R"({"auto_update":true,"interval_hours":0})");
  EXPECT_OK(set);
  EXPECT_EQ(set.json["config"].value("interval_hours", -1), 0);
  EXPECT_EQ(net.Status().value("interval_hours", 0), 24);
  auto stored = core::json::Parse(net.router().ReadFile(std::string(kGeoFolder) + "/config.json").value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value("interval_hours", 0), 24);
  EXPECT_EQ((*stored)["enabled_countries"], Value({"GR"}));
  auto modes = net.router().Exec({"stat", "-c", "%a", kGeoFolder, std::string(kGeoFolder) + "/config.json", kZones});
  EXPECT_EQ(modes.output, "755\n644\n755\n");

  // NONE switches every country off, even with "enabled": true; an unknown
  // preset without codes changes nothing. GR leads the disabled ones.
  EXPECT_OK(net.Call("POST", "/api/firewall/geoip/batch-toggle", R"({"preset":"nothing","codes":[],"enabled":true})"));
  EXPECT_EQ(net.Status().value("enabled_count", 0), 1);
  EXPECT_OK(net.Call("POST", "/api/firewall/geoip/batch-toggle", R"({"preset":"NONE","enabled":true})"));
  EXPECT_EQ(net.Status().value("enabled_count", -1), 0);
  EXPECT_EQ(net.Members("nv_geo_GR"), std::nullopt);
  Value list = net.Call("GET", "/api/firewall/geoip/countries").json;
  ASSERT_GE(list.size(), 3U);
  EXPECT_EQ(list[0].value("code", ""), "GR");
  EXPECT_EQ(list[1].value("name", ""), "Afghanistan");
  EXPECT_EQ(list[2].value("name", ""), "Aland Islands");
}

TEST_F(GeoIPLab, ARuleDroppingGreeceStopsTheLan) {
  GeoNet net;
  net.Serve("gr.zone", kGRZone);
  net.StartZones();
  net.ListenOnWan();
  net.StartRouter();
  EXPECT_TRUE(net.LanReachesWan(true));

  // A set of the name made with other parameters and other content is
  // replaced whole by the next load.
  ASSERT_TRUE(testutil::Eventually([&] { return net.Members("nv_geo_GR") == kGRNetworks; })) << net.RouterOutput();
  ASSERT_TRUE(net.router().Exec({"ipset", "destroy", "nv_geo_GR"}).Ok());
  ASSERT_TRUE(net.router().Exec({"ipset", "create", "nv_geo_GR", "hash:net", "maxelem", "1024"}).Ok());
  ASSERT_TRUE(net.router().Exec({"ipset", "add", "nv_geo_GR", "203.0.113.0/24"}).Ok());
  EXPECT_OK(net.Call("POST", "/api/firewall/geoip/countries/gr/toggle", R"({"enabled":true})"));
  EXPECT_EQ(net.Members("nv_geo_GR"), kGRNetworks);
  EXPECT_EQ(net.Country("GR").value("subnet_count", 0), 3);
  EXPECT_EQ(net.Call("GET", "/api/firewall/geoip/countries/GR/subnets").json["subnets"], Value(kGRNetworks));
  auto header = net.router().Exec({"ipset", "list", "-t", "nv_geo_GR"});
  EXPECT_THAT(header.output, HasSubstr("Type: hash:net"));
  EXPECT_THAT(header.output, HasSubstr("maxelem 262144"));

  EXPECT_OK(
      net.Call("POST", "/api/firewall/filter", R"({"id":"g-gr","chain":"forward","action":"drop","src_geoip":"GR"})"));
  EXPECT_FALSE(net.LanReachesWan(false));

  // A refresh reloads the live set in place while the rule uses it.
  net.Serve("gr.zone", std::string(kGRZone) + "203.0.113.0/24\n");
  Reply updated = net.Call("POST", "/api/firewall/geoip/countries/gr/update");
  EXPECT_OK(updated);
  EXPECT_EQ(updated.json.value("subnets", 0), 4);
  EXPECT_EQ(net.Members("nv_geo_GR")->size(), 4U);
  EXPECT_FALSE(net.LanReachesWan(false));

  EXPECT_OK(net.Call("DELETE", "/api/firewall/filter/g-gr"));
  EXPECT_OK(net.Call("POST", "/api/firewall/geoip/countries/gr/toggle", R"({"enabled":false})"));
  EXPECT_TRUE(net.LanReachesWan(true));
  EXPECT_EQ(net.Members("nv_geo_GR"), std::nullopt);
  EXPECT_TRUE(net.router().FileExists(std::string(kZones) + "/gr.zone"));
  if (HasFailure()) {
    ADD_FAILURE() << net.RouterOutput();
  }
}

TEST_F(GeoIPLab, PresetAndNegatedCountryRules) {
  GeoNet net;
  net.Serve("gr.zone", kGRZone);
  net.Serve("at.zone", "10.40.0.0/16\n");
  net.Serve("de.zone", "# DE\n10.50.0.0/16\n10.51.0.0/16\n");
  net.StartZones();
  net.ListenOnWan();
  net.StartRouter();
  ASSERT_TRUE(testutil::Eventually([&] { return net.Members("nv_geo_GR").has_value(); }));

  // EU: the served members' networks, the members left as they were, the
  // ones that cannot be fetched missing.
  EXPECT_OK(
      net.Call("POST", "/api/firewall/filter", R"({"id":"g-eu","chain":"forward","action":"drop","src_geoip":"EU"})"));
  std::vector<std::string> eu = kGRNetworks;
  eu.insert(eu.end(), {"10.40.0.0/16", "10.50.0.0/16", "10.51.0.0/16"});
  std::sort(eu.begin(), eu.end());
  EXPECT_EQ(net.Members("nv_geo_EU"), eu);
  EXPECT_EQ(net.Country("AT").value("enabled", true), false);
  EXPECT_EQ(net.Country("DE").value("enabled", true), false);
  EXPECT_EQ(net.Country("DE").value("subnet_count", 0), 2);
  EXPECT_EQ(net.Members("nv_geo_DE"), std::nullopt);
  EXPECT_FALSE(net.LanReachesWan(false));
  EXPECT_OK(net.Call("DELETE", "/api/firewall/filter/g-eu"));
  EXPECT_TRUE(net.LanReachesWan(true));

  // A change the host refuses (a TCP reset for UDP) that names a country
  // leaves everything as it was: the country not enabled, no set for it,
  // the GeoIP settings and the tables unchanged.
  auto tables = [&] {
    const std::string saved = net.router().Exec({"iptables-save"}, {.merge_stderr = false}).output;
    std::string out;
    for (std::size_t pos = 0; pos < saved.size();) {
      std::size_t end = std::min(saved.find('\n', pos), saved.size());
      std::string line = saved.substr(pos, end - pos);
      if (line.starts_with(":")) {
        line = line.substr(0, line.rfind(" ["));  // a chain's packet counts
      }
      if (!line.starts_with("#")) {  // the dated comment lines
        out += line + "\n";
      }
      pos = end + 1;
    }
    return out;
  };
  const std::string tables_before = tables();
  const auto settings_before = net.router().ReadFile(std::string(kGeoFolder) + "/config.json");
  Reply refused = net.Call("POST", "/api/firewall/filter",
                           R"({"id":"g-at","chain":"input","action":"reject","reject_with":"tcp-reset",)"
                           R"("protocol":"udp","src_geoip":"AT"})");
  EXPECT_NE(refused.status, 200) << refused.raw;
  EXPECT_EQ(net.Country("AT").value("enabled", true), false);
  EXPECT_EQ(net.Status()["enabled_countries"], Value({"GR"}));
  EXPECT_EQ(net.Members("nv_geo_AT"), std::nullopt);
  EXPECT_EQ(net.router().ReadFile(std::string(kGeoFolder) + "/config.json"), settings_before);
  EXPECT_EQ(tables(), tables_before);

  // !geo:gr: GR is enabled again by the rule, and the negation matches
  // everyone but the lan.
  EXPECT_OK(net.Call("POST", "/api/firewall/geoip/countries/gr/toggle", R"({"enabled":false})"));
  EXPECT_EQ(net.Country("GR").value("enabled", true), false);
  EXPECT_OK(net.Call("POST", "/api/firewall/filter",
                     R"({"id":"g-not","chain":"input","action":"drop","protocol":"icmp","src_geoip":"!geo:gr"})"));
  EXPECT_EQ(net.Country("GR").value("enabled", false), true);
  EXPECT_EQ(net.Status()["enabled_countries"], Value({"GR"}));
  EXPECT_EQ(net.Members("nv_geo_GR"), kGRNetworks);
  EXPECT_TRUE(net.Ping(net.lan(), "10.10.1.1", true));
  EXPECT_FALSE(net.Ping(net.wan(), "10.20.1.1", false));
  if (HasFailure()) {
    ADD_FAILURE() << net.RouterOutput();
  }
}

TEST_F(GeoIPLab, AFaultyDownloadKeepsTheZoneAndTheSet) {
  GeoNet net;
  net.Serve("gr.zone", kGRZone);
  net.StartZones();
  net.StartRouter();
  ASSERT_TRUE(testutil::Eventually([&] { return net.Members("nv_geo_GR") == kGRNetworks; })) << net.RouterOutput();
  const std::string zone = std::string(kZones) + "/gr.zone";

  struct Row {
    std::string name;
    std::map<std::string, std::string> served;  // files of the zone service for this row
    bool other_ca;
    std::string message;  // the error, or its start when it ends with "*"
  };
  const std::vector<Row> rows = {
      {"404", {{"gr.status", "404\n"}}, false, "ipdeny returned HTTP 404 for GR"},
      {"a redirect is not followed",
       {{"gr.status", "302\nhttps://10.30.1.2:8443/ipblocks/data/countries/de.zone\n"}},
       false,
       "ipdeny returned HTTP 302 for GR"},
      {"an HTML page with status 200",
       {{"gr.zone", "<!DOCTYPE html>\n<html><body>Sign in</body></html>\n"}},
       false,
       "refused the zone for GR: line 1: \"<!DOCTYPE html>\" is not an IPv4 network"},
      {"a zone with one IPv6 line",
       {{"gr.zone", "10.10.1.0/24\n2001:db8::/32\n"}},
       false,
       "refused the zone for GR: line 2: \"2001:db8::/32\" is not an IPv4 network"},
      {"a body cut short", {{"gr.cut", ""}}, false, "failed to fetch zone for GR: *"},
      {"a body over 16 MiB", {{"gr.big", ""}}, false, "failed to fetch zone for GR: answer larger than 16777216 bytes"},
      {"a wrong CA", {}, true, "failed to fetch zone for GR: server certificate not trusted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [name, content] : row.served) {
      net.Serve(name, content);
    }
    if (row.other_ca) {
      net.TrustOtherCA(true);
    }
    Reply r = net.Call("POST", "/api/firewall/geoip/countries/gr/update");
    EXPECT_EQ(r.status, 500) << r.raw;
    const std::string message = r.json.value("message", "");
    if (row.message.ends_with('*')) {
      EXPECT_THAT(message, StartsWith(row.message.substr(0, row.message.size() - 1)));
    } else {
      EXPECT_EQ(message, row.message);
    }
    EXPECT_EQ(net.router().ReadFile(zone), kGRZone);
    EXPECT_EQ(net.Members("nv_geo_GR"), kGRNetworks);
    EXPECT_EQ(net.router().Exec({"ls", "-A", kZones}).output, "gr.zone\n");
    EXPECT_EQ(net.Country("GR").value("subnet_count", 0), 3);

    for (const auto& [name, content] : row.served) {
      net.Unserve(name);
    }
    net.Serve("gr.zone", kGRZone);
    if (row.other_ca) {
      net.TrustOtherCA(false);
    }
  }

  // A zone over what a set holds (the kernel takes one network beyond
  // maxelem) is stored, but its load fails and the live set keeps what it had.
  std::string over;
  for (int i = 0; i < 262144 + 100; ++i) {
    over += core::Sprintf("%d.%d.%d.0/24\n", 1 + i / 65536, (i / 256) % 256, i % 256);
  }
  net.Serve("gr.zone", over);
  Reply full = net.Call("POST", "/api/firewall/geoip/countries/gr/update");
  EXPECT_EQ(full.status, 500) << full.raw;
  EXPECT_THAT(full.json.value("message", ""), StartsWith("ipset restore failed for GR: "));
  EXPECT_EQ(net.Members("nv_geo_GR"), kGRNetworks);
  EXPECT_EQ(net.Country("GR").value("subnet_count", 0), 262244);
  EXPECT_EQ(net.router().Exec({"ipset", "list", "-n"}).output, "nv_geo_GR\n");  // no twin left
  net.Serve("gr.zone", kGRZone);
  EXPECT_OK(net.Call("POST", "/api/firewall/geoip/countries/gr/update"));

  // A server that never finishes its answer: the refresh holds on GR for the
  // 15 s of the exchange, a second refresh is refused meanwhile, and a fetch
  // of another stalled code fails with the time-out.
  net.Serve("gr.stall", "");
  net.Serve("de.stall", "");
  EXPECT_OK(net.Call("POST", "/api/firewall/geoip/update-now"));
  Reply de;
  std::thread other([&] { de = net.Call("POST", "/api/firewall/geoip/countries/de/update"); });
  Reply again = net.Call("POST", "/api/firewall/geoip/update-now");
  EXPECT_EQ(again.status, 409) << again.raw;
  EXPECT_EQ(again.json.value("message", ""), "update already in progress");
  EXPECT_EQ(net.Status().value("is_updating", false), true);
  other.join();
  EXPECT_EQ(de.status, 500) << de.raw;
  EXPECT_EQ(de.json.value("message", ""), "failed to fetch zone for DE: no whole answer within 15 s");
  ASSERT_TRUE(testutil::Eventually([&] { return net.Status().value("is_updating", true) == false; }, 60s));
  EXPECT_NE(net.Status().value("last_updated", ""), "0001-01-01T00:00:00Z");
  EXPECT_EQ(net.router().ReadFile(zone), kGRZone);
  EXPECT_EQ(net.Members("nv_geo_GR"), kGRNetworks);
  EXPECT_FALSE(net.router().FileExists(std::string(kZones) + "/de.zone"));
  if (HasFailure()) {
    ADD_FAILURE() << net.RouterOutput() << net.ZoneLog();
  }
}

}  // namespace
}  // namespace quenzo::firewall
