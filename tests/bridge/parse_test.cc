/*
 * Checks the bridge text parsers against tables of input and expected result, with calls that take
 * nothing but text. VLAN texts meet three functions of different strictness: one expands them to
 * single ids, one joins consecutive ids into runs, and one refuses the out-of-range ids that the
 * other two clip or drop. Host lines and hardware addresses follow, where unusable input gives no
 * value instead of a partly filled one.
 */
#include "bridge/parse.h"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenzo::bridge {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(BridgeParseVLANRange, Table) {
  struct Case {
    std::string text;
    std::vector<int> want;
  };
  // Pieces between commas are judged one by one, so "7,x,8" loses only the x. Order and duplicates
  // stay as written, and a reversed range such as "30-25" is empty, not swapped.
  const std::vector<Case> cases = {
      {"10,20-22", {10, 20, 21, 22}},
      {"30-25", {}},
      {"7,x,8", {7, 8}},
      {" 5 , 6 - 7 ,", {5, 6, 7}},
      {"+5", {5}},
      {"10,10", {10, 10}},
      {"", {}},
      {"   ", {}},
      {"1--3", {}},
      {"-3-5", {}},
      {"3-", {}},
      // Ids the kernel cannot hold are left out; ranges are clipped.
      {"-5", {}},
      {"0", {}},
      {"0-3", {1, 2, 3}},
      {"4093-5000", {4093, 4094}},
      {"4094,4095", {4094}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseVLANRange(c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

// The range has to be clipped before it is expanded, or this text would build over two billion
// ints first.
TEST(BridgeParseVLANRange, HugeRangeStaysBounded) {
  std::vector<int> ids = ParseVLANRange("1-2147483647");
  ASSERT_EQ(ids.size(), 4094U);
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), 4094);
  EXPECT_EQ(ParseVLANRange("-9223372036854775808-9223372036854775807").size(), 0U);  // three parts
  // The upper bound is the largest signed 64-bit value, so counting one past it would overflow;
  // clipped, the range is 1 to 4094.
  EXPECT_EQ(ParseVLANRange("1 - 9223372036854775807").size(), 4094U);
}

// Consecutive ids, however the text spells them, make one run; the order
// of the text stays.
TEST(BridgeParseVLANRuns, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // A piece extends the current run only when it starts one above that run's end: 20-22, 23 and
  // 24-30 become "20-30", while a repeated 10 starts a new run. Unreadable pieces vanish before
  // joining, which is why "7,x,8" gives "7-8".
  const std::vector<Case> cases = {
      {"10,20-22", {"10", "20-22"}},
      {"100-149", {"100-149"}},
      {"5,6,7,9", {"5-7", "9"}},
      {"20-22,23,24-30", {"20-30"}},
      {"30,20-22", {"30", "20-22"}},
      {"10,10", {"10", "10"}},
      {"7,x,8", {"7-8"}},
      {"4093-5000", {"4093-4094"}},
      {"1-2147483647", {"1-4094"}},
      {"30-25", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const VLANRun& r : ParseVLANRuns(c.text)) {
      got.push_back(r.Text());
    }
    EXPECT_EQ(got, c.want) << "text: \"" << c.text << "\"";
  }
}

TEST(BridgeCheckVLANIDs, Table) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Only ids outside 1-4094 are refused, and one such piece fails the whole text. Unreadable words
  // and reversed ranges pass because they stand for no ids, so even "5000-10" is accepted.
  const std::vector<Case> cases = {
      {"10,20-30", true},      {"1,4094", true},  {"1-4094", true},   {"30-25", true},   {"   ", true},
      {"7,x,8", true},         {"0", false},      {"4095", false},    {"1-4095", false}, {"-5", false},
      {"1-2147483647", false}, {"5000-10", true}, {"10, 0-3", false},
  };
  for (const auto& c : cases) {
    auto r = CheckVLANIDs(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << "text: \"" << c.text << "\"";
  }
  // The message quotes the offending piece, not the whole text.
  auto r = CheckVLANIDs("10,4095-4096");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "vlan_ids: invalid VLAN id \"4095-4096\": must be 1-4094");
}

