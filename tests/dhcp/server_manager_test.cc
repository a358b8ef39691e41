/*
 * Drives the DHCP server manager against a temporary folder, a fake command runner and a fake set
 * of links. A change goes in through a save, delete, toggle, wizard or rename call; the tests then
 * look at the stored JSON, the dnsmasq drop-in, the recorded commands and the listings, which have
 * to agree. Refused changes must leave all of these as they were. A second group follows the
 * encoded lease listing, which is shared between calls and has to be made again when the lease
 * file or the tables change. Tests usually clear the recorded commands after the set-up steps,
 * since opening a manager already restarts dnsmasq.
 */
#include "dhcp/server_manager.h"

#include <net/if.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/answer.h"
#include "api/collect_body.h"
#include "core/format.h"
#include "core/json.h"
#include "dhcp/dhcp_test_support.h"
#include "dhcp/lease_listing.h"
#include "dhcp/server_config.h"
#include "host/settings_file.h"
#include "testing/fake_netlink.h"
#include "testing/fake_runner.h"
#include "testing/held_command.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quenzo::dhcp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::MakeLink;
using test_support::Slurp;

// What an answer of the listing says now.
std::string AnswerNow(const std::shared_ptr<const EncodedLeases>& l) {
  // A null listing becomes the text "null", so a test that expects other text fails with a
  // readable message instead of crashing.
  if (!l) {
    return "null";
  }
  std::string text;
  // Times left depend on the moment of writing, so the current time is passed here and is not part
  // of the encoded listing. The callback returns true to let the writing go on.
  EXPECT_TRUE(WriteLeaseListing(*l, core::Time::Now(), [&text](std::string_view p) {
    text.append(p);
    return true;
  }));
  return text;
}

// Holds the host side: folder, runner, links and dnsmasq controller. Managers are made by Open
// inside each test, so they are gone before the members they refer to, and a test can open a
// second one on the same files to model a restart.
class ServerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // eth1 is up and eth2 exists but is down. Some tests also use eth9, which is no link at all.
    nl_.AddLink(MakeLink("eth1", IFF_UP));
    nl_.AddLink(MakeLink("eth2", 0));
  }

  fs::path Store() const { return dir_ / "etc/dhcp_server.json"; }
  fs::path Conf() const { return dir_ / "dnsmasq.d/quenzo_dhcp.conf"; }
  fs::path Leases() const { return dir_ / "misc/dnsmasq.leases"; }

  // The encoded listing is kept for linger after its last use: long enough
  // by default that a test on a busy machine sees it kept between two calls.
  std::unique_ptr<ServerManager> Open(std::chrono::steady_clock::duration linger = std::chrono::hours(1)) {
    return std::make_unique<ServerManager>(
        ctl_, nl_,
        ServerManagerOptions{
            .store_path = Store(), .conf_path = Conf(), .leases_path = Leases(), .listing_linger = linger});
  }

  // Reads the settings back from the file, so tests see what a restart would load and not what the
  // manager holds in memory. If the text does not decode, the test is marked as failed and goes on
  // with an empty store.
  DHCPServerConfigStore Stored() const {
    auto s = core::json::Decode<DHCPServerConfigStore>(Slurp(Store()));
    EXPECT_TRUE(s.has_value()) << Slurp(Store());
    return s.value_or(DHCPServerConfigStore{});
  }

  // A failed ASSERT in a helper returns from the helper only; the test that called it is marked as
  // failed but goes on.
  void WriteStore(const DHCPServerConfigStore& s) const {
    ASSERT_TRUE(host::WriteFileAtomic(Store(), core::json::EncodeSettings(s), 0644));
  }

  void WriteLeases(std::string_view text) const { ASSERT_TRUE(host::WriteFileAtomic(Leases(), text, 0644)); }

  std::vector<std::string> Systemctl() const { return runner_.CallLines("systemctl"); }

  testutil::TempDir dir_;
  host::FakeRunner runner_;
  host::FakeNetlink nl_;
  // Declared after runner_ and dir_, since its initializer uses both.
  dnsmasq::Controller ctl_{runner_, {.conf_dir = dir_ / "dnsmasq.d"}};
};

