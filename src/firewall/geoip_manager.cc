/*
 * Keeps country address zones as files on disk and turns them into ipset sets, one per country or
 * preset. A zone goes from the source through ParseZone into its file, then into a twin set that
 * is swapped or renamed into place. A start-up thread loads what the settings enable, and a timer
 * starts a worker that fetches enabled countries again. mu_ guards the country table, settings and
 * status; tasks_mu_ guards the worker and the stop flag. Lock order matters: tasks_mu_ comes
 * before mu_, and a code's fetch lock before its load lock.
 */
#include "firewall/geoip_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"
#include "firewall/compiler.h"
#include "firewall/geoip_countries.h"
#include "firewall/geoip_zones.h"
#include "firewall/set_names.h"
#include "host/file_stat.h"
#include "host/settings_file.h"
#include "logging/log_store.h"

namespace quenzo::firewall {

namespace {

namespace fs = std::filesystem;

// A set of a few hundred thousand networks loads in about a second; the
// limit only guards against a tool that hangs.
constexpr std::chrono::seconds kCountrySetTimeout{300};
constexpr std::chrono::seconds kFirstRefreshDelay{60};
constexpr std::chrono::seconds kOverdueRefreshDelay{10};
// Intervals are clamped to a century in time arithmetic, which keeps every
// sum within the clock's range.
constexpr std::int64_t kMaxIntervalHours = 24LL * 366 * 100;
constexpr std::int64_t kDefaultInterval = 24;
constexpr std::int64_t kDefaultSubnetLimit = 100;
// The position of a word here picks its mutex in LoadLock. A preset left out would fall through to
// CodeIndex and share a country's lock by its first two letters: BALKANS would land on the slot of
// BA, 26.
constexpr std::array<std::string_view, 4> kPresetWords = {"EU", "BALKANS", "HIGHRISK", "BLOCKLIST"};

std::chrono::hours Interval(std::int64_t hours) {
  return std::chrono::hours(std::clamp<std::int64_t>(hours, 0, kMaxIntervalHours));
}

// Maps two upper-case letters to 0 (AA) through 675 (ZZ), for instance GR to 6 * 26 + 17 = 173. It
// checks nothing, so a caller must have passed the text through IsCountryCode or taken it from the
// table; other text would index outside the lock arrays.
std::size_t CodeIndex(std::string_view upper) {
  return static_cast<std::size_t>(upper[0] - 'A') * 26 + static_cast<std::size_t>(upper[1] - 'A');
}

// An unset variable and an empty one give the same empty string, which the constructor reads as
// "use the default service" for the address.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

GeoIPOptions GeoIPOptions::FromEnvironment() {
  GeoIPOptions o;
  o.service_url = Env(kGeoIPURLEnv);
  o.ca_bundle = Env(kGeoIPCABundleEnv);
  return o;
}

// With an interval of 24 hours and a last refresh 6 hours ago the delay is 18 hours; 30 hours ago
// is overdue and gives 10 seconds, not a negative time. A refresh that never happened gives 60
// seconds whatever the interval.
std::chrono::nanoseconds SchedulerDelay(const core::Time& last_updated, std::int64_t interval_hours,
                                        const core::Time& now) {
  if (last_updated.IsZero()) {
    return kFirstRefreshDelay;
  }
  const core::Time due = last_updated.Add(Interval(interval_hours));
  const std::chrono::nanoseconds left = due.Sub(now);
  return left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds(kOverdueRefreshDelay);
}

GeoIPManager::GeoIPManager(host::CommandRunner& runner, GeoIPOptions options)
    : runner_(runner),
      folder_(options.folder.empty() ? fs::path(kDefaultGeoIPFolder) : options.folder),
      zones_(folder_ / "zones"),
      source_(options.source ? options.source
                             : std::make_shared<HttpsZoneSource>(HttpsZoneOptions{
                                   .base_url = options.service_url.empty() ? std::string(kDefaultZoneService)
                                                                           : options.service_url,
                                   .ca_bundle = options.ca_bundle,
                                   .timeout = options.fetch_timeout})),
      now_(options.now ? std::move(options.now) : [] { return core::Time::Now(); }),
      store_(folder_ / "config.json", {.mode = 0644, .dir_mode = 0755, .source = "[GeoIP] "}),
      timer_([this] { OnTimer(); }) {
  // A bad service address is only logged: the manager still starts, and zones already on disk can
  // be loaded. A source passed in by the caller makes the address irrelevant, so it is not checked
  // then.
  if (!options.source && !options.service_url.empty()) {
    if (auto url = ParseServiceURL(options.service_url); !url) {
      logging::Printf("[GeoIP] Zones cannot be fetched: %v", url.error());
    }
  }
  if (auto r = host::MakeFolder(zones_, 0755, 0755); !r) {
    logging::Printf("[GeoIP] Cannot create the zones folder: %v", r.error());
  }
  // The table has to be filled before LoadConfig and ScanCachedZones run, since both only update
  // rows that exist.
  for (const CountryRow& row : StandardISOCountries) {
    countries_.emplace(std::string(row.code),
                       GeoCountryInfo{.code = std::string(row.code),
                                      .name = std::string(row.name),
                                      .continent = std::string(row.continent),
                                      .ipset_name = std::string(kGeoSetPrefix) + std::string(row.code)});
  }
  std::vector<std::string> codes;
  {
    std::unique_lock lock(mu_);
    LoadConfig();
    ScanCachedZones();
    codes = config_.enabled_countries;
  }
  // The thread gets its own copy of the codes, taken under mu_, so later toggles cannot change the
  // list while it walks it.
  startup_ = std::jthread([this, codes = std::move(codes)](std::stop_token stop) { StartupTask(stop, codes); });
  StartScheduler();
}

GeoIPManager::~GeoIPManager() { Stop(); }

// The order matters. stopped_ is set first so that UpdateNow can start no new worker, then the
// timer and the start-up thread end, and the refresh worker comes last. The destructor calls this
// again after an explicit Stop, which the joinable checks allow.
void GeoIPManager::Stop() {
  {
    std::lock_guard lock(tasks_mu_);
    stopped_ = true;
  }
  timer_.Stop();
  startup_.request_stop();
  if (startup_.joinable()) {
    startup_.join();
  }
  // The worker is moved out under the lock but joined after it is released, so a concurrent
  // UpdateNow gets its refusal at once instead of waiting for a fetch to end.
  std::jthread worker;
  {
    std::lock_guard lock(tasks_mu_);
    worker = std::move(worker_);
  }
  worker.request_stop();
  if (worker.joinable()) {
    worker.join();
  }
}

// --- Settings -------------------------------------------------------------------

void GeoIPManager::LoadConfig() {
  // Needs mu_ held and the country table filled. A file that does not exist leaves the defaults
  // without a message; one that cannot be read or decoded is logged.
  config_ = GeoIPConfig{};
  host::SettingsFile& file = store_.file();
  auto bytes = file.Load();  // marks the file damaged when it cannot be read
  if (!bytes) {
    logging::Printf("[GeoIP] Settings file %s cannot be read, starting from defaults: %v", file.path().native(),
                    bytes.error());
  } else if (bytes->has_value()) {
    auto doc = core::json::ParseDocument(**bytes);
    if (!doc) {
      file.MarkDamaged();
      logging::Printf(
          "[GeoIP] Settings file %s cannot be used, starting from defaults (kept aside at the next "
          "save): %v",
          file.path().native(), doc.error());
    } else if (auto r = core::json::FromValue(*doc, config_); !r) {
      // The members that decoded are taken; a mistyped one keeps its default.
      file.MarkDamaged();
      logging::Printf("[GeoIP] Settings file %s is partly unusable (kept aside at the next save): %v",
                      file.path().native(), r.error());
    }
  }
  if (config_.interval_hours <= 0) {
    config_.interval_hours = kDefaultInterval;
  }
  // Codes in the file may be in any case. One that is not in the table sets no flag, so it
  // disappears from the file at the next SaveConfig, which rebuilds the list from the table.
  for (const auto& code : config_.enabled_countries) {
    if (auto it = countries_.find(UpperASCII(code)); it != countries_.end()) {
      it->second.enabled = true;
    }
  }
}

// The caller holds mu_ exclusively. The enabled flags in countries_ are the source of the stored
// list, so a caller changes the flag first, saves, and puts the flag back itself if the save must
// count as failed.
core::Result<void> GeoIPManager::SaveConfig() {
  auto r = store_.Commit(config_, [&](GeoIPConfig& next) -> core::Result<void> {
    next.enabled_countries.clear();
    for (const auto& [code, c] : countries_) {  // the map is in ascending byte order
      if (c.enabled) {
        next.enabled_countries.push_back(code);
      }
    }
    return {};
  });
  if (!r) {
    return core::Fail(core::Errorf("failed to save GeoIP settings: %w", r.error()));
  }
  return {};
}

// Lets a restart show counts and dates without fetching: the file's modification time stands in
// for the last update. A missing or empty file leaves the row without either.
void GeoIPManager::ScanCachedZones() {
  for (auto& [code, c] : countries_) {
    auto st = host::StatFile(ZonePath(code));
    if (!st || !st->has_value() || (*st)->size == 0) {
      continue;
    }
    c.last_updated = (*st)->modified;
    if (ZoneLineCount n = CountLines(ZonePath(code)); !n.error) {
      c.subnet_count = n.count;
    }
  }
}

fs::path GeoIPManager::ZonePath(std::string_view upper_code) const {
  return zones_ / (core::ToLowerASCII(upper_code) + ".zone");
}

// Keeps "not there" (false) apart from "could not tell" (an error). Callers fetch only on a
// definite false; on an error they go on to read the file, so that the reading reports the
// trouble.
core::Result<bool> GeoIPManager::ZoneExists(std::string_view upper_code) const {
  auto st = host::StatFile(ZonePath(upper_code));
  if (!st) {
    return core::Fail(st.error());
  }
  return st->has_value();
}

// Takes mu_ itself, so it must not be called with mu_ held.
std::vector<std::string> GeoIPManager::EnabledCodes() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [code, c] : countries_) {
    if (c.enabled) {
      out.push_back(code);
    }
  }
  return out;
}

