/*
 * Pins down the ASCII text helpers: trimming, the white space test, case mapping, and comparisons
 * that ignore case. The tests are tables of inputs with the expected results, run in a loop that
 * prints the input when a row fails. Bytes outside ASCII and the neighbours of the letter ranges
 * appear throughout, because the helpers must treat them as plain data whatever the locale.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quenzo::core {
namespace {

using namespace std::string_view_literals;

TEST(Strings, TrimSpace) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {" \t\n\v\f\rabc \t\n\v\f\r", "abc"},
      {"\t a b \n", "a b"},
      {" \t\n\v\f\r", ""},
      {"x", "x"},
      {"\0abc\0"sv, "\0abc\0"sv},  // NUL is no white space
      {"\xa0"
       "abc\xa0",
       "\xa0"
       "abc\xa0"},  // nor is a Latin-1 no-break space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << '"' << c.in << '"';
  }
}

// The second argument replaces the default blanks instead of adding to them. With " " alone the
// outer newlines stop the trim at once, so the inner spaces stay too; with " \n" both kinds go, in
// whatever order they come.
TEST(Strings, TrimSpaceWithOwnBlanks) {
  EXPECT_EQ(TrimSpace("\n x \n", " "), "\n x \n");
  EXPECT_EQ(TrimSpace("\n x \n", " \n"), "x");
  EXPECT_EQ(TrimSpace("--x-y--", "-"), "x-y");
  EXPECT_EQ(TrimSpace("---", "-"), "");
}

TEST(Strings, TrimSpaceIsAViewIntoItsArgument) {
  const std::string text = "  value  ";
  const std::string_view got = TrimSpace(text);
  // Two leading blanks put the view at offset 2. Comparing pointers shows that nothing was copied,
  // so a result must not outlive the string it came from.
  EXPECT_EQ(got.data(), text.data() + 2);
  EXPECT_EQ(got.size(), 5u);
}

TEST(Strings, IsSpaceASCII) {
  // The counter is an int because a char could never reach 256 and end the loop. Values from 128
  // up become negative where char is signed, and must still be no space.
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool want = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    EXPECT_EQ(IsSpaceASCII(c), want) << i;
    // The constant and the function must name the same six characters.
    EXPECT_EQ(kASCIISpace.find(c) != std::string_view::npos, want) << i;
  }
}

TEST(Strings, ToLowerASCII) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"ABCXYZ", "abcxyz"},
      {"Hello, World 42!", "hello, world 42!"},
      {"already lower", "already lower"},
      {"@[`{", "@[`{"},                            // the neighbours of the letters
      {"\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},  // UTF-8 "ÉTÉ": only the ASCII byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLowerASCII(c.in), c.want) << c.in;
  }
}

TEST(Strings, ToUpperASCII) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"srcnat", "SRCNAT"},
      {"Mixed Case 42!", "MIXED CASE 42!"},
      {"@[`{", "@[`{"},                            // the neighbours of the letters
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9T\xc3\xa9"},  // UTF-8 "été": only the ASCII byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUpperASCII(c.in), c.want) << c.in;
  }
}

TEST(Strings, Folding) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
    bool prefix;    // b is a prefix of a
    bool contains;  // a contains b
  };
  // '@' and '`' differ only in bit 0x20, just as 'A' and 'a' do, so folding by that bit alone
  // would wrongly match them.
  const Case cases[] = {
      {"", "", true, true, true},
      {"abc", "", false, true, true},
      {"", "a", false, false, false},
      {"Bearer xyz", "bearer ", false, true, true},
      {"BEARER xyz", "Bearer ", false, true, true},
      {"Bearerxyz", "bearer ", false, false, false},
      {"bear", "bearer ", false, false, false},
      {"ECDSA-P256", "ecdsa-p256", true, true, true},
      {"ecdsa-p256", "ECDSA-P257", false, false, false},
      {"Login failed for admin", "FAIL", false, false, true},
      {"Login failed for admin", "ADMIN", false, false, true},
      {"Login failed for admin", "admins", false, false, false},
      {"@", "`", false, false, false},  // 0x40 and 0x60 are no letters
      {"[", "{", false, false, false},
      {"\xc3\x89", "\xc3\xa9", false, false, false},  // no folding beyond ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Equality must hold both ways round, while prefix and contains have a direction: "abc" starts
    // with "", but "" does not start with "a".
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(HasPrefixFoldASCII(c.a, c.b), c.prefix) << c.a << " / " << c.b;
    EXPECT_EQ(ContainsFoldASCII(c.a, c.b), c.contains) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace quenzo::core