TEST_F(ServerManagerTest, FirstStartHasTheCatalogueOnlyAndWritesTheDropIn) {
  auto m = Open();
  EXPECT_EQ(m->ListOptions().size(), 8U);
  EXPECT_THAT(m->ListServers(), IsEmpty());
  EXPECT_THAT(m->ListNetworks(), IsEmpty());
  EXPECT_THAT(m->ListLeases(), IsEmpty());
  // Starting writes the drop-in but no settings: the file first appears with the first save.
  EXPECT_FALSE(fs::exists(Store()));
  // The expected text comes from the same renderer, so this pins what goes into it, the default
  // options and the lease path, and not the layout of the drop-in.
  EXPECT_EQ(Slurp(Conf()), RenderDHCPConfig({.options = DefaultOptions()}, Leases().native()));
  // Always a restart: a hang-up does not make dnsmasq read its files.
  EXPECT_THAT(Systemctl(), ElementsAre("systemctl restart dnsmasq"));
}

TEST_F(ServerManagerTest, LoadKeepsOneRecordPerIDAndRefillsAnEmptyCatalogue) {
  // Two records share the id dhcp-1 and the later one must win. The stored options are empty,
  // which is what makes the load put the eight defaults back.
  WriteStore({.servers = {{.id = "dhcp-1", .name = "old", .interface = "eth1"},
                          {.id = "dhcp-1", .name = "new", .interface = "eth1", .running = true, .active_leases = 9}},
              .networks = {{.id = "net-1", .address = "10.0.0.0/24"}}});
  auto m = Open();
  auto servers = m->ListServers();
  ASSERT_EQ(servers.size(), 1U);
  EXPECT_EQ(servers[0].name, "new");
  EXPECT_EQ(m->ListNetworks().size(), 1U);
  EXPECT_EQ(m->ListOptions().size(), 8U);
  // Any save writes the live members as false and 0.
  ASSERT_TRUE(m->SaveNetwork({.id = "net-2", .address = "10.0.1.0/24"}));
  auto stored = Stored();
  ASSERT_EQ(stored.servers.size(), 1U);
  EXPECT_FALSE(stored.servers[0].running);
  EXPECT_EQ(stored.servers[0].active_leases, 0);
  EXPECT_EQ(stored.options.size(), 8U);
}

