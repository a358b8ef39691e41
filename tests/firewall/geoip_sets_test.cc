// The GeoIP manager's zones and sets over a played zone service: syncing a
// country's zone, loading a set through its twin, references from the
// firewall, one refresh at a time, the subnets, and the firewall with its
// GeoIP member.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "firewall/firewall_test_support.h"
#include "firewall/geoip_fixture.h"
#include "firewall/geoip_manager.h"
#include "firewall/geoip_manager_access.h"
#include "firewall/new_firewall_manager.h"
#include "host/settings_file.h"
#include "testing/wait.h"

namespace quenzo::firewall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::GeoIPTest;
using test_support::Slurp;
using test_support::kGRZone;

// --- Zones and sets -----------------------------------------------------------------

TEST_F(GeoIPTest, SyncCountryZoneKeepsTheOldZoneOnEveryFault) {
  WriteZone("gr", kGRZone);
  auto m = Start();
  // GR leads the country list whether it is enabled or not, so front() is the entry under test in
  // the whole body. Its count of 2 comes from the cached zone written before the start.
  const auto before = m->ListCountries().front();
  ASSERT_EQ(before.subnet_count, 2);

  // The answer is a Result, so one table holds both HTTP replies and a fetch that got no reply at
  // all.
  struct Row {
    std::string name;
    core::Result<ZoneResponse> answer;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"404", ZoneResponse{.status = 404, .body = {}}, "ipdeny returned HTTP 404 for GR"},
      {"a redirect is not followed", ZoneResponse{.status = 302, .body = {}}, "ipdeny returned HTTP 302 for GR"},
      {"no answer", core::Fail(core::Error("could not connect")), "failed to fetch zone for GR: could not connect"},
      {"an HTML page with status 200", ZoneResponse{.status = 200, .body = "<html>\n<p>Log in</p>\n</html>\n"},
       "refused the zone for GR: line 1: \"<html>\" is not an IPv4 network"},
      {"one IPv6 line", ZoneResponse{.status = 200, .body = "10.0.0.0/8\n2001:db8::/32\n"},
       "refused the zone for GR: line 2: \"2001:db8::/32\" is not an IPv4 network"},
      {"an empty body", ZoneResponse{.status = 200, .body = ""}, "refused the zone for GR: no networks"},
  };
  // All rows run against the same manager, so the old zone has to outlive each fault to be there
  // for the next row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Drops the calls recorded so far, those of the start-up load among them, so that the check
    // for no calls at the end of the row speaks of this sync alone.
    runner_.ClearCalls();
    zones_->Answer("gr", row.answer);
    auto n = m->SyncCountryZone("gr");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), row.error);
    EXPECT_EQ(Slurp(folder_ / "zones" / "gr.zone"), kGRZone);
    // The file and the manager's own entry are compared separately: a sync that updated the count
    // or the time before checking the body would pass the file check and fail here.
    EXPECT_EQ(m->ListCountries().front(), before);
    EXPECT_THAT(runner_.Calls(), IsEmpty());
  }
  // Nothing but the zone is left in the folder.
  std::vector<std::string> files;
  // A refused body or a half-written temporary file left behind would show up as a second name.
  for (const auto& e : fs::directory_iterator(folder_ / "zones")) {
    files.push_back(e.path().filename());
  }
  EXPECT_THAT(files, ElementsAre("gr.zone"));

  // A code that is not two letters never reaches the service.
  zones_->Clear();
  // One letter, a digit, three letters, a path step and nothing at all. The code becomes part of
  // the zone's file name, as in gr.zone, so "../x" must be refused before a path is built from it.
  for (const char* bad : {"g", "g1", "gre", "../x", ""}) {
    auto n = m->SyncCountryZone(bad);
    ASSERT_FALSE(n) << bad;
    EXPECT_THAT(n.error().Message(), StartsWith("invalid country code"));
  }
  EXPECT_THAT(zones_->Fetched(), IsEmpty());
}