// --- Listing and settings operations ---------------------------------------------

std::vector<GeoCountryInfo> GeoIPManager::ListCountries() const {
  std::vector<GeoCountryInfo> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(countries_.size());
    for (const auto& [code, c] : countries_) {
      out.push_back(c);
    }
  }
  // Sorting works on the copies, after mu_ is released. Enabled countries come first, then GR
  // within its group, then by name: with GR and AL enabled and DE not, the order is GR, AL, DE.
  std::sort(out.begin(), out.end(), [](const GeoCountryInfo& a, const GeoCountryInfo& b) {
    if (a.enabled != b.enabled) {
      return a.enabled;
    }
    if ((a.code == "GR") != (b.code == "GR")) {
      return a.code == "GR";
    }
    if (a.name != b.name) {
      return a.name < b.name;
    }
    return a.code < b.code;
  });
  return out;
}

GeoIPStatus GeoIPManager::Status() const {
  std::shared_lock lock(mu_);
  GeoIPStatus s{.auto_update = config_.auto_update,
                .interval_hours = config_.interval_hours,
                .last_updated = config_.last_updated,
                .next_update = config_.next_update,
                .enabled_countries = config_.enabled_countries,
                .is_updating = is_updating_,
                .last_error = last_error_};
  for (const auto& [code, c] : countries_) {
    if (c.enabled) {
      ++s.enabled_count;
      s.total_subnets += c.subnet_count;
    }
  }
  return s;
}