TEST_F(ServerManagerTest, SaveServerFillsDefaults) {
  auto m = Open();
  // Neither id, name nor lease time is given, and authoritative is passed as false although the
  // saved record must come back with true.
  auto s = m->SaveServer({.interface = "eth1", .address_pool = "192.168.88.10-192.168.88.20", .authoritative = false});
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_THAT(s->id, StartsWith("dhcp-"));
  EXPECT_EQ(s->name, "dhcp1");
  EXPECT_EQ(s->lease_time, "12h");
  EXPECT_TRUE(s->authoritative);
  // Compares whole records: the server returned to the caller has to be the one stored, with its
  // defaults filled in.
  EXPECT_EQ(Stored().servers, std::vector<DHCPServerInstance>{*s});
  // This server names no network, so the range has no netmask; the range made by the wizard
  // further down has one.
  EXPECT_THAT(Slurp(Conf()), HasSubstr("dhcp-range=tag:eth1,set:dhcp1,192.168.88.10,192.168.88.20,12h\n"));
  // One restart is from opening the manager and one from the save.
  EXPECT_THAT(Systemctl(), ElementsAre("systemctl restart dnsmasq", "systemctl restart dnsmasq"));
  // Mode 0644: the owner may write and everybody may read.
  EXPECT_EQ(fs::status(Store()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// Refused changes store nothing, write nothing and restart nothing.
TEST_F(ServerManagerTest, RefusalsChangeNothing) {
  // Each case makes one call that must be refused with exactly the text in want. Several inputs
  // hold a comma, a line break or a NUL: dnsmasq's settings are lines of fields split at commas,
  // so such a value could add a field or a line of its own.
  struct Case {
    std::string name;
    std::function<core::Result<void>(ServerManager&)> op;
    std::string want;
  };
  // The save calls return results holding different record types. This drops the record and keeps
  // the error, so that they all fit the one signature of op; calls that already return a result
  // without a value are used as they are.
  auto ok = [](auto r) -> core::Result<void> {
    if (!r) {
      return core::Fail(r.error());
    }
    return {};
  };
  const std::vector<Case> cases = {
      {"interface list", [&](auto& m) { return ok(m.SaveServer({.interface = "eth0,eth1"})); },
       "invalid interface name \"eth0,eth1\""},
      {"pool end with a mode",
       [&](auto& m) { return ok(m.SaveServer({.interface = "eth1", .address_pool = "10.0.0.10-10.0.0.20,static"})); },
       "invalid address pool \"10.0.0.10-10.0.0.20,static\": must be start-end, two IPv4 addresses with start "
       "not above end"},
      {"empty server", [&](auto& m) { return ok(m.SaveServer({})); }, "interface is required"},
      {"server without a pool", [&](auto& m) { return ok(m.SaveServer({.interface = "eth1"})); },
       "address_pool is required"},
      {"server comment with NUL",
       [&](auto& m) {
         // The length is given because a plain literal would end at the NUL, leaving the comment
         // "a", which has no control character.
         return ok(m.SaveServer(
             {.interface = "eth1", .address_pool = "10.0.0.10-10.0.0.20", .comment = std::string("a\0b", 3)}));
       },
       "comment must not contain control characters"},
      {"network comment with a line break",
       [&](auto& m) { return ok(m.SaveNetwork({.address = "10.0.0.0/24", .comment = "a\nb"})); },
       "comment must not contain control characters"},
      {"network without address", [&](auto& m) { return ok(m.SaveNetwork({.gateway = "10.0.0.1"})); },
       "subnet address (CIDR) is required"},
      {"domain with a slash", [&](auto& m) { return ok(m.SaveNetwork({.address = "10.0.0.0/24", .domain = "a/b"})); },
       "invalid domain \"a/b\": must be a DNS name"},
      {"lease without MAC", [&](auto& m) { return ok(m.SaveStaticLease({.address = "10.0.0.5"})); },
       "both MAC address and IP address are required"},
      {"lease without address", [&](auto& m) { return ok(m.SaveStaticLease({.mac_address = "aa:bb:cc:dd:ee:ff"})); },
       "both MAC address and IP address are required"},
      {"host name with an option",
       [&](auto& m) {
         // In a dhcp-host line "ignore" is a keyword that makes dnsmasq refuse the client, so a
         // host name must not be able to bring it in after a comma.
         return ok(
             m.SaveStaticLease({.address = "10.0.0.5", .mac_address = "aa:bb:cc:dd:ee:ff", .hostname = "x,ignore"}));
       },
       "invalid hostname \"x,ignore\": must be RFC 1123 labels"},
      {"make-static with a host name holding an option",
       [&](auto& m) { return ok(m.MakeStaticLease("aa:bb:cc:dd:ee:ff", "10.0.0.5", "x,ignore", "")); },
       "invalid hostname \"x,ignore\": must be RFC 1123 labels"},
      {"make-static with an address holding a tag",
       [&](auto& m) { return ok(m.MakeStaticLease("aa:bb:cc:dd:ee:ff", "10.0.0.5,set:x", "", "")); },
       "invalid address \"10.0.0.5,set:x\": must be an IPv4 address"},
      {"option code 0", [&](auto& m) { return ok(m.SaveOption({.name = "x", .code = 0, .value = "1"})); },
       "valid option name and code (1-254) are required"},
      {"option code 255", [&](auto& m) { return ok(m.SaveOption({.name = "x", .code = 255, .value = "1"})); },
       "valid option name and code (1-254) are required"},
      {"option without name", [&](auto& m) { return ok(m.SaveOption({.code = 42, .value = "1"})); },
       "valid option name and code (1-254) are required"},
      {"toggle of a missing server", [&](auto& m) { return m.ToggleServerState("dhcp-x", true); },
       "server not found: dhcp-x"},
      {"wizard without interface", [&](auto& m) { return m.RunSetupWizard({}); }, "interface is required"},
      {"wizard with a gateway list",
       [&](auto& m) { return m.RunSetupWizard({.interface = "eth1", .gateway = "10.0.0.1,10.0.0.2"}); },
       "invalid gateway \"10.0.0.1,10.0.0.2\": must be an IPv4 address"},
      // The interface and address space become the server's name and network:
      // their refusals name the wizard's fields.
      {"wizard with a control character in the interface",
       [&](auto& m) { return m.RunSetupWizard({.interface = std::string("eth\0", 4) + "1"}); },
       "invalid interface name \"eth\\x001\""},
      {"wizard with an address space that is none",
       [&](auto& m) { return m.RunSetupWizard({.interface = "eth1", .address_space = "-f"}); },
       "invalid address_space \"-f\": must be an IPv4 CIDR prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied for each case, so a settings file found at the end can only come from
    // the call under test.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    runner_.ClearCalls();
    auto m = Open();
    // Taken after Open, which writes the drop-in. The commands are cleared next because Open also
    // restarts dnsmasq.
    const std::string conf = Slurp(Conf());
    runner_.ClearCalls();
    auto r = c.op(*m);
    ASSERT_FALSE(r);
    // Control characters are shown escaped: "eth", a NUL and "1" read eth\x001, that is \x00
    // followed by the digit 1.
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_FALSE(fs::exists(Store()));
    EXPECT_EQ(Slurp(Conf()), conf);
    // Not even dnsmasq's own check may have run: the refusal comes before the drop-in is tried.
    EXPECT_THAT(runner_.CallLines(), IsEmpty());
  }
}

// The codes 1 and 254 bound the accepted range.
TEST_F(ServerManagerTest, OptionCodesAtTheBounds) {
  auto m = Open();
  EXPECT_TRUE(m->SaveOption({.name = "subnet", .code = 1, .value = "255.255.255.0"}));
  EXPECT_TRUE(m->SaveOption({.name = "last", .code = 254, .value = "1"}));
  auto options = m->ListOptions();
  // Options are listed by code, so 1 comes before the default catalogue and 254 after it.
  EXPECT_EQ(options.front().code, 1);
  EXPECT_EQ(options.back().code, 254);
}

TEST_F(ServerManagerTest, DropInThatDnsmasqRefusesIsPutBackAndNothingIsStored) {
  auto m = Open();
  // Saved first so that there is a settings file and a drop-in with content to compare with after
  // the refusal.
  ASSERT_TRUE(m->SaveNetwork({.id = "net-1", .address = "10.0.0.0/24"}));
  const std::string conf = Slurp(Conf());
  const std::string store = Slurp(Store());
  // Set only now, so that the save above passes its check. The output starts and ends with a line
  // break, and the error expected below has neither.
  runner_.Expect("dnsmasq", {"--test"}).Returns("\ndnsmasq: bad IP address at line 33 of " + Conf().native() + "\n", 1);
  runner_.ClearCalls();
  // A server changes the drop-in (an option no network names would not).
  auto r = m->SaveServer({.id = "dhcp-1", .interface = "eth1", .address_pool = "10.0.0.10-10.0.0.20"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "dnsmasq configuration test failed: dnsmasq: bad IP address at line 33 of " + Conf().native());
  EXPECT_EQ(Slurp(Conf()), conf);
  EXPECT_EQ(Slurp(Store()), store);
  EXPECT_THAT(m->ListServers(), IsEmpty());
  // The check runs before the restart, so a refused drop-in never interrupts the running dnsmasq.
  EXPECT_THAT(Systemctl(), IsEmpty());
}

TEST_F(ServerManagerTest, DisablingTheLastServerRestartsAndDropsItsSection) {
  auto m = Open();
  ASSERT_TRUE(m->SaveServer({.id = "dhcp-1", .interface = "eth1", .address_pool = "10.0.0.10-10.0.0.20"}));
  runner_.ClearCalls();
  // The flag says whether the server is disabled, so true switches it off.
  ASSERT_TRUE(m->ToggleServerState("dhcp-1", true));
  EXPECT_THAT(Systemctl(), ElementsAre("systemctl restart dnsmasq"));
  // The server's section leaves the drop-in, while its record stays in the settings file marked as
  // disabled and can be switched on again.
  EXPECT_THAT(Slurp(Conf()), Not(HasSubstr("DHCP Server:")));
  EXPECT_TRUE(Stored().servers.at(0).disabled);
}

// Deletes of unknown ids succeed; they change no file, so nothing runs on
// the host (a restart would drop what dnsmasq serves for nothing).
TEST_F(ServerManagerTest, DeletesOfUnknownIDsSucceedAndRunNothing) {
  auto m = Open();
  const std::string conf = Slurp(Conf());
  runner_.ClearCalls();
  // Success here means that the record is not there afterwards, so deleting twice is no error.
  EXPECT_TRUE(m->DeleteServer("dhcp-none"));
  EXPECT_TRUE(m->DeleteNetwork("net-none"));
  EXPECT_TRUE(m->DeleteStaticLease("static-none"));
  EXPECT_TRUE(m->DeleteOption("opt-none"));
  EXPECT_THAT(runner_.CallLines(), IsEmpty());
  EXPECT_EQ(Slurp(Conf()), conf);
}

TEST_F(ServerManagerTest, ListServersRunningAndLeaseCounts) {
  auto m = Open();
  // Four servers cover the four states: link up, link down, no such link, and disabled on a link
  // that is up. Only the first may count as running.
  ASSERT_TRUE(m->SaveServer({.id = "a", .name = "up", .interface = "eth1", .address_pool = "10.0.0.10-10.0.0.20"}));
  ASSERT_TRUE(m->SaveServer({.id = "b", .name = "down", .interface = "eth2", .address_pool = "10.0.1.10-10.0.1.20"}));
  ASSERT_TRUE(m->SaveServer({.id = "c", .name = "gone", .interface = "eth9", .address_pool = "10.0.2.10-10.0.2.20"}));
  ASSERT_TRUE(m->SaveServer(
      {.id = "d", .name = "off", .interface = "eth1", .address_pool = "10.0.3.10-10.0.3.20", .disabled = true}));
  // Two addresses lie in the pool of "up", one in that of "off" and one in no pool. All have
  // expiry 1, long past, and must still be counted.
  WriteLeases(
      "1 aa:00:00:00:00:01 10.0.0.11 a *\n"
      "1 aa:00:00:00:00:02 10.0.0.12 b *\n"
      "1 aa:00:00:00:00:03 10.0.3.12 c *\n"
      "1 aa:00:00:00:00:04 10.7.0.1 d *\n");
  std::vector<std::string> rows;
  for (const auto& s : m->ListServers()) {
    rows.push_back(s.name + (s.running ? " running " : " stopped ") + std::to_string(s.active_leases));
  }
  // Listed by name and not in the order saved. The disabled server still has its one lease.
  EXPECT_THAT(rows, ElementsAre("down stopped 0", "gone stopped 0", "off stopped 1", "up running 2"));
  auto sum = m->GetSummary();
  EXPECT_EQ(sum, (DHCPServerSummary{.total_servers = 4,
                                    .active_servers = 1,
                                    .total_networks = 0,
                                    .active_leases = 4,
                                    .static_leases = 0,
                                    .total_options = 8}));
}

TEST_F(ServerManagerTest, ListedReservationIsDeletedByItsListedID) {
  auto m = Open();
  // Given in capitals and stored in small letters, the form the lease line below uses.
  auto saved = m->SaveStaticLease({.address = "10.0.0.50", .mac_address = "AA:BB:CC:DD:EE:01", .hostname = "nas"});
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->mac_address, "aa:bb:cc:dd:ee:01");
  WriteLeases("1700003600 aa:bb:cc:dd:ee:01 10.0.0.50 nas *\n");
  auto listed = m->ListLeases();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].status, "static");
  // The entry must carry the id of the reservation and not one made from its MAC, or the delete
  // below would find nothing to remove.
  EXPECT_EQ(listed[0].id, saved->id);
  ASSERT_TRUE(m->DeleteStaticLease(listed[0].id));
  EXPECT_THAT(Stored().static_leases, IsEmpty());
  EXPECT_THAT(Slurp(Conf()), Not(HasSubstr("dhcp-host=")));
  // The lease file has not changed. Without the reservation the same line is listed as an ordinary
  // lease again.
  EXPECT_EQ(m->ListLeases().at(0).status, "bound");
}

// The commit lets go of the records lock while dnsmasq restarts: a listing
// encoded then is made from the old tables and must not be served once the
// change is in (it was, until the lease file changed).
TEST_F(ServerManagerTest, EncodedListingMadeDuringACommitIsNotKeptAfterIt) {
  auto m = Open();
  WriteLeases("1700003600 aa:bb:cc:dd:ee:01 10.0.0.50 nas *\n");
  // Makes the file five seconds old, so that its bytes need no second look and only the change of
  // the tables can call for a new listing.
  fs::last_write_time(Leases(), fs::file_time_type::clock::now() - std::chrono::seconds(5));
  // Stops the next restart midway until Release. It is set up after Open, whose own restart would
  // otherwise be held on this thread.
  testutil::HeldCommand held(runner_, "systemctl", {"restart"});
  // The save needs its own thread, as it stays inside the held restart while this one asks for a
  // listing.
  std::jthread save([&] {
    EXPECT_TRUE(m->SaveStaticLease({.address = "10.0.0.50", .mac_address = "aa:bb:cc:dd:ee:01", .comment = "box"}));
  });
  ASSERT_TRUE(held.WaitEntered());
  // Has to return while the restart is still held; a listing that waited for the commit would hang
  // here, since Release comes after it.
  auto during = m->EncodedLeaseListing();
  ASSERT_NE(during, nullptr);
  held.Release();
  // Once joined, the save has returned and the reservation is in the tables, so the next listing
  // has no excuse for showing the old state.
  save.join();
  auto after = m->EncodedLeaseListing();
  ASSERT_NE(after, nullptr);
  EXPECT_THAT(AnswerNow(after), HasSubstr("\"status\":\"static\""));
}

// The encoded listing is shared until the lease file or the tables change;
// a file written within the last second is checked against its bytes, since
// a second write within its clock's step would keep its size and time.
TEST_F(ServerManagerTest, EncodedListingIsKeptUntilWhatItIsMadeOfChanges) {
  auto m = Open();
  // Moves the file's time five seconds back, out of the last second in which its bytes are
  // compared, so that size and time decide.
  const auto settle = [this] {
    fs::last_write_time(Leases(), fs::file_time_type::clock::now() - std::chrono::seconds(5));
  };
  const auto text = [](const std::shared_ptr<const EncodedLeases>& l) { return AnswerNow(l); };

  WriteLeases("1700003600 aa:bb:cc:dd:ee:01 10.0.0.50 nas *\n");
  // Kept to be put back after the second write, which makes the two files equal in time.
  const auto written = fs::last_write_time(Leases());
  auto first = m->EncodedLeaseListing();
  ASSERT_NE(first, nullptr);
  EXPECT_THAT(AnswerNow(first), HasSubstr("\"hostname\":\"nas\""));
  // The same pointer means that nothing was encoded again. As first is still held, a new listing
  // could not have come to lie at its address.
  EXPECT_EQ(m->EncodedLeaseListing(), first);
  // Written again within the clock's step: the same size and time, other
  // bytes. A file this young is checked against its bytes.
  WriteLeases("1700003600 aa:bb:cc:dd:ee:01 10.0.0.50 box *\n");
  // "nas" and "box" have the same length, so with the old time put back only the bytes tell the
  // two files apart.
  fs::last_write_time(Leases(), written);
  auto rewritten = m->EncodedLeaseListing();
  EXPECT_THAT(text(rewritten), HasSubstr("\"hostname\":\"box\""));
  settle();
  // Changing the time may cost one new encoding, but both calls have to share it.
  EXPECT_EQ(m->EncodedLeaseListing(), m->EncodedLeaseListing());
  WriteLeases("1700003600 aa:bb:cc:dd:ee:01 10.0.0.50 nas *\n");
  settle();
  // Taken again, because the file now has other bytes and another time than the first listing was
  // made from.
  first = m->EncodedLeaseListing();
  EXPECT_EQ(m->EncodedLeaseListing(), first);

  // Another file of the same size.
  WriteLeases("1700003600 aa:bb:cc:dd:ee:01 10.0.0.50 pad *\n");
  settle();
  auto second = m->EncodedLeaseListing();
  // "pad" is again three letters long, so the size gives no hint. first is still held, which rules
  // out that second merely reuses its address.
  EXPECT_NE(second, first);
  EXPECT_THAT(text(second), HasSubstr("\"hostname\":\"pad\""));
  EXPECT_EQ(m->EncodedLeaseListing(), second);

  // A change of the tables: the entry is listed as reserved.
  ASSERT_TRUE(m->SaveStaticLease({.address = "10.0.0.50", .mac_address = "aa:bb:cc:dd:ee:01", .comment = "box"}));
  // The lease file was not touched since the last listing, so the new one can only be due to the
  // saved reservation.
  auto third = m->EncodedLeaseListing();
  EXPECT_THAT(text(third), HasSubstr("\"status\":\"static\""));
  EXPECT_EQ(m->EncodedLeaseListing(), third);

  // The file gone.
  fs::remove(Leases());
  // A lease file that does not exist counts as one without entries. The reservation is still
  // listed, but its MAC is seen nowhere, hence "waiting".
  auto gone = m->EncodedLeaseListing();
  EXPECT_THAT(text(gone), Not(HasSubstr("\"status\":\"static\"")));
  EXPECT_THAT(text(gone), HasSubstr("\"status\":\"waiting\""));
}

// A listing of tens of thousands of leases holds megabytes: once no listing
// came for a while it goes, and the next listing is encoded again.
TEST_F(ServerManagerTest, EncodedListingGoesOnceUnused) {
  // A linger of one millisecond in place of the hour used by default, so that the listing goes
  // while the test watches.
  auto m = Open(std::chrono::milliseconds(1));
  WriteLeases("1700003600 aa:bb:cc:dd:ee:01 10.0.0.50 nas *\n");
  fs::last_write_time(Leases(), fs::file_time_type::clock::now() - std::chrono::seconds(5));
  // A weak pointer watches the listing without keeping it. The shared pointer returned ends with
  // this statement, which leaves the manager's own hold as the one that counts.
  std::weak_ptr<const EncodedLeases> kept = m->EncodedLeaseListing();
  ASSERT_FALSE(kept.expired());
  // Polled, because the manager lets go by itself some time later, with no further call that would
  // set it off.
  EXPECT_TRUE(testutil::Eventually([&] { return kept.expired(); }));
  // A file written within its last second: its bytes, kept to check it
  // against, go along.
  WriteLeases("1700003600 aa:bb:cc:dd:ee:01 10.0.0.50 box *\n");
  kept = m->EncodedLeaseListing();
  ASSERT_FALSE(kept.expired());
  EXPECT_TRUE(testutil::Eventually([&] { return kept.expired(); }));
  // After the release a request must encode the file anew and not answer with nothing.
  auto again = m->EncodedLeaseListing();
  ASSERT_NE(again, nullptr);
  EXPECT_THAT(AnswerNow(again), HasSubstr("\"hostname\":\"box\""));
}

// An answer sent as it is written while dnsmasq rewrites the file and the
// next listing is made (in the memory the first one was made in) is the
// first listing's, byte for byte.
TEST_F(ServerManagerTest, AnAnswerBeingSentOutlivesARewrite) {
  auto m = Open();
  std::string before;
  std::string after;
  for (int i = 0; i < 2000; ++i) {
    // Ended long ago: the times left read "expired" at any moment.
    const std::string line = core::Sprintf("1600000000 02:00:00:00:%02x:%02x 10.1.%d.%d host-%d *\n", i / 256, i % 256,
                                           i / 200, i % 200 + 1, i);
    before += line;
    // The rewritten file lacks entry 700 and has a longer name in entry 1500: the last three
    // characters, " *" and the line break, are cut and put back after an "x". Everything behind
    // either place moves, so bytes of the two listings could not be mixed unnoticed.
    if (i != 700) {
      after += i == 1500 ? line.substr(0, line.size() - 3) + "x *\n" : line;
    }
  }
  WriteLeases(before);
  auto listing = m->EncodedLeaseListing();
  ASSERT_NE(listing, nullptr);
  // The expected answer is built from the plain listing before the file is rewritten, through the
  // ordinary JSON list writer. The encoded listing must give the same bytes.
  api::Response want;
  api::WriteJSONList(want, 200, m->ListLeases());
  ASSERT_TRUE(api::CollectBody(want));
  std::string sent;
  std::shared_ptr<const EncodedLeases> next;
  ASSERT_TRUE(WriteLeaseListing(
      *listing, core::Time::Now(),
      [&](std::string_view piece) {
        // Runs on the first piece only, as next is set from then on. The file is rewritten and the
        // second listing made while the first is still being written out.
        if (!next) {
          WriteLeases(after);
          next = m->EncodedLeaseListing();
        }
        // Appended after the second listing was made, so the bytes that this piece refers to must
        // have survived it.
        sent.append(piece);
        return true;
      },
      4096));
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not both bodies of 2000
  // entries.
  EXPECT_TRUE(sent == want.body) << sent.size() << " bytes, want " << want.body.size();
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, listing);
  EXPECT_THAT(AnswerNow(next), HasSubstr("\"hostname\":\"host-1500x\""));
}

TEST_F(ServerManagerTest, MakeStatic) {
  auto m = Open();
  // The blanks around the MAC are cut and its letters made small. The host name "*", which a lease
  // without a name has, is stored as empty.
  auto made = m->MakeStaticLease(" AA:BB:CC:DD:EE:02 ", "10.0.0.60", "*", "");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_THAT(made->id, StartsWith("static-"));
  EXPECT_EQ(made->mac_address, "aa:bb:cc:dd:ee:02");
  EXPECT_EQ(made->hostname, "");
  EXPECT_EQ(made->server, "all");
  EXPECT_EQ(made->status, "static");
  // With no host name the line goes straight from the address to the later fields; "infinite" is
  // dnsmasq's word for a lease without end.
  EXPECT_THAT(Slurp(Conf()), HasSubstr("dhcp-host=aa:bb:cc:dd:ee:02,10.0.0.60,reserved,infinite\n"));

  // The same MAC again changes that reservation: a new address; host name
  // and comment only when given.
  ASSERT_TRUE(m->MakeStaticLease("aa:bb:cc:dd:ee:02", "10.0.0.61", "tv", "living room"));
  auto again = m->MakeStaticLease("aa:bb:cc:dd:ee:02", "10.0.0.62", "", "");
  ASSERT_TRUE(again);
  // The reservation is found by its MAC and keeps its id, so an id that a caller already holds
  // stays valid.
  EXPECT_EQ(again->id, made->id);
  auto stored = Stored().static_leases;
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0].address, "10.0.0.62");
  EXPECT_EQ(stored[0].hostname, "tv");
  EXPECT_EQ(stored[0].comment, "living room");
}

