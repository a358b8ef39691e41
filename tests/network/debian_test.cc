#include "network/debian.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/validate.h"
#include "network/test_util.h"
#include "testing/fake_netlink.h"

namespace quenzo::network {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

constexpr const char* kVlanHeader =
    "# ====================================================\n"
    "# Norvane Router Appliance - VLANs Configuration\n"
    "# Generated: Mon, 14 Dec 2026 08:30:00 UTC\n"
    "# DO NOT EDIT MANUALLY - Managed via Router Web UI\n"
    "# ====================================================\n"
    "\n";
constexpr const char* kIfaceHeader =
    "# ====================================================\n"
    "# Norvane Router Appliance - Interface IP Configuration\n"
    "# Generated: Mon, 14 Dec 2026 08:30:00 UTC\n"
    "# DO NOT EDIT MANUALLY - Managed via Router Web UI\n"
    "# ====================================================\n"
    "\n";

host::Link Eth(int index, std::string name, int mtu = 1500) {
  host::Link l;
  l.index = index;
  l.name = std::move(name);
  l.flags = IFF_BROADCAST | IFF_MULTICAST;
  l.mtu = mtu;
  l.hardware_address = {2, 0, 0, 0, 0, static_cast<std::uint8_t>(index)};
  return l;
}

host::Link Vlan(int index, std::string name, int parent, int id, int mtu = 1500) {
  host::Link l = Eth(index, std::move(name), mtu);
  l.kind = "vlan";
  l.parent_index = parent;
  l.vlan_id = id;
  return l;
}

class DebianTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteAll(dir_ / "dev", "");
    meta_ = std::make_unique<MetadataManager>(dir_ / "metadata.json");
    mgr_ = std::make_unique<Manager>(*meta_, nl_, Manager::Options{.proc_net_dev = dir_ / "dev", .start_tasks = false});
    pm_ = std::make_unique<PersistenceManager>(*mgr_,
                                               PersistenceManager::Paths{.dir = dir_ / "etc/network/interfaces.d",
                                                                         .main_file = dir_ / "etc/network/interfaces"},
                                               [] { return std::string("Mon, 14 Dec 2026 08:30:00 UTC"); });
  }

  TempDir dir_;
  host::FakeNetlink nl_;
  std::unique_ptr<MetadataManager> meta_;
  std::unique_ptr<Manager> mgr_;
  std::unique_ptr<PersistenceManager> pm_;
};

TEST_F(DebianTest, NothingConfigured) {
  nl_.AddLink(Eth(1, "eth0"));
  auto text = pm_->SaveDebianConfig();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, std::string(kVlanHeader) + "# No VLAN sub-interfaces configured.\n");
  EXPECT_EQ(ReadAll(dir_ / "etc/network/interfaces.d/vlans.cfg"), *text);
  EXPECT_EQ(ReadAll(dir_ / "etc/network/interfaces.d/interfaces.cfg"),
            std::string(kIfaceHeader) + "# No persistent physical interface IPs configured.\n");
  const std::string main = ReadAll(dir_ / "etc/network/interfaces");
  EXPECT_EQ(main.size(), 176U);
  EXPECT_EQ(main,
            "# The loopback network interface\nauto lo\niface lo inet loopback\n\n"
            "# Include extra interface configurations managed by Quenzo / Norvane Router\n"
            "source /etc/network/interfaces.d/*\n");
  for (const char* f :
       {"etc/network/interfaces.d/vlans.cfg", "etc/network/interfaces.d/interfaces.cfg", "etc/network/interfaces"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir_ / f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644U) << f;
  }
}