core::json::Value GeoIPManager::GetStatus() { return core::json::ToValue(Status()); }

core::Result<void> GeoIPManager::SetConfig(bool auto_update, std::int64_t interval_hours) {
  // 0 asks for the default; a negative or absurd interval is a client's mistake.
  if (interval_hours < 0 || interval_hours > kMaxIntervalHours) {
    return core::Fail(core::Invalid("invalid interval_hours %d: must be 0 (the default, 24) to %d", interval_hours,
                                    kMaxIntervalHours));
  }
  {
    std::unique_lock lock(mu_);
    // The old settings are put back if the save fails, so memory never runs on an interval the
    // caller was told was refused.
    const GeoIPConfig before = config_;
    config_.auto_update = auto_update;
    config_.interval_hours = interval_hours <= 0 ? kDefaultInterval : interval_hours;
    if (auto r = SaveConfig(); !r) {
      config_ = before;
      return r;
    }
  }
  // StartScheduler locks mu_ itself, so it has to wait until the block above has released it. It
  // re-arms the timer with the new interval, or leaves it disarmed when automatic updates are off.
  StartScheduler();
  return {};
}

core::Result<void> GeoIPManager::ToggleCountry(std::string_view code, bool enable) {
  const std::string up = UpperASCII(code);
  {
    std::unique_lock lock(mu_);
    auto it = countries_.find(up);
    if (it == countries_.end()) {
      return core::Fail(core::NotFound("country %q not found", up));
    }
    const bool before = it->second.enabled;
    // SaveConfig reads this flag, so it is set before the save and restored if that fails. Once
    // saved it stays set even when the fetch or load below fails: the error goes to the caller,
    // and the next refresh tries the country again.
    it->second.enabled = enable;
    if (auto r = SaveConfig(); !r) {
      it->second.enabled = before;
      return r;
    }
  }
  if (!enable) {
    DestroySet(up);
    return {};
  }
  auto exists = ZoneExists(up);
  if (exists && !*exists) {
    // Sync also loads the set, because the flag is already on; no separate ApplyCountry is needed
    // on this path.
    auto n = Sync(up, {});
    if (!n) {
      return core::Fail(n.error());
    }
    return {};
  }
  return ApplyCountry(up, {});
}