TEST_F(ServerManagerTest, WizardDefaultsAndRerun) {
  auto m = Open();
  ASSERT_TRUE(m->RunSetupWizard({.interface = "eth1"}));
  // The second run must replace and not add: the ids are made from the interface and the address
  // space, so the same input leads to the same two records.
  ASSERT_TRUE(m->RunSetupWizard({.interface = "eth1"}));
  auto stored = Stored();
  ASSERT_EQ(stored.servers.size(), 1U);
  ASSERT_EQ(stored.networks.size(), 1U);
  const auto& s = stored.servers[0];
  EXPECT_EQ(s.id, "dhcp-eth1");
  EXPECT_EQ(s.name, "eth1");
  EXPECT_EQ(s.network, "192.168.88.0/24");
  EXPECT_EQ(s.address_pool, "192.168.88.10-192.168.88.254");
  EXPECT_EQ(s.lease_time, "12h");
  EXPECT_EQ(s.comment, "Created by DHCP Setup Wizard");
  const auto& n = stored.networks[0];
  // The slash of the prefix is written as an underscore in the id.
  EXPECT_EQ(n.id, "net-192.168.88.0_24");
  EXPECT_EQ(n.gateway, "192.168.88.1");
  // The gateway is also the first DNS server, followed by a public resolver.
  EXPECT_EQ(n.dns_servers, (TextList{{"192.168.88.1", "1.1.1.1"}}));
  // No value at all, which is not the same as an empty list.
  EXPECT_EQ(n.ntp_servers, std::nullopt);
  EXPECT_EQ(n.comment, "Network for eth1");
  const std::string conf = Slurp(Conf());
  EXPECT_THAT(conf, HasSubstr("dhcp-range=tag:eth1,set:eth1,192.168.88.10,192.168.88.254,255.255.255.0,12h\n"
                              "dhcp-option=tag:eth1,option:router,192.168.88.1\n"
                              "dhcp-option=tag:eth1,option:dns-server,192.168.88.1,1.1.1.1\n"));
}

