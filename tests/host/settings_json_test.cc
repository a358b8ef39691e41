/*
 * Checks the JSON layer on top of the settings store by saving plain structs, reading them back
 * and feeding it broken or oversized content. The field lists tie struct members to JSON keys;
 * LoadJson returns a fresh value, while LoadJsonInto fills one the caller prepared. Either way the
 * outcome is missing, loaded or damaged. A damaged outcome also marks the store, so that the next
 * save through that same store sets the old file aside before the new content takes its place.
 */
#include "host/settings_json.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quenzo::host::testing_json {

// Each one counts as three values against the reader's limit, the object and its two fields; a
// third field would take LimitsOfTheReader past its raised limit, as 4 * 250,001 is over 800,000.
struct Upstream {
  std::string address;
  int port = 53;
};
QUENZO_JSON_FIELDS(Upstream, F("address", &Upstream::address), F("port", &Upstream::port));

struct DnsSettings {
  std::vector<Upstream> servers;
  bool allow_remote = true;
  int cache_size = 2048;
};
QUENZO_JSON_FIELDS(DnsSettings, F("servers", &DnsSettings::servers), F("allow_remote", &DnsSettings::allow_remote),
                   F("cache_size", &DnsSettings::cache_size));

namespace {

namespace fs = std::filesystem;

using testutil::TempDir;

std::string Slurp(const fs::path& p) {
  auto r = ReadFile(p);
  return r && r->has_value() ? **r : "<missing>";
}

TEST(SettingsJsonTest, MissingThenSavedThenLoaded) {
  TempDir dir;
  SettingsFile file(dir.path() / "dns" / "settings.json", 0600);
  EXPECT_TRUE(LoadJson<DnsSettings>(file).missing());

  DnsSettings s;
  s.servers = {{"1.1.1.1", 53}, {"8.8.8.8", 5353}};
  s.cache_size = 100;
  ASSERT_TRUE(SaveJson(file, s).has_value());
  EXPECT_EQ(Slurp(file.path()), core::json::EncodeSettings(s));

  auto loaded = LoadJson<DnsSettings>(file);
  ASSERT_TRUE(loaded.loaded());
  EXPECT_EQ(loaded.state(), LoadState::kLoaded);
  EXPECT_EQ(loaded.value().servers.size(), 2U);
  EXPECT_EQ(loaded.value().servers[1].port, 5353);
  EXPECT_EQ(loaded.value().cache_size, 100);
}

TEST(SettingsJsonTest, LoadIntoKeepsDefaultsForMissingKeys) {
  TempDir dir;
  fs::path path = dir.path() / "settings.json";
  std::ofstream(path) << R"({"cache_size": 10})";
  SettingsFile file(path);
  DnsSettings s;
  // Differs from the type's own default, an empty list: decoding into a fresh object and copying
  // that over s would lose it.
  s.servers = {{"9.9.9.9", 53}};
  auto r = LoadJsonInto(file, s);
  ASSERT_TRUE(r.loaded());
  EXPECT_EQ(s.cache_size, 10);
  ASSERT_EQ(s.servers.size(), 1U);  // default kept
  EXPECT_TRUE(s.allow_remote);
}

TEST(SettingsJsonTest, UndecodableFileIsDamagedAndKeptAside) {
  struct Case {
    std::string name;
    std::string content;
  };
  // The second parses as JSON and its allow_remote is valid by itself, so a decode that stored
  // fields as it went could leave false behind.
  const Case cases[] = {
      {"not json", "{\"servers\": ["},
      {"wrong type", R"({"cache_size": "big", "allow_remote": false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir.path() / "settings.json";
    std::ofstream(path) << c.content;
    SettingsFile file(path, 0600);

    DnsSettings defaults;
    auto into = LoadJsonInto(file, defaults);
    ASSERT_TRUE(into.damaged());
    EXPECT_TRUE(defaults.allow_remote);  // untouched on failure
    EXPECT_EQ(defaults.cache_size, 2048);
    EXPECT_TRUE(into.error().Message().starts_with("decode " + path.string() + ": json: ")) << into.error().Message();
    EXPECT_TRUE(file.damaged());

    auto loaded = LoadJson<DnsSettings>(file);
    ASSERT_TRUE(loaded.damaged());

    ASSERT_TRUE(SaveJson(file, DnsSettings{}).has_value());
    ASSERT_TRUE(file.DamagedCopy().has_value());
    EXPECT_EQ(Slurp(*file.DamagedCopy()), c.content);
    EXPECT_TRUE(LoadJson<DnsSettings>(file).loaded());
  }
}

// A file beyond the reader's limits counts as damaged (and is kept aside);
// a reader that raised its limits reads it.
TEST(SettingsJsonTest, LimitsOfTheReader) {
  TempDir dir;
  const fs::path path = dir / "dns.json";
  DnsSettings big;
  big.servers.resize(250'001);  // three values each, plus the list: 750,004 with the rest
  ASSERT_TRUE(WriteFileAtomic(path, core::json::EncodeSettings(big), 0600).has_value());
  const core::json::Limits tight{.max_values = 700'000};
  const core::json::Limits raised{.max_values = 800'000};

  // The damage mark belongs to the store object, not to the file: nothing is saved here, so the
  // second store below finds the same file in place and starts unmarked.
  SettingsFile refused(path, 0600);
  DnsSettings into;
  auto r = LoadJsonInto(refused, into, tight);
  ASSERT_TRUE(r.damaged());
  EXPECT_NE(r.error().Message().find("json: more than 700000 values"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(into.servers.empty());
  EXPECT_TRUE(refused.damaged());

  SettingsFile accepted(path, 0600);
  auto loaded = LoadJson<DnsSettings>(accepted, raised);
  ASSERT_TRUE(loaded.loaded()) << loaded.error().Message();
  EXPECT_EQ(loaded.value().servers.size(), 250'001U);
}

}  // namespace
}  // namespace quenzo::host::testing_json