// A preset or ALL decides the targets by itself; any other word falls back to the given codes.
// Failures of single countries are logged and the rest go on, so the result is a success even when
// some, or all, of them failed.
core::Result<void> GeoIPManager::BatchToggle(std::string_view preset, bool enable,
                                             const std::vector<std::string>& codes) {
  const std::string word = UpperASCII(preset);
  std::vector<std::string> targets;
  if (auto members = PresetMembers(word); !members.empty()) {
    targets.assign(members.begin(), members.end());
  } else if (word == "ALL") {
    std::shared_lock lock(mu_);
    for (const auto& [code, c] : countries_) {
      targets.push_back(code);
    }
  } else if (word == "NONE") {
    // NONE switches off whatever is enabled, even when the caller passed enable as true. The codes
    // are copied first, since ToggleCountry takes mu_ for each one.
    targets = EnabledCodes();
    enable = false;
  } else {
    targets = codes;
  }
  for (const auto& code : targets) {
    if (auto r = ToggleCountry(code, enable); !r) {
      logging::Printf("[GeoIP] Batch %s: %v", word, r.error());
    }
  }
  return {};
}

void GeoIPManager::DestroySet(std::string_view upper_code) {
  const std::string set = std::string(kGeoSetPrefix) + std::string(upper_code);
  // A set a rule still uses cannot be destroyed; it is left empty.
  (void)host::Capture(runner_, {.program = "ipset", .args = {"flush", set}, .timeout = std::chrono::seconds(60)});
  (void)host::Capture(runner_, {.program = "ipset", .args = {"destroy", set}, .timeout = std::chrono::seconds(60)});
}

// --- Zones and sets ---------------------------------------------------------------

core::Result<std::int64_t> GeoIPManager::SyncCountryZone(std::string_view code) { return Sync(code, {}); }