// Follows a sync through its steps in order: fetch, check, store, count, load the set. The later
// parts then stop it at different points: at the load, before the load for a disabled country, and
// before the fetch for an unknown code.
TEST_F(GeoIPTest, SyncCountryZoneStoresCountsAndLoads) {
  WriteConfig(R"({"enabled_countries":["GR"]})");
  // The old network is absent from the new body, so the last check on the set can tell a replaced
  // set from a merged one.
  WriteZone("gr", "10.9.0.0/16\n");
  auto m = Start();
  runner_.ClearCalls();

  // Five lines but three networks: the comment and the blank line are not counted, yet they stay
  // in the stored file.
  const std::string body = "# new\n10.10.1.0/24\n\n10.20.0.0/16\n10.30.0.0/16\n";
  zones_->Serve("gr", body);
  SetNow(Now().Add(1h));
  // The code is given in upper case, while the service and the file use "gr" and the set uses
  // "GR". The clock was moved an hour first, so the time checked below cannot be the one from the
  // start.
  auto n = m->SyncCountryZone("GR");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(Slurp(folder_ / "zones" / "gr.zone"), body);  // as delivered
  GeoCountryInfo gr = m->ListCountries().front();
  EXPECT_EQ(gr.subnet_count, 3);
  EXPECT_EQ(gr.last_updated, Now());
  // A limit of 0 stands for the default of 100, not for none, so all three networks come back.
  EXPECT_THAT(m->GetCountrySubnets("gr", 0), ElementsAre("10.10.1.0/24", "10.20.0.0/16", "10.30.0.0/16"));
  EXPECT_THAT(IpsetRuns(), ElementsAre(AllOf(HasSubstr("add nv_geo_GR-new 10.10.1.0/24 -exist\nadd nv_geo_GR-new "
                                                       "10.20.0.0/16 -exist\nadd nv_geo_GR-new 10.30.0.0/16 -exist\n"),
                                             Not(HasSubstr("10.9.0.0")))));

  // A set that fails to load is the error, though the zone is stored.
  runner_.Expect("ipset", {"restore"})
      .Returns("ipset v7.17: Error in line 3: Hash is full, cannot add more elements\n", 1)
      .Once();
  n = m->SyncCountryZone("gr");
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().Message(),
              StartsWith("ipset restore failed for GR: ipset v7.17: Error in line 3: Hash is full"));

  // A disabled country's zone is stored and counted, its set left alone; a
  // code the table lacks is no country: refused before any fetch.
  ASSERT_TRUE(m->ToggleCountry("gr", false));
  // Disabling the country has just flushed and destroyed its set. Those calls are dropped so that
  // the later check sees what the sync itself runs.
  runner_.ClearCalls();
  // A good zone is on offer for "zz", so its refusal can only come from the country table.
  zones_->Serve("zz", "10.99.0.0/16\n");
  // A failed sync would show as -1 here, which no count can be.
  EXPECT_EQ(m->SyncCountryZone("gr").value_or(-1), 3);
  // Forgets the fetch just made for "gr", so that the list checked below belongs to "zz" alone.
  zones_->Clear();
  auto unknown = m->SyncCountryZone("zz");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "country \"zz\" not found");
  EXPECT_TRUE(unknown.error().Is(core::ErrorKind::kNotFound));
  EXPECT_THAT(zones_->Fetched(), IsEmpty());
  EXPECT_THAT(runner_.Calls(), IsEmpty());
  EXPECT_EQ(Slurp(folder_ / "zones" / "zz.zone"), "<missing>");
}

