// The GeoIP tables, zones and scheduler on their own: the country table and
// presets, zone parsing and counting, the service's URLs, the refresh delays
// and the one-shot timer.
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
#include "firewall/geoip_countries.h"
#include "firewall/geoip_fixture.h"
#include "firewall/geoip_timer.h"
#include "firewall/geoip_timer_access.h"
#include "firewall/geoip_zones.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quenzo::firewall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using test_support::kGRZone;

// --- Tables -------------------------------------------------------------------------

TEST(GeoIPCountries, TheTableHoldsEveryCodeOnceUnderItsContinent) {
  const std::map<std::string, std::string> by_continent = {
      {"Africa",
       "AO BF BI BJ BW CD CF CG CI CM CV DJ DZ EG EH ER ET GA GH GM GN GQ GW IO KE KM LR LS LY MA MG ML MR "
       "MU MW MZ NA NE NG RE RW SC SD SH SL SN SO SS ST SZ TD TG TN TZ UG YT ZA ZM ZW"},
      {"Americas",
       "AG AI AR AW BB BL BM BO BQ BR BS BZ CA CL CO CR CU CW DM DO EC FK GD GF GL GP GT GY HN HT JM KN "
       "KY LC MF MQ MS MX NI PA PE PM PR PY SR SV SX TC TT UM US UY VC VE VG VI"},
      {"Antarctica", "AQ BV GS HM TF"},
      {"Asia",
       "AE AF AM AZ BD BH BN BT CN GE HK ID IL IN IQ IR JO JP KG KH KP KR KW KZ LA LB LK MM MN MO MV MY NP OM "
       "PH PK PS QA SA SG SY TH TJ TL TM TR TW UZ VN YE"},
      {"Europe",
       "AD AL AT AX BA BE BG BY CH CY CZ DE DK EE ES FI FO FR GB GG GI GR HR HU IE IM IS IT JE LI LT LU LV "
       "MC MD ME MK MT NL NO PL PT RO RS RU SE SI SJ SK SM UA VA"},
      {"Oceania", "AS AU CC CK CX FJ FM GU KI MH MP NC NF NR NU NZ PF PG PN PW SB TK TO TV VU WF WS"},
  };
  // Turns the lists into a map from code to continent. The stride of 3 covers two letters and a
  // space, so "AO BF" yields substr(0, 2) = "AO" and substr(3, 2) = "BF". The space at the end of
  // each broken literal keeps that stride across the joins.
  std::map<std::string, std::string> want;
  for (const auto& [continent, codes] : by_continent) {
    for (std::size_t i = 0; i < codes.size(); i += 3) {
      want[codes.substr(i, 2)] = continent;
    }
  }
  // A code listed twice, even under two continents, would collapse into one map entry and bring
  // the size below 249. The check therefore vouches for the expected data before the table is
  // compared with it.
  ASSERT_EQ(want.size(), 249U);

  // Starts empty, so the first code passes the strict comparison. From then on an equal or smaller
  // code fails, which rules out duplicates as well as disorder.
  std::string previous;
  for (const CountryRow& row : StandardISOCountries) {
    SCOPED_TRACE(std::string(row.code));
    EXPECT_GT(std::string(row.code), previous);  // ascending, no repeats
    previous = std::string(row.code);
    // For a code the lists lack, operator[] inserts an empty continent, so the comparison with the
    // row's own continent fails instead of the look-up throwing.
    EXPECT_EQ(want[std::string(row.code)], row.continent);
    ASSERT_FALSE(row.name.empty());
    for (char c : row.name) {
      EXPECT_TRUE(c >= ' ' && c <= '~') << row.name;  // plain ASCII
    }
    // Compares addresses: the look-up must return the row inside the table itself, not an equal
    // copy.
    EXPECT_EQ(FindCountry(row.code), &row);
  }
  const std::map<std::string, std::string> telling = {
      {"AX", "Aland Islands"},        {"BQ", "Bonaire, Sint Eustatius and Saba"},
      {"CD", "Congo (DRC)"},          {"CG", "Congo"},
      {"CI", "Cote d'Ivoire"},        {"GB", "United Kingdom"},
      {"KP", "North Korea"},          {"TR", "Turkey"},
      {"VI", "Virgin Islands (U.S.)"}};
  for (const auto& [code, name] : telling) {
    EXPECT_EQ(FindCountry(code)->name, name);
  }
  EXPECT_EQ(FindCountry("XX"), nullptr);
  EXPECT_EQ(FindCountry("gr"), nullptr);  // look-ups are by the upper-case code
}