// Fetches, checks, stores and, for an enabled country, loads one zone, and returns its number of
// networks. Each step happens only if the one before it succeeded, so a failed fetch or a refused
// body leaves the old file, record and set as they were. A failed load comes last: by then the new
// file and record are already in place.
core::Result<std::int64_t> GeoIPManager::Sync(std::string_view code, std::stop_token stop) {
  const std::string up = UpperASCII(code);
  if (!IsCountryCode(up)) {
    return core::Fail(core::Invalid("invalid country code %q: want two letters", code));
  }
  // A code outside the table has no zone to fetch: refused before the
  // zone service is asked.
  if (FindCountry(up) == nullptr) {
    return core::Fail(core::NotFound("country %q not found", code));
  }
  // One fetch of a code at a time: the zone file and the record change in
  // the order the answers came.
  std::lock_guard fetching(fetch_mu_[CodeIndex(up)]);
  auto res = source_->Fetch(core::ToLowerASCII(up), stop);
  if (!res) {
    return core::Fail(core::Errorf("failed to fetch zone for %s: %w", up, res.error()));
  }
  if (res->status != 200) {
    return core::Fail(core::Errorf("ipdeny returned HTTP %d for %s", res->status, up));
  }
  // Parsed before anything is written, so a body that is not a valid zone cannot replace the
  // cached one.
  auto networks = ParseZone(res->body);
  if (!networks) {
    // The service's fault, not the caller's: the refusal keeps the kind of
    // a failure, and only the wrapped cause says which line was invalid.
    return core::Fail(core::Errorf("refused the zone for %s: %w", up, networks.error()));
  }
  // A temporary file of this fetch's own, renamed over the zone.
  if (auto w = host::WriteFileAtomic(ZonePath(up), res->body, 0644, 0755); !w) {
    return core::Fail(core::Errorf("failed to store the zone for %s: %w", up, w.error()));
  }
  const auto count = static_cast<std::int64_t>(networks->size());
  // The flag is read in the same locked step that updates the record, but the load runs after mu_
  // is released: ipset may take minutes, and listings must not wait for it.
  bool enabled = false;
  {
    std::unique_lock lock(mu_);
    if (auto it = countries_.find(up); it != countries_.end()) {
      it->second.subnet_count = count;
      it->second.last_updated = Now();
      enabled = it->second.enabled;
    }
  }
  if (enabled) {
    std::lock_guard loading(LoadLock(up));
    if (auto r = LoadSetLocked(up, *networks, stop); !r) {
      return core::Fail(r.error());
    }
  }
  return count;
}

core::Result<std::vector<std::string>> GeoIPManager::ReadZone(std::string_view upper_code) const {
  const fs::path path = ZonePath(upper_code);
  auto text = host::ReadFile(path);
  if (!text) {
    return core::Fail(text.error());
  }
  if (!text->has_value()) {
    // The not-found kind lets EnsurePreset tell a zone that was never fetched from one that is
    // damaged.
    return core::Fail(
        core::SystemError(core::Sprintf("open %s", path.native()), ENOENT).WithKind(core::ErrorKind::kNotFound));
  }
  auto networks = ParseZone(**text);
  if (!networks) {
    return core::Fail(core::Errorf("invalid zone file %s: %w", path.native(), networks.error()));
  }
  return networks;
}

// Presets are compared first because EU is also two letters: it gets slot 676, not the 124 that
// CodeIndex would give. Slots 0 to 675 belong to country codes and 676 to 679 to the presets.
std::mutex& GeoIPManager::LoadLock(std::string_view what) {
  for (std::size_t i = 0; i < kPresetWords.size(); ++i) {
    if (what == kPresetWords[i]) {
      return load_mu_[26 * 26 + i];
    }
  }
  return load_mu_[CodeIndex(what)];
}