// The networks are put into a second set, nv_geo_GR-new, and swapped with the live one in a single
// step. Rules that match on nv_geo_GR thus see the old contents or the complete new ones, not a
// set half filled. After the swap the twin's name holds the old contents, which the destroy
// removes.
TEST_F(GeoIPTest, ASetIsLoadedThroughItsTwin) {
  // With nothing enabled, GR's set is loaded by the direct calls below and not by the start. It
  // also shows that the load itself does not ask whether the country is enabled.
  WriteConfig(R"({"enabled_countries":[]})");
  WriteZone("gr", kGRZone);
  auto m = Start();
  // The flush is needed because create with -exist accepts a twin left over from an earlier run,
  // together with its old entries. Count the lines when reading the errors below: 1 create, 2
  // flush, 3 and 4 the adds, 5 swap, 6 destroy.
  const std::string payload =
      "create nv_geo_GR-new hash:net family inet hashsize 1024 maxelem 262144 -exist\n"
      "flush nv_geo_GR-new\n"
      "add nv_geo_GR-new 10.10.1.0/24 -exist\n"
      "add nv_geo_GR-new 192.0.2.0/25 -exist\n"
      "swap nv_geo_GR-new nv_geo_GR\n"
      "destroy nv_geo_GR-new\n";
  // The rename answer is set up for each row, including those that should not get that far, so it
  // proves nothing by itself. The list of runs shows whether a rename took place.
  struct Row {
    std::string name;
    std::string output;  // of the restore; empty: it succeeds
    std::string rename_output;
    int rename_status;
    std::vector<std::string> runs;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"the set exists: one run", "", "", 0, {"ipset restore < " + payload}, ""},
      {"no set yet: the twin takes its name",
       "ipset v7.17: Error in line 5: Sets cannot be swapped: the second set does not exist\n",
       "",
       0,
       {"ipset restore < " + payload, "ipset rename nv_geo_GR-new nv_geo_GR"},
       ""},
      {"a set of that name the twin cannot replace",
       "ipset v7.17: Error in line 5: The sets cannot be swapped: their type does not match\n",
       "ipset v7.17: Set cannot be renamed: a set with the new name already exists\n",
       1,
       {"ipset restore < " + payload, "ipset rename nv_geo_GR-new nv_geo_GR", "ipset destroy nv_geo_GR-new"},
       "ipset restore failed for GR: ipset v7.17: Error in line 5: The sets cannot be swapped: their type does not "
       "match: exit status 1"},
      {"a failed fill leaves the live set alone",
       "ipset v7.17: Error in line 3: Hash is full, cannot add more elements\n",
       "",
       0,
       {"ipset restore < " + payload, "ipset destroy nv_geo_GR-new"},
       "ipset restore failed for GR: ipset v7.17: Error in line 3: Hash is full, cannot add more elements: exit "
       "status 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    runner_.ClearCalls();
    if (!row.output.empty()) {
      runner_.Expect("ipset", {"restore"}).Returns(row.output, 1).Once();
    }
    runner_.Expect("ipset", {"rename"}).Returns(row.rename_output, row.rename_status).Once();
    auto r = GeoIPManagerTestAccess::ApplyCountryIPSet(*m, "gr");
    // The runs are compared whole and in order, with the restore's input after the "<", so an
    // extra, missing or reordered command fails the row.
    EXPECT_EQ(IpsetRuns(), row.runs);
    if (row.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), row.error);
    }
  }

  // A missing or damaged zone file runs nothing.
  runner_.ClearCalls();
  // DE has no zone file. This step reads the file and does not fetch one, so the error is that of
  // opening it.
  auto r = GeoIPManagerTestAccess::ApplyCountryIPSet(*m, "de");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), AllOf(StartsWith("open "), HasSubstr("de.zone: No such file or directory")));
  WriteZone("fr", "10.0.0.0/8\n10.1.0.0/16 -exist\n");
  r = GeoIPManagerTestAccess::ApplyCountryIPSet(*m, "fr");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("line 2: \"10.1.0.0/16 -exist\" is not an IPv4 network"));
  // The file is checked to its end before the first command, so a bad line cannot leave a twin
  // behind or touch the live set.
  EXPECT_THAT(runner_.Calls(), IsEmpty());
}

