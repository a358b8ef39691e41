// The bridge manager tests' fixture: the manager wired to a fake host.
#pragma once

#include <net/if.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge_manager.h"
#include "host/settings_file.h"
#include "testing/fake_host.h"
#include "testing/temp_dir.h"

// A named namespace: every source of the manager's tests shares this one
// fixture class, as GoogleTest requires of the cases of one suite.
namespace quenzo::bridge::test_support {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& p) {
  auto r = host::ReadFile(p);
  return r && r->has_value() ? **r : "<missing>";
}

struct LinkTemplate {
  std::string name{};
  std::string kind{};
  unsigned flags = 0;
  host::OperState oper = host::OperState::kUp;
  std::vector<std::uint8_t> mac{};
  int mtu = 1500;
};

inline host::Link MakeLink(const LinkTemplate& s) {
  host::Link l;
  l.name = s.name;
  l.kind = s.kind;
  l.flags = s.flags;
  l.operstate = static_cast<std::uint8_t>(s.oper);
  l.hardware_address = s.mac;
  l.mtu = s.mtu;
  l.stats = host::LinkStats{};
  return l;
}

// The fixture wires the manager to a fake host: its `ip` commands change the
// in-memory kernel (`ip link add NAME type bridge` creates the bridge and its
// sysfs folder, `ip link set IFACE master BR` attaches), as a real one would.
class BridgeManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nl_.AddLink(MakeLink({.name = "eth1", .kind = "veth", .flags = IFF_UP | IFF_BROADCAST}));
    nl_.AddLink(MakeLink({.name = "eth2", .kind = "veth", .flags = IFF_UP | IFF_BROADCAST}));
  }

  fs::path Store() const { return dir_.path() / "etc" / "bridge.json"; }

  fs::path Sys() const { return dir_.path() / "sys"; }
  std::string StpState(const std::string& name) const { return Slurp(Sys() / "class/net" / name / "bridge/stp_state"); }

  std::unique_ptr<BridgeManager> Open() {
    return std::make_unique<BridgeManager>(runner_, nl_,
                                           BridgeManagerOptions{.store_path = Store(), .sysfs_root = Sys()});
  }

  // The stored file, decoded (the codec is compiled once, in
  // bridge_test_support.cc, not in every source of the tests).
  BridgeConfigStore Stored() const;
  void WriteStore(const BridgeConfigStore& s) const;

  testutil::TempDir dir_;
  host::FakeHost fake_{{.sysfs_root = dir_.path() / "sys"}};
  host::FakeRunner& runner_ = fake_.runner;
  host::FakeNetlink& nl_ = fake_.netlink;
};

}  // namespace quenzo::bridge::test_support
