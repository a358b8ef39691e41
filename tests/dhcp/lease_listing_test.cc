#include "dhcp/lease_listing.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/answer.h"
#include "api/collect_body.h"
#include "dhcp/lease_listing_encode.h"
#include "dhcp/leases.h"
#include "testing/wait.h"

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

// The answer a listing gives at now.
std::string AnswerOf(const EncodedLeases& listing, const core::Time& now) {
  std::string text;
  EXPECT_TRUE(WriteLeaseListing(listing, now, [&](std::string_view p) {
    text.append(p);
    return true;
  }));
  return text;
}

// The listing encoded at one moment and written at another is what the
// answer made from scratch at that moment was, byte for byte, whatever the
// size of the pieces.
TEST(LeaseListingTest, WrittenAtAnyMomentAsEncodedThen) {
  auto encoded = EncodeLeaseListing(MergedAt(core::Time::FromUnix(kEncodedAt)));
  ASSERT_NE(encoded, nullptr);
  EXPECT_EQ(encoded->leases, 7U);
  EXPECT_EQ(encoded->holes, 5U);  // every entry without a reservation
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
    api::WriteJSONList(fresh, 200, MergedAt(m.now));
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

// A listing of many blocks: the times left go in wherever a block ends,
// and the answer is the one made from scratch for pieces smaller than a
// block, spanning blocks, and larger than the whole.
TEST(LeaseListingTest, ManyBlocksWrittenAsOne) {
  std::string file;
  for (int i = 0; i < 4000; ++i) {
    file += fmt::format("{} aa:bb:cc:{:02x}:{:02x}:01 10.{}.{}.{} host-{} *\n", kEncodedAt + 61 * i, i / 256, i % 256,
                        i / 65536, i / 256 % 256, i % 256, i);
  }
  const core::Time encoded_at = core::Time::FromUnix(kEncodedAt);
  const auto merged = MergeLeases(ParseDnsmasqLeases(file, PoolMatcher(kListingServers), encoded_at), {});
  auto encoded = EncodeLeaseListing(merged);
  ASSERT_NE(encoded, nullptr);
  ASSERT_GT(encoded->chunks.size(), 4U);
  EXPECT_LT(PackedBytes(*encoded), encoded->size / 2);
  const core::Time now = core::Time::FromUnix(kEncodedAt + 7200, 3);
  api::Response fresh;
  api::WriteJSONList(fresh, 200, MergeLeases(ParseDnsmasqLeases(file, PoolMatcher(kListingServers), now), {}));
  ASSERT_TRUE(api::CollectBody(fresh));
  for (std::size_t piece : {std::size_t{333}, std::size_t{64 * 1024}, std::size_t{200'000}, std::size_t{1} << 24}) {
    std::string written;
    ASSERT_TRUE(WriteLeaseListing(
        *encoded, now,
        [&](std::string_view p) {
          written.append(p);
          return true;
        },
        piece));
    EXPECT_EQ(written, fresh.body) << "pieces of " << piece;
  }
  // A block that does not unpack whole ends the answer as failed.
  EncodedLeases cut = *encoded;
  auto last = std::make_shared<LeaseChunk>(*cut.chunks.back());
  last->packed.resize(last->packed.size() - 10);
  cut.chunks.back() = last;
  EXPECT_FALSE(WriteLeaseListing(cut, now, [](std::string_view) { return true; }));
}

// A lease file rewritten the way dnsmasq does at each lease change: the
// listing built with the runs of the one before is the listing made from
// scratch, byte for byte, and only the runs that hold a changed line are
// built again. Changed tables (another generation) or a commit under way
// (odd) take nothing from before.
TEST(LeaseListingTest, ARewrittenFileReusesTheRunsOfUnchangedLines) {
  std::vector<std::string> lines;
  for (int i = 0; i < 4000; ++i) {
    lines.push_back(fmt::format("{} aa:bb:cc:{:02x}:{:02x}:01 192.168.{}.{} host-{} *", kEncodedAt + 61 * i, i / 256,
                                i % 256, 80 + i / 250, i % 250 + 1, i));
  }
  auto file_of = [](const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) {
      out += l + "\n";
    }
    return out;
  };
  const std::vector<DHCPLease> statics = {
      {.id = "static-1", .address = "192.168.80.2", .mac_address = "AA:BB:CC:00:01:01", .comment = "kept"},
      {.id = "static-2", .address = "192.168.99.9", .mac_address = "aa:bb:cc:ff:ff:01", .hostname = "waiting"},
  };
  std::vector<DHCPLease> other_statics = statics;
  other_statics[0].comment = "changed";
  const std::vector<DHCPServerInstance> servers = {
      {.id = "a", .name = "lan", .address_pool = "192.168.80.1-192.168.85.250"}};

  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&)> edit;
    const std::vector<DHCPLease>* statics;
    std::uint64_t generation;
    std::size_t max_built;  // SIZE_MAX: everything built
  };
  const std::vector<Case> cases = {
      {"one lease renewed", [](auto& ls) { ls[1234] = ls[1234].replace(0, 10, "1700999999"); }, &statics, 2, 2},
      {"a lease added in the middle",
       [](auto& ls) { ls.insert(ls.begin() + 2000, "1700500000 aa:bb:cc:99:99:01 192.168.87.251 new *"); }, &statics, 2,
       2},
      {"a lease gone", [](auto& ls) { ls.erase(ls.begin() + 17); }, &statics, 2, 2},
      {"the reservation's lease gone", [](auto& ls) { ls.erase(ls.begin() + 1); }, &statics, 2, 3},
      {"a reservation changed", [](auto&) {}, &other_statics, 4, SIZE_MAX},
      {"a commit under way", [](auto&) {}, &statics, 5, SIZE_MAX},
  };
  const core::Time now = core::Time::FromUnix(kEncodedAt + 7200, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LeaseListingBuilder builder;
    ASSERT_NE(builder.Build(file_of(lines), PoolMatcher(servers), statics, 2), nullptr);
    EXPECT_EQ(LeaseListingBuilderTestAccess::Reused(builder), 0U);
    std::vector<std::string> changed = lines;
    c.edit(changed);
    const std::string file = file_of(changed);
    auto listing = builder.Build(file, PoolMatcher(servers), *c.statics, c.generation);
    ASSERT_NE(listing, nullptr);
    const std::size_t runs = listing->chunks.size();
    ASSERT_GT(runs, 10U);
    if (c.max_built == SIZE_MAX) {
      EXPECT_EQ(LeaseListingBuilderTestAccess::Built(builder), runs);
    } else {
      EXPECT_LE(LeaseListingBuilderTestAccess::Built(builder), c.max_built);
      EXPECT_EQ(LeaseListingBuilderTestAccess::Reused(builder) + LeaseListingBuilderTestAccess::Built(builder), runs);
    }
    api::Response fresh;
    api::WriteJSONList(fresh, 200, MergeLeases(ParseDnsmasqLeases(file, PoolMatcher(servers), now), *c.statics));
    ASSERT_TRUE(api::CollectBody(fresh));
    EXPECT_EQ(AnswerOf(*listing, now), fresh.body);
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

// What a memory file holds, read from its descriptor.
std::string FileText(const host::MemoryFile& f) {
  std::string out(f.size(), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(f.fd(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// The answer the listing gives at now, made from scratch.
std::string AnswerAt(const EncodedLeases& listing, const core::Time& now) {
  std::string text;
  WriteLeaseListing(listing, now, [&](std::string_view p) {
    text.append(p);
    return true;
  });
  return text;
}

// One file per listing and second: the answers of one second share it, a
// later second, the second's very start (where the times left count one
// second more) and another listing each get their own, and every file
// holds that moment's answer.
TEST(LeaseAnswersTest, OneFilePerListingAndSecond) {
  auto a = EncodeLeaseListing(MergedAt(core::Time::FromUnix(kEncodedAt)));
  auto b = EncodeLeaseListing(MergedAt(core::Time::FromUnix(kEncodedAt + 3600)));
  ASSERT_TRUE(a && b);
  LeaseAnswers answers;
  struct Step {
    const char* what;
    std::shared_ptr<const EncodedLeases> listing;
    core::Time now;
    bool same_file_as_before;
  } steps[] = {
      {"first", a, core::Time::FromUnix(kEncodedAt + 59, 100), false},
      {"later in the same second", a, core::Time::FromUnix(kEncodedAt + 59, 999'999'999), true},
      {"the next second", a, core::Time::FromUnix(kEncodedAt + 60, 5), false},
      {"that second's very start", a, core::Time::FromUnix(kEncodedAt + 60, 0), false},
      {"another listing, same moment", b, core::Time::FromUnix(kEncodedAt + 60, 0), false},
      {"again", b, core::Time::FromUnix(kEncodedAt + 60, 0), true},
  };
  std::shared_ptr<const host::MemoryFile> before;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    auto file = answers.At(st.listing, st.now);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file == before, st.same_file_as_before);
    const std::string want = AnswerAt(*st.listing, st.now);
    EXPECT_EQ(file->bytes(), want);
    EXPECT_EQ(FileText(*file), want);
    before = file;
  }
  // The minute boundaries fall differently for the two moments of one
  // second's start: the texts differ, which is why they are two files.
  EXPECT_NE(AnswerAt(*a, core::Time::FromUnix(kEncodedAt + 60, 5)),
            AnswerAt(*a, core::Time::FromUnix(kEncodedAt + 60, 0)));
}

// Answers following each other send the file of their second again even
// when no answer holds it any more; once the file has gone unused for the
// hold it goes, and a later answer of that second writes it again.
TEST(LeaseAnswersTest, AFileIsKeptForItsHoldThenLetGo) {
  using namespace std::chrono_literals;
  auto a = EncodeLeaseListing(MergedAt(core::Time::FromUnix(kEncodedAt)));
  ASSERT_NE(a, nullptr);
  const core::Time now = core::Time::FromUnix(kEncodedAt + 59, 100);
  struct Case {
    const char* what;
    std::chrono::steady_clock::duration hold;
    bool kept;
  } cases[] = {
      {"held for the rest of the burst", 24h, true},
      {"held for no time", 0ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LeaseAnswers answers(c.hold);
    auto first = answers.At(a, now);
    ASSERT_NE(first, nullptr);
    const std::weak_ptr<const host::MemoryFile> sent = first;
    first.reset();
    if (c.kept) {
      EXPECT_FALSE(sent.expired());
      EXPECT_EQ(answers.At(a, now), sent.lock());  // sent again, not written again
    } else {
      EXPECT_TRUE(testutil::Eventually([&] { return sent.expired(); }));
      auto again = answers.At(a, now);
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(FileText(*again), AnswerAt(*a, now));
    }
  }
}

// Listings that change while answers are being given: every caller gets
// the answer of its own listing and moment, and a file an answer still
// sends stays as it was after a newer one replaced it.
TEST(LeaseAnswersTest, ConcurrentAnswersOfChangingListings) {
  std::vector<std::shared_ptr<const EncodedLeases>> listings;
  for (int i = 0; i < 3; ++i) {
    listings.push_back(EncodeLeaseListing(MergedAt(core::Time::FromUnix(kEncodedAt + i * 600))));
    ASSERT_NE(listings.back(), nullptr);
  }
  std::vector<core::Time> moments;
  for (int s = 0; s < 4; ++s) {
    moments.push_back(core::Time::FromUnix(kEncodedAt + 55 + s, 1000));
  }
  std::map<std::pair<int, int>, std::string> want;
  for (int l = 0; l < 3; ++l) {
    for (int m = 0; m < 4; ++m) {
      want[{l, m}] = AnswerAt(*listings[l], moments[m]);
    }
  }
  LeaseAnswers answers;
  std::atomic<int> wrong{0};
  std::vector<std::pair<std::pair<int, int>, std::shared_ptr<const host::MemoryFile>>> kept[8];
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          const int l = (t + i) % 3;
          const int m = (i / 7 + t) % 4;
          auto file = answers.At(listings[l], moments[m]);
          if (file == nullptr || file->bytes() != want.at({l, m})) {
            ++wrong;
          }
          if (i % 50 == 0) {
            kept[t].push_back({{l, m}, file});
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  for (const auto& held : kept) {
    for (const auto& [key, file] : held) {
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(FileText(*file), want[key]);
    }
  }
}

}  // namespace
}  // namespace quenzo::dhcp