TEST_F(DebianTest, VLANStanzas) {
  nl_.AddLink(Eth(2, "eth0"));
  nl_.AddLink(Vlan(3, "eth0.10", 2, 10));
  nl_.AddLink(Vlan(4, "eth0.20", 2, 20, 9000));
  nl_.AddLink(Vlan(5, "eth0.30", 2, 30, 9000));
  ASSERT_TRUE(nl_.AddAddress(3, *core::ParseCIDR("10.0.10.1/24")));
  ASSERT_TRUE(nl_.AddAddress(3, *core::ParseCIDR("2001:db8::1/64")));
  ASSERT_TRUE(nl_.AddAddress(3, *core::ParseCIDR("10.0.11.1/24")));
  ASSERT_TRUE(nl_.AddAddress(5, *core::ParseCIDR("10.0.30.1/24")));
  ASSERT_TRUE(meta_->Set("eth0.30", "Guests", "Guest Wi-Fi & lobby"));

  auto text = pm_->GenerateDebianConfig();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string(kVlanHeader) +
                       "# --- VLAN ID 10 (eth0.10) ---\n"
                       "# Role: VLAN\n"
                       "auto eth0.10\n"
                       "iface eth0.10 inet static\n"
                       "    address 10.0.10.1/24\n"
                       "    vlan-raw-device eth0\n"
                       "    up ip addr add 10.0.11.1/24 dev eth0.10\n"
                       "    down ip addr del 10.0.11.1/24 dev eth0.10\n"
                       "\n"
                       "# --- VLAN ID 20 (eth0.20) ---\n"
                       "# Role: VLAN\n"
                       "auto eth0.20\n"
                       "iface eth0.20 inet manual\n"
                       "    vlan-raw-device eth0\n"
                       "\n"
                       "# --- VLAN ID 30 (eth0.30) ---\n"
                       "# Description: Guest Wi-Fi & lobby\n"
                       "# Role: Guests\n"
                       "auto eth0.30\n"
                       "iface eth0.30 inet static\n"
                       "    address 10.0.30.1/24\n"
                       "    vlan-raw-device eth0\n"
                       "    mtu 9000\n"
                       "\n");
}

TEST_F(DebianTest, InterfaceAddressFileSkipsVirtualAndVLANNames) {
  for (const char* name :
       {"eth1", "wg0", "ppp0", "gre1", "Eoip-x", "vlan20", "eth1.5", "VLAN20", "zororov-a", "wgx-1"}) {
    ASSERT_TRUE(meta_->AddIP(name, "10.0.0.1/24"));
  }
  ASSERT_TRUE(meta_->AddIP("eth1", "10.0.1.1/24"));
  ASSERT_TRUE(meta_->AddIP("eth1", "2001:db8::1/64"));
  auto text = pm_->GenerateInterfacesConfig();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string(kIfaceHeader) +
                       "# --- Interface VLAN20 ---\n"
                       "auto VLAN20\n"
                       "iface VLAN20 inet static\n"
                       "    address 10.0.0.1/24\n"
                       "\n"
                       "# --- Interface eth1 ---\n"
                       "auto eth1\n"
                       "iface eth1 inet static\n"
                       "    address 10.0.0.1/24\n"
                       "    up ip addr add 10.0.1.1/24 dev eth1 || true\n"
                       "    down ip addr del 10.0.1.1/24 dev eth1 || true\n"
                       "    up ip addr add 2001:db8::1/64 dev eth1 || true\n"
                       "    down ip addr del 2001:db8::1/64 dev eth1 || true\n"
                       "\n");
}

TEST_F(DebianTest, HandEditedMetadataNeverAddsLinesOrCommands) {
  // A metadata file edited by hand can hold anything; the files never
  // carry a line break from it, nor a name or an address that is not one.
  WriteAll(dir_ / "metadata.json",
           R"J({"interfaces":{
               "eth0.7":{"role":"LAN\nup reboot","description":"a\r\nb"},
               "eth2":{"role":"","description":"","ip_addresses":["10.0.0.1/24; reboot","10.0.2.1/24"]},
               "e;x":{"role":"","description":"","ip_addresses":["10.0.3.1/24"]},
               "eth3":{"role":"","description":"","ip_addresses":["$(reboot)"]}}})J");
  MetadataManager meta(dir_ / "metadata.json");
  Manager mgr(meta, nl_, {.proc_net_dev = dir_ / "dev", .start_tasks = false});
  PersistenceManager pm(mgr, {.dir = dir_ / "d", .main_file = dir_ / "m"}, [] { return std::string("T"); });
  nl_.AddLink(Eth(2, "eth0"));
  nl_.AddLink(Vlan(3, "eth0.7", 2, 7));

  auto vlans = pm.GenerateDebianConfig();
  ASSERT_TRUE(vlans);
  // The entry holding line breaks is left out when the file is read.
  EXPECT_THAT(*vlans, HasSubstr("# Role: VLAN\nauto eth0.7\n"));
  EXPECT_THAT(*vlans, Not(HasSubstr("reboot")));
  auto ifaces = pm.GenerateInterfacesConfig();
  ASSERT_TRUE(ifaces);
  EXPECT_THAT(*ifaces, HasSubstr("iface eth2 inet static\n    address 10.0.2.1/24\n\n"));
  EXPECT_THAT(*ifaces, Not(HasSubstr("reboot")));
  EXPECT_THAT(*ifaces, Not(HasSubstr("e;x")));
  EXPECT_THAT(*ifaces, Not(HasSubstr("eth3")));
}