// Names are given as rules write them: an optional "!", an optional "geo:" or "geo_", then a
// country or a preset. The parts build on one another, as zones fetched and countries enabled in
// one are still there in the next, so their order matters.
TEST_F(GeoIPTest, EnsureCountryOrPreset) {
  WriteConfig(R"({"enabled_countries":[]})");
  WriteZone("at", "10.1.0.0/16\n");
  WriteZone("gr", kGRZone);
  zones_->Serve("de", "10.2.0.0/16\n# DE\n10.3.0.0/16\n");
  auto m = Start();

  // Nothing to do.
  for (const char* empty : {"", "!", "geo:", "geo_", " "}) {
    // Nothing is left of these once the negation, the prefix and the blanks are taken off. That
    // counts as success, unlike "g1" below, which names something that does not exist.
    EXPECT_TRUE(m->EnsureCountryOrPreset(empty)) << empty;
  }
  EXPECT_THAT(runner_.Calls(), IsEmpty());
  auto bad = m->EnsureCountryOrPreset("g1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(core::ErrorKind::kInvalid));

  // A preset: missing members are fetched; the set holds the members that
  // have zones; no member is enabled.
  ASSERT_TRUE(m->EnsureCountryOrPreset("eu"));
  // The EU has 27 members and two have cached zones, which leaves 25 fetches. DE is the one among
  // them that is served; the other 24 fail, and the preset still succeeds with what it has.
  EXPECT_EQ(zones_->Fetched().size(), 25U);  // all but AT and GR
  auto runs = IpsetRuns();
  // The members share one set and one restore, rather than a run for each country.
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0],
            "ipset restore < create nv_geo_EU-new hash:net family inet hashsize 1024 maxelem 262144 -exist\n"
            "flush nv_geo_EU-new\n"
            "add nv_geo_EU-new 10.1.0.0/16 -exist\n"  // AT
            "add nv_geo_EU-new 10.2.0.0/16 -exist\n"  // DE
            "add nv_geo_EU-new 10.3.0.0/16 -exist\n"
            "add nv_geo_EU-new 10.10.1.0/24 -exist\n"  // GR
            "add nv_geo_EU-new 192.0.2.0/25 -exist\n"
            "swap nv_geo_EU-new nv_geo_EU\n"
            "destroy nv_geo_EU-new\n");
  EXPECT_THAT(Codes(m->ListCountries(), true), IsEmpty());
  // HIGHRISK and BLOCKLIST are two sets.
  runner_.ClearCalls();
  // Both presets name the same five countries, but a rule refers to a set by the preset's name, so
  // each needs its own. They load even though no zone for any of the five was written or served
  // here.
  ASSERT_TRUE(m->EnsureCountryOrPreset("HIGHRISK"));
  ASSERT_TRUE(m->EnsureCountryOrPreset("geo:blocklist"));
  EXPECT_THAT(IpsetRuns(), ElementsAre(HasSubstr("swap nv_geo_HIGHRISK-new nv_geo_HIGHRISK\n"),
                                       HasSubstr("swap nv_geo_BLOCKLIST-new nv_geo_BLOCKLIST\n")));

  // A negated country with the prefix is loaded, but enabled and stored
  // only once the rule is kept; a refused rule's new set goes again.
  runner_.ClearCalls();
  zones_->Clear();
  auto made = m->EnsureCountryOrPreset("!geo:gr");
  ASSERT_TRUE(made);
  // The result holds a bool beside the error: whether this call made a set that was not there
  // before. The caller needs it to know which sets to drop if the rule is refused.
  EXPECT_FALSE(*made);  // the swap went through: the set was there
  EXPECT_THAT(zones_->Fetched(), IsEmpty());
  EXPECT_THAT(IpsetRuns(), ElementsAre(HasSubstr("swap nv_geo_GR-new nv_geo_GR\n")));
  EXPECT_THAT(Codes(m->ListCountries(), true), IsEmpty());
  EXPECT_EQ(StoredConfig()["enabled_countries"], core::json::Value::array());
  // Of the three names only GR becomes enabled. A preset does not enable its members, and a name
  // that is neither country nor preset is passed over without an error.
  m->KeepForRules({"!geo:gr", "eu", "nonsense"});
  EXPECT_THAT(Codes(m->ListCountries(), true), ElementsAre("GR"));
  EXPECT_EQ(StoredConfig()["enabled_countries"], core::json::Value({"GR"}));
  runner_.ClearCalls();
  // Names are taken with or without the prefix, for countries and presets alike. No set of AT's
  // own was loaded here, yet both commands are run for it.
  m->DropSets({"geo_at", "EU"});
  EXPECT_THAT(IpsetRuns(), ElementsAre("ipset flush nv_geo_AT", "ipset destroy nv_geo_AT", "ipset flush nv_geo_EU",
                                       "ipset destroy nv_geo_EU"));

  // A country whose zone cannot be fetched: the error, and not enabled.
  auto r = m->EnsureCountryOrPreset("geo_it");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ipdeny returned HTTP 404 for IT");
  EXPECT_THAT(Codes(m->ListCountries(), true), ElementsAre("GR"));
}

