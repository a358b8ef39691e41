// The GeoIP country manager: which countries are enabled, their zone files
// (one IPv4 network per line, fetched from the zone service), their kernel
// sets, the preset sets that firewall rules name, and the automatic refresh.
//
// Files, under the folder (default /etc/norvane-router/firewall/geoip):
//   config.json    GeoIPConfig, 0644 (folder 0755); one that does not decode
//                  is logged and kept aside as config.json.bad-TIMESTAMP at
//                  the next save, the defaults serving meanwhile
//   zones/cc.zone  a country's zone as the service delivered it
//
// Sets: "nv_geo_" with the country code (nv_geo_GR) or the preset word
// (nv_geo_EU), type hash:net with room for 262144 networks. A set is loaded
// by one `ipset restore` that fills a twin ("nv_geo_GR-new") and swaps it in,
// so a live set is never empty or half filled, and a failed load leaves it
// whole; a set of the name made with other parameters is replaced the same
// way.
//
// A download replaces a zone file only when its body holds nothing but IPv4
// networks (see geoip_zones.h); fetches of one code run one at a time, each
// into a temporary file of its own that is renamed over the zone.
//
// Background work: the start-up task (loads or fetches the stored countries),
// the refresh timer (fires `interval_hours` after the last refresh, 60 s
// after a start that never refreshed, 10 s when overdue) and the refresh
// worker started by UpdateNow. The destructor stops all three.
//
// Locks: `mu_` guards the settings, the records and the refresh flag; it is
// never held across a download or an `ipset` run. The firewall manager calls
// in with its change lock held (never its records lock); this manager never
// calls the firewall.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/json_decl.h"
#include "core/time.h"
#include "firewall/geoip_sets.h"
#include "firewall/geoip_timer.h"
#include "firewall/zone_source.h"
#include "host/record_store.h"
#include "host/runner.h"

namespace quenzo::firewall {

inline constexpr const char* kDefaultGeoIPFolder = "/etc/norvane-router/firewall/geoip";
inline constexpr const char* kDefaultZoneService = "https://www.ipdeny.com";
// The daemon's settings of the zone service: its base URL (https only) and a
// PEM bundle of the CAs trusted for it (unset: the system's store).
inline constexpr const char* kGeoIPURLEnv = "NORVANE_GEOIP_URL";
inline constexpr const char* kGeoIPCABundleEnv = "NORVANE_GEOIP_CA_BUNDLE";

// The stored settings (config.json).
struct GeoIPConfig {
  bool auto_update = true;
  std::int64_t interval_hours = 24;                  // 0 or less is stored as 24
  core::Time last_updated{};                         // end of the last refresh; zero: never
  core::Time next_update{};                          // when the timer fires
  std::vector<std::string> enabled_countries{"GR"};  // rebuilt at every save, sorted
};
QUENZO_JSON_DECLARE(GeoIPConfig);

// One country as listed.
struct GeoCountryInfo {
  std::string code;
  std::string name;
  std::string continent;
  std::int64_t subnet_count = 0;  // usable lines of its zone; 0 when none was counted
  bool enabled = false;
  std::string ipset_name;     // nv_geo_<code>
  core::Time last_updated{};  // the zone file's last fetch; zero: never
  friend bool operator==(const GeoCountryInfo&, const GeoCountryInfo&) = default;
};
QUENZO_JSON_DECLARE(GeoCountryInfo);

// The status object.
struct GeoIPStatus {
  bool auto_update = false;
  std::int64_t interval_hours = 0;
  core::Time last_updated{};
  core::Time next_update{};
  std::vector<std::string> enabled_countries;  // as last loaded or saved
  std::int64_t enabled_count = 0;
  std::int64_t total_subnets = 0;  // subnet_count summed over the enabled countries
  bool is_updating = false;
  // What failed in the last refresh that ran to its end, one text per
  // country joined by "; "; empty when it fetched every zone (or none ran).
  std::string last_error{};
};
QUENZO_JSON_DECLARE(GeoIPStatus);

struct GeoIPOptions {
  // config.json and zones/; empty: kDefaultGeoIPFolder.
  std::filesystem::path folder{};
  // The zone service; empty: kDefaultZoneService.
  std::string service_url{};
  // Trusted CAs of the zone service (PEM); empty: the system's store.
  std::string ca_bundle{};
  // The whole exchange of one download.
  std::chrono::milliseconds fetch_timeout{15000};
  // Where zones come from; null: HTTPS from service_url and ca_bundle.
  std::shared_ptr<ZoneSource> source{};
  // The wall clock; null: core::Time::Now.
  std::function<core::Time()> now{};