// The caller holds LoadLock(what), since two loads of one set would fill the same twin. Returns
// true when this call brought the set's name into being and false when the set was already there
// and took the new content.
core::Result<bool> GeoIPManager::LoadSetLocked(std::string_view what, const std::vector<std::string>& networks,
                                               std::stop_token stop) {
  const std::string set = std::string(kGeoSetPrefix) + std::string(what);
  const std::string twin = set + "-new";
  host::Command cmd{.program = "ipset",
                    .args = {"restore"},
                    .input = GeoSetPayload(set, twin, networks),
                    .timeout = kCountrySetTimeout};
  host::Captured run = host::Capture(runner_, cmd, stop);
  if (run.ok()) {
    return false;
  }
  // Failing exactly at the swap means every earlier line went through, so the twin is complete and
  // only needs the name. A failure on another line, or of the rename, falls through to the
  // clean-up.
  if (FailingLine(run.output) == SwapLine(networks.size())) {
    // No set of that name yet: the filled twin takes the name.
    host::Captured renamed = host::Capture(
        runner_, {.program = "ipset", .args = {"rename", twin, set}, .timeout = std::chrono::seconds(60)}, stop);
    if (renamed.ok()) {
      return true;
    }
  }
  // Runs without the stop token, so a load cancelled half way still tries to remove its twin.
  if (host::Captured gone =
          host::Capture(runner_, {.program = "ipset", .args = {"destroy", twin}, .timeout = std::chrono::seconds(60)});
      !gone.ok()) {
    logging::Printf("[GeoIP] Cannot remove the twin set %s: %s", twin, core::TrimSpace(gone.output));
  }
  return core::Fail(core::Errorf("ipset restore failed for %s: %s: %w", what, core::TrimSpace(run.output), *run.error));
}

core::Result<void> GeoIPManager::ApplyCountry(std::string_view code, std::stop_token stop) {
  const std::string up = UpperASCII(code);
  if (!IsCountryCode(up)) {
    return core::Fail(core::Invalid("invalid country code %q: want two letters", code));
  }
  if (auto r = LoadCountry(up, stop); !r) {
    return core::Fail(r.error());
  }
  return {};
}

core::Result<bool> GeoIPManager::LoadCountry(std::string_view upper_code, std::stop_token stop) {
  // The file is read under the set's lock, so a load never puts an older
  // zone over the one a concurrent fetch has just loaded.
  std::lock_guard loading(LoadLock(upper_code));
  auto networks = ReadZone(upper_code);
  if (!networks) {
    return core::Fail(networks.error());
  }
  return LoadSetLocked(upper_code, *networks, stop);
}

void GeoIPManager::ApplyAllEnabledSets() {
  // Every apply of the firewall runs this: a set that keeps failing is
  // logged when it starts failing (or fails otherwise), and once when it
  // loads again.
  std::set<std::string, std::less<>> enabled;
  for (const auto& code : EnabledCodes()) {
    enabled.insert(code);
    auto r = ApplyCountry(code, {});
    // Taken only after the load, so a slow ipset never holds failing_mu_. The same message twice
    // in a row is logged once; a different one replaces it and is logged again.
    std::lock_guard lock(failing_mu_);
    if (!r) {
      const std::string why = r.error().Message();
      if (auto [it, added] = failing_sets_.try_emplace(code, why); added || it->second != why) {
        it->second = why;
        logging::Printf("[GeoIP] Cannot load the set of %s: %v", code, r.error());
      }
    } else if (failing_sets_.erase(code) > 0) {
      logging::Printf("[GeoIP] The set of %s loads again", code);
    }
  }
  // A country switched off no longer fails.
  std::lock_guard lock(failing_mu_);
  std::erase_if(failing_sets_, [&](const auto& kv) { return !enabled.contains(kv.first); });
}

// For display only: a malformed code, a missing file and an unreadable file all give an empty
// list, and a limit of 0 or less means 100. The code becomes part of a file name, hence the check
// first.
std::vector<std::string> GeoIPManager::GetCountrySubnets(std::string_view code, std::int64_t limit) const {
  const std::string up = UpperASCII(code);
  if (!IsCountryCode(up)) {
    return {};
  }
  if (limit <= 0) {
    limit = kDefaultSubnetLimit;
  }
  auto text = host::ReadFile(ZonePath(up));
  if (!text || !text->has_value()) {
    return {};
  }
  return UsableLines(**text, static_cast<std::size_t>(limit));
}

namespace {

// The code or preset word of a rule's reference: without "!", "geo:" and
// "geo_", trimmed, in upper case; empty when nothing is left.
std::string ReferenceWord(std::string_view reference) {
  std::string_view r = reference;
  // The sign comes off before the prefixes, so "!geo:gr" gives GR and "geo_eu" gives EU. The
  // prefixes match in lower case only.
  if (r.starts_with('!')) {
    r.remove_prefix(1);
  }
  if (r.starts_with("geo:")) {
    r.remove_prefix(4);
  }
  if (r.starts_with("geo_")) {
    r.remove_prefix(4);
  }
  return UpperASCII(core::TrimSpace(r));
}

}  // namespace

