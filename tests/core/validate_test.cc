/*
 * Checks the validators for names, time zones and addresses, and the generators of unique ids. The
 * validators run over tables that set accepted spellings beside near misses, often with several
 * validators on one input, to show where their rules part. The time zone test builds a small zone
 * folder of its own, so it does not depend on the host's. The id test calls one generator from
 * several threads and compares the numbers after they have ended.
 */
#include "core/validate.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/ids.h"

namespace quenzo::core {
namespace {

TEST(Validate, Names) {
  struct Case {
    std::string name;
    bool iface;
    bool safe;
    bool host;
  };
  // The three rules overlap but differ. An underscore, an empty label as in "a..b" or a trailing
  // hyphen rules out a host name only. Length parts them too: interface names end at 15 bytes,
  // safe names at 64, and 64 letters without a dot are too long for a host name label.
  const Case cases[] = {
      {"eth0", true, true, true},
      {"br-lan.100", true, true, true},
      {"vlan_10", true, true, false},
      {"abcdefghijklmno", true, true, true},    // 15 bytes
      {"abcdefghijklmnop", false, true, true},  // 16 bytes
      {"", false, false, false},
      {".hidden", false, false, false},
      {"-x", false, false, false},
      {"a b", false, false, false},
      {"a/b", false, false, false},
      {"a;rm", false, false, false},
      {"eth0\n", false, false, false},
      {"router-1.example.org", false, true, true},
      {"a..b", true, true, false},
      {"x-", true, true, false},
      {std::string(64, 'a'), false, true, false},
      {std::string(65, 'a'), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInterfaceName(c.name), c.iface) << c.name;
    EXPECT_EQ(IsSafeName(c.name), c.safe) << c.name;
    EXPECT_EQ(IsHostName(c.name), c.host) << c.name;
  }
  EXPECT_EQ(CheckInterfaceName("a b").error().Message(), "invalid interface name \"a b\"");
  EXPECT_TRUE(HasControlChars("line\nbreak"));
  EXPECT_TRUE(HasControlChars("tab\t"));
  EXPECT_TRUE(HasControlChars("del\x7f"));
  // UTF-8 bytes are no control characters. Where char is signed they are negative, so a plain
  // "less than 0x20" comparison would wrongly catch them.
  EXPECT_FALSE(HasControlChars("Grüße, ok"));
}

TEST(Validate, TimeZones) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/quenzo-zoneinfo-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  std::filesystem::create_directories(dir / "America" / "Argentina");
  for (const char* zone : {"UTC", "America/Argentina/Buenos_Aires", "Etc/GMT+5", "Etc/GMT-14"}) {
    std::filesystem::create_directories((dir / zone).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a check looks for it.
    std::ofstream(dir / zone) << "TZif";
  }
  struct Case {
    std::string zone;
    bool name;   // IsTimeZoneName
    bool known;  // CheckTimeZone against the folder
  };
  // The name check looks at spelling alone and the folder check also needs a file.
  // "America/../UTC" would lead to a file that exists here, yet it is refused for its spelling.
  const Case cases[] = {
      {"UTC", true, true},
      {"America/Argentina/Buenos_Aires", true, true},
      {"Etc/GMT+5", true, true},
      {"Etc/GMT-14", true, true},
      {"Europe/Berlin", true, false},  // a name, not in this database
      {"America", true, false},        // a folder, not a zone
      {"", false, false},
      {"/UTC", false, false},
      {"UTC/", false, false},
      {"America//Argentina", false, false},
      {"../UTC", false, false},
      {"America/../UTC", false, false},
      {".hidden", false, false},
      {"-UTC", false, false},
      {"Europe/Ber lin", false, false},
      {"UTC\n", false, false},
      {std::string(129, 'a'), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    EXPECT_EQ(IsTimeZoneName(c.zone), c.name);
    auto checked = CheckTimeZone(c.zone, dir.native());
    EXPECT_EQ(checked.has_value(), c.known);
    if (!checked) {
      // A badly spelled name and one that is merely absent give the same message and kind, so
      // callers cannot tell them apart by the error.
      EXPECT_EQ(checked.error().Message(), "unknown time zone " + Quote(c.zone));
      EXPECT_EQ(checked.error().Kind(), ErrorKind::kInvalid);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(Validate, Addresses) {
  struct Case {
    // A std::string, so that rows can carry a NUL; those rows pass their length, since
    // construction from a bare literal would stop at the NUL.
    std::string text;
    bool ip;
    bool cidr;
    std::string network;  // for valid CIDRs
  };
  const Case cases[] = {
      {"192.0.2.1", true, false, ""},
      {"192.0.2.1/24", false, true, "192.0.2.0"},
      {"2001:db8::1/64", false, true, "2001:db8::"},
      {"::ffff:192.0.2.1", true, false, ""},
      {"01.2.3.4", false, false, ""},
      {"256.1.1.1", false, false, ""},
      {"1.2.3", false, false, ""},
      {"192.0.2.1/33", false, false, ""},
      {"192.0.2.1/", false, false, ""},
      {"192.0.2.1/024", false, false, ""},
      {"2001:db8::1/129", false, false, ""},
      {"fe80::1%eth0", false, false, ""},
      {"", false, false, ""},
      {"10.0.0.0/8", false, true, "10.0.0.0"},
      {"10.1.2.3/0", false, true, "0.0.0.0"},
      // A NUL ends the text for the C library, not for the command or file
      // the whole text goes on to.
      {std::string("10.61.2.2\0", 10), false, false, ""},
      {std::string("10.61.1.2\0junk", 14), false, false, ""},
      {std::string("10.61.1.0\0/24", 13), false, false, ""},
      {std::string("10.61.1.0/24\0", 13), false, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIP(c.text).has_value(), c.ip) << ::testing::PrintToString(c.text);
    auto p = ParseCIDR(c.text);
    ASSERT_EQ(p.has_value(), c.cidr) << c.text;
    if (p) {
      EXPECT_EQ(p->Network().ToString(), c.network) << c.text;
      EXPECT_EQ(p->ToString(), c.text);
    }
  }
  auto mapped = ParseIP("::ffff:192.0.2.1");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->Unmap().ToString(), "192.0.2.1");
  EXPECT_TRUE(ParseCIDR("192.0.2.0/24")->Contains(*ParseIP("192.0.2.200")));
  EXPECT_FALSE(ParseCIDR("192.0.2.0/24")->Contains(*ParseIP("192.0.3.1")));
}

// What a link can take as its own address, and what the kernel refuses or
// takes without adding it.
TEST(Validate, HostAddresses) {
  struct Case {
    const char* address;
    bool host;
  };
  const Case cases[] = {
      {"10.0.0.1", true},   {"192.0.2.255", true},       {"223.255.255.254", true},  {"2001:db8::1", true},
      {"fe80::1", true},    {"::ffff:10.0.0.1", true},   {"0.0.0.0", false},         {"0.1.2.3", false},
      {"224.1.1.1", false}, {"239.255.255.255", false},  {"255.255.255.255", false}, {"::", false},
      {"ff02::1", false},   {"::ffff:224.0.0.1", false},
  };
  for (const Case& c : cases) {
    // The parse result is used unchecked, so each row must hold a valid address.
    EXPECT_EQ(IsHostAddress(*ParseIP(c.address)), c.host) << c.address;
  }
}

TEST(Ids, StrictlyIncreasingAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  // Sized before the threads start, so the outer vector never moves and each thread appends to its
  // own element without a lock.
  std::vector<std::vector<std::int64_t>> got(kThreads);
  {
    // Leaving this block joins the threads, so the reads below cannot race with the appends.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value because the loop changes t while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          got[static_cast<std::size_t>(t)].push_back(UniqueUnixNanos());
        }
      });
    }
  }
  std::set<std::int64_t> all;
  for (const auto& v : got) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      // Order is checked within a thread, where one call surely follows another; across threads
      // the set finds duplicates, as one repeat would leave fewer than 4 * 5000 = 20000 entries.
      ASSERT_LT(v[i - 1], v[i]);
    }
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::string id = UnixNanoID("route");
  EXPECT_EQ(id.rfind("route-", 0), 0u);
  // Stored first because the order in which function arguments are evaluated is not fixed. The
  // second value must be larger even within the same millisecond, which a bare clock reading would
  // not ensure.
  const std::int64_t first_ms = UniqueUnixMillis();
  EXPECT_LT(first_ms, UniqueUnixMillis());
}

}  // namespace
}  // namespace quenzo::core
