/*
 * Runs the GeoIP code from its country table, zone parser and timer up to the manager and the
 * firewall built on it. The manager tests share a fixture that supplies a temporary folder, a fake
 * zone service, a recording command runner and a clock the test sets. A test usually writes
 * settings and zone files, starts a manager, waits for its start-up task, acts, and then compares
 * the fetches, ipset runs, stored files and status. Start-up can itself fetch zones and load sets,
 * so many tests clear the records before the step they examine.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "firewall/firewall_test_support.h"
#include "firewall/geoip_countries.h"
#include "firewall/geoip_manager.h"
#include "firewall/geoip_timer.h"
#include "firewall/geoip_zones.h"
#include "firewall/new_firewall_manager.h"
#include "firewall/zone_source.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace quenzo::firewall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::Slurp;
using test_support::WaitFor;

// The zone service as a test plays it: an answer per code (404 for the
// others), every fetch recorded; `hold` keeps fetches waiting until released.
class FakeZones final : public ZoneSource {
 public:
  // Records the code before it waits, so a test can see that a fetch has begun while it is still
  // held. The answer is looked up after the wait, so one changed during the hold is the one
  // returned.
  core::Result<ZoneResponse> Fetch(std::string_view code, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    fetched_.emplace_back(code);
    cv_.notify_all();
    // Returns when the hold is lifted or a stop is requested, whichever comes first. The stop is
    // tested next, so a canceled fetch gives an error even if an answer is ready for its code.
    cv_.wait(lock, stop, [&] { return !hold_; });
    if (stop.stop_requested()) {
      return core::Fail(core::Error("request canceled"));
    }
    if (auto it = answers_.find(std::string(code)); it != answers_.end()) {
      return it->second;
    }
    return ZoneResponse{.status = 404, .body = {}};
  }

  // Replaces an earlier answer for the code and always uses status 200. Codes are matched as
  // given, and the manager asks in lower case, so "gr" is the key to use.
  void Serve(const std::string& code, std::string body) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(code, ZoneResponse{.status = 200, .body = std::move(body)});
  }
  // Takes a whole result, so a test can play another status or a transport failure that brings no
  // response.
  void Answer(const std::string& code, core::Result<ZoneResponse> answer) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(code, std::move(answer));
  }
  // The lock is released before the waiters are woken, so they can take the mutex at once. A
  // change to true affects fetches that have not yet passed the wait.
  void Hold(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  // Returns a copy made under the lock, because a refresh may append from another thread while the
  // test polls.
  std::vector<std::string> Fetched() const {
    std::lock_guard lock(mu_);
    return fetched_;
  }
  // Forgets the recorded fetches but keeps the answers and the hold.
  void Clear() {
    std::lock_guard lock(mu_);
    fetched_.clear();
  }

 private:
  // Guards the answers, the record and the hold flag; mutable so that the const Fetched() can lock
  // it.
  mutable std::mutex mu_;
  // The _any variant is needed because the plain std::condition_variable has no wait that takes a
  // stop token.
  std::condition_variable_any cv_;
  std::map<std::string, core::Result<ZoneResponse>> answers_;
  std::vector<std::string> fetched_;
  bool hold_ = false;
};

// Holds two usable networks among comments, a blank line, stray blanks and a carriage return.
// Counts taken from it must be 2, while comparisons of the stored file need these exact bytes.
constexpr const char* kGRZone = "# Greece\n\n10.10.1.0/24\n  192.0.2.0/25  \r\n# end\n";

class GeoIPTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::GetLogger(); }

  // Builds a manager on the fixture's folder, runner, zone service and clock, then waits for the
  // start-up task, so its fetches and set loads are finished before the test looks. The clock
  // callback holds this fixture's address, so the manager must not outlive it.
  std::unique_ptr<GeoIPManager> Start() {
    auto m = std::make_unique<GeoIPManager>(
        runner_, GeoIPOptions{.folder = folder_, .source = zones_, .now = [this] { return Now(); }});
    m->WaitForStartupTask();
    return m;
  }

  // The time is kept as nanoseconds in an atomic because the manager's background work reads the
  // clock while a test may move it.
  core::Time Now() const { return core::Time::FromUnixNanos(now_.load()).Local(); }
  void SetNow(const core::Time& t) { now_ = t.UnixNanos(); }

  // Puts a zone in the cache without a fetch. The name must be in lower case, as the manager looks
  // for files such as gr.zone.
  void WriteZone(const std::string& lower, const std::string& text) {
    ASSERT_TRUE(host::WriteFileAtomic(folder_ / "zones" / (lower + ".zone"), text, 0644));
  }
  void WriteConfig(const std::string& text) { ASSERT_TRUE(host::WriteFileAtomic(Config(), text, 0644)); }
  fs::path Config() const { return folder_ / "config.json"; }
  core::json::Value StoredConfig() const {
    auto v = core::json::Parse(Slurp(Config()));
    return v ? *v : core::json::Value();
  }

  // The ipset runs as lines, each followed by " < " and its input.
  std::vector<std::string> IpsetRuns() const {
    std::vector<std::string> out;
    for (const auto& c : runner_.Calls()) {
      if (c.program == "ipset") {
        // Joins command line and input into one string, so a single matcher covers both the
        // command and the script fed to it. A run without input has no " < " part.
        out.push_back(host::FakeRunner::Line(c) + (c.input ? " < " + *c.input : ""));
      }
    }
    return out;
  }

  // Keeps the order of the list it is given, so callers can check the listing order and the
  // enabled state together.
  static std::vector<std::string> Codes(const std::vector<GeoCountryInfo>& list, bool enabled) {
    std::vector<std::string> out;
    for (const auto& c : list) {
      if (c.enabled == enabled) {
        out.push_back(c.code);
      }
    }
    return out;
  }

  // Must precede folder_, whose initializer uses its path; members are initialized in order of
  // declaration.
  testutil::TempDir dir_{"quenzo-geoip"};
  fs::path folder_ = dir_.path() / "geoip";
  host::FakeRunner runner_;
  std::shared_ptr<FakeZones> zones_ = std::make_shared<FakeZones>();
  // Starts at a fixed instant and moves only through SetNow, so times stamped from it can be
  // compared exactly.
  std::atomic<std::int64_t> now_{core::Time::FromUnix(1'750'000'000).UnixNanos()};
};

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
  std::map<std::string, std::string> want;
  for (const auto& [continent, codes] : by_continent) {
    // Every third character is a separator, also across the broken literals, which is why those
    // end in a space.
    for (std::size_t i = 0; i < codes.size(); i += 3) {
      want[codes.substr(i, 2)] = continent;
    }
  }
  // Guards the expected data itself: a repeated code would leave fewer than 249 keys.
  ASSERT_EQ(want.size(), 249U);

  std::string previous;
  for (const CountryRow& row : StandardISOCountries) {
    SCOPED_TRACE(std::string(row.code));
    EXPECT_GT(std::string(row.code), previous);  // ascending, no repeats
    previous = std::string(row.code);
    // A row whose code is missing from the lists meets an empty continent here, which makes the
    // comparison fail.
    EXPECT_EQ(want[std::string(row.code)], row.continent);
    ASSERT_FALSE(row.name.empty());
    for (char c : row.name) {
      EXPECT_TRUE(c >= ' ' && c <= '~') << row.name;  // plain ASCII
    }
    // Pointer equality shows that the look-up leads to this very row.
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
  auto list = [](std::string_view word) {
    auto m = PresetMembers(word);
    return std::vector<std::string>(m.begin(), m.end());
  };
  // ElementsAreArray is sensitive to order, so this pins the sequence of the 27 members as well as
  // the membership.
  EXPECT_THAT(list("EU"),
              ElementsAreArray({"AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "GR", "HU", "IE",
                                "IT", "LV", "LT", "LU", "MT", "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE"}));
  EXPECT_THAT(list("BALKANS"),
              ElementsAreArray({"GR", "CY", "AL", "BG", "RO", "RS", "MK", "ME", "BA", "HR", "SI", "TR"}));
  EXPECT_THAT(list("HIGHRISK"), ElementsAreArray({"CN", "RU", "IR", "KP", "BY"}));
  EXPECT_EQ(list("BLOCKLIST"), list("HIGHRISK"));
  // Makes sure that each preset member has a row in the table, since a code without one could not
  // be looked up.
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
    // Reusing one path makes the removal below necessary: the row without a file has to find none.
    const fs::path p = dir.path() / "z.zone";
    (void)host::RemoveFile(p);
    if (row.content) {
      ASSERT_TRUE(host::WriteFileAtomic(p, *row.content, 0644));
    }
    ZoneLineCount n = CountLines(p);
    // Checked for failing rows too, since the count gathered before an overlong line is part of
    // the result: 2 in the last row.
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
    // An empty origin marks a URL that must be refused; such a row has no parts to compare.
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
  // The default stop token never asks for a stop, so the error can only come from the fetch
  // itself, and its prefix is the one ParseServiceURL gives.
  auto r = plain.Fetch("gr", {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("invalid zone service URL"));
}

// --- The scheduler ----------------------------------------------------------------

TEST(GeoIPScheduler, DelayRules) {
  const core::Time now = core::Time::FromUnix(1'750'000'000);
  struct Row {
    std::string name;
    core::Time last;
    std::int64_t hours;
    std::chrono::nanoseconds delay;
  };
  // Three cases meet here: no earlier refresh gives 60 s, a time already reached gives 10 s, and
  // anything later gives the exact remainder. A week's interval with a refresh a day ago leaves
  // 168 - 24 = 144 h, and a last refresh one hour ahead gives 1 + 1 = 2 h.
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

TEST(GeoIPScheduler, OneShotTimer) {
  std::mutex mu;
  std::vector<int> fired;
  std::atomic<int> n{0};
  // The callback refers to this pointer, so it has to exist before the timer is made. As the last
  // of the locals it is also destroyed first.
  std::unique_ptr<OneShotTimer> timer;
  timer = std::make_unique<OneShotTimer>([&] {
    std::lock_guard lock(mu);
    fired.push_back(++n);
    if (n == 1) {
      timer->Arm(0s);  // re-armed from its own call
    }
  });
  timer->Arm(1h);
  timer->Arm(0s);  // replaces the pending call
  // Two calls are expected from three arms: the hour is replaced by the zero delay, which fires
  // and re-arms once from inside the callback.
  ASSERT_TRUE(WaitFor([&] { return n.load() == 2; }));
  EXPECT_FALSE(timer->Armed());

  timer->Arm(1h);
  EXPECT_TRUE(timer->Armed());
  timer->Disarm();
  EXPECT_FALSE(timer->Armed());
  timer->Arm(1h);
  // Stopping does not wait out the hour, and nothing fires after it.
  timer->Stop();
  timer->Arm(0s);
  EXPECT_FALSE(timer->Armed());
  // Ends the timer before the list is read. The three arms for an hour must have left no entry.
  timer.reset();
  std::lock_guard lock(mu);
  EXPECT_THAT(fired, ElementsAre(1, 2));
}

// --- Settings ---------------------------------------------------------------------

TEST_F(GeoIPTest, ConfigLoadsOverTheDefaults) {
  struct Row {
    std::string name;
    std::optional<std::string> file;  // nullopt: none
    std::vector<std::string> enabled;
    bool auto_update;
    std::int64_t interval;
    std::vector<std::string> listed;  // enabled_countries of the status
    bool kept_aside;
  };
  // A file is laid over the defaults member by member. The status repeats the list as the file has
  // it, while the enabled countries are the codes the table knows: ["de","at","XX","g1"] enables
  // just AT and DE. An interval of 0 or less becomes 24.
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
    // Clears what the previous row left, above all a set-aside copy that would otherwise be taken
    // for this row's.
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
    // Counts the enabled countries and not the entries in the file: 2, not 4, for the row with
    // unknown codes.
    EXPECT_EQ(s.enabled_count, static_cast<std::int64_t>(row.enabled.size()));

    // The next save writes what is enabled, sorted, and keeps a damaged
    // file's bytes aside.
    ASSERT_TRUE(m->SetConfig(row.auto_update, row.interval));
    // The save normalizes the list: the row that began as ["de","at","XX","g1"] is stored as
    // ["AT","DE"]. Rows with one wrong type keep their other members here too.
    EXPECT_EQ(StoredConfig()["enabled_countries"], core::json::Value(row.enabled));
    // The copy's name has a varying end, so the folder is searched by prefix. Its bytes must equal
    // the original file, since the save has replaced config.json.
    bool aside = false;
    for (const auto& e : fs::directory_iterator(folder_)) {
      if (e.path().filename().native().starts_with("config.json.bad-")) {
        aside = true;
        EXPECT_EQ(Slurp(e.path()), *row.file);
      }
    }
    EXPECT_EQ(aside, row.kept_aside);
  }
}

// With no settings file GR is enabled by default, and with no cached zone the start-up task has to
// fetch it. That fetch dates the country but does not count as a refresh, so the overall
// last_updated stays zero and the timer takes the 60-second delay of a first refresh.
TEST_F(GeoIPTest, FirstStartFetchesGreeceAndArmsTheTimerForAMinute) {
  zones_->Serve("gr", kGRZone);
  auto m = Start();
  EXPECT_THAT(zones_->Fetched(), ElementsAre("gr"));
  EXPECT_EQ(Slurp(folder_ / "zones" / "gr.zone"), kGRZone);

  GeoIPStatus s = m->Status();
  EXPECT_TRUE(s.auto_update);
  EXPECT_EQ(s.interval_hours, 24);
  EXPECT_TRUE(s.last_updated.IsZero());
  EXPECT_EQ(s.next_update, Now().Add(60s));
  EXPECT_EQ(s.enabled_count, 1);
  EXPECT_EQ(s.total_subnets, 2);
  EXPECT_FALSE(s.is_updating);
  // The status object as the summary and the API read it.
  core::json::Value v = m->GetStatus();
  EXPECT_EQ(v["enabled_count"], 1);
  EXPECT_EQ(v["total_subnets"], 2);
  // The zero time is written out as year 1 and not left out, so a reader of the JSON can always
  // parse the member.
  EXPECT_EQ(v["last_updated"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(v["enabled_countries"], core::json::Value({"GR"}));

  GeoCountryInfo gr = m->ListCountries().front();
  EXPECT_EQ(gr.code, "GR");
  EXPECT_EQ(gr.subnet_count, 2);
  // Equal to the test's clock, because the zone was fetched in this run and stamped with the
  // manager's own time.
  EXPECT_EQ(gr.last_updated, Now());
  EXPECT_EQ(gr.ipset_name, "nv_geo_GR");
  EXPECT_THAT(IpsetRuns(), ElementsAre(StartsWith("ipset restore < create nv_geo_GR-new hash:net")));

  // A restart dates the cached zone by its file and loads it without a fetch.
  m.reset();
  // Emptied together with the runner's record, so what follows shows the second start alone.
  zones_->Clear();
  runner_.ClearCalls();
  m = Start();
  EXPECT_THAT(zones_->Fetched(), IsEmpty());
  gr = m->ListCountries().front();
  EXPECT_EQ(gr.subnet_count, 2);
  // The date now comes from the file system, which does not follow the test's clock, so it can
  // only be checked for being set.
  EXPECT_FALSE(gr.last_updated.IsZero());
  EXPECT_THAT(IpsetRuns(), ElementsAre(StartsWith("ipset restore < create nv_geo_GR-new hash:net")));
}

TEST_F(GeoIPTest, SetConfigAndTheTimer) {
  zones_->Serve("gr", kGRZone);
  const core::Time start = Now();
  // A last refresh 23 hours back with the default interval of 24 hours leaves one hour until the
  // next.
  WriteConfig(core::Sprintf(R"({"last_updated":"%s"})", start.Add(-23h).FormatRFC3339()));
  auto m = Start();
  EXPECT_EQ(m->Status().next_update, start.Add(1h));

  // Off: the interval is stored as 24 and next_update keeps its value.
  SetNow(start.Add(5min));
  // An interval of 0 is replaced by the default of 24 before it is stored, even while auto-update
  // is switched off.
  ASSERT_TRUE(m->SetConfig(false, 0));
  EXPECT_EQ(m->Status().interval_hours, 24);
  EXPECT_EQ(StoredConfig()["interval_hours"], 24);
  EXPECT_EQ(StoredConfig()["auto_update"], false);
  EXPECT_EQ(m->Status().next_update, start.Add(1h));

  // On again with the last refresh older than the interval: ten seconds.
  SetNow(start.Add(2h));
  ASSERT_TRUE(m->SetConfig(true, 1));
  // The last refresh at start - 23h plus one hour is long past at start + 2h, so the delay becomes
  // the ten seconds of an overdue refresh.
  EXPECT_EQ(m->Status().next_update, start.Add(2h + 10s));

  // Due in 50 ms: the timer fires, the refresh fetches the enabled countries,
  // stamps the time and re-arms for the whole interval.
  zones_->Clear();
  // The last refresh was at start - 23h, so with an interval of 1 h the next is due at start -
  // 22h. Setting the clock 50 ms before that makes the manager arm a real timer of 50 ms.
  const core::Time refreshed = start.Add(-22h - 50ms);  // 50 ms before last + 1 h
  SetNow(refreshed);
  ASSERT_TRUE(m->SetConfig(true, 1));
  // Waits for both signs, since the new time alone does not show that the refresh has finished.
  // The test's clock stands still, so the stamp equals the instant set above.
  ASSERT_TRUE(WaitFor([&] { return m->Status().last_updated == refreshed && !m->Status().is_updating; }));
  EXPECT_THAT(zones_->Fetched(), ElementsAre("gr"));
  // The full interval counts from the new stamp, which shows that the timer was armed again after
  // the refresh.
  EXPECT_EQ(m->Status().next_update, refreshed.Add(1h));
  EXPECT_EQ(StoredConfig()["last_updated"], refreshed.FormatRFC3339());
}

TEST_F(GeoIPTest, AFailedSettingsWriteChangesNothing) {
  auto m = Start();
  // A folder where config.json should be: every write fails.
  ASSERT_TRUE(host::MakeFolder(Config(), 0755));
  // The new values may take effect only once they are stored, so the status below must still show
  // the old ones.
  auto r = m->SetConfig(false, 6);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("failed to save GeoIP settings: "));
  EXPECT_TRUE(m->Status().auto_update);
  EXPECT_EQ(m->Status().interval_hours, 24);

  // The save comes before any fetch, so the failed write leaves DE disabled and the service is not
  // asked for its zone.
  r = m->ToggleCountry("de", true);
  ASSERT_FALSE(r);
  EXPECT_THAT(Codes(m->ListCountries(), true), ElementsAre("GR"));
  EXPECT_THAT(zones_->Fetched(), ElementsAre("gr"));  // the start-up task's only
}

// --- Countries ----------------------------------------------------------------------

TEST_F(GeoIPTest, ListCountriesOrder) {
  struct Row {
    std::string name;
    std::string enabled;  // enabled_countries of the file
    std::vector<std::string> first;
  };
  // GR leads its own group, enabled or disabled, and the others follow by name. That is why AX
  // (Aland Islands) precedes AL (Albania), although its code is the larger.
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
    // The listing covers the whole table whatever is enabled; the settings change the order and
    // the flags.
    ASSERT_EQ(list.size(), 249U);
    // Takes as many leading codes as the row names; the remaining order is left unchecked.
    std::vector<std::string> first;
    for (std::size_t i = 0; i < row.first.size(); ++i) {
      first.push_back(list[i].code);
    }
    EXPECT_EQ(first, row.first);
  }
}

// Follows a country through enabling with and without a cached zone, a failed fetch, and
// disabling. Nothing is enabled at first, so the start-up task leaves no fetch or ipset run to
// filter out.
TEST_F(GeoIPTest, ToggleCountry) {
  WriteConfig(R"({"enabled_countries":[]})");
  WriteZone("de", "10.2.0.0/16\n");
  zones_->Serve("fr", "10.3.0.0/16\n10.4.0.0/16\n");
  auto m = Start();

  auto r = m->ToggleCountry("xx", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "country \"XX\" not found");
  EXPECT_TRUE(r.error().Is(core::ErrorKind::kNotFound));

  // A cached zone is loaded without a fetch.
  ASSERT_TRUE(m->ToggleCountry("de", true));
  EXPECT_THAT(zones_->Fetched(), IsEmpty());
  // The set is built under a "-new" name and then swapped in, so the live set is not seen half
  // filled. The final destroy removes the old contents, which bear the temporary name after the
  // swap.
  EXPECT_THAT(IpsetRuns(), ElementsAre("ipset restore < create nv_geo_DE-new hash:net family inet hashsize 1024 "
                                       "maxelem 262144 -exist\nflush nv_geo_DE-new\nadd nv_geo_DE-new 10.2.0.0/16 "
                                       "-exist\nswap nv_geo_DE-new nv_geo_DE\ndestroy nv_geo_DE-new\n"));
  EXPECT_EQ(StoredConfig()["enabled_countries"], core::json::Value({"DE"}));

  // Without a zone, the zone is fetched and the set loaded.
  runner_.ClearCalls();
  // The mixed case is deliberate: the same code is asked for as "fr", while the set and the
  // settings use "FR".
  ASSERT_TRUE(m->ToggleCountry("Fr", true));
  EXPECT_THAT(zones_->Fetched(), ElementsAre("fr"));
  EXPECT_THAT(IpsetRuns(),
              ElementsAre(HasSubstr("add nv_geo_FR-new 10.4.0.0/16 -exist\nswap nv_geo_FR-new nv_geo_FR")));
  EXPECT_EQ(StoredConfig()["enabled_countries"], core::json::Value({"DE", "FR"}));

  // A failed fetch is the error; the country stays enabled.
  r = m->ToggleCountry("it", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ipdeny returned HTTP 404 for IT");
  // The choice is kept although the fetch failed, so the country is still on the list of those to
  // load. The order is France, Germany, Italy.
  EXPECT_THAT(Codes(m->ListCountries(), true), ElementsAre("FR", "DE", "IT"));  // by name

  // Disabling flushes and destroys the set, whatever ipset says, and keeps
  // the zone and its count.
  runner_.ClearCalls();
  // Scripts the refusal ipset gives for a set that a rule still refers to. The toggle must succeed
  // all the same.
  runner_.Expect("ipset", {"destroy"})
      .Returns("ipset v7.17: Set cannot be destroyed: it is in use by a kernel component\n", 1);
  ASSERT_TRUE(m->ToggleCountry("FR", false));
  // Flushing comes first, so a set that cannot be destroyed is at least left empty.
  EXPECT_THAT(IpsetRuns(), ElementsAre("ipset flush nv_geo_FR", "ipset destroy nv_geo_FR"));
  EXPECT_TRUE(fs::exists(folder_ / "zones" / "fr.zone"));
  auto list = m->ListCountries();
  auto fr = std::find_if(list.begin(), list.end(), [](const auto& c) { return c.code == "FR"; });
  EXPECT_FALSE(fr->enabled);
  // The count belongs to the cached zone and not to the set, so it survives the disabling.
  EXPECT_EQ(fr->subnet_count, 2);
  // IT is stored as enabled too, which shows that its failed fetch did not undo the save.
  EXPECT_EQ(StoredConfig()["enabled_countries"], core::json::Value({"DE", "IT"}));
}

TEST_F(GeoIPTest, BatchToggle) {
  struct Row {
    std::string name;
    std::string preset;
    bool enable;
    std::vector<std::string> codes;
    std::vector<std::string> enabled;  // afterwards, by code
  };
  // The preset decides first, in either case of letters, and the codes matter only if it names no
  // known selection. "custom" with {"fr","XX","1"} therefore adds FR alone, and "none" ignores its
  // FR. Turning BALKANS off removes GR but not DE, which is not a member.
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
    WriteConfig(R"({"enabled_countries":["DE","GR"]})");
    auto m = Start();
    // The start-up task has already loaded or fetched for DE and GR; its traces must go before the
    // check for no commands below.
    runner_.ClearCalls();
    zones_->Clear();
    ASSERT_TRUE(m->BatchToggle(row.preset, row.enable, row.codes));
    auto enabled = Codes(m->ListCountries(), true);
    // The listing is ordered by name with GR in front, so it is sorted to match the expected
    // codes.
    std::sort(enabled.begin(), enabled.end());
    EXPECT_EQ(enabled, row.enabled);
    // If the selection did not change, the sets must be left alone too, so no command may have
    // run.
    if (row.enabled == std::vector<std::string>{"DE", "GR"}) {
      EXPECT_THAT(runner_.Calls(), IsEmpty());
    }
  }

  WriteConfig(R"({"enabled_countries":[]})");
  auto m = Start();
  // No zone is served for these countries, and the batch still succeeds: enabling does not depend
  // on the zones being available.
  ASSERT_TRUE(m->BatchToggle("ALL", true, {}));
  EXPECT_EQ(m->Status().enabled_count, 249);
  EXPECT_EQ(StoredConfig()["enabled_countries"].size(), 249U);
}

// --- Zones and sets -----------------------------------------------------------------

TEST_F(GeoIPTest, SyncCountryZoneKeepsTheOldZoneOnEveryFault) {
  WriteZone("gr", kGRZone);
  auto m = Start();
  // Taken as the reference after start-up, when the cached zone has been counted. The whole entry
  // is compared later, so a changed date would show as well as a changed count.
  const auto before = m->ListCountries().front();
  ASSERT_EQ(before.subnet_count, 2);

  struct Row {
    std::string name;
    core::Result<ZoneResponse> answer;
    std::string error;
  };
  // Each answer fails at a different stage: the status, the transport or the contents. The message
  // names the country in upper case, and for bad contents the first offending line.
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
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    runner_.ClearCalls();
    // Replaces the previous row's answer for the same code.
    zones_->Answer("gr", row.answer);
    auto n = m->SyncCountryZone("gr");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), row.error);
    // The old file must survive byte for byte, so the new body has to be checked before it may
    // replace the zone.
    EXPECT_EQ(Slurp(folder_ / "zones" / "gr.zone"), kGRZone);
    EXPECT_EQ(m->ListCountries().front(), before);
    // With the stored zone unchanged there is nothing new to load, and the live set stays as it
    // is.
    EXPECT_THAT(runner_.Calls(), IsEmpty());
  }
  // Nothing but the zone is left in the folder.
  std::vector<std::string> files;
  // Lists the folder to show that no temporary or partial file remains from the refused answers.
  for (const auto& e : fs::directory_iterator(folder_ / "zones")) {
    files.push_back(e.path().filename());
  }
  EXPECT_THAT(files, ElementsAre("gr.zone"));

  // A code that is not two letters never reaches the service.
  zones_->Clear();
  // The code becomes part of a file name, so "../x" has to be refused as firmly as a wrong length
  // or a digit.
  for (const char* bad : {"g", "g1", "gre", "../x", ""}) {
    auto n = m->SyncCountryZone(bad);
    ASSERT_FALSE(n) << bad;
    EXPECT_THAT(n.error().Message(), StartsWith("invalid country code"));
  }
  EXPECT_THAT(zones_->Fetched(), IsEmpty());
}

TEST_F(GeoIPTest, SyncCountryZoneStoresCountsAndLoads) {
  WriteConfig(R"({"enabled_countries":["GR"]})");
  WriteZone("gr", "10.9.0.0/16\n");
  auto m = Start();
  runner_.ClearCalls();

  const std::string body = "# new\n10.10.1.0/24\n\n10.20.0.0/16\n10.30.0.0/16\n";
  zones_->Serve("gr", body);
  // Moves the clock on from the start-up, so the date checked below can only come from this sync.
  SetNow(Now().Add(1h));
  auto n = m->SyncCountryZone("GR");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(Slurp(folder_ / "zones" / "gr.zone"), body);  // as delivered
  GeoCountryInfo gr = m->ListCountries().front();
  EXPECT_EQ(gr.subnet_count, 3);
  EXPECT_EQ(gr.last_updated, Now());
  // A limit of 0 stands for the default of 100, so the three networks are returned in full.
  EXPECT_THAT(m->GetCountrySubnets("gr", 0), ElementsAre("10.10.1.0/24", "10.20.0.0/16", "10.30.0.0/16"));
  EXPECT_THAT(IpsetRuns(), ElementsAre(AllOf(HasSubstr("add nv_geo_GR-new 10.10.1.0/24 -exist\nadd nv_geo_GR-new "
                                                       "10.20.0.0/16 -exist\nadd nv_geo_GR-new 10.30.0.0/16 -exist\n"),
                                             Not(HasSubstr("10.9.0.0")))));

  // A set that fails to load is the error, though the zone is stored.
  runner_.Expect("ipset", {"restore"})
      .Returns("ipset v7.17: Error in line 3: Hash is full, cannot add more elements\n", 1)
      .Once();
  // The same body is delivered again; only the load fails this time, so the error is ipset's and
  // not a refusal of the zone.
  n = m->SyncCountryZone("gr");
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().Message(),
              StartsWith("ipset restore failed for GR: ipset v7.17: Error in line 3: Hash is full"));

  // A disabled country's zone is stored and counted, its set left alone; a
  // code the table lacks only stores its zone.
  ASSERT_TRUE(m->ToggleCountry("gr", false));
  // Drops the flush and destroy that disabling GR has just caused.
  runner_.ClearCalls();
  zones_->Serve("zz", "10.99.0.0/16\n");
  // The fallback of -1 cannot be a count, so a failed sync is not mistaken for a number of
  // networks.
  EXPECT_EQ(m->SyncCountryZone("gr").value_or(-1), 3);
  EXPECT_EQ(m->SyncCountryZone("zz").value_or(-1), 1);
  EXPECT_THAT(runner_.Calls(), IsEmpty());
  EXPECT_EQ(Slurp(folder_ / "zones" / "zz.zone"), "10.99.0.0/16\n");
}

TEST_F(GeoIPTest, ASetIsLoadedThroughItsTwin) {
  WriteConfig(R"({"enabled_countries":[]})");
  WriteZone("gr", kGRZone);
  auto m = Start();
  const std::string payload =
      "create nv_geo_GR-new hash:net family inet hashsize 1024 maxelem 262144 -exist\n"
      "flush nv_geo_GR-new\n"
      "add nv_geo_GR-new 10.10.1.0/24 -exist\n"
      "add nv_geo_GR-new 192.0.2.0/25 -exist\n"
      "swap nv_geo_GR-new nv_geo_GR\n"
      "destroy nv_geo_GR-new\n";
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
      // Left unscripted when the row has no output, in which case the restore succeeds.
      runner_.Expect("ipset", {"restore"}).Returns(row.output, 1).Once();
    }
    runner_.Expect("ipset", {"rename"}).Returns(row.rename_output, row.rename_status).Once();
    // GR is not enabled in this test: loading a set on request does not depend on that setting.
    auto r = m->ApplyCountryIPSet("gr");
    EXPECT_EQ(IpsetRuns(), row.runs);
    if (row.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      // The message quotes the restore even where the rename failed as well, since the restore's
      // output holds the first cause.
      EXPECT_EQ(r.error().Message(), row.error);
    }
  }

  // A missing or damaged zone file runs nothing.
  runner_.ClearCalls();
  // DE has no cached zone, and applying does not fetch one: the error is that of opening the file.
  auto r = m->ApplyCountryIPSet("de");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), AllOf(StartsWith("open "), HasSubstr("de.zone: No such file or directory")));
  // The first line is valid, but the extra word on the second refuses the file as a whole, so it
  // never reaches ipset's input.
  WriteZone("fr", "10.0.0.0/8\n10.1.0.0/16 -exist\n");
  r = m->ApplyCountryIPSet("fr");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("line 2: \"10.1.0.0/16 -exist\" is not an IPv4 network"));
  EXPECT_THAT(runner_.Calls(), IsEmpty());
}

TEST_F(GeoIPTest, EnsureCountryOrPreset) {
  WriteConfig(R"({"enabled_countries":[]})");
  WriteZone("at", "10.1.0.0/16\n");
  WriteZone("gr", kGRZone);
  zones_->Serve("de", "10.2.0.0/16\n# DE\n10.3.0.0/16\n");
  auto m = Start();

  // Nothing to do.
  for (const char* empty : {"", "!", "geo:", "geo_", " "}) {
    // Without the negation and the "geo:" or "geo_" prefix nothing is left of these words, which
    // counts as success and not as a bad code.
    EXPECT_TRUE(m->EnsureCountryOrPreset(empty)) << empty;
  }
  EXPECT_THAT(runner_.Calls(), IsEmpty());
  auto bad = m->EnsureCountryOrPreset("g1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(core::ErrorKind::kInvalid));

  // A preset: missing members are fetched; the set holds the members that
  // have zones; no member is enabled.
  ASSERT_TRUE(m->EnsureCountryOrPreset("eu"));
  // The preset has 27 members, and the zones of AT and GR are cached, so 27 - 2 = 25 are asked
  // for. Only DE is served; the 404 answers for the others do not fail the call.
  EXPECT_EQ(zones_->Fetched().size(), 25U);  // all but AT and GR
  auto runs = IpsetRuns();
  ASSERT_EQ(runs.size(), 1U);
  // One set holds the networks of the three members that have a zone: one from AT and two each
  // from DE and GR.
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
  // None of these five countries has a zone here, yet the set is still built, so a rule that names
  // it has something to refer to.
  ASSERT_TRUE(m->EnsureCountryOrPreset("HIGHRISK"));
  ASSERT_TRUE(m->EnsureCountryOrPreset("geo:blocklist"));
  EXPECT_THAT(IpsetRuns(), ElementsAre(HasSubstr("swap nv_geo_HIGHRISK-new nv_geo_HIGHRISK\n"),
                                       HasSubstr("swap nv_geo_BLOCKLIST-new nv_geo_BLOCKLIST\n")));

  // A negated country with the prefix is loaded, but enabled and stored
  // only once the rule is kept; a refused rule's new set goes again.
  runner_.ClearCalls();
  zones_->Clear();
  // The value in the result tells whether the set was newly made. Here the scripted restore
  // succeeds, swap included, so an older set existed and the value is false.
  auto made = m->EnsureCountryOrPreset("!geo:gr");
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);  // the swap went through: the set was there
  EXPECT_THAT(zones_->Fetched(), IsEmpty());
  EXPECT_THAT(IpsetRuns(), ElementsAre(HasSubstr("swap nv_geo_GR-new nv_geo_GR\n")));
  EXPECT_THAT(Codes(m->ListCountries(), true), IsEmpty());
  EXPECT_EQ(StoredConfig()["enabled_countries"], core::json::Value::array());
  // Only the plain country is enabled by this: the preset and the unknown word are passed over
  // without an error.
  m->KeepForRules({"!geo:gr", "eu", "nonsense"});
  EXPECT_THAT(Codes(m->ListCountries(), true), ElementsAre("GR"));
  EXPECT_EQ(StoredConfig()["enabled_countries"], core::json::Value({"GR"}));
  runner_.ClearCalls();
  // Takes the same spellings as rules do, for countries and presets alike, and removes the sets
  // without touching what is enabled.
  m->DropSets({"geo_at", "EU"});
  EXPECT_THAT(IpsetRuns(), ElementsAre("ipset flush nv_geo_AT", "ipset destroy nv_geo_AT", "ipset flush nv_geo_EU",
                                       "ipset destroy nv_geo_EU"));

  // A country whose zone cannot be fetched: the error, and not enabled.
  auto r = m->EnsureCountryOrPreset("geo_it");
  // Unlike ToggleCountry, which keeps a country enabled after a failed fetch, this leaves IT out,
  // because enabling waits for KeepForRules.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ipdeny returned HTTP 404 for IT");
  EXPECT_THAT(Codes(m->ListCountries(), true), ElementsAre("GR"));
}

TEST_F(GeoIPTest, UpdateNowRunsOneRefreshAtATime) {
  WriteConfig(R"({"enabled_countries":["GR","DE"]})");
  WriteZone("gr", kGRZone);
  WriteZone("de", "10.2.0.0/16\n");
  auto m = Start();
  // Set after the start, which found both zones cached and needed no fetch. From here on a refresh
  // stops at its first fetch.
  zones_->Hold(true);
  ASSERT_TRUE(m->UpdateNow());
  // UpdateNow returns while the refresh runs in the background, so the test waits until a fetch is
  // recorded and the refresh is known to be held.
  ASSERT_TRUE(WaitFor([&] { return !zones_->Fetched().empty(); }));
  EXPECT_TRUE(m->Status().is_updating);
  auto again = m->UpdateNow();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "update already in progress");
  EXPECT_TRUE(again.error().Is(core::ErrorKind::kConflict));

  // Every fetch fails (404), and the refresh still counts as done.
  SetNow(Now().Add(1h));
  zones_->Hold(false);
  ASSERT_TRUE(WaitFor([&] { return !m->Status().is_updating; }));
  // The countries are fetched in order of their codes, although the settings name GR first.
  EXPECT_THAT(zones_->Fetched(), ElementsAre("de", "gr"));
  GeoIPStatus s = m->Status();
  EXPECT_EQ(s.last_updated, Now());
  // The next refresh counts from the new stamp: now plus the default 24 hours, although no zone
  // was renewed.
  EXPECT_EQ(s.next_update, Now().Add(24h));
  EXPECT_EQ(StoredConfig()["last_updated"], Now().FormatRFC3339());
  EXPECT_EQ(Slurp(folder_ / "zones" / "gr.zone"), kGRZone);

  // The next one may start. Stopping the manager (the daemon's shutdown)
  // ends it while it is held on the network: it is not done, so it stamps
  // no time, and no refresh starts afterwards.
  const core::Time done_at = Now();
  SetNow(Now().Add(1h));
  zones_->Hold(true);
  ASSERT_TRUE(m->UpdateNow());
  // Two fetches remain on record from the first refresh, so the third entry shows that the second
  // one has started and is held.
  ASSERT_TRUE(WaitFor([&] { return zones_->Fetched().size() == 3; }));
  m->Stop();
  s = m->Status();
  EXPECT_FALSE(s.is_updating);
  // Still the earlier time: the clock was moved on an hour, so a stamp from the interrupted
  // refresh would differ.
  EXPECT_EQ(s.last_updated, done_at);
  EXPECT_EQ(StoredConfig()["last_updated"], done_at.FormatRFC3339());
  auto stopped = m->UpdateNow();
  ASSERT_FALSE(stopped);
  // A distinct kind from the conflict above, so a caller can tell a stopped manager from a busy
  // one.
  EXPECT_TRUE(stopped.error().Is(core::ErrorKind::kUnavailable));
  EXPECT_FALSE(m->Status().is_updating);
  m.reset();
}

TEST_F(GeoIPTest, GetCountrySubnets) {
  std::string big = "# many\n";
  for (int i = 0; i < 150; ++i) {
    // Numbers 0 to 149 fit an octet, which gives 150 valid networks. The blank lines between them
    // must not use up the limit.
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
  // A limit of 0 or less means 100, and a larger one is honoured up to what the zone holds, so
  // 1000 gives 150. A country without a zone and a code that is not two letters both give an empty
  // list, not an error.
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
  WriteConfig(R"({"enabled_countries":["GR"]})");
  WriteZone("gr", kGRZone);
  const fs::path fw = dir_.path() / "fw";
  // The rule excludes DE by negation, and DE is neither enabled nor cached, so applying the rule
  // has to bring its zone and set in.
  ASSERT_TRUE(host::WriteFileAtomic(fw / "filter.json",
                                    R"([{"id":"a","chain":"forward","action":"drop","src_geoip":"!geo:de"}])", 0600));
  zones_->Serve("de", "10.2.0.0/16\n10.3.0.0/16\n10.4.0.0/16\n");
  auto firewall =
      NewFirewallManager(runner_, FirewallOptions{.folder = fw, .metadata_path = (dir_.path() / "none.json").string()},
                         GeoIPOptions{.folder = folder_, .source = zones_, .now = [this] { return Now(); }});
  GeoIPManager* geo = firewall->GeoIP();
  ASSERT_NE(geo, nullptr);
  // The start-up task may still be at work when the firewall is returned; waiting makes the
  // records and counts below stable.
  geo->WaitForStartupTask();

  // The rule's country was fetched, enabled and loaded before the ruleset.
  EXPECT_THAT(Codes(geo->ListCountries(), true), ElementsAre("GR", "DE"));
  const auto lines = runner_.CallLines();
  auto at = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
  };
  // Compares positions in the record: the sets have to exist before iptables-restore reads rules
  // that match on them.
  EXPECT_LT(at("ipset restore"), at("iptables-restore"));
  bool de_loaded = false;
  for (const auto& c : runner_.Calls()) {
    // GR is loaded as well, so the restore found above might be its own. This looks for DE's swap
    // in the inputs.
    de_loaded = de_loaded ||
                (c.program == "ipset" && c.input && c.input->find("swap nv_geo_DE-new nv_geo_DE") != std::string::npos);
  }
  EXPECT_TRUE(de_loaded);

  FirewallSummary s = firewall->GetSummary();
  EXPECT_EQ(s.geo_countries_count, 2);
  // Two networks from the cached GR zone and three from the fetched DE zone.
  EXPECT_EQ(s.geo_subnets_count, 5);
}

}  // namespace
}  // namespace quenzo::firewall
