/*
 * Checks how the text of a dnsmasq lease file becomes the listing of DHCP leases. Lease text goes
 * through Parse, which hands it to ParseDnsmasqLeases with one constant server table and one
 * constant moment, so the expected times left can be worked out by hand. The entries are then
 * checked as read, joined with reservations by MergeLeases, or tallied by CountLeasesByServer.
 * LeaseExpiresIn is tested directly, because its edge cases need other moments, down to fractions
 * of a second.
 */
#include "dhcp/leases.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenzo::dhcp {
namespace {

using ::testing::ElementsAre;

// Lease lines below write their expiry as an offset from this number: 1700003600 is one hour later
// and reads "1h 0m".
constexpr std::int64_t kNow = 1'700'000'000;
const core::Time kNowTime = core::Time::FromUnix(kNow, 0);

// The second pool has spaces around its hyphen and the third holds no addresses at all. The
// matcher is built from all three, so the pool that does not parse must neither claim an address
// nor keep the others from matching.
const std::vector<DHCPServerInstance> kServers = {
    {.id = "a", .name = "lan", .address_pool = "192.168.88.10-192.168.88.100"},
    {.id = "b", .name = "guest", .address_pool = "192.168.89.10 - 192.168.89.100", .disabled = true},
    {.id = "c", .name = "broken", .address_pool = "x-y"},
};

std::vector<DHCPLease> Parse(std::string_view content) {
  return ParseDnsmasqLeases(content, PoolMatcher(kServers), kNowTime);
}

TEST(LeaseFileTest, EntriesAsRead) {
  // Eight lines give five entries: the empty line, the line of blanks and the duid line are
  // dropped. The last line has no line break and must still be read.
  auto leases = Parse(
      "1600000000 AA:BB:CC:DD:EE:FF 192.168.88.20 laptop *\n"
      "\n"
      "   \t\n"
      "1700005430 aa:bb:cc:dd:ee:01 192.168.89.50 phone 01:aa:bb:cc:dd:ee:01\n"
      "0 aa:bb:cc:dd:ee:02 10.1.2.3\n"
      "garbage aa:bb:cc:dd:ee:03 not-an-address\n"
      "duid 00:01:00:01:2c:aa\n"
      "1700000030 aa:bb:cc:dd:ee:04 192.168.88.100 * *");
  ASSERT_EQ(leases.size(), 5U);

  const DHCPLease& past = leases[0];
  // The id is the MAC without its colons, in the letter case of the file.
  EXPECT_EQ(past.id, "lease-AABBCCDDEEFF");
  EXPECT_EQ(past.mac_address, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(past.address, "192.168.88.20");
  EXPECT_EQ(past.hostname, "laptop");
  // A "*" in the client id column becomes empty, while a "*" host name is kept as it is (see the
  // last entry).
  EXPECT_EQ(past.client_id, "");
  EXPECT_EQ(past.server, "lan");
  EXPECT_EQ(past.expires_in, "expired");
  EXPECT_EQ(past.expires_at, core::Time::FromUnix(1'600'000'000));
  // The time must also carry the local zone's offset for that date.
  EXPECT_EQ(past.expires_at.Offset(), core::Time::FromUnix(1'600'000'000).Local().Offset());
  EXPECT_TRUE(past.dynamic);
  EXPECT_EQ(past.status, "bound");

  // A disabled server's pool still claims its addresses.
  EXPECT_EQ(leases[1].server, "guest");
  EXPECT_EQ(leases[1].client_id, "01:aa:bb:cc:dd:ee:01");
  // 1700005430 is 5430 s after kNow: one hour, 30 minutes and 30 s, and the seconds are cut.
  EXPECT_EQ(leases[1].expires_in, "1h 30m");

  // Expiry 0 (no end) reads expired; three fields give host name "*"; an
  // address in no pool goes to dhcp1.
  EXPECT_EQ(leases[2].expires_in, "expired");
  EXPECT_EQ(leases[2].hostname, "*");
  EXPECT_EQ(leases[2].server, "dhcp1");

  // An expiry that is no number counts as 0; an address that does not parse
  // goes to dhcp1.
  EXPECT_EQ(leases[3].expires_at, core::Time::FromUnix(0));
  EXPECT_EQ(leases[3].server, "dhcp1");

  EXPECT_EQ(leases[4].hostname, "*");
  // 30 s are left, which is no whole minute but not expired either.
  EXPECT_EQ(leases[4].expires_in, "0h 0m");
  EXPECT_EQ(leases[4].server, "lan");
}

TEST(LeaseFileTest, ExpiresInCutsToWholeMinutes) {
  // An entry is expired from the very second of its expiry on; half a second earlier it still
  // reads "0h 0m". Hours are not folded into days, so 26 * 3600 s read "26h 0m".
  struct Case {
    std::int64_t expiry;
    core::Time now;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kNow + 90 * 60 + 30, kNowTime, "1h 30m"},
      {kNow + 59, kNowTime, "0h 0m"},
      {kNow + 60, kNowTime, "0h 1m"},
      // 60 s less a fraction of a second is still below a minute.
      {kNow + 60, core::Time::FromUnix(kNow, 1), "0h 0m"},
      {kNow + 1, core::Time::FromUnix(kNow, 999'999'999), "0h 0m"},
      {kNow, kNowTime, "expired"},
      {kNow, core::Time::FromUnix(kNow - 1, 500'000'000), "0h 0m"},
      {kNow + 26 * 3600, kNowTime, "26h 0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LeaseExpiresIn(c.expiry, c.now), c.want) << c.expiry - kNow;
  }
}

TEST(LeaseFileTest, MergedListing) {
  auto entries = Parse(
      "1700003600 aa:bb:cc:00:00:01 192.168.88.30 tv *\n"
      "1700003600 AA:BB:CC:00:00:02 192.168.88.9 desk 01:02\n"
      "1700003600 00:01:02:03:04:05 fd00::5 v6host *\n"
      "1700003600 aa:bb:cc:00:00:03 192.168.88.100 nas *\n");
  const std::vector<DHCPLease> statics = {
      // Seen by dnsmasq under another case: listed once, as "static" under
      // its own id, with the lease file's address.
      {.id = "static-1",
       .address = "192.168.88.200",
       .mac_address = "aa:bb:cc:00:00:02",
       .server = "all",
       .hostname = "desk-fixed",
       .status = "static",
       .disabled = true,
       .comment = "the desk"},
      // Never seen: "waiting", also when disabled.
      {.id = "static-2",
       .address = "192.168.88.5",
       .mac_address = "aa:bb:cc:00:00:09",
       .server = "all",
       .hostname = "printer",
       .status = "static",
       .disabled = true},
      // Two reservations of one MAC: one stands for both.
      {.id = "static-3", .address = "192.168.88.6", .mac_address = "aa:bb:cc:00:00:0a", .status = "static"},
      {.id = "static-4", .address = "192.168.88.7", .mac_address = "AA:BB:CC:00:00:0A", .status = "static"},
  };
  auto listed = MergeLeases(entries, statics);
  std::vector<std::string> rows;
  for (const auto& l : listed) {
    rows.push_back(l.id + " " + l.address + " " + l.status + " " + (l.dynamic ? "dynamic" : "fixed") + " " +
                   l.expires_in + " " + l.hostname + " " + l.comment + (l.disabled ? " disabled" : ""));
  }
  // Rows are ordered by the address as a number, IPv4 before IPv6: .9 comes before .30 and .100,
  // which sorting as text would turn round. Of the two reservations of one MAC the later one,
  // static-4, is listed. An empty comment leaves the double or trailing blanks.
  EXPECT_THAT(rows, ElementsAre("static-2 192.168.88.5 waiting fixed never (static) printer  disabled",
                                "static-4 192.168.88.7 waiting fixed never (static)  ",
                                "static-1 192.168.88.9 static fixed never (static) desk the desk disabled",
                                "lease-aabbcc000001 192.168.88.30 bound dynamic 1h 0m tv ",
                                "lease-aabbcc000003 192.168.88.100 bound dynamic 1h 0m nas ",
                                "lease-000102030405 fd00::5 bound dynamic 1h 0m v6host "));
  // A listed static entry keeps what dnsmasq knows of the client.
  EXPECT_EQ(listed[2].client_id, "01:02");
  EXPECT_EQ(listed[2].mac_address, "AA:BB:CC:00:00:02");
  EXPECT_EQ(listed[2].expires_at, core::Time::FromUnix(1'700'003'600));
}

TEST(LeaseFileTest, CountsEveryEntryByServer) {
  auto entries = Parse(
      "1 aa:bb:cc:00:00:01 192.168.88.30\n"
      "1700003600 aa:bb:cc:00:00:02 192.168.88.31\n"
      "1700003600 aa:bb:cc:00:00:03 192.168.89.31\n"
      "1700003600 aa:bb:cc:00:00:04 10.0.0.1\n");
  auto counts = CountLeasesByServer(entries);
  EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"lan", 2}, {"guest", 1}, {"dhcp1", 1}}));
}

}  // namespace
}  // namespace quenzo::dhcp