TEST_F(GeoIPTest, UpdateNowRunsOneRefreshAtATime) {
  WriteConfig(R"({"enabled_countries":["GR","DE"]})");
  WriteZone("gr", kGRZone);
  WriteZone("de", "10.2.0.0/16\n");
  auto m = Start();
  // While the service is held no fetch finishes, so the refresh stays at its first country for as
  // long as the checks below need it.
  zones_->Hold(true);
  ASSERT_TRUE(m->UpdateNow());
  // UpdateNow returns before the work is done. Waiting for the first fetch makes sure the refresh
  // has reached the network before it is looked at.
  ASSERT_TRUE(testutil::Eventually([&] { return !zones_->Fetched().empty(); }));
  EXPECT_TRUE(m->Status().is_updating);
  auto again = m->UpdateNow();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "update already in progress");
  EXPECT_TRUE(again.error().Is(core::ErrorKind::kConflict));

  // Every fetch fails (404), and the refresh still counts as done.
  SetNow(Now().Add(1h));
  // The clock was moved while the refresh was held, so the time it stamps shows that it is taken
  // at the end and not at the start.
  zones_->Hold(false);
  ASSERT_TRUE(testutil::Eventually([&] { return !m->Status().is_updating; }));
  // The order is DE then GR, although the config lists GR first, and the failure for DE does not
  // keep GR from being tried.
  EXPECT_THAT(zones_->Fetched(), ElementsAre("de", "gr"));
  GeoIPStatus s = m->Status();
  EXPECT_EQ(s.last_updated, Now());
  EXPECT_EQ(s.next_update, Now().Add(24h));
  EXPECT_EQ(StoredConfig()["last_updated"], Now().FormatRFC3339());
  EXPECT_EQ(Slurp(folder_ / "zones" / "gr.zone"), kGRZone);
  // ...and the status says what failed.
  EXPECT_EQ(s.last_error, "ipdeny returned HTTP 404 for DE; ipdeny returned HTTP 404 for GR");
  EXPECT_EQ(m->GetStatus()["last_error"], s.last_error);

  // The next one may start. Stopping the manager (the daemon's shutdown)
  // ends it while it is held on the network: it is not done, so it stamps
  // no time, and no refresh starts afterwards.
  const core::Time done_at = Now();
  SetNow(Now().Add(1h));
  zones_->Hold(true);
  ASSERT_TRUE(m->UpdateNow());
  // Two fetches are left over from the first refresh, so the third is the first one of the new
  // refresh.
  ASSERT_TRUE(testutil::Eventually([&] { return zones_->Fetched().size() == 3; }));
  m->Stop();
  // There is no wait here: by the time Stop returns, the refresh must have ended, even though the
  // service is still held.
  s = m->Status();
  EXPECT_FALSE(s.is_updating);
  EXPECT_EQ(s.last_updated, done_at);
  EXPECT_EQ(StoredConfig()["last_updated"], done_at.FormatRFC3339());
  // These are still the failures of the refresh that finished; the one cut short adds nothing and
  // clears nothing.
  EXPECT_EQ(s.last_error, "ipdeny returned HTTP 404 for DE; ipdeny returned HTTP 404 for GR");
  auto stopped = m->UpdateNow();
  ASSERT_FALSE(stopped);
  // The kind differs from the conflict above: a caller told of a conflict may try again later, but
  // a stopped manager takes no more refreshes.
  EXPECT_TRUE(stopped.error().Is(core::ErrorKind::kUnavailable));
  EXPECT_FALSE(m->Status().is_updating);
  m.reset();
}

// A later refresh replaces the failures it reported: fewer, then none.
TEST_F(GeoIPTest, ARefreshReportsOnlyItsOwnFailures) {
  WriteConfig(R"({"enabled_countries":["GR","DE"]})");
  auto m = Start();
  // Served after the start, so DE's zone can come from the refresh alone, while GR still gets a
  // 404.
  zones_->Serve("de", "10.2.0.0/16\n");
  ASSERT_TRUE(m->UpdateNow());
  ASSERT_TRUE(testutil::Eventually([&] { return !m->Status().is_updating; }));
  EXPECT_EQ(m->Status().last_error, "ipdeny returned HTTP 404 for GR");
  zones_->Serve("gr", kGRZone);
  ASSERT_TRUE(m->UpdateNow());
  ASSERT_TRUE(testutil::Eventually([&] { return !m->Status().is_updating; }));
  EXPECT_EQ(m->Status().last_error, "");
  // One network for DE and two for GR.
  EXPECT_EQ(m->Status().total_subnets, 3);
}