TEST_F(ServerManagerTest, RenameMovesServersAndSurvivesARestart) {
  {
    // The block ends this manager before the next one is opened, so what the second one lists
    // comes from the file alone.
    auto m = Open();
    ASSERT_TRUE(m->SaveServer({.id = "a", .interface = "eth1", .address_pool = "10.0.0.10-10.0.0.20"}));
    ASSERT_TRUE(m->SaveServer({.id = "b", .interface = "eth1", .address_pool = "10.0.5.10-10.0.5.20"}));
    ASSERT_TRUE(m->SaveServer({.id = "c", .interface = "eth2", .address_pool = "10.0.6.10-10.0.6.20"}));
    runner_.ClearCalls();
    m->RenameInterface("eth9", "lan9");  // no server uses it: nothing saved or restarted
    EXPECT_THAT(runner_.CallLines(), IsEmpty());
    // Both servers on eth1 have to move with this one call.
    m->RenameInterface("eth1", "lan0");
    // A name with a comma is no interface name. The call returns nothing that could be checked;
    // that it was refused shows in server c still being on eth2 after the reopening.
    m->RenameInterface("eth2", "bad,name");
  }
  auto m = Open();
  std::vector<std::string> ifaces;
  for (const auto& s : m->ListServers()) {
    ifaces.push_back(s.id + "=" + s.interface);
  }
  // Sorted by id here, so the check does not depend on the order of the listing.
  std::sort(ifaces.begin(), ifaces.end());
  EXPECT_THAT(ifaces, ElementsAre("a=lan0", "b=lan0", "c=eth2"));
  EXPECT_THAT(Slurp(Conf()), HasSubstr("dhcp-range=tag:lan0,"));
}

TEST_F(ServerManagerTest, DamagedFileIsKeptAside) {
  // JSON that breaks off in the middle, as a file cut short would.
  ASSERT_TRUE(host::WriteFileAtomic(Store(), "{\"servers\": [", 0644));
  // Opening still succeeds and starts from the default catalogue, as with no file at all.
  auto m = Open();
  EXPECT_EQ(m->ListOptions().size(), 8U);
  ASSERT_TRUE(m->SaveNetwork({.id = "net-1", .address = "10.0.0.0/24"}));
  std::vector<std::string> aside;
  // The name of the copy goes on after "bad-" with a part the test does not know, so the folder is
  // searched by the beginning of the name.
  for (const auto& e : fs::directory_iterator(Store().parent_path())) {
    if (e.path().filename().native().starts_with("dhcp_server.json.bad-")) {
      aside.push_back(Slurp(e.path()));
    }
  }
  // Exactly one copy, with the damaged bytes unchanged, even though a save has since written a new
  // settings file under the usual name.
  EXPECT_THAT(aside, ElementsAre("{\"servers\": ["));
  EXPECT_EQ(Stored().networks.size(), 1U);
}

}  // namespace
}  // namespace quenzo::dhcp