TEST(GeoIPCountries, Presets) {
  // Copies the members into strings in the order PresetMembers gives them, so the matchers below
  // check the order as well as the contents. An unknown word becomes an empty vector.
  auto list = [](std::string_view word) {
    auto m = PresetMembers(word);
    return std::vector<std::string>(m.begin(), m.end());
  };
  // The order expected here is not by code: HR stands between BG and CY. Sorting the preset would
  // fail this check.
  EXPECT_THAT(list("EU"),
              ElementsAreArray({"AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "GR", "HU", "IE",
                                "IT", "LV", "LT", "LU", "MT", "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE"}));
  EXPECT_THAT(list("BALKANS"),
              ElementsAreArray({"GR", "CY", "AL", "BG", "RO", "RS", "MK", "ME", "BA", "HR", "SI", "TR"}));
  EXPECT_THAT(list("HIGHRISK"), ElementsAreArray({"CN", "RU", "IR", "KP", "BY"}));
  EXPECT_EQ(list("BLOCKLIST"), list("HIGHRISK"));
  // BLOCKLIST needs no pass of its own, because it was just shown to equal HIGHRISK.
  for (const char* word : {"EU", "BALKANS", "HIGHRISK"}) {
    for (const auto& code : list(word)) {
      EXPECT_NE(FindCountry(code), nullptr) << word << " " << code;
    }
  }
  // ALL and NONE are selections, and words are upper case.
  EXPECT_THAT(list("ALL"), IsEmpty());
  EXPECT_THAT(list("NONE"), IsEmpty());
  EXPECT_THAT(list("eu"), IsEmpty());
}

// --- Zones --------------------------------------------------------------------------

TEST(GeoIPZones, ParsingRefusesAnythingButIPv4Networks) {
  struct Row {
    std::string name;
    std::string body;
    std::vector<std::string> networks;  // empty: refused
    std::string error;
  };
  const std::vector<Row> rows = {
      {"blank and comment lines, blanks and CR around lines",
       "# zone\n\n  10.0.0.0/8\r\n\t192.0.2.128/25 \n#10.1.1.0/24\n1.2.3.4/32",
       {"10.0.0.0/8", "192.0.2.128/25", "1.2.3.4/32"},
       ""},
      {"host bits are the set's business", "10.1.1.5/24\n", {"10.1.1.5/24"}, ""},
      {"an IPv6 line", "10.0.0.0/8\n2001:db8::/32\n", {}, "line 2: \"2001:db8::/32\" is not an IPv4 network"},
      {"a captive portal's page",
       "<!DOCTYPE html>\n<html><body>Sign in</body></html>\n",
       {},
       "line 1: \"<!DOCTYPE html>\" is not an IPv4 network"},
      {"a line cut short", "10.0.0.0/8\n192.168.", {}, "line 2: \"192.168.\" is not an IPv4 network"},
      {"an address without prefix", "10.0.0.1\n", {}, "line 1: \"10.0.0.1\" is not an IPv4 network"},
      {"prefix 0, which the sets refuse", "0.0.0.0/0\n", {}, "is not an IPv4 network"},
      {"prefix 33", "10.0.0.0/33\n", {}, "is not an IPv4 network"},
      {"an octet over 255", "10.0.256.0/24\n", {}, "is not an IPv4 network"},
      {"a leading zero the tool would read as octal", "010.1.1.0/24\n", {}, "is not an IPv4 network"},
      {"a second word on the line", "10.0.0.0/8 -exist\n", {}, "is not an IPv4 network"},
      {"nothing usable", "# empty\n\n", {}, "no networks"},
      {"an empty body", "", {}, "no networks"},
      {"a line over 64 KiB", "10.0.0.0/8\n" + std::string(70000, '#') + "\n", {}, "longer than 65536"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = ParseZone(row.body);
    // An empty list stands for refusal, so a body that is readable but holds no network, such as
    // "# empty", must be an error and not a successful empty result.
    if (row.networks.empty()) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(), HasSubstr(row.error));
      EXPECT_TRUE(r.error().Is(core::ErrorKind::kInvalid));
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, row.networks);
    }
  }
}

TEST(GeoIPZones, CountLines) {
  testutil::TempDir dir("quenzo-geoip-count");
  struct Row {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::int64_t count;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"usable lines only", std::string(kGRZone), 2, ""},
      {"a last line without line feed counts", "10.0.0.0/8\n10.1.0.0/16", 2, ""},
      {"an empty file", "", 0, ""},
      {"no file", std::nullopt, 0, "No such file or directory"},
      {"a line over 64 KiB stops the count", "1.0.0.0/8\n2.0.0.0/8\n" + std::string(65537, 'x') + "\n3.0.0.0/8\n", 2,
       "longer than 65536"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one path, so the previous row's file is removed first. Without that, the "no
    // file" row would count the empty file left by the row before it.
    const fs::path p = dir.path() / "z.zone";
    (void)host::RemoveFile(p);
    if (row.content) {
      ASSERT_TRUE(host::WriteFileAtomic(p, *row.content, 0644));
    }
    ZoneLineCount n = CountLines(p);
    EXPECT_EQ(n.count, row.count);
    if (row.error.empty()) {
      EXPECT_FALSE(n.error) << n.error->Message();
    } else {
      ASSERT_TRUE(n.error);
      EXPECT_THAT(n.error->Message(), HasSubstr(row.error));
    }
  }
}

