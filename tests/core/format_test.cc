/*
 * Checks the exact text of the printf-like formatter, the quoting rule, and the duration and
 * byte-size formats. Each test loops over a table of inputs and wanted strings with EXPECT_EQ, so
 * one bad row does not hide the rows after it. In the verb table the formatting already runs while
 * the table is built.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/error.h"

namespace quenzo::core {
namespace {

TEST(Format, Verbs) {
  Error cause("disk full");
  struct Case {
    std::string got;
    std::string want;
  };
  // Width counts characters, not bytes: "äöü" is six bytes in UTF-8 but still gets seven spaces to
  // reach ten. With %05d the sign counts too, so -42 becomes "-0042". Missing or surplus arguments
  // show up in the result text.
  const Case cases[] = {
      {Sprintf("route-%d", std::int64_t{1765700000123456789}), "route-1765700000123456789"},
      {Sprintf("%s and %v", "text", std::string("value")), "text and value"},
      {Sprintf("%v %v %v", 42, -7, true), "42 -7 true"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", 2.0), "2"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%.1f %cB", 1.5, 'K'), "1.5 KB"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%q", "a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
      {Sprintf("%-10s|", "eth0"), "eth0      |"},
      {Sprintf("%10s|", "eth0"), "      eth0|"},
      {Sprintf("%-10s|", "äöü"), "äöü       |"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%x %X %02x", 255, 255, 5), "ff FF 05"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%v", cause), "disk full"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%+d", 5), "+5"},
      {Sprintf("%d", std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Sprintf("%d", std::int64_t{INT64_MIN}), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Format, QuoteRule) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xc3\x28", R"("\xc3(")"},             // truncated sequence
      {"\xe2\x82", R"("\xe2\x82")"},          // cut short at the end
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not valid UTF-8
      {"Grüße 日本", "\"Grüße 日本\""},
      {"\xc2\x85", R"("\u0085")"},  // C1 control
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // private use above U+FFFF
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in;
  }
}

TEST(Format, Durations) {
  struct Case {
    std::int64_t ns;
    std::string want;
  };
  constexpr std::int64_t kMs = 1000000;
  constexpr std::int64_t kS = 1000 * kMs;
  // Zero minutes stay once hours are shown, as in "2h0m5s". INT64_MIN has no positive int64
  // counterpart, so plain negation cannot give its magnitude.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {500 * kMs, "500ms"},
      {1500 * kMs, "1.5s"},
      {90 * kS, "1m30s"},
      {2 * 3600 * kS + 5 * kS, "2h0m5s"},
      {3600 * kS, "1h0m0s"},
      {-90 * kS, "-1m30s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns;
  }
}

TEST(Format, Bytes) {
  struct Case {
    std::uint64_t n;
    std::string want;
  };
  // The unit is chosen before rounding: 1048575 is one byte short of 1 MB, so its 1023.999 KB
  // rounds to "1024.0 KB".
  const Case cases[] = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},        {1536, "1.5 KB"}, {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {1ULL << 40, "1.0 TB"}, {UINT64_MAX, "16.0 EB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
  }
}

}  // namespace
}  // namespace quenzo::core
