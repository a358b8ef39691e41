// The GeoIP manager's settings and countries over a played zone service:
// the stored config over the defaults, the first start and the timer, failed
// writes, and listing and toggling countries.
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
#include "host/settings_file.h"
#include "testing/wait.h"

namespace quenzo::firewall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using test_support::GeoIPTest;
using test_support::Slurp;
using test_support::kGRZone;

// --- Settings ---------------------------------------------------------------------

TEST_F(GeoIPTest, ConfigLoadsOverTheDefaults) {
  // The two lists differ on purpose: listed is the status's copy of what the file says, while
  // enabled holds the known countries in the order of the country list.
  struct Row {
    std::string name;
    std::optional<std::string> file;  // nullopt: none
    std::vector<std::string> enabled;
    bool auto_update;
    std::int64_t interval;
    std::vector<std::string> listed;  // enabled_countries of the status
    bool kept_aside;
  };
  // A missing member, an empty list and null are told apart: the first keeps GR, the other two
  // enable nothing. Intervals of 0 and below fall back to 24. A single member of the wrong type
  // costs only that member, but a file that does not parse as one whole object gives up all its
  // values, even when the object itself is good.
  const std::vector<Row> rows = {
      {"no file: GR, auto-update every 24 h", std::nullopt, {"GR"}, true, 24, {"GR"}, false},
      {"an empty list enables nothing", R"({"enabled_countries":[]})", {}, true, 24, {}, false},
      {"null enables nothing", R"({"enabled_countries":null})", {}, true, 24, {}, false},
      {"no member keeps GR", R"({"auto_update":false,"interval_hours":6})", {"GR"}, false, 6, {"GR"}, false},
      {"lower case and unknown codes",
       R"({"enabled_countries":["de","at","XX","g1"]})",
       {"AT", "DE"},
       true,
       24,
       {"de", "at", "XX", "g1"},
       false},
      {"interval 0", R"({"interval_hours":0})", {"GR"}, true, 24, {"GR"}, false},
      {"interval below 0", R"({"interval_hours":-5})", {"GR"}, true, 24, {"GR"}, false},
      {"a mistyped member keeps its default, the others are taken",
       R"({"auto_update":"yes","interval_hours":12,"enabled_countries":["FR"]})",
       {"FR"},
       true,
       12,
       {"FR"},
       true},
      {"not JSON: the defaults, the file kept aside",
       R"({"enabled_countries":["FR"],)",
       {"GR"},
       true,
       24,
       {"GR"},
       true},
      {"bytes after the object", R"({"enabled_countries":["FR"]} x)", {"GR"}, true, 24, {"GR"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    // Also removes any file set aside in the row before, which would otherwise count for this one.
    // On the first pass there may be no folder yet, so the error is ignored.
    fs::remove_all(folder_, ec);
    if (row.file) {
      WriteConfig(*row.file);
    }
    auto m = Start();
    GeoIPStatus s = m->Status();
    EXPECT_EQ(s.auto_update, row.auto_update);
    EXPECT_EQ(s.interval_hours, row.interval);
    EXPECT_EQ(s.enabled_countries, row.listed);
    EXPECT_EQ(Codes(m->ListCountries(), true), row.enabled);
    // Counts the known countries, not the entries of the file: the row with "XX" and "g1" lists
    // four codes and counts two.
    EXPECT_EQ(s.enabled_count, static_cast<std::int64_t>(row.enabled.size()));

    // The next save writes what is enabled, sorted, and keeps a damaged
    // file's bytes aside.
    ASSERT_TRUE(m->SetConfig(row.auto_update, row.interval));
    // The save writes the known codes in upper case and drops the rest. The same list serves as
    // expectation for the country list, which goes by name, and for the file, which goes by code.
    // New rows need codes on which both orders agree: AT and DE do, DE and FR do not.
    EXPECT_EQ(StoredConfig()["enabled_countries"], core::json::Value(row.enabled));
    bool aside = false;
    for (const auto& e : fs::directory_iterator(folder_)) {
      // Only the start of the name is fixed; the contents are then compared byte for byte with the
      // file that was damaged.
      if (e.path().filename().native().starts_with("config.json.bad-")) {
        aside = true;
        EXPECT_EQ(Slurp(e.path()), *row.file);
      }
    }
    // The mistyped row expects a file aside as well, although its other members were used: the
    // save would otherwise lose the value that could not be read.
    EXPECT_EQ(aside, row.kept_aside);
  }
}

// With neither config nor zone on disk, the default country has to be fetched by the start-up task
// itself. The second half starts again on the same folder and must manage without the network.
TEST_F(GeoIPTest, FirstStartFetchesGreeceAndArmsTheTimerForAMinute) {
  zones_->Serve("gr", kGRZone);
  auto m = Start();
  EXPECT_THAT(zones_->Fetched(), ElementsAre("gr"));
  EXPECT_EQ(Slurp(folder_ / "zones" / "gr.zone"), kGRZone);

  GeoIPStatus s = m->Status();
  EXPECT_TRUE(s.auto_update);
  EXPECT_EQ(s.interval_hours, 24);
  // The start-up fetch is not a refresh, so the overall time stays unset, though GR's own time
  // below is already now.
  EXPECT_TRUE(s.last_updated.IsZero());
  // With no earlier refresh to count from, the timer is set to a minute from now rather than to
  // the full interval.
  EXPECT_EQ(s.next_update, Now().Add(60s));
  EXPECT_EQ(s.enabled_count, 1);
  EXPECT_EQ(s.total_subnets, 2);
  EXPECT_FALSE(s.is_updating);
  // The status object as the summary and the API read it.
  core::json::Value v = m->GetStatus();
  EXPECT_EQ(v["enabled_count"], 1);
  EXPECT_EQ(v["total_subnets"], 2);
  // An unset time is written out as the zero time, not left out or null, so readers of the status
  // have to recognise it.
  EXPECT_EQ(v["last_updated"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(v["enabled_countries"], core::json::Value({"GR"}));

  GeoCountryInfo gr = m->ListCountries().front();
  EXPECT_EQ(gr.code, "GR");
  EXPECT_EQ(gr.subnet_count, 2);
  EXPECT_EQ(gr.last_updated, Now());
  EXPECT_EQ(gr.ipset_name, "nv_geo_GR");
  EXPECT_THAT(IpsetRuns(), ElementsAre(StartsWith("ipset restore < create nv_geo_GR-new hash:net")));

  // A restart dates the cached zone by its file and loads it without a fetch.
  m.reset();
  // The first manager is gone before the second one opens the same folder. The fetches and calls
  // are cleared so that what follows belongs to the restart.
  zones_->Clear();
  runner_.ClearCalls();
  m = Start();
  EXPECT_THAT(zones_->Fetched(), IsEmpty());
  gr = m->ListCountries().front();
  EXPECT_EQ(gr.subnet_count, 2);
  // The date comes from the file system's clock and not from the one the test sets, so no exact
  // value can be expected.
  EXPECT_FALSE(gr.last_updated.IsZero());
  EXPECT_THAT(IpsetRuns(), ElementsAre(StartsWith("ipset restore < create nv_geo_GR-new hash:net")));
}

// The test's clock decides how long the timer has to wait, so moving it forward and back covers a
// refresh that is due later, overdue and almost due.
TEST_F(GeoIPTest, SetConfigAndTheTimer) {
  zones_->Serve("gr", kGRZone);
  const core::Time start = Now();
  WriteConfig(core::Sprintf(R"({"last_updated":"%s"})", start.Add(-23h).FormatRFC3339()));
  auto m = Start();
  // The last refresh was 23 hours ago and the default interval is 24 hours, which leaves one hour.
  EXPECT_EQ(m->Status().next_update, start.Add(1h));

  // A negative interval is refused, not taken for the default.
  const std::string stored = Slurp(Config());
  // The highest interval allowed is 24 * 366 * 100 = 878400 hours, so the last value is the first
  // one refused. Zero is not in the list: it is accepted and means 24.
  for (std::int64_t bad : {-1LL, -24LL, 24LL * 366 * 100 + 1}) {
    auto r = m->SetConfig(true, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(core::ErrorKind::kInvalid));
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("invalid interval_hours"));
  }
  // The file is the same to the byte, so a refused interval is turned down before anything is
  // written.
  EXPECT_EQ(Slurp(Config()), stored);

  // Off: the interval is stored as 24 and next_update keeps its value.
  SetNow(start.Add(5min));
  ASSERT_TRUE(m->SetConfig(false, 0));
  EXPECT_EQ(m->Status().interval_hours, 24);
  EXPECT_EQ(StoredConfig()["interval_hours"], 24);
  EXPECT_EQ(StoredConfig()["auto_update"], false);
  EXPECT_EQ(m->Status().next_update, start.Add(1h));

  // On again with the last refresh older than the interval: ten seconds.
  SetNow(start.Add(2h));
  ASSERT_TRUE(m->SetConfig(true, 1));
  // The last refresh at -23 h plus one hour makes it due at -22 h, and the clock stands at +2 h. A
  // time that has passed is replaced by ten seconds from now.
  EXPECT_EQ(m->Status().next_update, start.Add(2h + 10s));

  // Due in 50 ms: the timer fires, the refresh fetches the enabled countries,
  // stamps the time and re-arms for the whole interval.
  zones_->Clear();
  // The clock goes back to just before the due time: -23 h plus 1 h is -22 h, and 50 ms before
  // that leaves a wait short enough for the test to sit through.
  const core::Time refreshed = start.Add(-22h - 50ms);  // 50 ms before last + 1 h
  SetNow(refreshed);
  // The settings are the same as before, so it is the call itself, not a changed value, that sets
  // the timer anew.
  ASSERT_TRUE(m->SetConfig(true, 1));
  // Both conditions are needed: before the timer fires nothing is updating either, so that check
  // alone would pass too early.
  ASSERT_TRUE(testutil::Eventually([&] { return m->Status().last_updated == refreshed && !m->Status().is_updating; }));
  EXPECT_THAT(zones_->Fetched(), ElementsAre("gr"));
  EXPECT_EQ(m->Status().next_update, refreshed.Add(1h));
  EXPECT_EQ(StoredConfig()["last_updated"], refreshed.FormatRFC3339());
}

// The settings in memory and in the file have to agree, so a change that cannot be stored must not
// take effect.
TEST_F(GeoIPTest, AFailedSettingsWriteChangesNothing) {
  auto m = Start();
  // A folder where config.json should be: every write fails.
  ASSERT_TRUE(host::MakeFolder(Config(), 0755));
  auto r = m->SetConfig(false, 6);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("failed to save GeoIP settings: "));
  // The old values still hold after the error, so a caller may report it and go on without undoing
  // anything.
  EXPECT_TRUE(m->Status().auto_update);
  EXPECT_EQ(m->Status().interval_hours, 24);

  r = m->ToggleCountry("de", true);
  ASSERT_FALSE(r);
  EXPECT_THAT(Codes(m->ListCountries(), true), ElementsAre("GR"));
  // The save comes before the fetch: when it fails, DE's zone is not even asked for.
  EXPECT_THAT(zones_->Fetched(), ElementsAre("gr"));  // the start-up task's only
}

// --- Countries ----------------------------------------------------------------------

TEST_F(GeoIPTest, ListCountriesOrder) {
  struct Row {
    std::string name;
    std::string enabled;  // enabled_countries of the file
    std::vector<std::string> first;
  };
  // Sorting by code would put AL before AX; by name AX stands between AF and AL. GR is the
  // exception to the order, but only within its group: enabled it leads the whole list, disabled
  // it follows the last enabled country.
  const std::vector<Row> rows = {
      {"GR enabled leads, then the enabled by name, then the rest by name",
       R"(["DE","AT","GR"])",
       {"GR", "AT", "DE", "AF", "AX", "AL"}},
      {"GR disabled comes first among the disabled", R"(["DE","AT"])", {"AT", "DE", "GR", "AF", "AX", "AL"}},
      {"nothing enabled", R"([])", {"GR", "AF", "AX", "AL", "DZ"}},
      {"by name, not by code: Cabo Verde before Cambodia before Cameroon",
       R"(["KH","CM","CV"])",
       {"CV", "KH", "CM", "GR"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteConfig(R"({"enabled_countries":)" + row.enabled + "}");
    auto m = Start();
    auto list = m->ListCountries();
    // The list holds the whole table, whatever is enabled. It also makes sure the loop below stays
    // within the list.
    ASSERT_EQ(list.size(), 249U);
    std::vector<std::string> first;
    for (std::size_t i = 0; i < row.first.size(); ++i) {
      first.push_back(list[i].code);
    }
    EXPECT_EQ(first, row.first);
  }
}

// DE has a zone on disk and FR only at the service, so enabling them takes the two ways to a
// loaded set. IT has neither and shows what is left after a failure.
TEST_F(GeoIPTest, ToggleCountry) {
  WriteConfig(R"({"enabled_countries":[]})");
  WriteZone("de", "10.2.0.0/16\n");
  zones_->Serve("fr", "10.3.0.0/16\n10.4.0.0/16\n");
  auto m = Start();

  auto r = m->ToggleCountry("xx", true);
  ASSERT_FALSE(r);
  // The refused code comes back in upper case, although it was given as "xx".
  EXPECT_EQ(r.error().Message(), "country \"XX\" not found");
  EXPECT_TRUE(r.error().Is(core::ErrorKind::kNotFound));

  // A cached zone is loaded without a fetch.
  ASSERT_TRUE(m->ToggleCountry("de", true));
  EXPECT_THAT(zones_->Fetched(), IsEmpty());
  EXPECT_THAT(IpsetRuns(), ElementsAre("ipset restore < create nv_geo_DE-new hash:net family inet hashsize 1024 "
                                       "maxelem 262144 -exist\nflush nv_geo_DE-new\nadd nv_geo_DE-new 10.2.0.0/16 "
                                       "-exist\nswap nv_geo_DE-new nv_geo_DE\ndestroy nv_geo_DE-new\n"));
  EXPECT_EQ(StoredConfig()["enabled_countries"], core::json::Value({"DE"}));

  // Without a zone, the zone is fetched and the set loaded.
  runner_.ClearCalls();
  ASSERT_TRUE(m->ToggleCountry("Fr", true));
  // Given as "Fr", the code is lower case for the service and upper case in the set's name and in
  // the file.
  EXPECT_THAT(zones_->Fetched(), ElementsAre("fr"));
  EXPECT_THAT(IpsetRuns(),
              ElementsAre(HasSubstr("add nv_geo_FR-new 10.4.0.0/16 -exist\nswap nv_geo_FR-new nv_geo_FR")));
  EXPECT_EQ(StoredConfig()["enabled_countries"], core::json::Value({"DE", "FR"}));

  // A failed fetch is the error; the country stays enabled.
  r = m->ToggleCountry("it", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ipdeny returned HTTP 404 for IT");
  // The choice is stored before the zone is fetched and is kept when the fetch fails, so a later
  // refresh can still get it. The list goes by country name, France before Germany, while the file
  // has DE first.
  EXPECT_THAT(Codes(m->ListCountries(), true), ElementsAre("FR", "DE", "IT"));  // by name

  // Disabling flushes and destroys the set, whatever ipset says, and keeps
  // the zone and its count.
  runner_.ClearCalls();
  // The kernel refuses to destroy a set that a rule still refers to. The flush before it matters
  // then: the set remains, but it is empty and matches nothing.
  runner_.Expect("ipset", {"destroy"})
      .Returns("ipset v7.17: Set cannot be destroyed: it is in use by a kernel component\n", 1);
  ASSERT_TRUE(m->ToggleCountry("FR", false));
  EXPECT_THAT(IpsetRuns(), ElementsAre("ipset flush nv_geo_FR", "ipset destroy nv_geo_FR"));
  EXPECT_TRUE(fs::exists(folder_ / "zones" / "fr.zone"));
  auto list = m->ListCountries();
  auto fr = std::find_if(list.begin(), list.end(), [](const auto& c) { return c.code == "FR"; });
  EXPECT_FALSE(fr->enabled);
  // The count goes with the zone file, which is kept, and not with the set or the enabled flag.
  EXPECT_EQ(fr->subnet_count, 2);
  EXPECT_EQ(StoredConfig()["enabled_countries"], core::json::Value({"DE", "IT"}));
}

// The preset is looked at first, in any mixture of case. A known one brings its own countries,
// NONE turns everything off, and any other name leaves the choice to the codes.
TEST_F(GeoIPTest, BatchToggle) {
  struct Row {
    std::string name;
    std::string preset;
    bool enable;
    std::vector<std::string> codes;
    std::vector<std::string> enabled;  // afterwards, by code
  };
  // HIGHRISK adds five countries to the two already enabled, which makes seven. BALKANS off takes
  // GR away and leaves DE, which is not in that preset. For NONE both the enable flag and the code
  // FR are ignored.
  const std::vector<Row> rows = {
      {"NONE disables every enabled country, even when asked to enable", "none", true, {"FR"}, {}},
      {"an unknown preset with no codes does nothing", "ASIA", true, {}, {"DE", "GR"}},
      {"the empty preset with no codes does nothing", "", false, {}, {"DE", "GR"}},
      {"an unknown preset takes the codes; unknown codes are skipped",
       "custom",
       true,
       {"fr", "XX", "1"},
       {"DE", "FR", "GR"}},
      {"HIGHRISK", "highrisk", true, {}, {"BY", "CN", "DE", "GR", "IR", "KP", "RU"}},
      {"BLOCKLIST: the same five", "BlockList", true, {}, {"BY", "CN", "DE", "GR", "IR", "KP", "RU"}},
      {"BALKANS off", "BALKANS", false, {}, {"DE"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The config is written again for each row, so no row starts from what the one before it
    // enabled.
    WriteConfig(R"({"enabled_countries":["DE","GR"]})");
    auto m = Start();
    runner_.ClearCalls();
    zones_->Clear();
    // No zone is served here, and the call succeeds all the same with the countries enabled.
    // ToggleCountry, in contrast, returns the error of a failed fetch.
    ASSERT_TRUE(m->BatchToggle(row.preset, row.enable, row.codes));
    auto enabled = Codes(m->ListCountries(), true);
    // The list has GR first and then goes by name; the rows are written by code, hence the sort.
    std::sort(enabled.begin(), enabled.end());
    EXPECT_EQ(enabled, row.enabled);
    // When the enabled countries end as they began, no command may run, so a batch without effect
    // does not reload the sets.
    if (row.enabled == std::vector<std::string>{"DE", "GR"}) {
      EXPECT_THAT(runner_.Calls(), IsEmpty());
    }
  }

  WriteConfig(R"({"enabled_countries":[]})");
  auto m = Start();
  ASSERT_TRUE(m->BatchToggle("ALL", true, {}));
  // The whole table is enabled with no codes given, and the stored list below has the same length,
  // so the batch is saved in full.
  EXPECT_EQ(m->Status().enabled_count, 249);
  EXPECT_EQ(StoredConfig()["enabled_countries"].size(), 249U);
}

}  // namespace
}  // namespace quenzo::firewall