TEST(GeoIPZones, ServiceURLs) {
  struct Row {
    std::string url;
    std::string origin;  // empty: refused
    std::string prefix;
  };
  const std::vector<Row> rows = {
      {"https://www.example.net", "https://www.example.net", ""},
      {"https://10.30.1.2:8443/", "https://10.30.1.2:8443", ""},
      {"HTTPS://zones.example/mirror/", "https://zones.example", "/mirror"},
      {"http://www.example.net", "", ""},
      {"ftp://www.example.net", "", ""},
      {"www.example.net", "", ""},
      {"https://", "", ""},
      {"https://user@www.example.net", "", ""},
      {"https://www.example.net/?x=1", "", ""},
      {"https://www.example.net/a b", "", ""},
      {"https://www.example.net\r\nHost: x", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto u = ParseServiceURL(row.url);
    if (row.origin.empty()) {
      ASSERT_FALSE(u);
      EXPECT_THAT(u.error().Message(), StartsWith("invalid zone service URL"));
      continue;
    }
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->origin, row.origin);
    EXPECT_EQ(u->prefix, row.prefix);
  }
  // An http setting never reaches the network.
  HttpsZoneSource plain({.base_url = "http://127.0.0.1:1", .ca_bundle = {}});
  // The message tells where the fetch ended: a connection attempt to the local port would give a
  // different error from the one for an unusable URL.
  auto r = plain.Fetch("gr", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("invalid zone service URL"));
}

// --- The scheduler ----------------------------------------------------------------

TEST(GeoIPScheduler, DelayRules) {
  // A fixed instant stands in for the clock, so the delays can be compared to the nanosecond.
  const core::Time now = core::Time::FromUnix(1'750'000'000);
  struct Row {
    std::string name;
    core::Time last;
    std::int64_t hours;
    std::chrono::nanoseconds delay;
  };
  // The delay is last + interval - now: 23 hours ago with 24 hours gives 1 h. Ten seconds replace
  // it once it is zero or negative, while 1 ns left stays 1 ns. The cap of 24 * 366 * 100 = 878400
  // hours is about 3.2e18 ns, which fits a signed 64-bit count.
  const std::vector<Row> rows = {
      {"never refreshed", core::Time(), 24, 60s},
      {"never refreshed, whatever the interval", core::Time(), 1, 60s},
      {"due in an hour", now.Add(-23h), 24, 1h},
      {"due in 1 ns", now.Add(-24h + 1ns), 24, 1ns},
      {"due right now", now.Add(-24h), 24, 10s},
      {"overdue", now.Add(-25h), 24, 10s},
      {"an interval of a week", now.Add(-24h), 168, 144h},
      {"a last refresh in the future waits for it plus the interval", now.Add(1h), 1, 2h},
      {"a huge interval stays within the clock", now, std::numeric_limits<std::int64_t>::max(),
       std::chrono::hours(24LL * 366 * 100)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SchedulerDelay(row.last, row.hours, now).count(), row.delay.count());
  }
}

// Takes the timer through replacing, re-arming from its callback, disarming and stopping. The
// callback records its running number, so the final list shows which arms led to a call.
TEST(GeoIPScheduler, OneShotTimer) {
  std::mutex mu;
  std::vector<int> fired;
  std::atomic<int> n{0};
  // Declared before it is assigned because the callback refers to it, and after the mutex, list
  // and counter, so that it is destroyed before the things its callback uses.
  std::unique_ptr<OneShotTimer> timer;
  timer = std::make_unique<OneShotTimer>([&] {
    std::lock_guard lock(mu);
    fired.push_back(++n);
    // Re-arms on the first call alone. Without the condition the zero delay would keep the
    // callback firing.
    if (n == 1) {
      timer->Arm(0s);  // re-armed from its own call
    }
  });
  timer->Arm(1h);
  timer->Arm(0s);  // replaces the pending call
  ASSERT_TRUE(testutil::Eventually([&] { return n.load() == 2; }));
  // The counter reaches 2 inside the callback, which may still be running here. The check thus
  // relies on the timer counting as unarmed from the moment its callback starts.
  EXPECT_FALSE(OneShotTimerTestAccess::Armed(*timer));

  timer->Arm(1h);
  EXPECT_TRUE(OneShotTimerTestAccess::Armed(*timer));
  timer->Disarm();
  EXPECT_FALSE(OneShotTimerTestAccess::Armed(*timer));
  timer->Arm(1h);
  // Stopping does not wait out the hour, and nothing fires after it.
  timer->Stop();
  // Arming after Stop must be ignored. If it were accepted, the zero delay would add a third entry
  // to the list.
  timer->Arm(0s);
  EXPECT_FALSE(OneShotTimerTestAccess::Armed(*timer));
  // Destroying the timer before the list is read leaves no callback that could still append to it.
  timer.reset();
  std::lock_guard lock(mu);
  EXPECT_THAT(fired, ElementsAre(1, 2));
}

}  // namespace
}  // namespace quenzo::firewall
