// The bounds of a parsed document: its size, members and values, and
// repeated keys.
#include "core/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_test_records.h"

namespace quenzo::core::json {
namespace {

using codec_test::Proto;
using codec_test::Service;

// {"k0000000":0,"k0000001":0,...}: n distinct keys, 12 bytes a member.
std::string ObjectOfKeys(std::size_t n) {
  std::string s = "{";
  s.reserve(n * 13 + 2);
  char key[32];  // room for any size_t, though the keys used fit in 12 bytes
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(key, sizeof key, "\"k%07zu\":0", i);
    if (i > 0) {
      s += ',';
    }
    s += key;
  }
  s += '}';
  return s;
}

// [0,0,...]: n + 1 values.
std::string ArrayOfZeros(std::size_t n) {
  std::string s = "[";
  s.reserve(n * 2 + 2);
  for (std::size_t i = 0; i < n; ++i) {
    s += i == 0 ? "0" : ",0";
  }
  s += ']';
  return s;
}

TEST(JsonLimits, DocumentsAtAndBeyondEachBound) {
  struct Case {
    std::string name;
    std::string text;
    Limits limits;
    std::string error;  // empty: accepted
    // Refused documents stop where the bound is reached: at most this many
    // members were read (0: not checked).
    std::size_t max_members_read = 0;
  };
  const std::string full = ObjectOfKeys(10'000);
  std::vector<Case> cases;
  cases.push_back({"10000 members", full, {}, "", 0});
  cases.push_back({"10001 members", ObjectOfKeys(10'001), {}, "json: object with more than 10000 members", 10'001});
  cases.push_back({"a repeated key is no new member",
                   full.substr(0, full.size() - 1) + R"(,"k0000005":1,"k0009999":2})",
                   {},
                   "",
                   0});
  cases.push_back({"the bound is per object", "[" + full + "," + full + "]", {}, "", 0});
  cases.push_back({"640000 distinct keys stop at the bound",
                   ObjectOfKeys(640'000),
                   {},
                   "json: object with more than 10000 members",
                   10'001});
  cases.push_back({"a raised member bound", ObjectOfKeys(20'000), Limits{.max_members = 20'000}, "", 0});
  // The array counts as a value of its own.
  cases.push_back({"1000000 values", ArrayOfZeros(999'999), {}, "", 0});
  cases.push_back({"1000001 values", ArrayOfZeros(1'000'000), {}, "json: more than 1000000 values", 0});
  cases.push_back({"members' values count", R"({"a":[1,2],"b":{"c":null}})", Limits{.max_values = 6}, "", 0});
  cases.push_back({"members' values count, one more", R"({"a":[1,2],"b":{"c":null}})", Limits{.max_values = 5},
                   "json: more than 5 values", 0});
  cases.push_back({"a raised value bound", ArrayOfZeros(1'500'000), Limits{.max_values = 2'000'000}, "", 0});
  cases.push_back({"depth 1000", std::string(1000, '[') + std::string(1000, ']'), {}, "", 0});
  cases.push_back(
      {"depth 1001", std::string(1001, '[') + std::string(1001, ']'), {}, "json: nesting deeper than 1000 levels", 0});
  cases.push_back({"objects nest too", std::string(3, '[') + R"({"a":{"b":1}})" + std::string(3, ']'),
                   Limits{.max_depth = 4}, "json: nesting deeper than 4 levels", 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool whole : {false, true}) {
      Result<Value> v = whole ? ParseDocument(c.text, c.limits) : Parse(c.text, c.limits);
      const ParseWork work = LastParseWork();
      if (c.error.empty()) {
        ASSERT_TRUE(v.has_value()) << v.error().Message();
        continue;
      }
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Message(), c.error);
      EXPECT_TRUE(v.error().Is(ErrorKind::kInvalid));
      if (c.max_members_read > 0) {
        EXPECT_LE(work.members, c.max_members_read);
        EXPECT_LE(work.values, c.max_members_read + 1);
      }
    }
  }
  // Record decoding refuses the same documents.
  Result<Service> s = Decode<Service>(ObjectOfKeys(10'001));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "json: object with more than 10000 members");
}

// A repeated key keeps the place of its first appearance and the later
// value, in small objects and in large ones (which keep an index).
TEST(JsonLimits, RepeatedKeysKeepTheirPlace) {
  for (std::size_t n : {3U, 16U, 17U, 500U}) {
    SCOPED_TRACE(n);
    std::string text = ObjectOfKeys(n);
    text.pop_back();
    text += R"(,"k0000001":"again","k0000000":{"x":[1]}})";
    Result<Value> v = Parse(text);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    ASSERT_EQ(v->size(), n);
    auto it = v->begin();
    EXPECT_EQ(it.key(), "k0000000");
    EXPECT_EQ(*it, Value::parse(R"({"x":[1]})"));
    ++it;
    EXPECT_EQ(it.key(), "k0000001");
    EXPECT_EQ(*it, "again");
    const auto& members = v->get_ref<const Value::object_t&>();
    EXPECT_EQ(members.back().first, "k" + std::string(7 - std::to_string(n - 1).size(), '0') + std::to_string(n - 1));
    EXPECT_EQ(LastParseWork().members, n + 3);  // "x" included
  }
}

}  // namespace
}  // namespace quenzo::core::json
