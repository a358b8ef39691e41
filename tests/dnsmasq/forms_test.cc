/*
 * Runs the value checks that guard dnsmasq lines against tables of texts to accept and to refuse,
 * and checks the number an IPv4 address parses to. One loop drives every table, so a new form or
 * value is a new row and needs no code. The parser test stands apart because it looks at the
 * result's order.
 */
#include "dnsmasq/forms.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenzo::dnsmasq {
namespace {

// Every value that passes a form may stand in a dnsmasq line without
// changing what the line says; the refused ones are those seen to do so.
TEST(FormsTest, AcceptedAndRefusedValues) {
  struct Case {
    std::string form;
    // Takes a view with its own length, so the five-byte value with a NUL in the middle reaches
    // the check whole.
    std::function<bool(std::string_view)> check;
    std::vector<std::string> good;
    std::vector<std::string> bad;
  };
  const std::vector<Case> cases = {
      {"IPv4",
       IsIPv4,
       {"10.0.0.1", "255.255.255.255", "0.0.0.0", "1.20.199.0"},
       {"", "10.0.0.20,static", "10.0.0", "010.0.0.1", "fd00::1", "10.0.0.1 ", "a.b.c.d", "256.0.0.1", "1.2.3.4.5",
        "1..2.3", "1.2.3.", "1.2.3.0004", "+1.2.3.4", "0.0.0.00", "::ffff:10.0.0.1"}},
      {"DNS name",
       IsDNSName,
       {"router", "a.com", "_sip._tcp.example.org", "x-1.lan", std::string(63, 'a')},
       {"", "#", "a.com/bank.com", "a/b", "a,b", "a b", "a..b", ".a", "a.", std::string(64, 'a'), "*.a.com",
        "caf\xc3\xa9"}},
      {"lease time",
       IsLeaseTime,
       {"12h", "30m", "3600", "1w", "2d", "45s", "infinite"},
       {"", "h", "12H", "12h,static", "12 h", "-1h", "infinity", "12hh"}},
      {"MAC",
       IsMAC,
       {"aa:bb:cc:dd:ee:ff", "AA:BB:CC:00:11:22"},
       {"", "aa:bb:cc:dd:ee", "aa-bb-cc-dd-ee-ff", "aa:bb:cc:dd:ee:fg", "aa:bb:cc:dd:ee:ff,ignore", "aabbccddeeff"}},
      {"netmask",
       IsNetmask,
       {"255.255.255.0", "255.255.254.0", "0.0.0.0", "255.255.255.255"},
       {"255.0.255.0", "255.255.255.1", "24", "255.255.255"}},
      {"printable",
       IsPrintable,
       {"", "\"http://wpad/wpad.dat\"", "01:04:c0:a8:58:0a", "caf\xc3\xa9"},
       {"a\nb", "a\rb", "tab\there", std::string("nul\0x", 5), "del\x7f"}},
  };
  for (const auto& c : cases) {
    for (const auto& v : c.good) {
      EXPECT_TRUE(c.check(v)) << c.form << " should accept \"" << v << "\"";
    }
    for (const auto& v : c.bad) {
      EXPECT_FALSE(c.check(v)) << c.form << " should refuse \"" << v << "\"";
    }
  }
}

TEST(FormsTest, ParseIPv4GivesHostOrder) {
  // Each part is one byte, the first the highest: 10 gives 0x0A, 20 gives 0x14, hence 0x0A000014.
  EXPECT_EQ(ParseIPv4("10.0.0.20"), 0x0A000014U);
  EXPECT_LT(*ParseIPv4("10.0.0.9"), *ParseIPv4("10.0.0.10"));
  EXPECT_FALSE(ParseIPv4("::ffff:10.0.0.1").has_value());
}

}  // namespace
}  // namespace quenzo::dnsmasq
