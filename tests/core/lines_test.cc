#include "core/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quenzo::core {
namespace {

using namespace std::string_view_literals;

TEST(Lines, SplitFields) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n\v\f\r", {}},
      {"a", {"a"}},
      {"  a  b\tc\r\n", {"a", "b", "c"}},
      {"dev\teth0  proto static", {"dev", "eth0", "proto", "static"}},
      {"a\0b c"sv, {"a\0b"sv, "c"}},  // NUL is part of a word
      {"x\xa0y z", {"x\xa0y", "z"}},  // and so is a Latin-1 no-break space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitFields(c.in), c.want) << '"' << c.in << '"';
  }
  const std::string text = " one two";
  EXPECT_EQ(SplitFields(text).at(1).data(), text.data() + 5);  // views into the text
}

TEST(Lines, ForEachLine) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},           {"a", {"a"}},
      {"a\n", {"a"}},     {"a\nb", {"a", "b"}},
      {"\n\n", {"", ""}}, {"a\r\nb\r\n", {"a\r", "b\r"}},  // a carriage return stays with its line
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> got;
    ForEachLine(c.in, [&](std::string_view line) { got.push_back(line); });
    EXPECT_EQ(got, c.want) << '"' << c.in << '"';
  }
}

}  // namespace
}  // namespace quenzo::core