TEST_F(GeoIPTest, GetCountrySubnets) {
  std::string big = "# many\n";
  for (int i = 0; i < 150; ++i) {
    // The blank line after each network makes 301 lines for 150 networks, so a limit applied to
    // lines instead of networks would give the wrong sizes.
    big += core::Sprintf("10.%d.0.0/16\n\n", i);
  }
  WriteZone("de", big);
  WriteZone("gr", kGRZone);
  auto m = Start();
  struct Row {
    std::string code;
    std::int64_t limit;
    std::size_t size;
    std::string first;
  };
  // A limit of 0 or below means 100. That is a default and not a cap, as 1000 returns all 150. A
  // country without a zone and a code that is no code both give an empty list, with no error to
  // tell them apart.
  const std::vector<Row> rows = {
      {"de", 0, 100, "10.0.0.0/16"},  {"DE", -1, 100, "10.0.0.0/16"},
      {"de", 2, 2, "10.0.0.0/16"},    {"de", 1000, 150, "10.0.0.0/16"},
      {"gr", 100, 2, "10.10.1.0/24"}, {"fr", 100, 0, ""},
      {"../de", 100, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code + " " + std::to_string(row.limit));
    auto list = m->GetCountrySubnets(row.code, row.limit);
    EXPECT_EQ(list.size(), row.size);
    if (!list.empty()) {
      EXPECT_EQ(list.front(), row.first);
    }
  }
  EXPECT_THAT(m->GetCountrySubnets("gr", 10), ElementsAre("10.10.1.0/24", "192.0.2.0/25"));
}

// --- The firewall with its GeoIP member -------------------------------------------

TEST_F(GeoIPTest, NewFirewallManagerBuildsBothAndAppliesTheCountries) {
  // GR comes in through the config and a cached zone, DE through the filter rule alone, so both
  // ways of enabling a country are used in one start.
  WriteConfig(R"({"enabled_countries":["GR"]})");
  WriteZone("gr", kGRZone);
  const fs::path fw = dir_.path() / "fw";
  ASSERT_TRUE(host::WriteFileAtomic(fw / "filter.json",
                                    R"([{"id":"a","chain":"forward","action":"drop","src_geoip":"!geo:de"}])", 0600));
  zones_->Serve("de", "10.2.0.0/16\n10.3.0.0/16\n10.4.0.0/16\n");
  auto firewall =
      NewFirewallManager(runner_, FirewallOptions{.folder = fw, .metadata_path = (dir_.path() / "none.json").string()},
                         GeoIPOptions{.folder = folder_, .source = zones_, .now = [this] { return Now(); }});
  GeoIPManager* geo = firewall->GeoIP();
  ASSERT_NE(geo, nullptr);
  // The checks below read the recorded calls and the country list, which the start-up task is
  // still changing from its own thread until it is done.
  GeoIPManagerTestAccess::WaitForStartupTask(*geo);

  // The rule's country was fetched, enabled and loaded before the ruleset.
  EXPECT_THAT(Codes(geo->ListCountries(), true), ElementsAre("GR", "DE"));
  const auto lines = runner_.CallLines();
  auto at = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
  };
  // A rule that matches on a set cannot be loaded before the set exists. If no restore of a set
  // was recorded, the left side is the end of the list and the check fails.
  EXPECT_LT(at("ipset restore"), at("iptables-restore"));
  bool de_loaded = false;
  for (const auto& c : runner_.Calls()) {
    // The command line is "ipset restore" for any set, so DE's load can only be recognised by the
    // swap in its input.
    de_loaded = de_loaded ||
                (c.program == "ipset" && c.input && c.input->find("swap nv_geo_DE-new nv_geo_DE") != std::string::npos);
  }
  EXPECT_TRUE(de_loaded);

  FirewallSummary s = firewall->GetSummary();
  EXPECT_EQ(s.geo_countries_count, 2);
  // Two networks of GR and three of DE. The summary thus counts the country that the rule brought
  // in as well.
  EXPECT_EQ(s.geo_subnets_count, 5);
}

}  // namespace
}  // namespace quenzo::firewall