  // The defaults with NORVANE_GEOIP_URL and NORVANE_GEOIP_CA_BUNDLE applied
  // when set and not empty.
  static GeoIPOptions FromEnvironment();
};

// How long the refresh timer waits: 60 s when there never was a refresh;
// else until last_updated + interval_hours when that lies ahead, 10 s when
// it has passed.
std::chrono::nanoseconds SchedulerDelay(const core::Time& last_updated, std::int64_t interval_hours,
                                        const core::Time& now);

class GeoIPManager final : public GeoIPSets {
 public:
  // Builds the zones folder (0755), the country table, loads config.json,
  // dates and counts the cached zones, starts the start-up task and arms the
  // refresh timer. Never fails (problems are logged).
  explicit GeoIPManager(host::CommandRunner& runner = host::DefaultRunner(), GeoIPOptions options = {});
  ~GeoIPManager() override;
  GeoIPManager(const GeoIPManager&) = delete;
  GeoIPManager& operator=(const GeoIPManager&) = delete;

  // Every country: enabled ones first; within each part GR first, then by
  // name.
  std::vector<GeoCountryInfo> ListCountries() const;
  GeoIPStatus Status() const;
  core::json::Value GetStatus() override;

  // Stores the flag and the interval (0 or less: 24) and re-arms the timer.
  // A failed write of config.json is the error, and nothing changes.
  core::Result<void> SetConfig(bool auto_update, std::int64_t interval_hours);

  // Enables or disables one country (code in any case). Errors:
  // "country \"XX\" not found" (kNotFound); a failed write of config.json
  // (nothing changes). Enabling then loads the set from the cached zone, or
  // fetches the zone first when there is none, and returns that failure (the
  // country stays enabled). Disabling flushes and destroys the set
  // (failures ignored); the zone file stays.
  core::Result<void> ToggleCountry(std::string_view code, bool enable);

  // EU, BALKANS, HIGHRISK, BLOCKLIST: their members; ALL: every country;
  // NONE: every enabled country, always disabled; any other word: `codes`.
  // Each through ToggleCountry; single failures are logged, never returned.
  core::Result<void> BatchToggle(std::string_view preset, bool enable, const std::vector<std::string>& codes);

  // Downloads one zone (code in any case, two letters) and, when its body
  // holds only IPv4 networks, stores it and returns the number of networks;
  // the country's record gets the count and the time, and its set is
  // reloaded when it is enabled (a failed reload is the error; the zone
  // stays stored). Errors: "failed to fetch zone for GR: <cause>" (no
  // answer), "ipdeny returned HTTP 404 for GR" (any status but 200),
  // "refused the zone for GR: line 1: \"<html>\" is not an IPv4 network",
  // "failed to store the zone for GR: <cause>". On every error the old zone
  // file stays as it was.
  core::Result<std::int64_t> SyncCountryZone(std::string_view code);

  // Loads the set of every enabled country; failures are logged.
  void ApplyAllEnabledSets() override;

  // Starts the refresh worker, which fetches every enabled country, then
  // stamps last_updated and re-arms the timer. "update already in progress"
  // (kConflict) while one runs.
  core::Result<void> UpdateNow();

  // The first `limit` (0 or less: 100) usable lines of the country's zone,
  // trimmed; empty when there is no zone or it cannot be read.
  std::vector<std::string> GetCountrySubnets(std::string_view code, std::int64_t limit) const;

  // Makes sure a rule's reference (a code or preset, optionally behind "!",
  // "geo:" or "geo_") has its set. A country is fetched when it has no zone
  // (its failure is the error) and loaded; it is enabled by KeepForRules
  // once the rule is stored. A preset's set is rebuilt from its members'
  // zones (missing ones fetched first; one that cannot be had contributes
  // nothing); its members stay as they were. True when the set is new.
  core::Result<bool> EnsureCountryOrPreset(std::string_view reference) override;
  // Enables and stores the countries among the references that are not
  // enabled yet (presets and unknown words are skipped; a failed write is
  // logged).
  void KeepForRules(const std::vector<std::string>& references) override;
  // Destroys the sets of the references (countries and presets).
  void DropSets(const std::vector<std::string>& references) override;