TEST_F(DebianTest, FailuresStopBeforeTheOtherFiles) {
  nl_.AddLink(Eth(2, "eth0"));
  ASSERT_TRUE(meta_->AddIP("eth0", "10.0.0.1/24"));

  // Listing fails: nothing written.
  nl_.FailNext("ListLinks", EPERM);
  auto listing = pm_->SaveDebianConfig();
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().Message(), "failed to list links: operation not permitted");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "etc/network/interfaces"));

  // The VLAN file cannot be written: the other two stay untouched.
  std::filesystem::create_directories(dir_ / "etc/network/interfaces.d/vlans.cfg/x");
  WriteAll(dir_ / "etc/network/interfaces", "hand-written\n");
  auto write = pm_->SaveDebianConfig();
  ASSERT_FALSE(write);
  EXPECT_THAT(write.error().Message(),
              ::testing::StartsWith("failed to write " + (dir_ / "etc/network/interfaces.d/vlans.cfg") + ": "));
  EXPECT_EQ(ReadAll(dir_ / "etc/network/interfaces"), "hand-written\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "etc/network/interfaces.d/interfaces.cfg"));

  // The address file or the main file cannot be written: the operation
  // fails naming it (it used to report success with the old boot files).
  std::filesystem::remove_all(dir_ / "etc/network/interfaces.d/vlans.cfg");
  std::filesystem::create_directories(dir_ / "etc/network/interfaces.d/interfaces.cfg/x");
  auto addresses = pm_->SaveDebianConfig();
  ASSERT_FALSE(addresses);
  EXPECT_THAT(addresses.error().Message(),
              ::testing::StartsWith("failed to write " + (dir_ / "etc/network/interfaces.d/interfaces.cfg") + ": "));
  EXPECT_EQ(ReadAll(dir_ / "etc/network/interfaces"), "hand-written\n");
  std::filesystem::remove_all(dir_ / "etc/network/interfaces.d/interfaces.cfg");
  std::filesystem::remove(dir_ / "etc/network/interfaces");
  std::filesystem::create_directories(dir_ / "etc/network/interfaces/x");
  auto main_file = pm_->SaveDebianConfig();
  ASSERT_FALSE(main_file);
  EXPECT_THAT(main_file.error().Message(),
              ::testing::StartsWith("failed to write " + (dir_ / "etc/network/interfaces") + ": "));
  EXPECT_THAT(ReadAll(dir_ / "etc/network/interfaces.d/interfaces.cfg"), HasSubstr("10.0.0.1/24"));

  // The folder cannot be created.
  WriteAll(dir_ / "blocker", "file");
  PersistenceManager pm(*mgr_, {.dir = dir_ / "blocker/sub", .main_file = dir_ / "m"});
  auto mk = pm.SaveDebianConfig();
  ASSERT_FALSE(mk);
  EXPECT_THAT(mk.error().Message(),
              ::testing::StartsWith("failed to create directory " + (dir_ / "blocker/sub") + ": "));
}

TEST(DebianHelpersTest, RFC1123AndVirtualNames) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC1123(0), "Thu, 01 Jan 1970 00:00:00 UTC");
  EXPECT_EQ(FormatRFC1123(1765701000), "Sun, 14 Dec 2025 08:30:00 UTC");
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(FormatRFC1123(1751354400), "Tue, 01 Jul 2025 09:20:00 CEST");
  unsetenv("TZ");
  tzset();

  for (const char* n : {"eoip-1", "WGX-a", "wg0", "zororov-x", "ppp0", "gre1", "GRE"}) {
    EXPECT_TRUE(IsDynamicOrVirtualInterface(n)) << n;
  }
  for (const char* n : {"eth0", "vlan20", "br0", "ens18", "eoip1"}) {
    EXPECT_FALSE(IsDynamicOrVirtualInterface(n)) << n;
  }
}

}  // namespace
}  // namespace quenzo::network
