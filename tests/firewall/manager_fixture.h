// The firewall manager's unit tests' fixture: the manager over a recording
// runner that plays the host (its sets and iptables-restore's verdicts), a
// temporary folder and a GeoIP member that records what it is asked. Shared
// by the manager's tests of its stored rules and of the host's sets and live
// views.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "firewall/firewall_manager.h"
#include "firewall/firewall_test_support.h"
#include "firewall/geoip_sets.h"
#include "host/settings_file.h"
#include "logging/log_store.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"

namespace quenzo::firewall::test_support {

inline mode_t Mode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The host as the fake runner plays it: the sets that exist, and a verdict
// on each iptables-restore run.
struct Host {
  host::FakeRunner runner;
  std::set<std::string> sets;
  // Returns the tool's output and status for a payload (test or commit).
  std::function<std::pair<std::string, int>(const std::string& payload, bool test)> restore = [](const std::string&,
                                                                                                 bool) {
    return std::pair<std::string, int>{"", 0};
  };
  std::vector<std::string> applied;  // committed payloads, in order

  Host() {
    runner.Expect("ipset", {"list", "-n"}).Calls([this](const host::Command&) -> core::Result<host::CommandResult> {
      std::string out;
      for (const auto& s : sets) {
        out += s + "\n";
      }
      host::CommandResult r;
      r.output = out;
      return r;
    });
    runner.Expect("iptables-restore").Calls([this](const host::Command& c) -> core::Result<host::CommandResult> {
      const bool test = !c.args.empty() && c.args[0] == "--test";
      auto [output, status] = restore(c.input.value_or(""), test);
      if (!test && status == 0) {
        applied.push_back(c.input.value_or(""));
      }
      host::CommandResult r;
      r.output = output;
      r.exit_code = status;
      return r;
    });
  }

  // The commands of one program, as lines.
  std::vector<std::string> Lines(std::string_view program) const { return runner.CallLines(program); }
  // The ipset runs, each as its line and, after " < ", its input.
  std::vector<std::string> IpsetRuns() const {
    std::vector<std::string> out;
    for (const auto& c : runner.Calls()) {
      if (c.program == "ipset") {
        out.push_back(host::FakeRunner::Line(c) + (c.input ? " < " + *c.input : ""));
      }
    }
    return out;
  }
  // The position of the first command whose line (and input) starts with prefix.
  std::size_t IndexOf(std::string_view prefix) const {
    auto calls = runner.Calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto& c = calls[i];
      if ((host::FakeRunner::Line(c) + (c.input ? " < " + *c.input : "")).starts_with(prefix)) {
        return i;
      }
    }
    return calls.size();
  }
};

// The 1-based line of the payload that holds the rule's comment.
inline int LineOf(const std::string& payload, const std::string& id) {
  int n = 1;
  std::size_t pos = 0;
  const std::string needle = "\"id:" + id + "\"";
  while (pos < payload.size()) {
    std::size_t end = payload.find('\n', pos);
    if (payload.substr(pos, end - pos).find(needle) != std::string::npos && payload.compare(pos, 3, "-A ") == 0) {
      return n;
    }
    ++n;
    pos = end + 1;
  }
  return 0;
}

// Records what the firewall asks of the GeoIP member; a reference is "made"
// (its set did not exist) until it was kept.
class FakeGeoIP final : public GeoIPSets {
 public:
  void ApplyAllEnabledSets() override { ++applied_all; }
  core::Result<bool> EnsureCountryOrPreset(std::string_view reference) override {
    ensured.emplace_back(reference);
    return std::find(kept.begin(), kept.end(), reference) == kept.end();
  }
  void KeepForRules(const std::vector<std::string>& references) override {
    kept.insert(kept.end(), references.begin(), references.end());
  }
  void DropSets(const std::vector<std::string>& references) override {
    dropped.insert(dropped.end(), references.begin(), references.end());
  }
  core::json::Value GetStatus() override { return status; }

  int applied_all = 0;
  std::vector<std::string> ensured;
  std::vector<std::string> kept;
  std::vector<std::string> dropped;
  core::json::Value status;
};

class FirewallManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::GetLogger();
    ASSERT_TRUE(
        host::WriteFileAtomic(meta_, R"({"interfaces":{"ether1":{"role":"WAN"},"ether2":{"role":"LAN"}}})", 0644));
  }

  std::unique_ptr<FirewallManager> Start(std::shared_ptr<GeoIPSets> geoip = nullptr) {
    return std::make_unique<FirewallManager>(
        host_.runner, FirewallOptions{.folder = folder_, .metadata_path = meta_.string(), .geoip = geoip});
  }

  std::string File(const char* name) const { return Slurp(folder_ / name); }
  // Every settings file, for "nothing changed" checks.
  std::string Files() const {
    return File("filter.json") + File("nat.json") + File("mangle.json") + File("address_lists.json");
  }

  testutil::TempDir dir_{"quenzo-firewall"};
  std::filesystem::path folder_ = dir_ / "etc" / "firewall";
  std::filesystem::path meta_ = dir_ / "meta.json";
  Host host_;
};

}  // namespace quenzo::firewall::test_support