  // Stops the background work for good: the refresh timer, the start-up task
  // and a running refresh (a fetch in flight is abandoned). Later UpdateNow
  // calls fail (kUnavailable); the operations called by requests go on
  // working. The destructor calls it.
  void Stop();

  std::filesystem::path ZonePath(std::string_view upper_code) const;

 private:
  // What the tests observe inside (tests/firewall/geoip_manager_access.h).
  friend struct GeoIPManagerTestAccess;

  core::Time Now() const { return now_(); }
  void LoadConfig();
  // Writes config_ with the enabled list rebuilt from the records; on
  // success config_ is what was written. Caller holds mu_ for writing.
  core::Result<void> SaveConfig();
  void ScanCachedZones();
  void StartScheduler();
  void OnTimer();
  void StartupTask(std::stop_token stop, std::vector<std::string> codes);
  void RefreshWorker(std::stop_token stop);
  // Clears the refresh flag; a completed refresh also stamps the times,
  // keeps its failures (empty: none) and re-arms the timer.
  void FinishRefresh(bool completed, std::string failures);
  std::vector<std::string> EnabledCodes() const;
  // Whether the zone file exists; an error when that cannot be told.
  core::Result<bool> ZoneExists(std::string_view upper_code) const;
  core::Result<std::int64_t> Sync(std::string_view code, std::stop_token stop);
  // Loads the country's set from its zone file. Errors: the open failure of a
  // missing zone ("open .../gr.zone: No such file or directory"), a zone that
  // is not all IPv4 networks, "ipset restore failed for GR: <output>: exit
  // status 1". The live set stays whole on every error.
  core::Result<void> ApplyCountry(std::string_view upper_code, std::stop_token stop);
  // The networks of a zone file; errors as in ApplyCountry.
  core::Result<std::vector<std::string>> ReadZone(std::string_view upper_code) const;
  // The lock of one set's loads: a country code or a preset word.
  std::mutex& LoadLock(std::string_view what);
  // Loads the networks into the set "nv_geo_" + what through its twin; the
  // caller holds LoadLock(what). `what` names the set in errors (GR, EU).
  // True when there was no set of that name before.
  core::Result<bool> LoadSetLocked(std::string_view what, const std::vector<std::string>& networks,
                                   std::stop_token stop);
  // ApplyCountry, telling whether the set is new.
  core::Result<bool> LoadCountry(std::string_view upper_code, std::stop_token stop);
  core::Result<bool> EnsurePreset(std::string_view word, std::span<const std::string_view> members);
  void DestroySet(std::string_view upper_code);

  host::CommandRunner& runner_;
  const std::filesystem::path folder_;
  const std::filesystem::path zones_;
  const std::shared_ptr<ZoneSource> source_;
  const std::function<core::Time()> now_;
  host::RecordStore<GeoIPConfig> store_;

  mutable std::shared_mutex mu_;
  GeoIPConfig config_;
  std::map<std::string, GeoCountryInfo, std::less<>> countries_;
  bool is_updating_ = false;
  std::string last_error_;  // GeoIPStatus::last_error

  // One fetch at a time per code, one load at a time per set (26 * 26
  // codes, then the four presets).
  std::array<std::mutex, 26 * 26> fetch_mu_;
  std::array<std::mutex, 26 * 26 + 4> load_mu_;
  // The enabled countries whose set the last pass of ApplyAllEnabledSets
  // could not load, with why: a failure is logged when it starts or its
  // reason changes, and its end once, not at every apply.
  std::mutex failing_mu_;
  std::map<std::string, std::string, std::less<>> failing_sets_;

  std::latch startup_done_{1};
  std::mutex tasks_mu_;
  std::jthread worker_;   // guarded by tasks_mu_
  bool stopped_ = false;  // guarded by tasks_mu_
  std::jthread startup_;  // set once in the constructor
  OneShotTimer timer_;    // constructed last of the members it uses
};

}  // namespace quenzo::firewall

// Loading and saving of the stores, compiled once in geoip_manager.cc.
extern template class quenzo::host::RecordStore<quenzo::firewall::GeoIPConfig>;