// Makes the set behind a rule's reference exist and hold the zone on disk, fetching only what is
// missing. True means the set was newly created; an empty reference needs no set and gives false.
core::Result<bool> GeoIPManager::EnsureCountryOrPreset(std::string_view reference) {
  const std::string word = ReferenceWord(reference);
  if (word.empty()) {
    return false;
  }
  // Presets go before the country check, because EU would pass it as a two-letter code and then be
  // refused as an unknown country.
  if (auto members = PresetMembers(word); !members.empty()) {
    return EnsurePreset(word, members);
  }
  if (!IsCountryCode(word)) {
    return core::Fail(core::Invalid("invalid country or preset %q", reference));
  }
  auto exists = ZoneExists(word);
  if (exists && !*exists) {
    if (auto n = Sync(word, {}); !n) {
      return core::Fail(n.error());
    }
  }
  // Needed even after a fetch: Sync loads the set only for enabled countries, and a rule may name
  // one that is not.
  return LoadCountry(word, {});
}

void GeoIPManager::KeepForRules(const std::vector<std::string>& references) {
  std::unique_lock lock(mu_);
  std::vector<std::string> enabled;
  for (const std::string& reference : references) {
    const std::string word = ReferenceWord(reference);
    // Preset words are not keys of the table, so a rule on a preset enables none of its members.
    if (auto it = countries_.find(word); it != countries_.end() && !it->second.enabled) {
      // A country a rule names stays enabled, and refreshed, until it is
      // disabled by hand.
      it->second.enabled = true;
      enabled.push_back(word);
    }
  }
  if (enabled.empty()) {
    return;
  }
  // A failed save does not undo the flags: the countries stay enabled in memory, and any later
  // successful save stores them.
  if (auto s = SaveConfig(); !s) {
    logging::Printf("[GeoIP] Enabled %s for a rule, but: %v", enabled.front(), s.error());
  }
}

void GeoIPManager::DropSets(const std::vector<std::string>& references) {
  for (const std::string& reference : references) {
    if (const std::string word = ReferenceWord(reference); !word.empty()) {
      DestroySet(word);
    }
  }
}

core::Result<bool> GeoIPManager::EnsurePreset(std::string_view word, std::span<const std::string_view> members) {
  // Fetching comes before the preset's lock is taken, so loads of this preset do not wait on the
  // network. Cached members are used as they are, and one that cannot be fetched is left out.
  for (std::string_view m : members) {
    auto exists = ZoneExists(m);
    if (exists && !*exists) {
      if (auto n = Sync(m, {}); !n) {
        logging::Printf("[GeoIP] Preset %s goes without %s: %v", word, m, n.error());
      }
    }
  }
  std::lock_guard loading(LoadLock(word));
  std::vector<std::string> networks;
  for (std::string_view m : members) {
    auto zone = ReadZone(m);
    if (!zone) {
      // A missing file is passed over quietly, since the failed fetch above has been logged
      // already; a damaged one is reported here.
      if (!zone.error().Is(core::ErrorKind::kNotFound)) {
        logging::Printf("[GeoIP] Preset %s goes without %s: %v", word, m, zone.error());
      }
      continue;
    }
    networks.insert(networks.end(), std::make_move_iterator(zone->begin()), std::make_move_iterator(zone->end()));
  }
  return LoadSetLocked(word, networks, {});
}

// --- Background work ---------------------------------------------------------------

void GeoIPManager::StartupTask(std::stop_token stop, std::vector<std::string> codes) {
  for (const auto& code : codes) {
    if (stop.stop_requested()) {
      break;
    }
    const std::string up = UpperASCII(code);
    // A malformed code counts as existing so that it reaches ApplyCountry, whose refusal is then
    // logged, instead of being looked up as a file.
    auto exists = IsCountryCode(up) ? ZoneExists(up) : core::Result<bool>(true);
    if (exists && !*exists) {
      if (auto n = Sync(code, stop); !n) {
        logging::Printf("[GeoIP] Start-up: %v", n.error());
      }
    } else if (auto r = ApplyCountry(code, stop); !r) {
      logging::Printf("[GeoIP] Start-up: cannot load the set of %s: %v", code, r.error());
    }
  }
  // Counted down after an early stop too, so whoever waits for the start-up is released.
  startup_done_.count_down();
}

