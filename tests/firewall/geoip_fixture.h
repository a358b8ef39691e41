// The GeoIP manager's unit tests' fixture: the manager over a recording
// runner, a temporary folder, a zone service the test plays and a clock the
// test sets. Shared by the GeoIP tests of the tables, the settings and
// countries, and the zones and sets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "firewall/firewall_test_support.h"
#include "firewall/geoip_manager.h"
#include "firewall/geoip_manager_access.h"
#include "firewall/zone_source.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace quenzo::firewall::test_support {

// The zone service as a test plays it: an answer per code (404 for the
// others), every fetch recorded; `hold` keeps fetches waiting until released.
class FakeZones final : public ZoneSource {
 public:
  core::Result<ZoneResponse> Fetch(std::string_view code, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    fetched_.emplace_back(code);
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return !hold_; });
    if (stop.stop_requested()) {
      return core::Fail(core::Error("request canceled"));
    }
    if (auto it = answers_.find(std::string(code)); it != answers_.end()) {
      return it->second;
    }
    return ZoneResponse{.status = 404, .body = {}};
  }

  void Serve(const std::string& code, std::string body) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(code, ZoneResponse{.status = 200, .body = std::move(body)});
  }
  void Answer(const std::string& code, core::Result<ZoneResponse> answer) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign(code, std::move(answer));
  }
  void Hold(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  std::vector<std::string> Fetched() const {
    std::lock_guard lock(mu_);
    return fetched_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    fetched_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, core::Result<ZoneResponse>> answers_;
  std::vector<std::string> fetched_;
  bool hold_ = false;
};

inline constexpr const char* kGRZone = "# Greece\n\n10.10.1.0/24\n  192.0.2.0/25  \r\n# end\n";

class GeoIPTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::GetLogger(); }

  std::unique_ptr<GeoIPManager> Start() {
    auto m = std::make_unique<GeoIPManager>(
        runner_, GeoIPOptions{.folder = folder_, .source = zones_, .now = [this] { return Now(); }});
    GeoIPManagerTestAccess::WaitForStartupTask(*m);
    return m;
  }

  core::Time Now() const { return core::Time::FromUnixNanos(now_.load()).Local(); }
  void SetNow(const core::Time& t) { now_ = t.UnixNanos(); }

  void WriteZone(const std::string& lower, const std::string& text) {
    ASSERT_TRUE(host::WriteFileAtomic(folder_ / "zones" / (lower + ".zone"), text, 0644));
  }
  void WriteConfig(const std::string& text) { ASSERT_TRUE(host::WriteFileAtomic(Config(), text, 0644)); }
  std::filesystem::path Config() const { return folder_ / "config.json"; }
  core::json::Value StoredConfig() const {
    auto v = core::json::Parse(Slurp(Config()));
    return v ? *v : core::json::Value();
  }

  // The ipset runs as lines, each followed by " < " and its input.
  std::vector<std::string> IpsetRuns() const {
    std::vector<std::string> out;
    for (const auto& c : runner_.Calls()) {
      if (c.program == "ipset") {
        out.push_back(host::FakeRunner::Line(c) + (c.input ? " < " + *c.input : ""));
      }
    }
    return out;
  }

  static std::vector<std::string> Codes(const std::vector<GeoCountryInfo>& list, bool enabled) {
    std::vector<std::string> out;
    for (const auto& c : list) {
      if (c.enabled == enabled) {
        out.push_back(c.code);
      }
    }
    return out;
  }

  testutil::TempDir dir_{"quenzo-geoip"};
  std::filesystem::path folder_ = dir_.path() / "geoip";
  host::FakeRunner runner_;
  std::shared_ptr<FakeZones> zones_ = std::make_shared<FakeZones>();
  std::atomic<std::int64_t> now_{core::Time::FromUnix(1'750'000'000).UnixNanos()};
};

}  // namespace quenzo::firewall::test_support
