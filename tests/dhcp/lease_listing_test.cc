#include "dhcp/lease_listing.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/answer.h"
#include "dhcp/leases.h"

namespace quenzo::dhcp {
namespace {

constexpr std::int64_t kEncodedAt = 1'700'000'000;

const std::vector<DHCPServerInstance> kListingServers = {
    {.id = "a", .name = "lan", .address_pool = "192.168.88.10-192.168.88.100"},
};

// Lease-file entries of every kind the listing holds: running, expired, no
// end, reserved, a host name that spells the member being filled in, an
// IPv6 address; and reservations with and without an entry.
constexpr std::string_view kListingFile =
    "1700000030 aa:bb:cc:dd:ee:01 192.168.88.20 laptop *\n"
    "1600000000 aa:bb:cc:dd:ee:02 192.168.88.21 old *\n"
    "0 aa:bb:cc:dd:ee:03 192.168.88.22 forever *\n"
    "1700090061 aa:bb:cc:dd:ee:04 192.168.88.23 nas *\n"
    "1700003600 aa:bb:cc:dd:ee:05 192.168.88.24 \"expires_in\":\"\" 01:02\n"
    "1700000061 aa:bb:cc:dd:ee:06 fd00::6 v6 *\n";

const std::vector<DHCPLease> kListingStatics = {
    {.id = "static-1", .address = "192.168.88.23", .mac_address = "aa:bb:cc:dd:ee:04", .comment = "reserved"},
    {.id = "static-2", .address = "192.168.88.90", .mac_address = "aa:bb:cc:dd:ee:99", .hostname = "waiting"},
};

std::vector<DHCPLease> MergedAt(const core::Time& now) {
  return MergeLeases(ParseDnsmasqLeases(kListingFile, PoolMatcher(kListingServers), now), kListingStatics);
}

// The listing encoded at one moment and written at another is what the
// answer made from scratch at that moment was, byte for byte, whatever the
// size of the pieces.
TEST(LeaseListingTest, WrittenAtAnyMomentAsEncodedThen) {
  auto encoded = EncodeLeaseListing(MergedAt(core::Time::FromUnix(kEncodedAt)));
  ASSERT_NE(encoded, nullptr);
  EXPECT_EQ(encoded->leases, 7U);
  EXPECT_EQ(encoded->holes.size(), 5U);  // every entry without a reservation
  const struct {
    const char* what;
    core::Time now;
  } moments[] = {
      {"when encoded", core::Time::FromUnix(kEncodedAt)},
      {"within the second", core::Time::FromUnix(kEncodedAt, 500'000'000)},
      {"a minute on", core::Time::FromUnix(kEncodedAt + 61, 1)},
      {"an hour on", core::Time::FromUnix(kEncodedAt + 3600)},
      {"every lease over", core::Time::FromUnix(kEncodedAt + 30 * 86400)},
  };
  for (const auto& m : moments) {
    api::Response fresh;
    api::writeJSONList(fresh, 200, MergedAt(m.now));
    ASSERT_TRUE(api::CollectBody(fresh));
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{64 * 1024}}) {
      std::string written;
      std::size_t writes = 0;
      ASSERT_TRUE(WriteLeaseListing(
          *encoded, m.now,
          [&](std::string_view p) {
            written.append(p);
            ++writes;
            return true;
          },
          piece));
      EXPECT_EQ(written, fresh.body) << m.what << ", pieces of " << piece;
      if (piece == 64 * 1024) {
        EXPECT_EQ(writes, 1U) << m.what;
      }
    }
  }
}

TEST(LeaseListingTest, StopsWhenTheClientLeaves) {
  auto encoded = EncodeLeaseListing(MergedAt(core::Time::FromUnix(kEncodedAt)));
  ASSERT_NE(encoded, nullptr);
  int writes = 0;
  EXPECT_FALSE(WriteLeaseListing(
      *encoded, core::Time::FromUnix(kEncodedAt), [&](std::string_view) { return ++writes < 3; }, 16));
  EXPECT_EQ(writes, 3);
}

TEST(LeaseListingTest, EmptyListing) {
  auto encoded = EncodeLeaseListing({});
  ASSERT_NE(encoded, nullptr);
  std::string written;
  ASSERT_TRUE(WriteLeaseListing(*encoded, core::Time::FromUnix(kEncodedAt), [&](std::string_view p) {
    written.append(p);
    return true;
  }));
  EXPECT_EQ(written, "[]\n");
}

}  // namespace
}  // namespace quenzo::dhcp