void GeoIPManager::StartScheduler() {
  std::unique_lock lock(mu_);
  // Disarmed before the setting is looked at, so switching automatic updates off also cancels a
  // refresh that was already due.
  timer_.Disarm();
  if (!config_.auto_update) {
    return;  // next_update keeps its last value
  }
  const core::Time now = Now();
  const std::chrono::nanoseconds delay = SchedulerDelay(config_.last_updated, config_.interval_hours, now);
  config_.next_update = now.Add(delay);
  timer_.Arm(delay);
}

void GeoIPManager::OnTimer() {
  // A refresh that starts re-arms the timer when it ends; one that is still
  // running is asked again after the short delay.
  if (auto r = UpdateNow(); !r) {
    StartScheduler();
  }
}

// Starts a refresh and returns without waiting for it. is_updating_ is claimed under mu_ before
// the thread exists, so of two callers at once one gets the conflict.
core::Result<void> GeoIPManager::UpdateNow() {
  {
    std::unique_lock lock(mu_);
    if (is_updating_) {
      return core::Fail(core::Conflict("update already in progress"));
    }
    is_updating_ = true;
  }
  std::jthread previous;
  {
    std::lock_guard lock(tasks_mu_);
    if (stopped_) {
      std::unique_lock flag(mu_);
      // The claim is given back, or the status would show a refresh running that never started.
      is_updating_ = false;
      return core::Fail(core::Error("the GeoIP tasks are stopped", core::ErrorKind::kUnavailable));
    }
    // Joined when this function returns, outside tasks_mu_. A stop request from its destructor
    // comes too late to matter, as that worker read its token before it cleared is_updating_.
    previous = std::move(worker_);
    worker_ = std::jthread([this](std::stop_token stop) { RefreshWorker(stop); });
  }
  // The previous worker has cleared the flag: it is done or about to be.
  return {};
}

void GeoIPManager::RefreshWorker(std::stop_token stop) {
  // The failures are kept for the status: a refresh that fetched nothing
  // must not pass for a sync on the screens.
  struct Finish {
    GeoIPManager* m;
    const std::stop_token& stop;
    std::string failures;
    // Runs on every way out, exceptions included, because without FinishRefresh is_updating_ would
    // stay set and block all later refreshes.
    ~Finish() { m->FinishRefresh(!stop.stop_requested(), std::move(failures)); }
  } finish{this, stop, {}};
  auto failed = [&finish](std::string_view what) {
    if (!finish.failures.empty()) {
      finish.failures += "; ";
    }
    finish.failures += what;
  };
  try {
    for (const auto& code : EnabledCodes()) {
      if (stop.stop_requested()) {
        break;
      }
      if (auto n = Sync(code, stop); !n) {
        logging::Printf("[GeoIP] Refresh: %v", n.error());
        failed(n.error().Message());
      }
    }
  } catch (const std::exception& e) {
    logging::Printf("[GeoIP] Refresh stopped: %s", e.what());
    failed(e.what());
  }
}

void GeoIPManager::FinishRefresh(bool completed, std::string failures) {
  {
    std::unique_lock lock(mu_);
    is_updating_ = false;
    if (!completed) {
      return;  // stopped half way: the zones were not all fetched
    }
    // An empty text clears the error of an earlier refresh. last_updated moves on even when
    // fetches failed, so the next automatic try comes after a full interval.
    last_error_ = std::move(failures);
    const core::Time now = Now();
    config_.last_updated = now;
    config_.next_update = now.Add(Interval(config_.interval_hours));
    if (auto r = SaveConfig(); !r) {
      logging::Printf("[GeoIP] %v", r.error());
    }
  }
  StartScheduler();
}

}  // namespace quenzo::firewall