TEST(BridgeParseHostLine, Table) {
  struct Case {
    std::string line;
    std::string mac, iface, bridge;
    int vlan;
    double age;
    bool local, is_static;
    std::string flags;
  };
  // A missing VLAN, or a trailing "vlan" without a value, leaves 1, but an unreadable value gives
  // 0. Without "master", br0 and bridge0 count as their own bridge, while eth0 gets none.
  // "permanent" sets both local and static, and the flag is then "L", so local takes precedence
  // over static's "S".
  const std::vector<Case> cases = {
      {"aa:bb:cc:dd:ee:ff dev eth1 master br0", "aa:bb:cc:dd:ee:ff", "eth1", "br0", 1, 0, false, false, "D"},
      {"33:33:00:00:00:01 dev eth0 self permanent", "33:33:00:00:00:01", "eth0", "", 1, 0, true, true, "L"},
      {"aa:bb:cc:dd:ee:01 dev br0 vlan 10 master br0 permanent", "aa:bb:cc:dd:ee:01", "br0", "br0", 10, 0, true, true,
       "L"},
      {"aa:bb:cc:dd:ee:02 dev br0 self", "aa:bb:cc:dd:ee:02", "br0", "br0", 1, 0, true, false, "L"},
      {"aa:bb:cc:dd:ee:03 dev eth2 master br1 static", "aa:bb:cc:dd:ee:03", "eth2", "br1", 1, 0, false, true, "S"},
      {"  aa:bb:cc:dd:ee:04   dev  eth2 vlan x master br1  ", "aa:bb:cc:dd:ee:04", "eth2", "br1", 0, 0, false, false,
       "D"},
      // The last number-like word is the age; words after dev/vlan/master are skipped over.
      {"aa:bb:cc:dd:ee:05 dev 7 used 12.5 3 master br0", "aa:bb:cc:dd:ee:05", "7", "br0", 1, 3, false, false, "D"},
      {"aa:bb:cc:dd:ee:06 master br0 dev", "aa:bb:cc:dd:ee:06", "", "br0", 1, 0, false, false, "D"},
      {"aa:bb:cc:dd:ee:07 dev eth1 vlan", "aa:bb:cc:dd:ee:07", "eth1", "", 1, 0, false, false, "D"},
      {"01:00:5e:00:00:01 dev bridge0 self permanent", "01:00:5e:00:00:01", "bridge0", "bridge0", 1, 0, true, true,
       "L"},
  };
  for (const auto& c : cases) {
    auto h = ParseHostLine(c.line);
    // Stops the test here, as the checks below dereference the result.
    ASSERT_TRUE(h.has_value()) << c.line;
    EXPECT_EQ(h->mac, c.mac) << c.line;
    EXPECT_EQ(h->interface, c.iface) << c.line;
    EXPECT_EQ(h->bridge, c.bridge) << c.line;
    EXPECT_EQ(h->vlan_id, c.vlan) << c.line;
    EXPECT_DOUBLE_EQ(h->age, c.age) << c.line;
    EXPECT_EQ(h->local, c.local) << c.line;
    EXPECT_EQ(h->is_static, c.is_static) << c.line;
    EXPECT_EQ(h->flags, c.flags) << c.line;
  }
  // Each of these has fewer than three words, too few for an entry.
  for (std::string skipped : {"", "   ", "aa:bb:cc:dd:ee:ff dev", "aa:bb:cc:dd:ee:ff"}) {
    EXPECT_FALSE(ParseHostLine(skipped).has_value()) << skipped;
  }
}

// Five input lines give three hosts: the empty and the two-word line drop out without ending the
// parse, and the last line counts though no newline closes it.
TEST(BridgeParseHosts, KeepsOrderAndSkipsShortLines) {
  auto hosts = ParseHosts(
      "33:33:00:00:00:01 dev br0 self permanent\n"
      "\n"
      "short line\n"
      "aa:bb:cc:dd:ee:ff dev veth1 master br0\n"
      "01:00:5e:00:00:01 dev veth1 self permanent");
  ASSERT_EQ(hosts.size(), 3U);
  EXPECT_EQ(hosts[0].mac, "33:33:00:00:00:01");
  EXPECT_EQ(hosts[1].interface, "veth1");
  EXPECT_EQ(hosts[1].flags, "D");
  EXPECT_EQ(hosts[2].mac, "01:00:5e:00:00:01");
  EXPECT_THAT(ParseHosts(""), IsEmpty());
}

TEST(BridgeParseMAC, Table) {
  EXPECT_THAT(*ParseMAC("02:00:5e:10:00:0A"), ElementsAre(0x02, 0x00, 0x5e, 0x10, 0x00, 0x0a));
  EXPECT_THAT(*ParseMAC("02-00-5e-10-00-0a"), ElementsAre(0x02, 0x00, 0x5e, 0x10, 0x00, 0x0a));
  EXPECT_THAT(*ParseMAC("0200.5e10.000a"), ElementsAre(0x02, 0x00, 0x5e, 0x10, 0x00, 0x0a));
  // Eight bytes are accepted as well as six; the seven-byte text in the list below is not.
  EXPECT_EQ(ParseMAC("00:00:00:00:fe:80:00:00")->size(), 8U);
  for (std::string bad : {"", "02:00:5e:10:00", "02:00:5e:10:00:0g", "02:00-5e:10:00:0a", "0200.5e10.000",
                          "02:00:5e:10:00:0a:", "2:00:5e:10:00:0a", "02:00:5e:10:00:0a:bb"}) {
    EXPECT_FALSE(ParseMAC(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quenzo::bridge
